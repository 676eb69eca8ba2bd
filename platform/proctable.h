// The operating system's tables of TCP and UDP endpoints with their owning processes, the one
// socket of a flow asked for alone, and the image path of a process. The resolver above it
// (engine/policy/procmap.h) keeps the rules for which rows count, what is remembered and how
// names are cached; a source only reports what the system shows.
//
// Addresses are typed values, IPv4 or IPv6; a v4-mapped IPv6 address (::ffff:a.b.c.d, as a
// dual-stack socket shows an IPv4 peer) is always given as its IPv4 address.
#pragma once

#include <asio/ip/address.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace nuvani::platform {

// One endpoint of the socket table.
struct SocketRow {
    asio::ip::address localAddr;
    std::uint16_t localPort = 0;
    // The far end of a connected socket; the unspecified address and port 0 for a listening or
    // unconnected one, and where the table does not say (the UDP tables).
    asio::ip::address remoteAddr;
    std::uint16_t remotePort = 0;
    std::uint32_t pid = 0;
};

// The one socket a flow came from, named by both its ends.
struct FlowSocket {
    bool udp = false;
    asio::ip::address localAddr;  // the program's end
    std::uint16_t localPort = 0;
    asio::ip::address remoteAddr;  // where the program sent it
    std::uint16_t remotePort = 0;
};

// What the system says of one socket without looking into any process.
struct SocketId {
    std::uint64_t inode = 0;  // the socket's identity for as long as it lives
    std::uint32_t uid = 0;    // the user of the process that made it
};

class ProcTable {
public:
    virtual ~ProcTable() = default;

    // Every endpoint of the UDP table (`udp`) or the TCP table whose local address is one of
    // `local` or a wildcard (0.0.0.0, ::), in the order the system lists them. An error means
    // the table could not be read at all.
    virtual base::Result<std::vector<SocketRow>> read(bool udp, std::span<const asio::ip::address> local) = 0;
    // The full path of the process's executable, as the system spells it.
    virtual base::Result<std::string> imagePath(std::uint32_t pid) = 0;

    // Whether the system can be asked about one flow's socket alone (findSocket below). Without
    // it the tables decide.
    virtual bool perSocket() const { return false; }
    // The flow's own socket, found the way the system delivers the flow's packets to it: one
    // query, no process looked into. nullopt when the system answers that no such socket exists
    // (its program has closed it); an error when it cannot tell.
    virtual base::Result<std::optional<SocketId>> findSocket(const FlowSocket& flow) {
        (void)flow;
        return base::Error::New("no per-socket query");
    }
    // The process holding the socket `inode`, looked for among the processes that opened sockets
    // lately first, then among every process we may look into; 0 when none of those holds it.
    // Reads descriptor links: slow, never on an event loop.
    virtual std::uint32_t socketOwner(std::uint64_t inode) {
        (void)inode;
        return 0;
    }
    // The user this process runs as, as socket ids name users.
    virtual std::uint32_t selfUid() { return 0; }
    // Whether this process may look into the descriptors of other users' processes. Found out
    // once, by trying, and remembered.
    virtual bool mayReadOthers() { return true; }
};

// The running system's tables.
std::unique_ptr<ProcTable> systemProcTable();

}  // namespace nuvani::platform

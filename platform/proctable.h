// The operating system's tables of IPv4 TCP and UDP endpoints with their owning processes, and
// the image path of a process. The resolver above it (engine/policy/procmap.h) keeps the rules for
// which rows count and how names are cached; a source only reports what the system shows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace nuvani::platform {

// One endpoint of the socket table.
struct SocketRow {
    // The local IPv4 address in host byte order (198.18.0.1 is 0xC6120001).
    std::uint32_t localAddr = 0;
    std::uint16_t localPort = 0;
    std::uint32_t pid = 0;
};

// The one socket a flow came from, named by both its ends (IPv4, host byte order).
struct FlowSocket {
    bool udp = false;
    std::uint32_t localAddr = 0;
    std::uint16_t localPort = 0;
    std::uint32_t remoteAddr = 0;
    std::uint16_t remotePort = 0;
};

class ProcTable {
public:
    virtual ~ProcTable() = default;

    // Every endpoint of the UDP table (`udp`) or the TCP table that carries IPv4 traffic, in
    // the order the system lists them. An error means the table could not be read at all.
    virtual base::Result<std::vector<SocketRow>> read(bool udp) = 0;
    // The full path of the process's executable, as the system spells it.
    virtual base::Result<std::string> imagePath(std::uint32_t pid) = 0;
    // The process holding the socket of one flow, asked of the system for that socket alone,
    // which is both cheaper and more current than a read of the whole table; 0 when the socket
    // exists but no process we may look into holds it. An error means this source cannot tell
    // (no such query here, or the system does not know the socket): the tables must decide.
    // Whether flowOwner can answer at all on this system (a flow need not wait for a worker to
    // learn that it cannot).
    virtual bool perSocket() const { return false; }
    virtual base::Result<std::uint32_t> flowOwner(const FlowSocket& flow) {
        (void)flow;
        return base::Error::New("no per-socket query");
    }
    // flowOwner within what an event loop can afford: the system's answer for the one socket and
    // a bounded look at the processes that opened sockets last, never waiting for a lock that a
    // slower query holds. An error when that does not settle it; flowOwner then may.
    virtual base::Result<std::uint32_t> flowOwnerQuick(const FlowSocket& flow) {
        (void)flow;
        return base::Error::New("no quick per-socket query");
    }
};

// The running system's tables.
std::unique_ptr<ProcTable> systemProcTable();

}  // namespace nuvani::platform

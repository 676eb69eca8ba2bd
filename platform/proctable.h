// The operating system's tables of IPv4 TCP and UDP endpoints with their owning processes, and
// the image path of a process. The resolver above it (engine/procmap.h) keeps the rules for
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

class ProcTable {
public:
    virtual ~ProcTable() = default;

    // Every endpoint of the UDP table (`udp`) or the TCP table that carries IPv4 traffic, in
    // the order the system lists them. An error means the table could not be read at all.
    virtual base::Result<std::vector<SocketRow>> read(bool udp) = 0;
    // The full path of the process's executable, as the system spells it.
    virtual base::Result<std::string> imagePath(std::uint32_t pid) = 0;
};

// The running system's tables.
std::unique_ptr<ProcTable> systemProcTable();

}  // namespace nuvani::platform

// The Windows socket tables behind platform/proctable.h. The two IP Helper calls are passed in,
// so that tests can hand in the tables Wine cannot produce (it reports every TCP owner as 0).
#pragma once

#include <functional>
#include <memory>

#include "platform/proctable.h"
#include "platform/windows/win.h"

namespace nuvani::platform::win {

struct TableCalls {
    // GetExtendedTcpTable(table, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0), and
    // GetExtendedUdpTable(table, size, FALSE, family, UDP_TABLE_OWNER_PID, 0): fill `table` when
    // `*size` bytes suffice, else set `*size` to what is needed and return
    // ERROR_INSUFFICIENT_BUFFER.
    std::function<DWORD(void* table, DWORD* size, ULONG family)> tcp;
    std::function<DWORD(void* table, DWORD* size, ULONG family)> udp;
    // The full image path of a process.
    std::function<base::Result<std::string>(std::uint32_t pid)> image;
};

TableCalls systemTableCalls();
std::unique_ptr<ProcTable> windowsProcTable(TableCalls calls);

}  // namespace nuvani::platform::win

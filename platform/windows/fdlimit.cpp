#include "platform/fdlimit.h"

#include "platform/windows/win.h"

namespace nuvani::platform {

// Sockets are kernel handles, limited by memory alone: there is no limit to raise.
base::Result<std::uint64_t> RaiseOpenFileLimit() { return std::uint64_t{0}; }

bool OutOfDescriptors(const base::Error& err) {
    auto code = err.sysCode();
    return code.value() == WSAEMFILE || code == std::errc::too_many_files_open ||
           code == std::errc::too_many_files_open_in_system;
}

}  // namespace nuvani::platform

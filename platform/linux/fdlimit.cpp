#include "platform/fdlimit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>

namespace nuvani::platform {

base::Result<std::uint64_t> RaiseOpenFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return base::Error::Errno("getrlimit RLIMIT_NOFILE", errno);
    rlim_t want = lim.rlim_max;
    // An unlimited hard limit still stops at the kernel's per-process ceiling.
    if (want == RLIM_INFINITY) {
        std::uint64_t ceiling = 0;
        std::ifstream("/proc/sys/fs/nr_open") >> ceiling;
        want = ceiling > 0 ? static_cast<rlim_t>(ceiling) : lim.rlim_cur;
    }
    if (want <= lim.rlim_cur) return static_cast<std::uint64_t>(lim.rlim_cur);
    rlimit raised{want, lim.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return base::Error::Errno("setrlimit RLIMIT_NOFILE", errno);
    return static_cast<std::uint64_t>(want);
}

bool OutOfDescriptors(const base::Error& err) {
    auto code = err.sysCode();
    return code == std::errc::too_many_files_open || code == std::errc::too_many_files_open_in_system;
}

}  // namespace nuvani::platform

#include "platform/privileges.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace nuvani::platform {
namespace {

// glibc has no wrapper for these; libcap would be a dependency for four lines.
bool capGet(__user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3]) {
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &head, data) == 0;
}

bool effective(const __user_cap_data_struct (&data)[_LINUX_CAPABILITY_U32S_3], int cap) {
    return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

}  // namespace

base::Error keepCapabilitiesFromChildren() {
    // An ambient capability is what a program without file capabilities inherits. It is empty
    // whenever the executable itself carries the capabilities, but a launcher may have raised it.
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) < 0 && errno != EINVAL)
        return base::Error::Errno("clear ambient capabilities", errno);
    // Inheritable ones pass to programs whose files ask for them; none of ours should get any.
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (!capGet(data)) return base::Error::Errno("read capabilities", errno);
    bool any = false;
    for (auto& d : data) {
        any = any || d.inheritable != 0;
        d.inheritable = 0;
    }
    if (!any) return {};
    __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
    if (::syscall(SYS_capset, &head, data) < 0) return base::Error::Errno("clear inheritable capabilities", errno);
    return {};
}

bool hasNetworkCapabilities() {
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return capGet(data) && effective(data, CAP_NET_ADMIN) && effective(data, CAP_NET_RAW);
}

}  // namespace nuvani::platform

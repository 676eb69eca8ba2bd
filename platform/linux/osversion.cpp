#include "platform/osversion.h"

#include <sys/utsname.h>

namespace nuvani::platform {

OSVersion osVersion() {
    struct utsname u {};
    if (uname(&u) != 0) return {};
    return parseRelease(u.release);
}

}  // namespace nuvani::platform

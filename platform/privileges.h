// The network privileges the traffic engine works with (CAP_NET_ADMIN and CAP_NET_RAW, given to
// the executable file), and the rule that they stay with this process.
#pragma once

#include "base/error.h"

namespace nuvani::platform {

// Empties this thread's ambient and inheritable capability sets, so that no program started from
// now on (adb, nmcli, the web view's helpers) gets any of the capabilities this process holds;
// the process keeps its own. Call it before starting other threads, so that they inherit it.
base::Error keepCapabilitiesFromChildren();

// Whether this process holds CAP_NET_ADMIN and CAP_NET_RAW in its effective set.
bool hasNetworkCapabilities();

}  // namespace nuvani::platform

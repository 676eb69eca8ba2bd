// Flushing the system's DNS resolver cache (the auto-fix's last step).
#pragma once

#include "base/error.h"

namespace nuvani::platform {

// Empties the resolver cache; an error when there is no cache to reach or its keeper reports a failure.
base::Error flushDNSCache();

}  // namespace nuvani::platform

// Flushing the system's DNS resolver cache (the auto-fix's last step).
#pragma once

#include "base/error.h"

namespace nuvani::platform {

// Empties the resolver cache; an error when the tool is missing or reports a failure.
base::Error flushDNSCache();

}  // namespace nuvani::platform

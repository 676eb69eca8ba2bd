// Ending the process from outside (Ctrl-C, a service manager's stop) the orderly way.
#pragma once

#include <functional>

#include "base/error.h"

namespace nuvani::platform {

// From now on an interrupt or termination request no longer ends the process; `fn` runs on a
// thread of its own for each one instead. Call it before starting other threads, so that they
// inherit the arrangement.
base::Error onTermination(std::function<void()> fn);

}  // namespace nuvani::platform

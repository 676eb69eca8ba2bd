// Resolving a command name through the system's search path, as a shell would.
#pragma once

#include <string>

#include "base/result.h"

namespace nuvani::platform {

// The full path of the first executable file called `name` in the search path, or an error.
// A name with a directory separator is checked as it is.
base::Result<std::string> lookPath(const std::string& name);

}  // namespace nuvani::platform

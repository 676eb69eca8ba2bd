// Where things are: the user's configuration directory, the temporary directory, this program.
#pragma once

#include <string>

#include "base/result.h"

namespace nuvani::platform {

// The per-user configuration directory ($XDG_CONFIG_HOME, else ~/.config on Linux; the roaming
// application-data folder on Windows).
base::Result<std::string> userConfigDir();
// The system's temporary directory.
std::string tempDir();
// The full path of the running executable.
base::Result<std::string> executablePath();

}  // namespace nuvani::platform

// Where the desktop pieces find this program and the user's configuration.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace nuvani::shell {

// The running executable's full path.
base::Result<std::filesystem::path> executablePath();
// $XDG_CONFIG_HOME, else $HOME/.config.
base::Result<std::filesystem::path> configHome();

}  // namespace nuvani::shell

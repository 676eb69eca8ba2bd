// Start at login as an XDG autostart entry: a desktop entry in $XDG_CONFIG_HOME/autostart that
// runs this executable with "--minimized".
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace nuvani::shell {

inline constexpr const char* kAutostartFile = "nuvani.desktop";

// The entry's text for an executable at `exe`.
std::string autostartEntry(const std::string& exe);
// `exe` as one argument of a desktop entry's Exec key: in double quotes, with the characters
// that are special inside quotes escaped, then with the string-value escapes applied.
std::string desktopExecQuote(const std::string& exe);

// Writes (on) or removes (off) the entry under `configDir`/autostart. Turning it off when there
// is no entry is not an error. Errors read "autostart: ...".
base::Error setAutostartIn(bool on, const std::filesystem::path& configDir, const std::string& exe);
// The same for the running executable and the user's configuration directory.
base::Error setAutostart(bool on);

}  // namespace nuvani::shell

// The Windows desktop's settings the application follows: start at logon through the Task
// Scheduler, and the apps' light or dark theme.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nuvani::platform::win {

inline constexpr const char* kTaskName = "Nuvani";
inline constexpr const char* kThemeKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
inline constexpr const char* kThemeValue = "AppsUseLightTheme";

// schtasks' arguments that create (on) or delete (off) the logon task for the executable `exe`.
std::vector<std::string> autostartArgs(bool on, const std::string& exe);
// Runs schtasks for the running executable. Deleting a task that is not there is no error.
base::Error setAutostart(bool on);

// True when the user's apps use the dark theme; false when the value cannot be read.
bool appsUseDarkTheme();

}  // namespace nuvani::platform::win

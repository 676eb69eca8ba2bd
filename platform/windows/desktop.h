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

// Normal process priority (Task Scheduler's 4 to 6 are interactive tasks; its default, 7, is
// below normal). 4 also keeps normal I/O and memory priority.
inline constexpr int kTaskPriority = 4;

// The logon task's definition (Task Scheduler schema 1.2) that starts `exe` minimised with the
// highest rights at `user`'s logon ("DOMAIN\\name"; any user's when empty), on battery too, with no
// time limit, at normal priority.
std::string autostartTaskXml(const std::string& exe, const std::string& user);
// schtasks' arguments that create (on) the logon task from the definition at `xmlPath`, or
// delete (off) it.
std::vector<std::string> autostartArgs(bool on, const std::string& xmlPath);
// Runs schtasks for the running executable. Deleting a task that is not there is no error.
base::Error setAutostart(bool on);

// True when the user's apps use the dark theme; false when the value cannot be read.
bool appsUseDarkTheme();

}  // namespace nuvani::platform::win

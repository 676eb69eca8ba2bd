// Microsoft Edge as the window of the page: where it is installed and how it is started in app
// mode with a profile of the application's own.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace nuvani::shell::win {

// Where App Paths registers Edge (the key's default value), machine-wide first, then the user's.
inline constexpr const char* kEdgeAppPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// msedge.exe's full path; the error says Edge is not installed.
base::Result<std::string> findEdge();

// The command: the page alone in a window (--app), with a profile folder "ui" in the data
// directory so the user's own browsing profile is never touched.
std::vector<std::string> edgeArgs(const std::string& edge, const std::string& url, const std::string& dataDir);

}  // namespace nuvani::shell::win

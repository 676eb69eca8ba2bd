// The Windows side of the process runner that tests look into: how an argument vector becomes the
// one command line CreateProcessW takes.
#pragma once

#include <string>
#include <vector>

namespace nuvani::platform::win {

// The command line that the C runtime's and CommandLineToArgvW's documented parsing turns back
// into exactly `argv` (spaces, tabs, quotes and backslashes before quotes escaped).
std::wstring commandLine(const std::vector<std::wstring>& argv);

}  // namespace nuvani::platform::win

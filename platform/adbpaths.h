// Where the Android SDK's adb usually sits on this kind of machine: its file name and the
// folders an SDK installation puts it in. The search order around them (beside the executable,
// the search path) belongs to the adb wrapper.
#pragma once

#include <string>
#include <vector>

namespace nuvani::platform {

// "adb" on Linux, "adb.exe" on Windows.
const char* adbExecutableName();

// The SDK's platform-tools folders this machine's environment names, most likely first; folders
// whose variables are unset or empty are left out.
std::vector<std::string> adbSdkDirs();

}  // namespace nuvani::platform

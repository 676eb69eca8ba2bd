#include "platform/adbpaths.h"

#include <cstdlib>

namespace nuvani::platform {

const char* adbExecutableName() { return "adb"; }

// The SDK that ANDROID_HOME names, then Android Studio's default location in the home folder.
std::vector<std::string> adbSdkDirs() {
    std::vector<std::string> dirs;
    if (const char* ah = std::getenv("ANDROID_HOME"); ah && *ah) dirs.push_back(std::string(ah) + "/platform-tools");
    if (const char* home = std::getenv("HOME"); home && *home)
        dirs.push_back(std::string(home) + "/Android/Sdk/platform-tools");
    return dirs;
}

}  // namespace nuvani::platform

#include "platform/adbpaths.h"

#include "platform/windows/win.h"

namespace nuvani::platform {

const char* adbExecutableName() { return "adb.exe"; }

// Android Studio installs the SDK under the user's local application data.
std::vector<std::string> adbSdkDirs() {
    std::vector<std::string> dirs;
    if (const wchar_t* la = ::_wgetenv(L"LOCALAPPDATA"); la && *la)
        dirs.push_back(win::narrow(la) + "\\Android\\Sdk\\platform-tools");
    return dirs;
}

}  // namespace nuvani::platform

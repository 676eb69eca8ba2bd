#include "platform/paths.h"

#include "platform/windows/win.h"

#include <shlobj.h>

namespace nuvani::platform {

// The roaming application-data folder: %APPDATA% as the user's session sets it, else asked of
// the shell (a process started with an emptied environment).
base::Result<std::string> userConfigDir() {
    if (const wchar_t* env = ::_wgetenv(L"APPDATA"); env && *env) return win::narrow(env);
    wchar_t* p = nullptr;
    HRESULT hr = ::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &p);
    std::string dir = SUCCEEDED(hr) && p ? win::narrow(p) : std::string();
    if (p) ::CoTaskMemFree(p);
    if (dir.empty()) return win::error("the roaming application-data folder", static_cast<DWORD>(hr));
    return dir;
}

std::string tempDir() {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return ".";
    std::wstring w(buf, n);
    // GetTempPathW ends the folder with a separator; the Linux side gives none.
    while (w.size() > 3 && (w.back() == L'\\' || w.back() == L'/')) w.pop_back();
    return win::narrow(w);
}

base::Result<std::string> executablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return win::lastError("executable path");
        if (n < buf.size()) {
            buf.resize(n);
            return win::narrow(buf);
        }
        if (buf.size() >= 32768) return base::Error::New("executable path: path too long");
        buf.resize(buf.size() * 2);
    }
}

}  // namespace nuvani::platform

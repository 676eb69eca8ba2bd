#include "platform/lookpath.h"

#include <cstdlib>
#include <filesystem>

#include "base/format.h"
#include "platform/windows/win.h"

namespace nuvani::platform {
namespace {

bool isFile(const std::wstring& p) {
    DWORD attr = ::GetFileAttributesW(p.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
}

// `p` as given when it names a file, else with ".exe" added when it has no extension of its own
// (CreateProcessW adds ".exe" the same way).
std::wstring existing(const std::filesystem::path& p) {
    if (p.has_extension() && isFile(p.wstring())) return p.wstring();
    if (!p.has_extension()) {
        std::wstring exe = p.wstring() + L".exe";
        if (isFile(exe)) return exe;
    }
    return {};
}

}  // namespace

base::Result<std::string> lookPath(const std::string& name) {
    if (name.empty()) return base::Error::New("look up: empty command name");
    std::filesystem::path p(win::widen(name));
    if (name.find_first_of("/\\:") != std::string::npos) {
        if (auto hit = existing(p); !hit.empty()) return win::narrow(hit);
        return base::errorf("look up %q: not an executable file", name);
    }
    const wchar_t* path = ::_wgetenv(L"PATH");
    std::wstring dirs = path ? path : L"";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(L';', start);
        if (end == std::wstring::npos) end = dirs.size();
        std::wstring dir = dirs.substr(start, end - start);
        // Entries may be quoted ("C:\Program Files\x";), and empty ones name nothing.
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (!dir.empty())
            if (auto hit = existing(std::filesystem::path(dir) / p); !hit.empty()) return win::narrow(hit);
        start = end + 1;
    }
    return base::errorf("look up %q: not found in the search path", name);
}

}  // namespace nuvani::platform

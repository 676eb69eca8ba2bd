#include "shell/paths.h"

#include <cstdlib>
#include <system_error>

namespace nuvani::shell {

base::Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return base::Error::Sys("executable path", ec);
    return p;
}

base::Result<std::filesystem::path> configHome() {
    // XDG base directories must be absolute; relative values are ignored.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::filesystem::path(x);
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') return std::filesystem::path(h) / ".config";
    return base::Error::New("neither XDG_CONFIG_HOME nor HOME is set");
}

}  // namespace nuvani::shell

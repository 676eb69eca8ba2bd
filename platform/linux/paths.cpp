#include "platform/paths.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nuvani::platform {

base::Result<std::string> userConfigDir() {
    // Relative values are invalid by the XDG rules and would make the directory depend on where
    // the program was started.
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return std::string(x);
    if (const char* h = std::getenv("HOME"); h && h[0] != '\0') return std::string(h) + "/.config";
    return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME is defined");
}

std::string tempDir() {
    if (const char* t = std::getenv("TMPDIR"); t && t[0] != '\0') return t;
    return "/tmp";
}

base::Result<std::string> executablePath() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::Error::Errno("readlink /proc/self/exe", errno);
    if (static_cast<size_t>(n) >= buf.size()) return base::Error::New("readlink /proc/self/exe: path too long");
    buf.resize(static_cast<size_t>(n));
    return buf;
}

}  // namespace nuvani::platform

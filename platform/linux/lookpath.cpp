#include "platform/lookpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/format.h"

namespace nuvani::platform {
namespace {

bool executableFile(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

base::Result<std::string> lookPath(const std::string& name) {
    if (name.empty()) return base::Error::New("look up: empty command name");
    if (name.find('/') != std::string::npos) {
        if (executableFile(name)) return name;
        return base::errorf("look up %q: not an executable file", name);
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        // An empty entry means the current directory.
        std::filesystem::path dir = end > start ? std::filesystem::path(dirs.substr(start, end - start)) : ".";
        std::string cand = (dir / name).string();
        if (executableFile(cand)) return cand;
        start = end + 1;
    }
    return base::errorf("look up %q: not found in the search path", name);
}

}  // namespace nuvani::platform

#include "shell/windows/edge.h"

#include "base/format.h"
#include "platform/files.h"
#include "platform/windows/registry.h"

namespace nuvani::shell::win {

base::Result<std::string> findEdge() {
    base::Error last;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        auto path = platform::win::readString(root, kEdgeAppPath, "");
        if (!path) {
            last = path.error();
            continue;
        }
        std::string p = *path;
        // Registered paths may come quoted.
        if (p.size() >= 2 && p.front() == '"' && p.back() == '"') p = p.substr(1, p.size() - 2);
        if (!p.empty() && platform::fileExists(p)) return p;
        last = base::Error::New(p + " is registered but not there");
    }
    return base::errorf("Microsoft Edge is not installed: %w", last);
}

std::vector<std::string> edgeArgs(const std::string& edge, const std::string& url, const std::string& dataDir) {
    return {edge, "--app=" + url, "--user-data-dir=" + dataDir + "\\ui", "--no-first-run",
            "--no-default-browser-check"};
}

}  // namespace nuvani::shell::win

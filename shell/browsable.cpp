// Which addresses the page may have the system open: web addresses only, whatever the system.
#include <cctype>
#include <string_view>

#include "shell/desktop.h"

namespace nuvani::shell {

bool browsable(const std::string& url) {
    auto starts = [&](std::string_view p) {
        if (url.size() < p.size()) return false;
        for (size_t i = 0; i < p.size(); ++i)
            if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
        return true;
    };
    return (starts("https://") || starts("http://")) && url.find_first_of(" \t\r\n") == std::string::npos;
}

}  // namespace nuvani::shell

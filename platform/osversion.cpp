#include "platform/osversion.h"

#include <cctype>

namespace nuvani::platform {

OSVersion parseRelease(const std::string& release) {
    int parts[3] = {0, 0, 0};
    size_t i = 0;
    for (int n = 0; n < 3; ++n) {
        if (i >= release.size() || !std::isdigit(static_cast<unsigned char>(release[i]))) break;
        long v = 0;
        while (i < release.size() && std::isdigit(static_cast<unsigned char>(release[i]))) {
            if (v < 1000000) v = v * 10 + (release[i] - '0');  // no overflow on a silly text
            ++i;
        }
        parts[n] = static_cast<int>(v);
        if (i >= release.size() || release[i] != '.') break;
        ++i;
    }
    return OSVersion{parts[0], parts[1], parts[2]};
}

}  // namespace nuvani::platform

#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace nuvani::platform {

base::Error secureRandom(std::span<std::uint8_t> out) {
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return base::Error::Errno("getrandom", errno);
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

base::Result<base::Token> newToken() {
    base::Token t;
    if (auto err = secureRandom(t.bytes)) return err;
    return t;
}

}  // namespace nuvani::platform

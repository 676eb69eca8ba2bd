/*
 * Fills buffers and new tokens with random bytes from the system's preferred generator, passing on
 * a failure instead of a partly filled token.
 */
#include "platform/random.h"

#include "platform/windows/win.h"

#include <bcrypt.h>

#include <algorithm>

#include "base/format.h"

namespace nuvani::platform {

base::Error secureRandom(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // The length parameter is a ULONG, so larger requests go in pieces of at most 1 GiB and
        // the cast cannot cut the count.
        ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 30));
        LONG st = ::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        // A negative NTSTATUS means failure.
        if (st < 0) return base::errorf("BCryptGenRandom: status 0x%x", static_cast<unsigned>(st));
        done += n;
    }
    return {};
}

base::Result<base::Token> newToken() {
    base::Token t;
    if (auto err = secureRandom(t.bytes)) return err;
    return t;
}

}  // namespace nuvani::platform

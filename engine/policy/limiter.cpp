#include "engine/policy/limiter.h"

#include <limits>
#include <thread>

namespace nuvani::engine {

std::chrono::nanoseconds limiter::reserve(std::size_t n, std::int64_t bps,
                                          std::chrono::steady_clock::time_point now) {
    if (bps <= 0) return {};
    double debt = 0;
    double rate = static_cast<double>(bps) * kBytesPerBit;
    {
        std::lock_guard lock(mu);
        if (last == std::chrono::steady_clock::time_point{}) last = now;
        tokens += std::chrono::duration<double>(now - last).count() * rate;
        if (tokens > kBucketSeconds * rate) tokens = kBucketSeconds * rate;
        last = now;
        tokens -= static_cast<double>(n);
        debt = -tokens;
    }
    if (debt <= 0) return {};
    // Seconds times 1e9 after the division would round 65536 / 1e6 s below 65.536 ms; scaling
    // first keeps whole-byte debts at whole-number rates exact.
    double ns = debt * 1e9 / rate;
    // A huge standing debt at a tiny rate must not overflow the conversion.
    constexpr double kMax = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 2);
    if (ns >= kMax) return std::chrono::nanoseconds(static_cast<std::int64_t>(kMax));
    return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

void limiter::wait(std::size_t n, std::int64_t bps) {
    auto d = reserve(n, bps);
    if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
}

}  // namespace nuvani::engine

#include "engine/traffic/memrelease.h"

#include <algorithm>

namespace nuvani::engine {

bool memoryRelease::shouldRelease(std::int64_t running, std::int64_t highest) {
    peak_ = std::max({peak_, running, highest});
    if (ticksSince_ < kReleaseGapTicks) ++ticksSince_;
    if (peak_ < kReleaseMinPeak || running * kReleaseFallDivisor > peak_ || ticksSince_ < kReleaseGapTicks) return false;
    // What runs now is the floor from which the next pile-up is measured.
    peak_ = running;
    ticksSince_ = 0;
    return true;
}

}  // namespace nuvani::engine

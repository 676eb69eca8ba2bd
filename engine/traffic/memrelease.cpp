#include "engine/traffic/memrelease.h"

#include <algorithm>

namespace nuvani::engine {

bool memoryRelease::shouldRelease(std::int64_t alive) {
    alive = std::max<std::int64_t>(alive, 0);
    peak_ = std::max(peak_, alive);
    if (ticksSince_ < kReleaseGapTicks) ++ticksSince_;
    if (peak_ < kReleaseMinPeak || alive * kReleaseFallDivisor > peak_ || ticksSince_ < kReleaseGapTicks) return false;
    // What is alive now is the floor from which the next pile-up is measured.
    peak_ = alive;
    ticksSince_ = 0;
    return true;
}

}  // namespace nuvani::engine

// When the engine gives the allocator's free memory back: once a pile-up of flows has passed.
// The flows of a burst (a replug's queued DNS queries, a browser's hundred connections) leave
// their buffers free in the allocator, which keeps them for the next burst that may never come; a
// program that lives in the tray all day should shrink back to its steady size. Giving memory back
// costs a walk of the heap, so it is done once per pile-up, not while flows come and go.
#pragma once

#include <chrono>
#include <cstdint>

namespace nuvani::engine {

// Flows running are read this often.
inline constexpr std::chrono::seconds kMemoryTick{5};
// A pile-up smaller than this leaves too little behind to be worth a walk of the heap.
inline constexpr std::int64_t kReleaseMinPeak = 64;
// A pile-up has passed once the flows running are down to this fraction of its peak.
inline constexpr std::int64_t kReleaseFallDivisor = 4;
// At most one release in this many ticks (30 s): the flows still running after one release leave
// their memory free soon after, and one walk for all of them is enough.
inline constexpr int kReleaseGapTicks = 6;

class memoryRelease {
public:
    // Fed, at each tick, the flows running now and the most that ran at once since the last tick
    // (a pile-up may come and go between two ticks); true when the free memory should go back now.
    bool shouldRelease(std::int64_t running, std::int64_t highest);

private:
    std::int64_t peak_ = 0;  // the most flows running since the last release
    int ticksSince_ = kReleaseGapTicks;
};

}  // namespace nuvani::engine

// Token buckets for speed limits. Buckets count bytes; rates are bits per second.
//
// Threading: the bucket's mutex covers only the arithmetic. The engine loop asks `reserve` for
// the delay and waits on a timer; a thread of its own may call `wait`, which sleeps instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace nuvani::engine {

// The bucket holds at most this much of a second's traffic.
inline constexpr double kBucketSeconds = 0.25;
inline constexpr double kBytesPerBit = 0.125;

struct limiter {
    // Takes `n` bytes from the bucket at `bps` and returns how long the caller must wait before
    // writing them (zero: at once). The bucket may go into debt: callers that share it queue
    // behind each other, each paying its own bytes plus the debt already standing. A rate of 0
    // or less leaves the bucket untouched.
    std::chrono::nanoseconds reserve(std::size_t n, std::int64_t bps,
                                     std::chrono::steady_clock::time_point now);
    std::chrono::nanoseconds reserve(std::size_t n, std::int64_t bps) {
        return reserve(n, bps, std::chrono::steady_clock::now());
    }
    // `reserve`, then sleeps the calling thread for the delay (outside the lock).
    void wait(std::size_t n, std::int64_t bps);

    std::mutex mu;
    double tokens = 0;
    std::chrono::steady_clock::time_point last{};  // zero until the first use
};

// One owner's speed limit, shared by all that owner's flows: one bucket per direction. The rate
// is read on every write, so a new rate reaches running flows at once.
struct ownerLimit {
    limiter& bucket(bool upload) { return upload ? up : down; }

    std::atomic<std::int64_t> bps{0};  // 0 or less: no limit
    limiter down;
    limiter up;
};

}  // namespace nuvani::engine

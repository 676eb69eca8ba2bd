#include <gtest/gtest.h>

#include "engine/policy/limiter.h"

using namespace std::chrono_literals;
using nuvani::engine::limiter;
using Time = std::chrono::steady_clock::time_point;

namespace {
const Time t0 = Time{} + 1000s;
constexpr std::int64_t k8Mbps = 8'000'000;  // 1,000,000 bytes per second
}  // namespace

TEST(Limiter, ZeroOrNegativeRateNeverWaitsNorTouchesBucket) {
    limiter l;
    for (std::int64_t bps : {0LL, -5LL}) EXPECT_EQ(l.reserve(1 << 30, bps, t0), 0ns);
    EXPECT_EQ(l.tokens, 0);
    EXPECT_EQ(l.last, Time{});
}

TEST(Limiter, FreshBucketChargesFirstWrite) {
    limiter l;
    EXPECT_EQ(l.reserve(65536, k8Mbps, t0), 65'536'000ns);  // 65.536 ms
}

TEST(Limiter, IdleBucketHoldsAQuarterSecond) {
    limiter l;
    (void)l.reserve(1, k8Mbps, t0);
    // Long idle: the bucket fills to 250,000 bytes, no more.
    Time t = t0 + 10s;
    std::size_t passed = 0;
    for (; passed + 50'000 <= 250'000; passed += 50'000) EXPECT_EQ(l.reserve(50'000, k8Mbps, t), 0ns) << passed;
    EXPECT_EQ(passed, 250'000u);
    // The write that crosses the amount waits for exactly its excess.
    EXPECT_EQ(l.reserve(1000, k8Mbps, t), 1ms);
}

TEST(Limiter, FlowsSharingABucketKeepToItsRate) {
    // Two flows write 64 KiB chunks, each waiting its own delay before the next write; simulated
    // time, no sleeping. Together they must move about one second's worth per second.
    limiter l;
    Time next[2] = {t0, t0};
    std::size_t bytes = 0;
    const Time end = t0 + 10s;
    for (;;) {
        int f = next[0] <= next[1] ? 0 : 1;
        if (next[f] >= end) break;
        auto d = l.reserve(65536, k8Mbps, next[f]);
        next[f] += d;
        if (next[f] <= end) bytes += 65536;
    }
    // 10 s at 1,000,000 bytes per second, within one chunk per flow.
    EXPECT_NEAR(static_cast<double>(bytes), 10'000'000.0, 2 * 65536.0);
}

TEST(Limiter, RateChangeKeepsTokens) {
    limiter l;
    (void)l.reserve(0, k8Mbps, t0);
    (void)l.reserve(200'000, k8Mbps, t0 + 1s);  // full bucket of 250,000, 50,000 left
    EXPECT_DOUBLE_EQ(l.tokens, 50'000);
    // At half the rate the 50,000 bytes still stand: a write of 60,000 runs 10,000 into debt,
    // 20 ms at 500,000 bytes per second.
    EXPECT_EQ(l.reserve(60'000, k8Mbps / 2, t0 + 1s), 20ms);
    // The standing tokens are capped at the new rate's quarter second when it is lower.
    limiter full;
    (void)full.reserve(0, k8Mbps, t0);
    EXPECT_EQ(full.reserve(130'000, k8Mbps / 2, t0 + 1s), 10ms);  // 125,000 held, 5,000 owed
}

TEST(Limiter, HugeDebtDoesNotOverflow) {
    limiter l;
    l.tokens = -1e30;
    auto d = l.reserve(1, 1, t0);
    EXPECT_GT(d, 0ns);
}

TEST(OwnerLimit, BucketPerDirection) {
    nuvani::engine::ownerLimit o;
    o.bps = k8Mbps;
    EXPECT_EQ(o.bucket(true).reserve(65536, o.bps, t0), 65'536'000ns);
    EXPECT_EQ(o.bucket(false).reserve(65536, o.bps, t0), 65'536'000ns);  // untouched by upload
    EXPECT_EQ(&o.bucket(true), &o.up);
}

#include <gtest/gtest.h>

#include <thread>

#include "engine/policy/policy.h"

using namespace std::chrono_literals;
using nuvani::engine::AppUsage;
using nuvani::engine::policy;

TEST(Policy, BlockedAndDirectSetsFoldCase) {
    struct Case {
        std::vector<std::string> given;
        std::string owner;
        bool member;
    };
    std::vector<Case> cases = {
        {{"Chrome.EXE"}, "chrome.exe", true},
        {{"chrome.exe"}, "chrome.exe", true},
        {{"Chrome.EXE"}, "Chrome.EXE", false},  // owners are lower case; lookups are exact
        {{"device:192.168.137.5"}, "device:192.168.137.5", true},
        {{"firefox"}, "chrome.exe", false},
        {{}, "chrome.exe", false},
    };
    for (const auto& c : cases) {
        policy p;
        p.SetBlockedApps(c.given);
        p.SetDirectApps(c.given);
        EXPECT_EQ(p.isBlocked(c.owner), c.member) << c.owner;
        EXPECT_EQ(p.isDirect(c.owner), c.member) << c.owner;
    }
}

TEST(Policy, SettersReplaceWholeSets) {
    policy p;
    p.SetBlockedApps({"a.exe", "b.exe"});
    p.SetBlockedApps({"b.exe"});
    EXPECT_FALSE(p.isBlocked("a.exe"));
    EXPECT_TRUE(p.isBlocked("b.exe"));
    p.SetBlockedApps({});
    EXPECT_FALSE(p.isBlocked("b.exe"));
    EXPECT_FALSE(p.isDirect("b.exe"));  // never set reads as empty
}

TEST(Policy, CounterMadeOnceAndShared) {
    policy p;
    std::vector<std::thread> threads;
    std::vector<std::shared_ptr<nuvani::engine::appCounter>> got(8);
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
            got[i] = p.counter("chrome.exe");
            for (int k = 0; k < 1000; ++k) got[i]->up += 1;
        });
    for (auto& t : threads) t.join();
    for (auto& g : got) EXPECT_EQ(g, got[0]);
    EXPECT_EQ(got[0]->up.load(), 8000u);
}

TEST(Policy, OwnerLimitReusedAcrossSetters) {
    policy p;
    EXPECT_EQ(p.ownerLimit("chrome.exe"), nullptr);
    p.SetOwnerLimits({{"chrome.exe", 8'000'000}, {"Steam.exe", 1'000'000}});
    auto running = p.ownerLimit("chrome.exe");  // a flow keeps this for its whole life
    ASSERT_NE(running, nullptr);
    EXPECT_EQ(p.ownerLimit("steam.exe"), nullptr);  // limit names are not case-folded

    // A running flow pays into the bucket; a new rate for the same name reaches it at once and
    // the bucket's state is kept.
    auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
    EXPECT_EQ(running->down.reserve(65536, running->bps, t0), 65'536'000ns);
    p.SetOwnerLimits({{"chrome.exe", 4'000'000}});
    EXPECT_EQ(p.ownerLimit("chrome.exe"), running);
    EXPECT_EQ(running->bps.load(), 4'000'000);
    EXPECT_DOUBLE_EQ(running->down.tokens, -65536);
    // Its standing debt of 65,536 bytes plus 500 more, at 500,000 bytes per second.
    EXPECT_EQ(running->down.reserve(500, running->bps, t0), 132'072'000ns);

    // Removing the limit: new flows are unlimited, the running one keeps its last rate.
    p.SetOwnerLimits({});
    EXPECT_EQ(p.ownerLimit("chrome.exe"), nullptr);
    EXPECT_EQ(running->bps.load(), 4'000'000);
    // The same name coming back afterwards starts with a fresh bucket.
    p.SetOwnerLimits({{"chrome.exe", 8'000'000}});
    EXPECT_NE(p.ownerLimit("chrome.exe"), running);
}

TEST(Policy, RateLimitIsStoredAtomically) {
    policy p;
    EXPECT_EQ(p.rateBps.load(), 0);
    p.SetRateLimit(30'000'000);
    EXPECT_EQ(p.rateBps.load(), 30'000'000);
    p.SetRateLimit(0);
    EXPECT_EQ(p.limiter.reserve(1 << 20, p.rateBps), 0ns);
}

TEST(Policy, AppUsageRowsAndOrder) {
    policy p;
    EXPECT_TRUE(p.AppUsage().empty());

    p.counter("small.exe")->up += 10;
    auto big = p.counter("big.exe");
    big->up += 700;
    big->down += 400;
    p.counter("device:192.168.137.5")->down += 500;
    p.counter("idle.exe");
    p.SetBlockedApps({"Idle.exe", "Never.exe"});
    p.SetDirectApps({"device:192.168.137.5"});

    struct Row {
        std::string name;
        std::uint64_t up, down;
        bool blocked, direct;
    };
    std::vector<Row> want = {
        {"big.exe", 700, 400, false, false},
        {"device:192.168.137.5", 0, 500, false, true},
        {"small.exe", 10, 0, false, false},
    };
    auto rows = p.AppUsage();
    ASSERT_EQ(rows.size(), 5u);
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rows[i].Name, want[i].name) << i;
        EXPECT_EQ(rows[i].Up, want[i].up) << i;
        EXPECT_EQ(rows[i].Down, want[i].down) << i;
        EXPECT_EQ(rows[i].Blocked, want[i].blocked) << i;
        EXPECT_EQ(rows[i].Direct, want[i].direct) << i;
    }
    // The two zero rows come last in either order: one with a counter, one blocked only.
    std::set<std::string> tail = {rows[3].Name, rows[4].Name};
    EXPECT_EQ(tail, (std::set<std::string>{"idle.exe", "never.exe"}));
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_TRUE(rows[i].Blocked);
        EXPECT_EQ(rows[i].Up + rows[i].Down, 0u);
    }
}

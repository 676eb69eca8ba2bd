#include "app/speedtest.h"

#include "app/insights.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "support/http_server.h"
#include "support/netns.h"

namespace nuvani::app {
namespace {

using namespace std::chrono;

// Time that moves only when the sampler sleeps; `onAdvance` plays the transfers' part.
class FakeClock : public SpeedClock {
public:
    steady_clock::time_point now() override { return t; }
    bool sleepUntil(steady_clock::time_point until, std::stop_token stop) override {
        if (stop.stop_requested()) return false;
        t = until + lag;
        if (onAdvance) onAdvance(t);
        return true;
    }
    steady_clock::time_point t{};
    nanoseconds lag{0};
    std::function<void(steady_clock::time_point)> onAdvance;
};

// A transfer that moves nothing and ends with its phase.
void idleWork(const Phase& ph) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    cv.wait(lk, ph.stop, [] { return false; });
}

struct Tick {
    double mbps, progress;
};

TEST(Measure, RateFromTheEndOfTheFirstSecondToTheLastTick) {
    FakeClock clock;
    std::atomic<std::atomic<std::int64_t>*> bytes{nullptr};
    // 1,000,000 bytes every 250 ms is 32 Mbit/s. Fake time passes at once, so the first tick
    // waits for a transfer thread to have started, as real transfers do within a tick.
    clock.onAdvance = [&](steady_clock::time_point) {
        auto* b = bytes.load();
        for (auto giveUp = steady_clock::now() + seconds(10); !b && steady_clock::now() < giveUp; b = bytes.load())
            std::this_thread::yield();
        if (b) *b += 1000000;
    };
    std::vector<Tick> ticks;
    double rate = measure(
        [&](const Phase& ph) {
            bytes.store(ph.bytes);
            idleWork(ph);
        },
        seconds(8), [&](double m, double p) { ticks.push_back({m, p}); }, clock);
    ASSERT_EQ(ticks.size(), 31u);  // 250 ms ... 7750 ms; the phase's end wins at 8 s
    for (int i = 0; i < 4; ++i) EXPECT_EQ(ticks[i].mbps, 0) << i;  // no baseline until 1 s, none elapsed at 1 s
    EXPECT_DOUBLE_EQ(ticks[4].mbps, 32);
    EXPECT_DOUBLE_EQ(ticks[0].progress, 0.25 / 8);
    EXPECT_DOUBLE_EQ(ticks.back().progress, 7.75 / 8);
    EXPECT_DOUBLE_EQ(rate, 32);
}

TEST(Measure, ProgressFollowsTheTimeThatPassed) {
    FakeClock clock;
    clock.lag = milliseconds(100);  // every wake-up comes late
    std::vector<Tick> ticks;
    measure(idleWork, seconds(6), [&](double m, double p) { ticks.push_back({m, p}); }, clock);
    ASSERT_FALSE(ticks.empty());
    EXPECT_DOUBLE_EQ(ticks[0].progress, 0.35 / 6);
    EXPECT_DOUBLE_EQ(ticks[1].progress, 0.60 / 6);
    for (const auto& t : ticks) EXPECT_EQ(t.mbps, 0);  // nothing moved
}

TEST(SpeedProgressJSON, ErrorKeyOnlyWhenSet) {
    SpeedProgress p{"done", 0, 1, 12.345, 100, 20, ""};
    EXPECT_EQ(nlohmann::ordered_json(p).dump(),
              R"({"phase":"done","mbps":0.0,"progress":1.0,"pingMs":12.345,"down":100.0,"up":20.0})");
    p = SpeedProgress{"error", 0, 0, 0, 0, 0, "offline"};
    EXPECT_EQ(nlohmann::ordered_json(p)["error"], "offline");
}

// The speed test against real servers in a namespace of their own. The client namespace has no
// route beyond 198.51.100.0/24, so 203.0.113.1 stands for the internet being unreachable.
class SpeedTestNet : public ::testing::Test {
protected:
    void SetUp() override {
        ns = std::make_unique<testing::NetnsPair>("198.51.100.1/24", std::vector<std::string>{"198.51.100.2/24"});
        if (!ns->ok()) GTEST_SKIP() << ns->why();
        srv = std::make_unique<testing::TestHttpServer>(*ns, "198.51.100.2", 8080);
        ASSERT_TRUE(srv->ok());
    }
    void TearDown() override {
        srv.reset();
        ns.reset();
    }

    // Runs one whole test from inside the client namespace and returns its events.
    std::vector<SpeedProgress> run(const SpeedEndpoints& ep, int calls = 1, int rounds = 1) {
        std::mutex mu;
        std::vector<SpeedProgress> events;
        ns->inClient([&] {
            SpeedTest st(
                [&](const SpeedProgress& p) {
                    std::lock_guard lk(mu);
                    events.push_back(p);
                },
                ep);
            for (int r = 0; r < rounds; ++r) {
                for (int i = 0; i < calls; ++i) started += st.Run() ? 1 : 0;
                st.wait();
            }
        });
        return events;
    }

    std::vector<SpeedProgress> phase(const std::vector<SpeedProgress>& ev, const std::string& name) {
        std::vector<SpeedProgress> out;
        for (const auto& e : ev)
            if (e.Phase == name) out.push_back(e);
        return out;
    }

    SpeedEndpoints good() {
        return {srv->url("/generate_204"),
                {"http://198.51.100.2:81/refused", srv->url("/__down?bytes=25000000"), srv->url("/missing"),
                 srv->url("/__down?bytes=1000")},
                srv->url("/__up")};
    }

    std::unique_ptr<testing::NetnsPair> ns;
    std::unique_ptr<testing::TestHttpServer> srv;
    int started = 0;
};

TEST_F(SpeedTestNet, WholeTestInOrderWithResults) {
    auto ev = run(good(), 2);
    EXPECT_EQ(started, 1);  // the second call found the first running
    ASSERT_GE(ev.size(), 3u);
    EXPECT_EQ(ev.front().Phase, "ping");
    EXPECT_EQ(ev.front().PingMs, 0);
    EXPECT_EQ(ev.back().Phase, "done");
    EXPECT_EQ(srv->hits("/generate_204"), 6);

    auto down = phase(ev, "download"), up = phase(ev, "upload");
    ASSERT_GE(down.size(), 4u);
    ASSERT_GE(up.size(), 4u);
    // Events come as: ping, every download tick, every upload tick, done.
    EXPECT_EQ(ev.size(), 2 + down.size() + up.size());
    for (size_t i = 0; i < down.size(); ++i) EXPECT_EQ(ev[1 + i].Phase, "download");

    for (const auto* ph : {&down, &up}) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ((*ph)[i].Mbps, 0) << i;
        for (size_t i = 1; i < ph->size(); ++i) EXPECT_GT((*ph)[i].Progress, (*ph)[i - 1].Progress);
    }
    EXPECT_GE(down[0].Progress, 0.25 / 8);
    EXPECT_GE(up[0].Progress, 0.25 / 6);

    const auto& done = ev.back();
    EXPECT_GT(done.PingMs, 0);
    EXPECT_GT(done.Down, 0);
    EXPECT_GT(done.Up, 0);
    EXPECT_EQ(done.Mbps, 0);
    EXPECT_EQ(done.Progress, 1);
    EXPECT_FALSE(nlohmann::ordered_json(done).contains("error"));
    // The result is the rate at the last tick; the records carry the results as they become known.
    EXPECT_DOUBLE_EQ(done.Down, down.back().Mbps);
    EXPECT_DOUBLE_EQ(done.Up, up.back().Mbps);
    for (const auto& d : down) EXPECT_EQ(d.Down + d.Up, 0);
    for (const auto& u : up) {
        EXPECT_DOUBLE_EQ(u.Down, done.Down);
        EXPECT_EQ(u.Up, 0);
        EXPECT_DOUBLE_EQ(u.PingMs, done.PingMs);
    }
    // The refused and the 404 candidates were passed over for the 25 MB source.
    EXPECT_GT(srv->hits("/__down"), 1);
    EXPECT_GT(srv->uploaded(), 0u);
}

TEST_F(SpeedTestNet, NoInternetIsOffline) {
    SpeedEndpoints ep = good();
    ep.Ping = "http://203.0.113.1/generate_204";
    auto ev = run(ep, 1, 2);  // a call after the end starts a new test
    EXPECT_EQ(started, 2);
    ASSERT_EQ(ev.size(), 4u);
    for (int i : {0, 2}) {
        EXPECT_EQ(ev[i].Phase, "ping");
        EXPECT_EQ(ev[i + 1].Phase, "error");
        EXPECT_EQ(ev[i + 1].Error, "offline");
        EXPECT_EQ(ev[i + 1].PingMs + ev[i + 1].Down + ev[i + 1].Up + ev[i + 1].Mbps + ev[i + 1].Progress, 0);
    }
    EXPECT_EQ(srv->hits("/__down"), 0);  // no source probed, no transfer
}

TEST_F(SpeedTestNet, PickDownloadSkipsBrokenCandidates) {
    struct Case {
        const char* name;
        std::vector<std::string> candidates;
        std::string want;
    };
    const Case cases[] = {
        {"refused, 404, redirect loop, then good",
         {"http://198.51.100.2:81/x", srv->url("/missing"), srv->url("/loop"), srv->url("/__down?bytes=5")},
         srv->url("/__down?bytes=5")},
        {"stalled server is given up after its limit", {srv->url("/stall"), srv->url("/endless")}, srv->url("/endless")},
        {"none answers: the last all the same",
         {"http://198.51.100.2:81/a", srv->url("/missing"), "http://203.0.113.1/c", "http://198.51.100.2:82/d"},
         "http://198.51.100.2:82/d"},
    };
    for (const auto& c : cases) {
        std::string got;
        ns->inClient([&] {
            SpeedTest st([](const SpeedProgress&) {}, SpeedEndpoints{"", c.candidates, ""});
            got = st.pickDownload();
        });
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// The link-quality probe: a time for any answer, -1 for any failure within its 3 s.
TEST_F(SpeedTestNet, ProbeTimesAnswersAndGivesUpOnFailures) {
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {{srv->url("/generate_204"), true},
                 {srv->url("/missing"), true},  // the status is not looked at
                 {"http://198.51.100.2:81/generate_204", false},
                 {srv->url("/stall"), false},
                 {srv->url("/endless"), false},
                 {srv->url("/loop"), false}};
    ns->inClient([&] {
        auto client = platform::makeHttpClient(probeOptions());
        for (const auto& c : cases) {
            double ms = probe(*client, c.url);
            if (c.ok) {
                EXPECT_GT(ms, 0) << c.url;
            } else {
                EXPECT_EQ(ms, -1) << c.url;
            }
        }
    });
}

TEST_F(SpeedTestNet, AllCandidatesFailingReportsZeroDownload) {
    SpeedEndpoints ep = good();
    ep.Downloads = {"http://198.51.100.2:81/a", "http://198.51.100.2:81/b", srv->url("/missing"), "http://198.51.100.2:82/d"};
    auto ev = run(ep);
    auto down = phase(ev, "download");
    ASSERT_FALSE(down.empty());
    for (const auto& d : down) EXPECT_EQ(d.Mbps, 0);
    EXPECT_EQ(ev.back().Phase, "done");
    EXPECT_EQ(ev.back().Down, 0);
    EXPECT_GT(ev.back().Up, 0);
}

// An endless body and an upload sink that never reads end with their phases.
TEST_F(SpeedTestNet, MisbehavingServersEndWithTheirPhases) {
    SpeedEndpoints ep = good();
    ep.Downloads = {srv->url("/endless")};
    ep.Upload = srv->url("/stall-up");
    auto ev = run(ep);
    ASSERT_EQ(ev.back().Phase, "done");
    EXPECT_GT(ev.back().Down, 0);
    EXPECT_FALSE(phase(ev, "upload").empty());
}

}  // namespace
}  // namespace nuvani::app

/*
 * Checks what the app reports and does on a status tick, with time, counters and phone readings
 * all set by hand. A test assigns fields of the fixture (engine counters, control channel, clock,
 * connection state), then either builds one snapshot or runs ticks and reads back the "tick"
 * events kept by the fake shell. Ticks also feed the usage store and the heat guard, so some tests
 * look for the effect there. The daily cap and the periodic statistics line are tested on their
 * own, without an App.
 */
#include "app/status.h"

#include <gtest/gtest.h>

#include "app/i18n.h"
#include "app/usage.h"
#include "support/fake_control.h"
#include "support/fake_engine.h"
#include "support/fake_shell.h"

namespace nuvani::app {
namespace {

using namespace std::chrono;
using nuvani::testing::FakeControl;
using nuvani::testing::FakeEngine;
using nuvani::testing::FakeShell;


// The allowance setting is converted in binary units: 1.5 becomes 1.5 × 1073741824 = 1610612736
// bytes.
constexpr std::uint64_t GiB = 1073741824;

// An App with a fake engine, shell, control channel and clock; tasks run inline.
struct AppFixture : ::testing::Test {
    // The hooks capture `this` and read the field at each call, so a test changes the time, the
    // cable state or the channel by plain assignment, even after a StatusLoop was built from
    // `env`.
    AppFixture() {
        app->ctx = &shell;
        app->notifyOK = true;
        app->eng.store(eng);
        app->usage = usage;
        env.now = [this] { return t; };
        env.date = [this] { return date; };
        env.spawn = [](std::function<void()> fn) { fn(); };
        env.control = [this](engine::Session&) { return ctrl; };
        env.cableUnstable = [this](engine::Session&) { return cable; };
        setUILanguage("en");
    }
    // The UI language is set outside the fixture and outlives it, so it is put back for the tests
    // that run later in the same process.
    ~AppFixture() override { setUILanguage("ko"); }

    // The session reports `st`; `since` follows the fake clock as the App's callback would.
    void state(engine::State st, base::Error err = {}) {
        // A session is begun only when none is active, so repeated calls are state changes within
        // one connection. After idle() the next call begins a new one.
        if (!app->connection.active()) app->connection.begin(std::make_shared<engine::Session>(), {}, nullptr);
        engine::Event ev;
        ev.State = st;
        ev.Device.Model = "SM-S938N";
        ev.Err = err;
        // The change is stamped with `t` as it stands now, so a test must advance the clock before
        // calling state(), not after.
        app->connection.record(ev, nullptr, t);
    }
    void idle() { (void)app->connection.stop(); }
    Snapshot snap() { return snapshot(*app, 0, 0, env); }
    std::vector<nlohmann::json> ticks() {
        std::vector<nlohmann::json> out;
        // The list is rebuilt from the first event on each call, so at(1) is the second tick
        // however often this is called.
        for (auto& [name, rec] : shell.events)
            if (name == "tick") out.push_back(rec);
        return out;
    }

    // Declared before `app`, and so destroyed after it, because the App holds a plain pointer to
    // the shell.
    FakeShell shell;
    std::shared_ptr<FakeEngine> eng = std::make_shared<FakeEngine>();
    std::shared_ptr<FakeControl> ctrl;
    bool cable = false;
    year_month_day day = 2025y / March / 15d;
    std::string date = "2025-03-15";
    // The store takes its date from `day`, while `env.date` returns `date`. A test that moves the
    // date has to change both to keep them in step.
    std::shared_ptr<usageStore> usage = std::make_shared<usageStore>([this] { return day; });
    std::shared_ptr<App> app = std::make_shared<App>(AppHooks{});
    App::Clock::time_point t = App::Clock::time_point{} + hours(10000);
    Env env;
};

using Status = AppFixture;

// Rates are the growth since the previous tick times 8, whatever time has passed. The first tick
// has a baseline of zero, so 5000 bytes down give 40000 bit/s. The second comes 3 s later, yet 500
// more bytes up still give 4000.
TEST_F(Status, FirstTickAccountsEverythingSinceTheEngineStarted) {
    eng->stats.Up = 1000;
    eng->stats.Down = 5000;
    StatusLoop loop(*app, env);
    loop.tick();
    EXPECT_EQ(usage->today(), 6000u);
    auto first = ticks().at(0);
    EXPECT_EQ(first["downBps"], 40000.0);
    EXPECT_EQ(first["upBps"], 8000.0);
    EXPECT_EQ(first["sessionBytes"], 6000u);
    EXPECT_EQ(first["state"], "idle");

    eng->stats.Up = 1500;  // a late tick still reports one tick's growth
    eng->stats.Down = 5000;
    t += seconds(3);
    loop.tick();
    EXPECT_EQ(usage->today(), 6500u);
    EXPECT_EQ(ticks().at(1)["upBps"], 4000.0);
    EXPECT_EQ(ticks().at(1)["downBps"], 0.0);
}

TEST_F(Status, EngineNotRunningEmitsOnlyTheIdleErrorTick) {
    app->eng.store(nullptr);
    app->engErr = "engine: no TUN device";
    StatusLoop loop(*app, env);
    loop.tick();
    auto tk = ticks().at(0);
    EXPECT_EQ(tk["state"], "idle");
    EXPECT_EQ(tk["engineError"], "engine: no TUN device");
    EXPECT_EQ(tk["quality"]["score"], 0);
    // The day list stays empty: without an engine the tick does not even create a zero entry for
    // today.
    EXPECT_EQ(usage->days().size(), 0u);  // nothing counted
}

TEST_F(Status, SnapshotKeysAndNestedRecords) {
    ctrl = std::make_shared<FakeControl>();
    // The extra 999 ns show that the round-trip time is cut to whole microseconds: 1.234999 ms is
    // reported as 1.234, where rounding would give 1.235.
    ctrl->rtt = microseconds(1234) + nanoseconds(999);
    ctrl->status.Carrier = "KT";
    state(engine::State::Connected);
    nlohmann::ordered_json j = snap();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // ordered_json keeps insertion order, so this comparison fixes the order of the keys as well
    // as their names.
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "message", "device", "phone", "downBps", "upBps", "sessionBytes",
                                              "todayBytes", "connectedSec", "linkRttMs", "pingMs", "flows", "usingPhone",
                                              "hot", "engineError", "quality", "capBytes", "cableUnstable"}));
    EXPECT_EQ(j["phone"]["carrier"], "KT");
    EXPECT_EQ(j["linkRttMs"], 1.234);
    EXPECT_EQ(j["quality"].size(), 6u);
}

TEST_F(Status, MessageIsTheFirstCodeInTheErrorChain) {
    // The code sits one level down, inside the "cycle:" wrapper, so it is found only by walking
    // the chain. An error without a code gives "generic", and no error gives an empty message.
    state(engine::State::Waiting, base::errorf("cycle: %w", base::makeCodeError("install", base::Error::New("adb: failed"))));
    EXPECT_EQ(snap().Message, "install");
    state(engine::State::Waiting, base::Error::New("something else"));
    EXPECT_EQ(snap().Message, "generic");
    state(engine::State::Waiting);
    EXPECT_EQ(snap().Message, "");
}

TEST_F(Status, ConnectedSecondsRestartAfterADropAndRecovery) {
    state(engine::State::Connected);
    // 65.9 s is cut to 65, not rounded. After the drop the count starts from the new Connected
    // record, giving 2 rather than the 77 s since the first one.
    t += milliseconds(65900);
    EXPECT_EQ(snap().ConnectedSec, 65);
    state(engine::State::Waiting);
    EXPECT_EQ(snap().ConnectedSec, 0);
    t += seconds(10);
    state(engine::State::Connected);
    t += seconds(2);
    EXPECT_EQ(snap().ConnectedSec, 2);
    idle();
    EXPECT_EQ(snap().ConnectedSec, 0);
}

TEST(CapBytes, FromTheDailyAllowanceSetting) {
    struct Case {
        double gb;
        // A negative amount, NaN and a product too large for 64 bits all give 0. Converting such
        // values straight to an unsigned integer would be undefined behaviour.
        std::uint64_t want;
    } cases[] = {{0, 0}, {1.5, 1610612736}, {2, 2 * GiB}, {-1, 0}, {1e300, 0}, {std::nan(""), 0}};
    for (const auto& c : cases) EXPECT_EQ(capBytes(c.gb), c.want) << c.gb;
}

TEST_F(Status, TuneOncePerChannelAndPerGameModeChange) {
    ctrl = std::make_shared<FakeControl>();
    state(engine::State::Connected);
    snap();
    snap();
    EXPECT_EQ(ctrl->tunes, (std::vector<std::int64_t>{2097152}));
    app->settings.GameMode = true;
    snap();
    snap();
    EXPECT_EQ(ctrl->tunes, (std::vector<std::int64_t>{2097152, 1048576}));
    // Holding the old channel lets the test see later that it got no further message, and
    // guarantees that the new one has a different address.
    auto first = ctrl;
    ctrl = std::make_shared<FakeControl>();  // a reconnection brings a new channel
    snap();
    EXPECT_EQ(ctrl->tunes, (std::vector<std::int64_t>{1048576}));
    EXPECT_EQ(first->tunes.size(), 2u);
    ctrl = nullptr;  // no channel: no message, zero phone and round-trip time
    auto s = snap();
    EXPECT_EQ(s.LinkRttMs, 0);
    EXPECT_EQ(s.Phone, engine::PhoneStatus{});
}

TEST_F(Status, HeatGuardHysteresis) {
    struct Step {
        bool connected;
        double temp;
        bool hot;
    } steps[] = {{true, 41.9, false}, {true, 42.0, true},  {true, 40, true},   {true, 39.0, false},
                 {true, 45, true},    {false, 45, false},  {true, 45, true}};
    for (const auto& s : steps) {
        heatGuard(*app, s.connected, s.temp);
        EXPECT_EQ(app->heat.hot(), s.hot) << s.temp;
    }
    app->settings.HeatGuard = false;  // switching the setting off releases at once
    heatGuard(*app, true, 45);
    EXPECT_FALSE(app->heat.hot());
    // The engine is called only when the guard switches, not at each reading: three times on with
    // 30000000 and three times off with 0, the last from the setting.
    EXPECT_EQ(eng->rateCalls, (std::vector<std::int64_t>{30000000, 0, 30000000, 0, 30000000, 0}));
}

TEST_F(Status, HotShowsInTheTickAfterTheGuardSwitched) {
    ctrl = std::make_shared<FakeControl>();
    ctrl->status.TempC = 43;
    ctrl->status.SignalLevel = 4;
    state(engine::State::Connected);
    StatusLoop loop(*app, env);
    // The first tick takes its snapshot before the guard acts on 43 degrees, so only the second
    // one can show `hot`.
    loop.tick();
    loop.tick();
    EXPECT_EQ(ticks().at(0)["hot"], false);
    EXPECT_EQ(ticks().at(1)["hot"], true);
    EXPECT_EQ(ticks().at(1)["quality"]["advice"], "hot");
}

TEST(StatsLine, AfterTenConnectedTicksWithItsFormat) {
    StatsWindow w;
    engine::StatsReading st;
    st.OpenFails = 3;
    st.LastOpenErr = "open: refused";
    Snapshot s;
    s.State = "connected";
    s.Flows = 46;
    s.LinkRttMs = 1.64;
    s.UsingPhone = true;
    s.Quality.PingMs = 22.4;
    s.Quality.JitterMs = 3.1;
    s.Quality.LossPct = 3.3;
    s.Phone.Carrier = "KT";
    s.Phone.Net = "5G";
    s.Phone.SignalLevel = 4;
    s.Phone.SignalDbm = -94;
    s.Phone.TempC = 34.5;
    Snapshot waiting;
    waiting.State = "waiting";
    std::optional<std::string> line;
    for (int i = 1; i <= 10; ++i) {
        s.DownBps = i * 1e6;
        s.UpBps = 2e6;
        // This looks at the result of the previous add(), so it covers the first nine; the tenth
        // must return the line and is checked after the loop.
        EXPECT_FALSE(line) << i;
        line = w.add(s, st);
        if (i == 5) {
            EXPECT_FALSE(w.add(waiting, st));  // other states neither count nor reset
        }
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "stats avg↓5.5 max↓10.0 avg↑2.0 Mbps flows=46 usb=1.6ms ping=22ms jitter=3 loss=3% openFails+3 "
              "(open: refused) phone=KT/5G sig=4(-94dBm) temp=34.5 phoneMode=true");
    // The line reports growth since the previous line: 5 − 3 = 2. The window also starts afresh,
    // so nine more ticks return nothing.
    st.OpenFails = 5;
    for (int i = 0; i < 9; ++i) EXPECT_FALSE(w.add(s, st));
    auto next = w.add(s, st);
    ASSERT_TRUE(next);
    EXPECT_NE(next->find("openFails+2 "), std::string::npos);
}

TEST_F(Status, UsageIsSavedAfterThirtySeconds) {
    std::vector<nlohmann::ordered_json> writes;
    usage = std::make_shared<usageStore>([this] { return day; }, [&](const nlohmann::ordered_json& j) { writes.push_back(j); });
    // The App was given the fixture's first store in the constructor, so it has to be pointed at
    // the replacement too.
    app->usage = usage;
    StatusLoop loop(*app, env);
    for (int i = 0; i < 30; ++i) {
        t += seconds(1);
        loop.tick();
    }
    EXPECT_TRUE(writes.empty());  // exactly 30 s is not yet more than 30 s
    t += seconds(1);
    loop.tick();
    EXPECT_EQ(writes.size(), 1u);
}

}  // namespace
}  // namespace nuvani::app

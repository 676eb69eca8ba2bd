/*
 * Drives `watch` with a faked clock, date and task queue, and checks which notifications reach the
 * fake shell and which saver lists reach the fake engine. A test edits the Snapshot, then calls
 * `tick`, which moves the clock, runs `watch` under the App lock, runs the queued tasks and
 * returns the notes taken from the shell. What was seen or sent before lives in the App, so the
 * order and spacing of ticks are part of each test.
 */
#include <gtest/gtest.h>

#include "app/i18n.h"
#include "app/insights.h"
#include "app/status.h"
#include "support/fake_engine.h"
#include "support/fake_shell.h"

namespace nuvani::app {
namespace {

using namespace std::chrono;
using nuvani::testing::FakeEngine;
using nuvani::testing::FakeShell;

constexpr std::uint64_t GiB = 1073741824;

struct Watch : ::testing::Test {
    Watch() {
        app->ctx = &shell;
        app->notifyOK = true;
        app->eng.store(eng);
        // The lambdas read `t` and `date` when called, so a test moves time or the day by plain
        // assignment.
        env.now = [this] { return t; };
        env.date = [this] { return date; };
        // Tasks run once the App lock is released, as they would on a worker.
        env.spawn = [this](std::function<void()> fn) { pending.push_back(std::move(fn)); };
        setUILanguage("en");
    }
    // The language is set outside the App and would otherwise outlast this test.
    ~Watch() override { setUILanguage("ko"); }

    // One tick in `state` after `dt` has passed.
    std::vector<FakeShell::Note> tick(const std::string& state, nanoseconds dt = seconds(1)) {
        // The clock moves first, so `dt` is the gap between the previous `watch` call and this
        // one.
        t += dt;
        s.State = state;
        {
            std::lock_guard lk(app->mu);
            watch(*app, s, env);
        }
        // The queue is emptied before the tasks run, so a task that spawns another leaves it for
        // the next tick instead of growing the vector under the loop.
        for (auto& fn : std::exchange(pending, {})) fn();
        return shell.takeNotes();
    }

    FakeShell shell;
    std::shared_ptr<FakeEngine> eng = std::make_shared<FakeEngine>();
    std::shared_ptr<App> app = std::make_shared<App>(AppHooks{});
    // A zero time_point lies 10000 hours back, far beyond any interval tested here.
    App::Clock::time_point t = App::Clock::time_point{} + hours(10000);
    std::string date = "2025-03-15";
    Env env;
    Snapshot s;
    std::vector<std::function<void()>> pending;
};

TEST_F(Watch, ConnectedOnceWithCarrierAndNetwork) {
    s.Phone.Carrier = "KT";
    s.Phone.Net = "5G";
    EXPECT_TRUE(tick("waiting").empty());  // the process's first tick
    EXPECT_TRUE(tick("connecting").empty());
    auto n = tick("connected");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].id, "conn");
    EXPECT_EQ(n[0].title, "Connected via phone data");
    EXPECT_EQ(n[0].body, "KT 5G · You're online.");
    EXPECT_TRUE(tick("connected").empty());
}

TEST_F(Watch, EmptyCarrierLeavesNoLeadingSpace) {
    s.Phone.Net = "LTE";
    tick("waiting");
    // `at(0)` throws when no note came, which fails the test instead of reading past the end.
    EXPECT_EQ(tick("connected").at(0).body, "LTE · You're online.");
}

TEST_F(Watch, FirstTickConnectedSaysNothing) { EXPECT_TRUE(tick("connected").empty()); }

TEST_F(Watch, DropThenRecoveryOrLateReconnect) {
    tick("waiting");
    tick("connected");
    auto n = tick("waiting");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, "Connection lost");
    EXPECT_EQ(n[0].body, "It will recover automatically. Meanwhile the PC uses its own internet.");
    // The outage is timed between ticks: lost at the previous one, back 30 seconds later.
    n = tick("connected", seconds(30));
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, "Reconnected");
    EXPECT_EQ(n[0].body, "Recovered automatically in 30s.");

    tick("connecting");
    n = tick("connected", seconds(130));  // too long ago for a recovery
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, "Connected via phone data");
}

TEST_F(Watch, UserDisconnectGivesTheSummaryNeverConnectionLost) {
    tick("waiting");
    s.SessionBytes = 1000;
    tick("connected");
    // The growth since connecting is 2.5 × 1073741824 bytes. Over 65 minutes, or 3900 s, that is
    // about 5.5 Mbps, shown as 6.
    s.SessionBytes = 1000 + 2684354560ull;
    auto n = tick("idle", minutes(65));
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, "Session ended");
    EXPECT_EQ(n[0].body, "This session: 2.50 GB · avg 6 Mbps · 1h 5m");
    // The user's own disconnect was no drop: connecting again soon after is no recovery.
    n = tick("connected", seconds(10));
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, "Connected via phone data");
}

TEST_F(Watch, SummaryAfterTheFirstTickOfTheProcess) {
    tick("connected");  // no notification, but the connection's start is noted
    auto n = tick("idle");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].title, "Session ended");
}

TEST_F(Watch, BatteryLowAtMostEvery30Minutes) {
    // The edges are 15 against 16 and 1 against 0; charging silences even a low level. The first
    // case falls on the process's first tick, so no connection note adds to its count.
    struct Case {
        std::int64_t battery;
        bool charging;
        bool shown;
    } cases[] = {{15, false, true}, {16, false, false}, {0, false, false}, {1, false, true}, {15, true, false}};
    for (const auto& c : cases) {
        s.Phone.Battery = c.battery;
        s.Phone.Charging = c.charging;
        // Past the interval, so that each case stands on its own.
        auto n = tick("connected", minutes(31));
        EXPECT_EQ(n.size(), c.shown ? 1u : 0u) << c.battery;
        if (c.battery == 15 && c.shown) {
            EXPECT_EQ(n[0].body, "15% left. Check that the cable charges the phone.");
        }
    }
    s.Phone.Battery = 10;
    s.Phone.Charging = false;
    EXPECT_EQ(tick("connected", minutes(31)).size(), 1u);
    EXPECT_TRUE(tick("connected", minutes(29)).empty());
    // 29 + 1 minutes after the last note is exactly 30, so the limit itself already allows the
    // next one.
    EXPECT_EQ(tick("connected", minutes(1)).size(), 1u);
    EXPECT_TRUE(tick("waiting").size() == 1u);  // connection lost, no battery while not connected
}

TEST_F(Watch, PhoneHotAtMostEveryTenMinutes) {
    s.Hot = true;
    s.Phone.TempC = 43.4;
    // This note starts the interval at minute 0, so the 60 one-minute ticks below show it at
    // minutes 10, 20 and so on to 60: six times.
    tick("connected");  // first tick: only the heat notification
    int shown = 0;
    for (int i = 0; i < 60; ++i) {
        for (const auto& n : tick("connected", minutes(1))) {
            EXPECT_EQ(n.id, "hot");
            EXPECT_EQ(n.body, "43°C · Speed is lowered for a while to protect it.");
            ++shown;
        }
    }
    EXPECT_EQ(shown, 6);
}

TEST_F(Watch, DailyAllowanceNotificationsAndForcedSaver) {
    app->settings.DailyCapGB = 2;
    app->settings.DataSaver = {"cloud-sync"};
    // 1.7 of 2 GiB is 85%, past the first threshold but short of the second. Multiplying before
    // dividing keeps the fraction in integer arithmetic.
    s.TodayBytes = GiB * 17 / 10;
    auto n = tick("idle");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].id, "cap80-2025-03-15");
    EXPECT_EQ(n[0].title, "80% of today's allowance used");
    EXPECT_EQ(n[0].body, "1.7 GB of 2.0 GB used");
    EXPECT_TRUE(tick("idle", hours(1)).empty());  // once that day

    // Exactly 100% counts as used up, and the 80% note does not come again.
    s.TodayBytes = 2 * GiB;
    n = tick("idle");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].id, "cap100-2025-03-15");
    EXPECT_EQ(n[0].body, "Large background downloads are now blocked to avoid throttling.");
    EXPECT_TRUE(app->notes.forcedSaver());
    ASSERT_EQ(eng->saverCalls.size(), 1u);
    // The forced list includes the user's own entry once, and the comparison also fixes the order.
    EXPECT_EQ(eng->saverCalls[0], (std::vector<std::string>{"windows-update", "cloud-sync", "game-updates"}));
    EXPECT_TRUE(tick("idle").empty());
    EXPECT_EQ(eng->saverCalls.size(), 1u);  // applied once per switch

    // A new day starts from a new entry: the saver goes back to the stored list.
    date = "2025-03-16";
    s.TodayBytes = 0;
    tick("idle", hours(10));
    EXPECT_FALSE(app->notes.forcedSaver());
    ASSERT_EQ(eng->saverCalls.size(), 2u);
    EXPECT_EQ(eng->saverCalls[1], (std::vector<std::string>{"cloud-sync"}));
}

TEST_F(Watch, UsedUpWithoutAutoSaverOnlyAdvises) {
    app->settings.DailyCapGB = 1;
    app->settings.CapAutoSaver = false;
    // Jumping from nothing to 500% gives the used-up notice alone, without the 80% one before it.
    s.TodayBytes = 5 * GiB;
    auto n = tick("idle");
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].body, "Your carrier may throttle you. Try turning on Data Saver.");
    EXPECT_FALSE(app->notes.forcedSaver());
    EXPECT_TRUE(eng->saverCalls.empty());
}

TEST_F(Watch, NotificationsOffShowNothingButTheSaverStillSwitches) {
    // The first pass has the service down and the setting on, the second the reverse, so either
    // one alone must silence the notes.
    for (bool serviceUp : {false, true}) {
        app = std::make_shared<App>(AppHooks{});  // a fresh App each time
        app->ctx = &shell;
        app->eng.store(eng);
        app->notifyOK = serviceUp;
        app->settings.Notifications = !serviceUp;
        app->settings.DailyCapGB = 1;
        s.TodayBytes = 2 * GiB;
        EXPECT_TRUE(tick("idle").empty());
        EXPECT_TRUE(app->notes.forcedSaver());
        // Nothing went out, so nothing is held back once notifications are on.
        app->notifyOK = true;
        app->settings.Notifications = true;
        EXPECT_EQ(tick("idle").size(), 1u) << "the used-up notice, not marked as sent before";
    }
}

}  // namespace
}  // namespace nuvani::app

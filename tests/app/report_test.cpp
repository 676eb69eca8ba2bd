// The diagnostics report, the usage report and preview mode.
#include <gtest/gtest.h>

#include <regex>

#include "app/diagnostics.h"
#include "app/features.h"
#include "app/preview.h"
#include "support/fake_engine.h"
#include "unit/portable.h"

namespace nuvani::app {
namespace {

using namespace std::chrono;
using nuvani::testing::FakeEngine;


struct Reports : ::testing::Test {
    Reports() {
        env.control = [](engine::Session&) { return std::shared_ptr<engine::ControlAPI>(); };
        env.cableUnstable = [](engine::Session&) { return false; };
    }
    nlohmann::ordered_json diag() { return nlohmann::ordered_json::parse(Diagnostics(*app, env)); }

    std::shared_ptr<App> app = std::make_shared<App>(AppHooks{});
    Env env;
};

TEST_F(Reports, DiagnosticsKeysInByteOrderWithoutThePassphrase) {
    app->eng.store(std::make_shared<FakeEngine>());
    app->settings.HotspotPass = "hunter2-secret";
    app->settings.HotspotSsid = "Nuvani-1234";
    app->connection.begin(std::make_shared<engine::Session>(), {}, nullptr);
    engine::Event waiting;
    waiting.State = engine::State::Waiting;
    waiting.Err = base::Error::New("adb: device offline");
    app->connection.record(waiting, nullptr, App::Clock::now());
    std::string text = Diagnostics(*app, env);
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos);
    EXPECT_EQ(text.rfind("{\n  \"adb\": ", 0), 0u);  // two-space indent, no prefix

    auto j = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"adb", "app", "device", "engineError", "lastError", "phone", "quality",
                                              "settings", "state", "time", "usingPhone", "windows"}));
    EXPECT_EQ(j["app"], "0.2.1");
    EXPECT_EQ(j["state"], "waiting");
    EXPECT_EQ(j["lastError"], "adb: device offline");
    EXPECT_EQ(j["settings"]["hotspotPass"], "");
    EXPECT_EQ(j["settings"]["hotspotSsid"], "Nuvani-1234");
    EXPECT_TRUE(std::regex_match(j["windows"].get<std::string>(), std::regex(R"(\d+\.\d+\.\d+)")));
    EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")));
    EXPECT_EQ(app->settings.HotspotPass, "hunter2-secret");  // the App's own copy is untouched
}

TEST_F(Reports, DiagnosticsWithTheEngineFailed) {
    app->engErr = "engine: permission denied";
    auto j = diag();
    EXPECT_EQ(j["state"], "");
    EXPECT_EQ(j["device"], "");
    EXPECT_EQ(j["engineError"], "engine: permission denied");
    EXPECT_EQ(j["quality"]["score"], 0);
    EXPECT_EQ(j["phone"]["battery"], 0);
    EXPECT_EQ(j["lastError"], "");
}

TEST(RFC3339, OffsetOrZ) {
    testsupport::setTimeZone("UTC");
    auto t = sys_days{2024y / March / 5d} + 7h + 8min + 9s;
    EXPECT_EQ(rfc3339Local(t), "2024-03-05T07:08:09Z");
    testsupport::setTimeZone("KST-9");
    EXPECT_EQ(rfc3339Local(t), "2024-03-05T16:08:09+09:00");
    testsupport::setTimeZone("NST+3:30");
    EXPECT_EQ(rfc3339Local(t), "2024-03-05T03:38:09-03:30");
    testsupport::setTimeZone("");
}

TEST_F(Reports, UsageReportAppsByMode) {
    EXPECT_FALSE(GetUsage(*app).Apps);  // no engine, no preview
    app->preview = true;
    UsageReport r = GetUsage(*app);
    ASSERT_TRUE(r.Apps.has_value());
    std::vector<std::string> names;
    for (const auto& a : r.Apps.value()) names.push_back(a.Name + (a.Blocked ? "!" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"chrome.exe", "kakaotalk.exe", "zoom.exe", "steam.exe!", "onedrive.exe",
                                               "device:192.168.137.12"}));
    auto eng = std::make_shared<FakeEngine>();
    eng->apps = {{"chrome.exe", 1, 2, false, true}};
    app->eng.store(eng);
    EXPECT_EQ(GetUsage(*app).Apps->size(), 1u);  // the engine's rows win
}

TEST(Preview, TickZeroFigures) {
    PreviewFeed feed;
    Snapshot s = feed.next("1", milliseconds(1000));
    EXPECT_EQ(s.DownBps, 255000000);
    EXPECT_EQ(s.UpBps, 42000000);
    EXPECT_EQ(s.Phone.SignalDbm, -94);
    EXPECT_EQ(s.PingMs, 22.0);
    EXPECT_EQ(s.Quality.PingMs, 22.0);
    EXPECT_EQ(s.TodayBytes, 1437125000u);
    EXPECT_EQ(s.SessionBytes, 479041666u);
    EXPECT_EQ(s.ConnectedSec, 4521);
    EXPECT_EQ(s.State, "connected");
    EXPECT_EQ(s.Quality.Score, 94);
    EXPECT_EQ(s.CapBytes, 5368709120u);
    // The curves repeat every 20 ticks while the totals keep growing.
    for (int k = 1; k < 20; ++k) feed.next("1", seconds(k + 1));
    Snapshot again = feed.next("1", seconds(21));
    EXPECT_EQ(again.DownBps, s.DownBps);
    EXPECT_GT(again.TodayBytes, s.TodayBytes);
}

TEST(Preview, SetupTicksWhileTheTotalStillGrows) {
    PreviewFeed feed;
    Snapshot s = feed.next("setup", seconds(1));
    EXPECT_EQ(s.State, "unauthorized");
    EXPECT_EQ(s.Device, "SM-S938N");
    EXPECT_EQ(s.DownBps, 0);
    EXPECT_EQ(s.Quality.Label, "");
    EXPECT_EQ(feed.total(), 1437125000u);
}

TEST_F(Reports, PreviewPageOnlyInPreviewMode) {
    testsupport::setEnv("NUVANI_PAGE", "usage:collapsed");
    EXPECT_EQ(PreviewPage(*app), "");
    app->preview = true;
    EXPECT_EQ(PreviewPage(*app), "usage:collapsed");
    testsupport::unsetEnv("NUVANI_PAGE");
}

// The speed test's local origin is read only in preview mode, and only a bare origin is taken:
// anything that could carry a path or credentials falls back to the public endpoints.
TEST_F(Reports, PreviewSpeedOriginOnlyInPreviewModeAndOnlyBare) {
    const std::string pub = SpeedEndpoints::internet().Ping;
    struct Case {
        const char* value;
        bool taken;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8080/", true},  // a trailing slash is harmless
        {"https://[::1]:443", true},
        {"http://localhost", true},
        {"", false},
        {"127.0.0.1:8080", false},
        {"ftp://127.0.0.1", false},
        {"http://", false},
        {"http://:80", false},
        {"http://127.0.0.1:8080/x", false},
        {"http://u:p@127.0.0.1", false},
        {"http://127.0.0.1?a=b", false},
        {"http://127.0.0.1 -o /tmp/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        testsupport::setEnv(kPreviewSpeedEnv, c.value);
        app->preview = false;
        EXPECT_EQ(speedEndpointsFor(*app).Ping, pub);
        app->preview = true;
        SpeedEndpoints ep = speedEndpointsFor(*app);
        if (!c.taken) {
            EXPECT_EQ(ep.Ping, pub);
            EXPECT_EQ(ep.Upload, SpeedEndpoints::internet().Upload);
            continue;
        }
        std::string o = c.value;
        if (o.back() == '/') o.pop_back();
        EXPECT_EQ(ep.Ping, o + "/generate_204");
        EXPECT_EQ(ep.Downloads, (std::vector<std::string>{o + "/__down?bytes=25000000", o + "/files/1Gb.dat",
                                                          o + "/1GB.zip", o + "/100MB.zip"}));
        EXPECT_EQ(ep.Upload, o + "/__up");
    }
    testsupport::unsetEnv(kPreviewSpeedEnv);
}

}  // namespace
}  // namespace nuvani::app

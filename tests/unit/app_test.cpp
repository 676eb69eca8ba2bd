// The application object's lifecycle and operations against a recording shell, a counting tray
// and the scripted phone as engine and adb.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>

#include "app/app.h"
#include "app/bindings.h"
#include "app/logfile.h"
#include "support/loop.h"
#include "support/scripted_phone.h"
#include "support/temp_home.h"

using namespace nuvani;
using namespace std::chrono_literals;
using testsupport::eventually;

namespace {

// The process's log is opened once; this home keeps it for the whole test run.
class LogHome : public ::testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<testsupport::TempHome>();
        app::logf("test run starts");
        path = home->path("nuvani.log");
    }
    std::unique_ptr<testsupport::TempHome> home;
    std::string path;
};
LogHome* logHome = static_cast<LogHome*>(::testing::AddGlobalTestEnvironment(new LogHome));

bool logged(const std::string& text) {
    std::ifstream in(logHome->path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str().find(text) != std::string::npos;
}

class RecordingShell : public app::Shell {
public:
    base::Error Run(const app::WindowOptions&) override { return {}; }
    void EmitEvent(const std::string&, const nlohmann::json&) override {}
    void WindowShow() override { ++shows; }
    void WindowHide() override { ++hides; }
    void WindowUnminimise() override { ++unminimises; }
    void Quit() override { ++quits; }
    void BrowserOpenURL(const std::string& url) override {
        std::lock_guard l(mu);
        opened.push_back(url);
    }
    base::Error InitNotifications() override { return notifyErr; }
    base::Error SendNotification(const std::string&, const std::string&, const std::string&) override { return {}; }

    std::atomic<int> shows{0}, hides{0}, unminimises{0}, quits{0};
    std::mutex mu;
    std::vector<std::string> opened;
    base::Error notifyErr;
};

class CountingTray : public app::Tray {
public:
    void startTray(app::App&) override { ++starts; }
    void updateTray(const app::Snapshot&) override {}
    void quit() override { ++quits; }
    std::atomic<int> starts{0}, quits{0};
};

// The platform's hotspot as far as the App sees it: every start remembered.
class RecordingHotspot : public platform::Hotspot {
public:
    struct Start {
        std::string adapter, ssid, passphrase;
        bool operator==(const Start&) const = default;
    };
    platform::HotspotStatus HotspotGet(const std::string&) override { return {}; }
    platform::HotspotStatus HotspotStart(const std::string& adapter, const std::string& ssid, const std::string& passphrase) override {
        std::lock_guard l(mu);
        starts.push_back({adapter, ssid, passphrase});
        platform::HotspotStatus s;
        s.On = true;
        s.Ssid = ssid;
        return s;
    }
    platform::HotspotStatus HotspotStop(const std::string&) override { return {}; }
    std::vector<Start> startsCopy() {
        std::lock_guard l(mu);
        return starts;
    }

private:
    std::mutex mu;
    std::vector<Start> starts;
};

struct AppRun {
    testsupport::TempHome home;
    std::shared_ptr<RecordingHotspot> hotspot = std::make_shared<RecordingHotspot>();
    std::shared_ptr<testsupport::ScriptedPhone> phone = std::make_shared<testsupport::ScriptedPhone>();
    std::shared_ptr<CountingTray> tray = std::make_shared<CountingTray>();
    RecordingShell shell;
    bool engineStarts = true;
    std::mutex mu;
    std::vector<std::string> calls;  // the order of engine start, settings, connect, loops
    std::shared_ptr<app::App> a;

    void note(const std::string& what) {
        std::lock_guard l(mu);
        calls.push_back(what);
    }
    std::vector<std::string> callsCopy() {
        std::lock_guard l(mu);
        return calls;
    }

    explicit AppRun(const std::string& settingsFile = "", bool preview = false) {
        if (!settingsFile.empty()) home.write("settings.json", settingsFile);
        app::AppHooks h;
        h.Secrets = [](const std::string& dir) { return platform::newFileSecretStore(dir); };
        h.StartEngine = [this](engine::Config) -> base::Result<std::shared_ptr<engine::EngineAPI>> {
            if (!engineStarts) return base::Error::New("create virtual adapter (administrator rights required): EPERM");
            return std::shared_ptr<engine::EngineAPI>(phone);
        };
        h.FindADB = []() -> base::Result<std::string> { return std::string("/usr/bin/adb"); };
        h.NewADB = [this](const std::string&) { return std::shared_ptr<engine::ADBAPI>(phone); };
        h.NewClient = phone->clientFactory();
        h.OpenControl = phone->openControl();
        // A package file that is there (the session does not hand a missing one to adb).
        h.FindAPK = [] {
            std::string path = ::testing::TempDir() + "nuvani.apk";
            std::ofstream(path, std::ios::binary) << "package";
            return path;
        };
        h.Tray = tray;
        h.Hotspot = hotspot;
        h.StartStatusLoop = [this](app::App&) { note("status loop"); };
        h.StartProbeLoop = [this](app::App&) { note("probe loop"); };
        h.SessionTimings.Poll = 5ms;
        h.SessionTimings.CyclePause = 5ms;
        h.UIReadyFallback = 1ms;
        a = app::NewApp(preview, h);
    }

    // Runs the engine start the way startup does, and waits for its end.
    void startEngine() {
        a->ctx = &shell;
        a->initEngine();
    }
};

TEST(App, EngineStartFailureIsKeptAndLoggedAndConnectDoesNothing) {
    AppRun r(R"({"agreed":true})");
    r.engineStarts = false;
    r.startEngine();
    {
        std::lock_guard l(r.a->mu);
        EXPECT_EQ(r.a->engErr, "create virtual adapter (administrator rights required): EPERM");
    }
    EXPECT_EQ(r.a->eng.load(), nullptr);
    EXPECT_TRUE(logged("engine start failed: create virtual adapter (administrator rights required): EPERM"));
    EXPECT_EQ(r.callsCopy(), std::vector<std::string>{"status loop"});
    r.a->Connect();
    EXPECT_FALSE(r.a->sessionActive());
}

TEST(App, EngineStartAppliesSettingsBeforeAutoConnect) {
    struct Case {
        std::string file;
        bool connects;
    };
    const Case cases[] = {
        {R"({"agreed":true})", true},
        {R"({"agreed":true,"autoConnect":false})", false},
        {R"({})", false},  // auto-connect is on by default but the user has not agreed yet
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        AppRun r(c.file);
        r.phone->setDevices({testsupport::readyPhone()});
        r.startEngine();
        EXPECT_TRUE(logged("engine started, version 0.2.1"));
        EXPECT_EQ(r.a->eng.load(), r.phone);
        EXPECT_EQ(r.a->sessionActive(), c.connects);
        EXPECT_EQ(r.phone->mode, "phone") << "settings applied";
        auto calls = r.callsCopy();
        EXPECT_EQ(calls, (std::vector<std::string>{"status loop", "probe loop"}));
        if (c.connects) {
            EXPECT_TRUE(eventually([&] { return r.phone->count("attach") == 1; }));
            // The first thing the engine heard was the settings, then the session's attach.
            auto ops = r.phone->opsCopy();
            auto set = std::find(ops.begin(), ops.end(), "set-blocked");
            EXPECT_LT(set - ops.begin(), std::find(ops.begin(), ops.end(), "attach") - ops.begin());
        }
        r.a->Disconnect();
    }
}

TEST(App, ConnectMakesOneSessionAndDisconnectEndsIt) {
    AppRun r;
    r.phone->setDevices({testsupport::readyPhone()});
    r.startEngine();
    r.a->Connect();
    std::shared_ptr<engine::Session> first = r.a->connection.view().session;
    ASSERT_NE(first, nullptr);
    r.a->Connect();
    EXPECT_EQ(r.a->connection.view().session, first) << "a second Connect leaves the running session";
    ASSERT_TRUE(eventually([&] { return r.a->connection.view().last.State == engine::State::Connected; }));
    EXPECT_TRUE(logged("state=connected device=Galaxy S21 err=<nil>"));
    EXPECT_EQ(r.a->connection.stateName(), "connected");

    r.a->Disconnect();
    EXPECT_EQ(r.a->connection.stateName(), "idle");
    EXPECT_EQ(r.a->connection.view().last.State, engine::State::Waiting);
    // The session takes the link down on its own after the Disconnect.
    EXPECT_TRUE(eventually([&] { return r.phone->count("remove") == 1 && r.phone->count("detach") >= 1; }));
    EXPECT_TRUE(r.phone->forwards.empty());
    EXPECT_EQ(r.phone->attached, nullptr);

    // A new Connect makes a new session.
    r.a->Connect();
    auto second = r.a->connection.view().session;
    EXPECT_NE(second, first);
    EXPECT_NE(second, nullptr);
}

TEST(App, DisconnectWithoutSessionClearsTheLastEventOnly) {
    AppRun r;
    auto since = app::App::Clock::now() - 30s;
    r.a->connection.record(engine::Event{engine::State::Connected, testsupport::readyPhone(), base::Error::New("x")}, nullptr,
                           since);
    r.a->Disconnect();
    auto v = r.a->connection.view();
    EXPECT_EQ(v.last.State, engine::State::Waiting);
    EXPECT_EQ(v.last.Device, engine::Device{});
    EXPECT_FALSE(v.last.Err);
    EXPECT_EQ(v.since, since);
}

TEST(App, ConnectedTimeRestartsOnEachEntryIntoConnected) {
    AppRun r;
    auto connected = engine::Event{engine::State::Connected, testsupport::readyPhone(), {}};
    r.a->onSessionEvent(connected);
    app::App::Clock::time_point first = r.a->connection.view().since;
    EXPECT_NE(first, app::App::Clock::time_point{});
    std::this_thread::sleep_for(2ms);
    r.a->onSessionEvent(connected);
    EXPECT_EQ(r.a->connection.view().since, first) << "still connected: no restart";
    r.a->onSessionEvent(engine::Event{engine::State::Waiting, {}, base::makeCodeError("unreachable")});
    EXPECT_TRUE(logged("state=waiting device= err=unreachable"));
    r.a->onSessionEvent(connected);
    EXPECT_GT(r.a->connection.view().since, first);
}

TEST(App, WindowShowsOnceAndNeverWhenStartedMinimized) {
    for (bool minimized : {false, true}) {
        SCOPED_TRACE(minimized);
        AppRun r;
        r.a->startMinimized = minimized;
        r.a->startup(r.shell);
        EXPECT_EQ(r.tray->starts, 1);
        EXPECT_TRUE(r.a->notifyOK);
        // The fallback timer (shortened here) and the front end both call UIReady.
        std::this_thread::sleep_for(20ms);
        r.a->UIReady();
        r.a->UIReady();
        EXPECT_EQ(r.shell.shows, minimized ? 0 : 1);
        // A second launch shows the window whatever the start said.
        r.a->secondInstance();
        EXPECT_EQ(r.shell.shows, minimized ? 1 : 2);
        EXPECT_GE(r.shell.unminimises, 1);
    }
}

TEST(App, FallbackTimerShowsTheWindowWhenTheFrontEndNeverCalls) {
    AppRun r;
    r.a->startup(r.shell);
    EXPECT_TRUE(eventually([&] { return r.shell.shows == 1; }));
}

TEST(App, NotificationServiceFailureIsRemembered) {
    AppRun r;
    r.shell.notifyErr = base::Error::New("no notification daemon");
    r.a->startup(r.shell);
    EXPECT_FALSE(r.a->notifyOK);
}

TEST(App, CloseHidesUnlessQuittingOrPreview) {
    {
        AppRun r;
        r.a->ctx = &r.shell;
        EXPECT_TRUE(r.a->beforeClose(r.shell)) << "close prevented";
        EXPECT_EQ(r.shell.hides, 1);
        r.a->QuitApp();
        EXPECT_FALSE(r.a->beforeClose(r.shell));
        EXPECT_EQ(r.shell.hides, 1);
    }
    {
        AppRun r("", /*preview=*/true);
        EXPECT_FALSE(r.a->beforeClose(r.shell));
        EXPECT_EQ(r.shell.hides, 0);
    }
}

TEST(App, QuitTwiceRemovesTheTrayOnceAndAsksTheShellEachTime) {
    AppRun r;
    r.a->ctx = &r.shell;
    r.a->QuitApp();
    r.a->QuitApp();
    EXPECT_EQ(r.tray->quits, 1);
    EXPECT_EQ(r.shell.quits, 2);
    EXPECT_TRUE(r.a->quitting);
}

// Shutdown returns only once the session has taken its link down: connected, its forward is
// removed before the engine closes; inside a long install, the install is killed rather than
// waited for. After it nothing reaches the shell, and a second close does nothing.
TEST(App, ShutdownEndsTheSessionThenClosesTheEngine) {
    struct Case {
        const char* name;
        bool installing;
    };
    for (const Case& c : {Case{"connected", false}, Case{"inside a long install", true}}) {
        SCOPED_TRACE(c.name);
        AppRun r;
        r.phone->setDevices({testsupport::readyPhone()});
        if (c.installing) {
            r.phone->installed = "0.1.0";
            r.phone->installHangs = true;
        }
        r.startEngine();
        r.a->Connect();
        ASSERT_TRUE(eventually([&] { return r.phone->count(c.installing ? "install" : "attach") == 1; }));
        r.a->shutdown(r.shell);
        EXPECT_FALSE(r.a->sessionActive());
        auto ops = r.phone->opsCopy();
        EXPECT_TRUE(r.phone->forwards.empty());
        EXPECT_EQ(r.phone->attached, nullptr);
        EXPECT_EQ(r.phone->count("install-killed"), c.installing ? 1u : 0u);
        EXPECT_EQ(r.phone->count("start-"), c.installing ? 0u : 1u);
        auto closed = std::find(ops.begin(), ops.end(), "engine-close");
        ASSERT_NE(closed, ops.end());
        EXPECT_EQ(std::find_if(closed, ops.end(), [](auto& o) { return o.rfind("remove", 0) == 0; }), ops.end())
            << "the forward went before the engine closed";
        r.a->close();
        EXPECT_EQ(r.phone->count("engine-close"), 1u);
        r.a->Connect();
        EXPECT_FALSE(r.a->sessionActive()) << "a closed App starts nothing";
    }
}

TEST(App, PreviewModeStartsNoEngineAndSetsTheFirstRunFlag) {
    for (auto [env, agreed] : {std::pair{"onboarding", false}, std::pair{"1", true}}) {
        setenv("NUVANI_PREVIEW", env, 1);
        AppRun r(R"({"agreed":true})", /*preview=*/true);
        unsetenv("NUVANI_PREVIEW");
        EXPECT_EQ(r.a->GetSettings().Agreed, agreed);
        r.a->startup(r.shell);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(r.a->eng.load(), nullptr);
        EXPECT_EQ(r.shell.shows, 0) << "no fallback timer in preview mode";
        EXPECT_EQ(r.a->windowOptions().SingleInstanceID, "com.nuvani.desktop.preview");
    }
}

// The hotspot's name and password are made up on its first start and saved (the password sealed
// in the file), then passed on every start; a name set without a password passes none, which
// keeps the system's current one.
TEST(App, HotspotStartMakesUpItsCredentialsOnce) {
    AppRun r(R"({"agreed":true})");
    EXPECT_TRUE(r.a->HotspotStart().On);
    r.a->HotspotStart();
    auto starts = r.hotspot->startsCopy();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0].adapter, "Nuvani");
    EXPECT_EQ(starts[0].ssid.substr(0, 7), "Nuvani-");
    EXPECT_EQ(starts[0].passphrase.size(), 10u);
    EXPECT_EQ(starts[1], starts[0]);
    EXPECT_EQ(r.a->GetSettings().HotspotSsid, starts[0].ssid);
    std::string file = r.home.read("settings.json");
    EXPECT_NE(file.find(starts[0].ssid), std::string::npos);
    EXPECT_EQ(file.find(starts[0].passphrase), std::string::npos) << "the password is sealed in the file";

    AppRun named(R"({"agreed":true,"hotspotSsid":"Cafe"})");
    named.a->HotspotStart();
    EXPECT_EQ(named.hotspot->startsCopy(), (std::vector<RecordingHotspot::Start>{{"Nuvani", "Cafe", ""}}));
}

// The page calls the operations named in its table (`App` in frontend/src/backend.ts); the
// operations bound here must be exactly those, or a call fails only when a user makes it.
TEST(App, TheBoundOperationsAreThePagesOperations) {
    AppRun r;
    std::set<std::string> bound;
    for (const auto& [name, op] : app::boundOperations(r.a)) bound.insert(name);

    std::ifstream in(std::string(NUVANI_SOURCE_DIR) + "/frontend/src/backend.ts");
    ASSERT_TRUE(in.good());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto start = text.find("export const App = {");
    ASSERT_NE(start, std::string::npos);
    auto end = text.find("\n};", start);
    ASSERT_NE(end, std::string::npos);
    std::string table = text.substr(start, end - start);
    std::set<std::string> page;
    static const std::regex entry(R"(\n\s+(\w+): \()");
    for (std::sregex_iterator m(table.begin(), table.end(), entry), e; m != e; ++m) page.insert((*m)[1].str());
    EXPECT_FALSE(page.empty());
    EXPECT_EQ(bound, page);
}

TEST(App, WindowOptions) {
    AppRun r(R"({"theme":"dark"})");
    auto o = r.a->windowOptions();
    EXPECT_EQ(o.Title, "Nuvani");
    EXPECT_EQ(std::tie(o.Width, o.Height, o.MinWidth, o.MinHeight), std::make_tuple(1000, 720, 920, 620));
    EXPECT_TRUE(o.Frameless && o.StartHidden);
    EXPECT_EQ(o.Background, (app::RGBA{26, 31, 43, 255}));
    EXPECT_EQ(o.SingleInstanceID, "com.nuvani.desktop");
    EXPECT_EQ(AppRun().a->windowOptions().Background, (app::RGBA{243, 245, 249, 255}));
}

// The agent's folder: as named, none when named empty (the app's path only), and none beside a
// program whose folder holds no agent build (this test's).
TEST(App, AgentDirAsNamedOrBesideTheProgram) {
    const std::pair<const char*, std::string> cases[] = {{"/opt/nuvani", "/opt/nuvani"}, {"", ""}, {nullptr, ""}};
    for (const auto& [named, want] : cases) {
        SCOPED_TRACE(named ? named : "(unset)");
        if (named)
            ::setenv("NUVANI_AGENT_DIR", named, 1);
        else
            ::unsetenv("NUVANI_AGENT_DIR");
        EXPECT_EQ(app::agentDir(), want);
    }
    ::unsetenv("NUVANI_AGENT_DIR");
}

TEST(App, OpenURLTakesOnlyWebAddresses) {
    AppRun r;
    r.a->ctx = &r.shell;
    for (auto url : {"https://nuvani.app/help", "http://192.168.0.1/", "file:///etc/passwd", "javascript:alert(1)",
                     "/usr/bin/xterm"})
        r.a->OpenURL(url);
    EXPECT_EQ(r.shell.opened, (std::vector<std::string>{"https://nuvani.app/help", "http://192.168.0.1/"}));
}

TEST(App, BoundOperationsConvertArgumentsAndResults) {
    AppRun r;
    app::BoundOps ops;
    app::bindApp(r.a, ops);
    EXPECT_EQ(*ops.at("Version")(nlohmann::json::array()), "0.2.1");
    EXPECT_TRUE(ops.at("SetSpeedLimit")(nlohmann::json::array({"zoom.exe", 7})));
    EXPECT_EQ(r.a->GetSettings().SpeedLimits.at("zoom.exe"), 7);
    auto got = ops.at("GetSettings")(nlohmann::json::array());
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)["speedLimits"]["zoom.exe"], 7);
    EXPECT_EQ((*got)["mode"], "phone");

    nlohmann::json next = *got;
    next["mode"] = "wifi-first";
    EXPECT_TRUE(ops.at("SaveSettings")(nlohmann::json::array({next})));
    EXPECT_EQ(r.a->GetSettings().Mode, "wifi-first");

    for (auto [name, args] : {std::pair{"SetSpeedLimit", nlohmann::json::array({"zoom.exe"})},
                              std::pair{"SetSpeedLimit", nlohmann::json::array({"zoom.exe", "fast"})},
                              std::pair{"SetAppBlocked", nlohmann::json{{"name", "x"}}}}) {
        auto res = ops.at(name)(args);
        EXPECT_FALSE(res) << args.dump();
        EXPECT_NE(res.error().text().find(name), std::string::npos) << res.error().text();
        EXPECT_NE(res.error().find<app::BadArguments>(), nullptr) << "the page's mistake: " << res.error().text();
    }
    EXPECT_EQ(r.a->GetSettings().SpeedLimits.at("zoom.exe"), 7);
    // An operation that takes its argument and then refuses it answers as itself, as before.
    auto refused = ops.at("SaveSettings")(nlohmann::json::array({nlohmann::json{{"mode", 5}}}));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().find<app::BadArguments>(), nullptr) << refused.error().text();
}

}  // namespace

// Settings files that cannot be read as they are: the bytes are kept aside before anything can
// overwrite them, the log says so, and loading still gives a usable record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/logfile.h"
#include "app/store.h"
#include "platform/secretstore.h"
#include "support/scripted_phone.h"
#include "support/temp_home.h"

using namespace nuvani;
using app::Settings;
namespace fs = std::filesystem;

namespace {

// The process's log is opened once; this home keeps it for the whole run, while each test makes
// its own data directory.
class LogHome : public ::testing::Environment {
public:
    void SetUp() override {
        home = std::make_unique<testsupport::TempHome>();
        app::logf("data file tests start");
        path = home->path("nuvani.log");
    }
    std::unique_ptr<testsupport::TempHome> home;
    std::string path;
};
LogHome* logHome = static_cast<LogHome*>(::testing::AddGlobalTestEnvironment(new LogHome));

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What the log gained since it was made.
class LogWatch {
public:
    LogWatch() : start_(slurp(logHome->path).size()) {}
    std::string added() const { return slurp(logHome->path).substr(start_); }

private:
    std::size_t start_;
};

Settings loadFile(const testsupport::TempHome& home) {
    return app::loadSettingsFile(*platform::newFileSecretStore(home.dataDir()));
}

// A settings file as the App writes it, every member away from its default.
std::string realFile() {
    testsupport::TempHome home;
    Settings s;
    s.Agreed = true;
    s.AutoConnect = false;
    s.StartWithWindows = true;
    s.Mode = "wifi-first";
    s.GameMode = true;
    s.HeatGuard = false;
    s.DataSaver = {"cloud-sync", "game-updates"};
    s.BlockedApps = {"steam.exe"};
    s.DirectApps = {"zoom.exe"};
    s.Theme = "dark";
    s.HotspotSsid = "Nuvani-1234";
    s.Notifications = false;
    s.Language = "ja";
    s.DailyCapGB = 1.5;
    s.CapAutoSaver = false;
    s.SpeedLimits = {{"chrome.exe", 20}, {"zoom.exe", 3}};
    s.ShowTips = false;
    s.HiddenTips = {"tip.usb", "tip.heat"};
    EXPECT_FALSE(app::saveSettingsFile(s, *platform::newFileSecretStore(home.dataDir())));
    return home.read("settings.json");
}

TEST(DamagedSettings, AreKeptAsideAndLoggedBeforeAnySave) {
    struct Case {
        const char* name;
        std::string file;
        std::function<void(Settings&)> want;  // applied to the defaults
    };
    auto none = [](Settings&) {};
    const Case cases[] = {
        {"not JSON", "settings, please", none},
        {"cut off", R"({"agreed":true,"mode":"wifi-first","the)", none},
        {"empty", "", none},
        {"a list", R"(["agreed",true])", none},
        // What can be read is kept; the file is still copied, since the next save drops the rest.
        {"wrong-typed members", R"({"agreed":true,"language":5,"blockedApps":["a.exe",7]})",
         [](Settings& s) {
             s.Agreed = true;
             s.BlockedApps = {"a.exe"};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempHome home;
        home.write("settings.json", c.file);
        LogWatch log;
        Settings want;
        c.want(want);
        EXPECT_EQ(loadFile(home), want);
        EXPECT_EQ(home.read("settings.json.bad"), c.file);
        auto added = log.added();
        EXPECT_NE(added.find("settings.json"), std::string::npos) << added;
        EXPECT_NE(added.find("settings.json.bad"), std::string::npos) << added;

        // The App comes up on what could be read; its next save leaves the copy alone.
        app::AppHooks h;
        h.Secrets = [](const std::string& dir) { return platform::newFileSecretStore(dir); };
        auto a = app::NewApp(false, h);
        EXPECT_EQ(a->GetSettings(), want);
        Settings next = want;
        next.Theme = "light";
        ASSERT_FALSE(a->SaveSettings(next));
        EXPECT_EQ(loadFile(home), next);
        EXPECT_EQ(home.read("settings.json.bad"), c.file);
    }
}

TEST(DamagedSettings, GoodOrMissingFilesAreLeftQuiet) {
    for (std::optional<std::string> file : {std::optional<std::string>(), std::optional<std::string>(realFile()),
                                            std::optional<std::string>(R"({"mode":"wifi-first","colour":"blue"})")}) {
        SCOPED_TRACE(file.value_or("(missing)"));
        testsupport::TempHome home;
        if (file) home.write("settings.json", *file);
        LogWatch log;
        (void)loadFile(home);
        EXPECT_EQ(log.added(), "");
        EXPECT_FALSE(fs::exists(home.path("settings.json.bad")));
    }
}

// A file kept aside once is not copied again at the next start, and a different damaged file
// never replaces an earlier copy.
TEST(DamagedSettings, EarlierCopiesAreNeverReplaced) {
    testsupport::TempHome home;
    home.write("settings.json", "first damage");
    (void)loadFile(home);
    (void)loadFile(home);
    EXPECT_EQ(home.read("settings.json.bad"), "first damage");
    EXPECT_FALSE(fs::exists(home.path("settings.json.bad.1")));

    home.write("settings.json", "second damage");
    LogWatch log;
    (void)loadFile(home);
    EXPECT_EQ(home.read("settings.json.bad"), "first damage");
    EXPECT_EQ(home.read("settings.json.bad.1"), "second damage");
    EXPECT_NE(log.added().find("settings.json.bad.1"), std::string::npos) << log.added();
}

// A real file cut off after every byte: loading never crashes, gives the defaults (nothing can be
// read from a cut-off object), keeps the exact bytes aside, and the next save works.
TEST(DamagedSettings, EveryPrefixOfARealFile) {
    const std::string full = realFile();
    ASSERT_GT(full.size(), 300u);
    testsupport::TempHome home;
    for (std::size_t n = 0; n <= full.size(); ++n) {
        SCOPED_TRACE(n);
        for (const auto& e : fs::directory_iterator(home.dataDir())) fs::remove(e.path());
        std::string cut = full.substr(0, n);
        home.write("settings.json", cut);
        Settings s = loadFile(home);
        if (n < full.size()) {
            ASSERT_EQ(s, Settings{});
            ASSERT_EQ(home.read("settings.json.bad"), cut);
        } else {
            ASSERT_TRUE(s.Agreed);
            ASSERT_EQ(s.SpeedLimits.size(), 2u);
            ASSERT_FALSE(fs::exists(home.path("settings.json.bad")));
        }
        ASSERT_FALSE(app::saveSettingsFile(s, *platform::newFileSecretStore(home.dataDir())));
        ASSERT_EQ(loadFile(home), s);
        if (n < full.size()) {
            ASSERT_EQ(home.read("settings.json.bad"), cut);
        }
    }
}

}  // namespace

// Settings: reading whatever is in the file, writing it whole, the per-application operations,
// and what reaches the engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "app/app.h"
#include "app/bindings.h"
#include "app/store.h"
#include "platform/secretstore.h"
#include "support/scripted_phone.h"
#include "support/temp_home.h"

using namespace nuvani;
using app::Settings;
namespace fs = std::filesystem;

namespace {

// Starts from a fresh Settings on each call, so whatever the file doesn't supply shows up as a
// default. It bypasses any App, which lets tests compare the file on disk with the settings held
// in memory.
Settings loaded() {
    Settings s;
    app::loadJSON(app::SettingsFile, s);
    return s;
}

TEST(Settings, LoadingKeepsWhatCannotBeRead) {
    struct Case {
        const char* name;
        // The optional keeps two cases apart: nullopt writes no file, while an empty string writes
        // a file of zero bytes. Both must give the defaults.
        std::optional<std::string> file;  // nullopt: no file
        std::function<void(Settings&)> want;  // applied to the defaults
    };
    auto none = [](Settings&) {};
    // The truncated case has a readable mode before the cut but still expects plain defaults: text
    // that doesn't parse contributes nothing. Text that does parse to an object is taken member by
    // member.
    const Case cases[] = {
        {"missing", std::nullopt, none},
        {"empty", "", none},
        {"not JSON", "settings, please", none},
        {"truncated", R"({"mode":"wifi-first","agreed":tr)", none},
        {"a list", "[1,2,3]", none},
        {"only the mode", R"({"mode":"wifi-first"})", [](Settings& s) { s.Mode = "wifi-first"; }},
        {"byte-order mark", "\xEF\xBB\xBF{\"mode\":\"wifi-first\"}", [](Settings& s) { s.Mode = "wifi-first"; }},
        {"keys in any letter case", R"({"MODE":"wifi-first","AutoConnect":false,"speedlimits":{"zoom.exe":5}})",
         [](Settings& s) {
             // AutoConnect defaults to true, so false here proves that the differently cased key
             // was really matched and not just skipped.
             s.Mode = "wifi-first";
             s.AutoConnect = false;
             s.SpeedLimits = {{"zoom.exe", 5}};
         }},
        {"unknown keys", R"({"colour":"blue","agreed":true})", [](Settings& s) { s.Agreed = true; }},
        {"wrong types", R"({"agreed":"yes","dailyCapGB":"2","mode":"wifi-first","blockedApps":"steam.exe",
                          "speedLimits":{"a.exe":"fast","b.exe":5},"dataSaver":null,"heatGuard":false})",
         [](Settings& s) {
             // A member of the wrong type keeps its default without stopping the ones after it:
             // heatGuard comes last and is still read. Inside speedLimits the same holds per
             // entry, so a.exe with "fast" is dropped and b.exe keeps 5.
             s.Mode = "wifi-first";
             s.SpeedLimits = {{"b.exe", 5}};
             s.HeatGuard = false;
         }},
        {"full", R"({"agreed":true,"autoConnect":false,"startWithWindows":true,"mode":"wifi-first","gameMode":true,
                    "heatGuard":false,"dataSaver":["cloud-sync"],"blockedApps":["steam.exe"],"directApps":["zoom.exe"],
                    "theme":"dark","hotspotSsid":"Nuvani-1234","notifications":false,"language":"ja",
                    "dailyCapGB":1.5,"capAutoSaver":false,"speedLimits":{"chrome.exe":20},"showTips":false,
                    "hiddenTips":["tip.usb"]})",
         [](Settings& s) {
             // This initialiser is positional and must follow the declaration order of Settings. A
             // field added in the middle shifts the values behind it, so this line has to change
             // with the struct.
             s = Settings{true,     false, true,  "wifi-first", true, false, {"cloud-sync"}, {"steam.exe"}, {"zoom.exe"},
                          "dark",   "Nuvani-1234", "", false, "ja", 1.5, false, {{"chrome.exe", 20}}, false, {"tip.usb"}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case keeps one case's file from being read by the next, which
        // matters most for the case that expects no file.
        testsupport::TempHome home;
        if (c.file) home.write("settings.json", *c.file);
        Settings want;
        c.want(want);
        EXPECT_EQ(loaded(), want);
    }
}

// The whole text is compared, so this pins the key order, the two-space indent, the defaults, the
// missing final newline, and that empty lists and maps are written as [] and {}. Adding a field or
// changing a default means updating the text.
TEST(Settings, SavedFileIsIndentedInFieldOrderWithEmptyListsAndMap) {
    testsupport::TempHome home;
    Settings s;
    // An Error tests true when it holds a failure, so ASSERT_FALSE around a save means that the
    // save succeeded.
    ASSERT_FALSE(app::saveJSON(app::SettingsFile, s));
    EXPECT_EQ(home.read("settings.json"), R"({
  "agreed": false,
  "autoConnect": true,
  "startWithWindows": false,
  "mode": "phone",
  "gameMode": false,
  "heatGuard": true,
  "dataSaver": [],
  "blockedApps": [],
  "directApps": [],
  "theme": "system",
  "hotspotSsid": "",
  "hotspotPass": "",
  "notifications": true,
  "language": "auto",
  "dailyCapGB": 0.0,
  "capAutoSaver": true,
  "speedLimits": {},
  "showTips": true,
  "hiddenTips": []
})");
    EXPECT_FALSE(fs::exists(home.path("settings.json.tmp")));

    // Names that differ only in case are separate entries. The map orders them by byte value, so
    // "Chrome.exe" comes before "chrome.exe" and "zoom.exe" is last, although it is given first
    // here.
    s.SpeedLimits = {{"zoom.exe", 5}, {"Chrome.exe", 3}, {"chrome.exe", 1}};
    ASSERT_FALSE(app::saveJSON(app::SettingsFile, s));
    auto text = home.read("settings.json");
    EXPECT_NE(text.find(R"("speedLimits": {
    "Chrome.exe": 3,
    "chrome.exe": 1,
    "zoom.exe": 5
  })"),
              std::string::npos)
        << text;
    EXPECT_EQ(loaded(), s);
}

// The names in the data directory, sorted.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // Directory iteration has no specified order, so without the sort the comparisons with fixed
    // lists could fail at random.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Settings, FailedSaveLeavesTheOldFileWholeAndNothingBehind) {
    if (!testsupport::FileSizeLimit::available()) GTEST_SKIP() << "no file size limit for one process here";
    testsupport::TempHome home;
    home.write("settings.json", R"({"mode":"wifi-first"})");
    base::Error err;
    {
        // The inner block limits only the save; the checks below run after the limit object is
        // gone.
        testsupport::FileSizeLimit full(100);  // the old file fits, the new one does not
        err = app::saveJSON(app::SettingsFile, Settings{});
    }
    ASSERT_TRUE(err);
    // The message must name the file that could not be saved. The next two checks need the old
    // text unchanged and no partial file beside it.
    EXPECT_NE(err.text().find("settings.json"), std::string::npos) << err.text();
    EXPECT_EQ(home.read("settings.json"), R"({"mode":"wifi-first"})");
    EXPECT_EQ(filesIn(home.dataDir()), std::vector<std::string>{"settings.json"});
}

TEST(Settings, SaveReplacesTheFileInsteadOfRewritingIt) {
    testsupport::TempHome home;
    home.write("settings.json", R"({"mode":"wifi-first"})");
    // A second name for the old file: rewriting it in place would change what this name reads.
    fs::create_hard_link(home.path("settings.json"), home.path("old"));
    Settings s;
    s.Theme = "dark";
    ASSERT_FALSE(app::saveJSON(app::SettingsFile, s));
    // Both names pointed to the same file. A save that puts a new file under settings.json leaves
    // this one with the old text, while truncating and rewriting would have changed it here too.
    EXPECT_EQ(home.read("old"), R"({"mode":"wifi-first"})");
    EXPECT_EQ(loaded(), s);
    if (testsupport::kPermissionBits) {
        // Expects mode 0644: the owner reads and writes, everyone else reads. Masking with
        // perms::all drops the set-id and sticky bits before the comparison.
        EXPECT_EQ(fs::status(home.path("settings.json")).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
    EXPECT_EQ(filesIn(home.dataDir()), (std::vector<std::string>{"old", "settings.json"}));
}

// Saves from several threads at once: every one succeeds and the file always holds one of them
// whole, never a mixture or a cut-off copy.
TEST(Settings, OverlappingSavesEachLandWhole) {
    testsupport::TempHome home;
    constexpr int kThreads = 6, kSaves = 30;
    // Each version carries its thread number in the theme and in all 400 tips, so a file blended
    // from two saves would equal none of them.
    std::vector<Settings> versions(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        versions[t].Theme = "theme-" + std::to_string(t);
        // Large enough that writes take a while and overlap.
        for (int i = 0; i < 400; ++i)
            versions[t].HiddenTips.push_back("tip-" + std::to_string(t) + "-" + std::to_string(i));
    }
    // Guards both errors and seen, which the writers and the reader fill while running. The main
    // thread reads them without the lock, but only after joining those threads.
    std::mutex mu;
    std::vector<std::string> errors, seen;
    std::atomic<bool> stop{false};
    // A reader alongside: whatever moment it looks, the file is one whole version.
    std::thread reader([&] {
        while (!stop) {
            auto text = home.read("settings.json");
            if (text.empty()) continue;  // not written yet
            // With exceptions turned off, parse returns a discarded value for broken text. An
            // exception escaping from this thread would end the whole test program instead of
            // failing one test.
            auto j = nlohmann::json::parse(text, nullptr, false);
            std::lock_guard l(mu);
            // A whole document is recorded as an empty string and a broken one by its first 40
            // characters, so the later check can show what the reader saw.
            seen.push_back(j.is_discarded() ? text.substr(0, 40) : "");
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < kSaves; ++i)
                if (auto err = app::saveJSON(app::SettingsFile, versions[t])) {
                    std::lock_guard l(mu);
                    errors.push_back(err.text());
                }
        });
    for (auto& w : writers) w.join();
    // The reader is stopped only after the writers have finished, so it keeps looking through all
    // 180 saves. It must be joined before seen is read.
    stop = true;
    reader.join();
    // The streamed message is evaluated only when the check fails, so front() isn't called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.size() << " failed saves, first: " << errors.front();
    for (const auto& broken : seen) ASSERT_EQ(broken, "") << "a reader saw a damaged file";
    // Which thread saves last is left to chance, so any one of the six versions is accepted as the
    // final content.
    EXPECT_NE(std::find(versions.begin(), versions.end(), loaded()), versions.end());
    EXPECT_EQ(filesIn(home.dataDir()), std::vector<std::string>{"settings.json"});
}

// An App with the engine already running, for the operations that change settings.
struct SettingsApp {
    // Members are destroyed in reverse order, so the fixture drops its App before the recorder,
    // the engine and the directory it works with. Keep home first and a last.
    testsupport::TempHome home;
    std::shared_ptr<testsupport::ScriptedPhone> engine = std::make_shared<testsupport::ScriptedPhone>();
    std::vector<bool> autostartCalls;
    base::Error autostartErr;
    std::shared_ptr<app::App> a;

    explicit SettingsApp(const std::string& file = "") {
        // The file has to exist before NewApp runs for the App to start from it. An empty argument
        // writes nothing, so the App starts from the defaults.
        if (!file.empty()) home.write("settings.json", file);
        app::AppHooks h;
        h.Secrets = [](const std::string& dir) { return platform::newFileSecretStore(dir); };
        // Stands in for the system's autostart setting: it records each request and returns
        // autostartErr as it is at the time of the call, so a test can set the error after
        // construction. It captures this, so the fixture must not be copied or moved while its App
        // is in use.
        h.SetAutostart = [this](bool on) {
            autostartCalls.push_back(on);
            return autostartErr;
        };
        a = app::NewApp(false, h);
        // The scripted engine is put in place directly, after NewApp. Settings read from the file
        // have therefore not reached it until a test saves or calls applySettings.
        a->eng.store(engine);
    }
};

TEST(Settings, NewAppStartsFromDefaultsOverlaidByTheFile) {
    SettingsApp t(R"({"mode":"wifi-first","agreed":true})");
    Settings want;
    want.Mode = "wifi-first";
    want.Agreed = true;
    EXPECT_EQ(t.a->GetSettings(), want);
}

TEST(Settings, SpeedLimitsReachTheEngineInBitsPerSecond) {
    SettingsApp t;
    ASSERT_FALSE(t.a->SetSpeedLimit("chrome.exe", 20));
    ASSERT_FALSE(t.a->SetSpeedLimit("zoom.exe", 3));
    // Limits are stored as the user's number and multiplied by 1,000,000 for the engine: 20
    // becomes 20000000 and 3 becomes 3000000.
    EXPECT_EQ(t.engine->limits, (std::map<std::string, std::int64_t>{{"chrome.exe", 20000000}, {"zoom.exe", 3000000}}));
    // Zero and negative values both mean no limit. The limit is set again in each round so that
    // there is something to remove, and the entry must disappear from settings and engine rather
    // than stay as 0.
    for (std::int64_t off : {0, -5}) {
        ASSERT_FALSE(t.a->SetSpeedLimit("chrome.exe", 20));
        ASSERT_FALSE(t.a->SetSpeedLimit("chrome.exe", off));
        EXPECT_EQ(t.a->GetSettings().SpeedLimits, (std::map<std::string, std::int64_t>{{"zoom.exe", 3}}));
        EXPECT_EQ(t.engine->limits.count("chrome.exe"), 0u);
    }
    EXPECT_EQ(loaded().SpeedLimits, (std::map<std::string, std::int64_t>{{"zoom.exe", 3}}));
}

TEST(Settings, AppRouteAndBlocking) {
    using L = std::vector<std::string>;
    struct Case {
        const char* name;
        std::function<base::Error(app::App&)> op;
        // Order counts in these lists. SetAppRoute takes the name out of both lists and then
        // appends it to the chosen one: blocking x turns [steam, x, steam] into [steam, steam, x]
        // and leaves direct as [zoom]. SetAppBlocked changes the blocked list alone.
        L blocked, direct;
    };
    // Start: blocked [steam, x, steam], direct [x, zoom].
    const Case cases[] = {
        {"block moves it from direct", [](app::App& a) { return a.SetAppRoute("x", "block"); }, L{"steam", "steam", "x"}, L{"zoom"}},
        {"direct moves it from blocked", [](app::App& a) { return a.SetAppRoute("steam", "direct"); }, L{"x"}, L{"x", "zoom", "steam"}},
        {"any other route removes every copy", [](app::App& a) { return a.SetAppRoute("steam", "phone"); }, L{"x"}, L{"x", "zoom"}},
        {"exact, case-sensitive names", [](app::App& a) { return a.SetAppRoute("STEAM", "phone"); }, L{"steam", "x", "steam"}, L{"x", "zoom"}},
        {"blocked leaves direct alone", [](app::App& a) { return a.SetAppBlocked("zoom", true); }, L{"steam", "x", "steam", "zoom"}, L{"x", "zoom"}},
        {"unblocked removes duplicates", [](app::App& a) { return a.SetAppBlocked("steam", false); }, L{"x"}, L{"x", "zoom"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsApp t(R"({"blockedApps":["steam","x","steam"],"directApps":["x","zoom"]})");
        ASSERT_FALSE(c.op(*t.a));
        auto s = t.a->GetSettings();
        EXPECT_EQ(s.BlockedApps, c.blocked);
        EXPECT_EQ(s.DirectApps, c.direct);
        EXPECT_EQ(t.engine->blocked, c.blocked);
        EXPECT_EQ(t.engine->direct, c.direct);
        EXPECT_EQ(loaded().BlockedApps, c.blocked);
    }
}

TEST(Settings, GameModeAndTheAllowanceForceEverySaverCategory) {
    using L = std::vector<std::string>;
    const L all{"windows-update", "cloud-sync", "game-updates"};
    SettingsApp t(R"({"dataSaver":["cloud-sync"],"mode":"wifi-first"})");
    // The engine was installed after NewApp, so the settings from the file must be pushed once by
    // hand. SaveSettings does this itself in the steps below.
    t.a->applySettings();
    EXPECT_EQ(t.engine->saver, L{"cloud-sync"});
    EXPECT_EQ(t.engine->mode, "wifi-first");

    auto s = t.a->GetSettings();
    // Only the flag changes; s.DataSaver stays at cloud-sync. The engine gets all three categories
    // while game mode is on and goes back to the stored list once it is off.
    s.GameMode = true;
    ASSERT_FALSE(t.a->SaveSettings(s));
    EXPECT_EQ(t.engine->saver, all);
    s.GameMode = false;
    ASSERT_FALSE(t.a->SaveSettings(s));
    EXPECT_EQ(t.engine->saver, L{"cloud-sync"});

    t.a->notes.setForcedSaver(true);  // the day's allowance used up
    // Setting the flag is not relied on to reach the engine; applySettings combines it with the
    // stored settings and passes the result on.
    t.a->applySettings();
    EXPECT_EQ(t.engine->saver, all);
    EXPECT_EQ(t.a->GetSettings().DataSaver, L{"cloud-sync"}) << "the stored list is not changed";
}

TEST(Settings, NoEngineNoSetters) {
    SettingsApp t;
    // Only the App loses its engine. The fixture still holds the scripted one, so the test can
    // check that its mode was never set while the save to disk went through.
    t.a->eng.store(nullptr);
    Settings s;
    s.Mode = "wifi-first";
    ASSERT_FALSE(t.a->SaveSettings(s));
    EXPECT_EQ(t.engine->mode, "");
    EXPECT_EQ(loaded().Mode, "wifi-first");
}

TEST(Settings, AutostartIsTouchedOnlyWhenItChangesAndItsFailureKeepsTheFile) {
    SettingsApp t;
    Settings s;
    s.Theme = "dark";
    ASSERT_FALSE(t.a->SaveSettings(s));
    // StartWithWindows was false before and is false in this save, so the hook must not be called,
    // even though the theme changed.
    EXPECT_TRUE(t.autostartCalls.empty());

    t.autostartErr = base::Error::New("autostart: access denied");
    s.StartWithWindows = true;
    base::Error err = t.a->SaveSettings(s);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "autostart: access denied");
    EXPECT_EQ(t.autostartCalls, std::vector<bool>{true});
    // This fixes the order inside SaveSettings: memory is updated first, then autostart, then the
    // file. A refused autostart therefore leaves the new value in memory and the previous save,
    // with its dark theme, on disk.
    EXPECT_TRUE(t.a->GetSettings().StartWithWindows) << "in force in memory";
    EXPECT_FALSE(loaded().StartWithWindows) << "not written";
    EXPECT_EQ(loaded().Theme, "dark");
}

TEST(Settings, SaveErrorIsReturnedAndTheSettingsStayInForce) {
    SettingsApp t;
    // Nothing can be renamed over a directory, which stops root too.
    fs::create_directories(t.home.path("settings.json"));
    Settings s;
    s.Mode = "wifi-first";
    // The failed write comes back as an error but undoes nothing: the new mode is in force both in
    // the App and in the engine.
    EXPECT_TRUE(t.a->SaveSettings(s));
    EXPECT_EQ(t.a->GetSettings().Mode, "wifi-first");
    EXPECT_EQ(t.engine->mode, "wifi-first");
    EXPECT_EQ(filesIn(t.home.dataDir()), std::vector<std::string>{"settings.json"}) << "no temporary file left";
}

// Saves and per-application changes from several shell threads at once: none is lost, and the
// file ends up holding exactly the settings in force.
TEST(Settings, OverlappingSaveSettingsLeaveTheFileAsTheSettingsInForce) {
    SettingsApp t(R"({"agreed":true})");
    constexpr int kThreads = 6, kRounds = 15;
    std::vector<std::thread> threads;
    std::atomic<int> failed{0};
    for (int th = 0; th < kThreads; ++th)
        threads.emplace_back([&, th] {
            // Each thread changes only its own application, so the final values are predictable.
            // If two threads changed the settings from the same old copy, one application's change
            // would go missing.
            std::string app = "app" + std::to_string(th) + ".exe";
            for (int i = 1; i <= kRounds; ++i) {
                if (t.a->SetSpeedLimit(app, i)) ++failed;
                // Odd rounds block and even rounds unblock. The last round is 15, so each
                // application must end up blocked; an even kRounds would break the check below.
                if (t.a->SetAppBlocked(app, i % 2 == 1)) ++failed;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed, 0);
    auto s = t.a->GetSettings();
    EXPECT_TRUE(s.Agreed);
    for (int th = 0; th < kThreads; ++th) {
        std::string app = "app" + std::to_string(th) + ".exe";
        // A missing name reads as 0 through operator[], which also fails the comparison with 15.
        EXPECT_EQ(s.SpeedLimits[app], kRounds) << app << ": a change was lost";
        EXPECT_NE(std::find(s.BlockedApps.begin(), s.BlockedApps.end(), app), s.BlockedApps.end()) << app;
    }
    EXPECT_EQ(loaded(), s);
}

// The front end's record is taken whole or not at all: a member of the wrong type, or a missing
// one, refuses the save with the member's name, and neither the settings in force nor the file
// change.
TEST(Settings, FrontEndSaveWithBadMembersChangesNothing) {
    struct Case {
        const char* name;
        std::function<void(nlohmann::json&)> spoil;  // applied to a good record
        // When the argument isn't an object there is no member to blame, so that case expects the
        // name of the operation instead.
        const char* member;                          // named in the error
    };
    // These are stricter rules than for the file, where a wrong type merely keeps the default. In
    // the first case most members are missing too, yet the error must mention the mistyped
    // language.
    const Case cases[] = {
        {"as measured", [](nlohmann::json& j) { j = {{"language", 5}, {"capMbps", "x"}}; }, "language"},
        {"bool as text", [](nlohmann::json& j) { j["agreed"] = "yes"; }, "agreed"},
        {"text as number", [](nlohmann::json& j) { j["mode"] = 1; }, "mode"},
        {"text as null", [](nlohmann::json& j) { j["theme"] = nullptr; }, "theme"},
        {"real as text", [](nlohmann::json& j) { j["dailyCapGB"] = "2"; }, "dailyCapGB"},
        {"list as text", [](nlohmann::json& j) { j["blockedApps"] = "steam.exe"; }, "blockedApps"},
        {"list with a number", [](nlohmann::json& j) { j["dataSaver"] = {"cloud-sync", 3}; }, "dataSaver"},
        {"limit as text", [](nlohmann::json& j) { j["speedLimits"] = {{"zoom.exe", "fast"}}; }, "speedLimits"},
        {"limit as fraction", [](nlohmann::json& j) { j["speedLimits"] = {{"zoom.exe", 2.5}}; }, "speedLimits"},
        {"member missing", [](nlohmann::json& j) { j.erase("agreed"); }, "agreed"},
        {"not a record", [](nlohmann::json& j) { j = nlohmann::json::array({1, 2}); }, "SaveSettings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsApp t(R"({"agreed":true,"language":"ko","speedLimits":{"zoom.exe":5}})");
        ASSERT_FALSE(t.a->SaveSettings(t.a->GetSettings()));  // the file as the App writes it
        auto before = t.a->GetSettings();
        auto fileBefore = t.home.read("settings.json");
        app::BoundOps ops;
        app::bindApp(t.a, ops);
        nlohmann::json record = before;
        c.spoil(record);
        // Bound operations take their arguments as one JSON array, so the record is wrapped as its
        // only element. A refusal comes back as a result that tests false and carries the error.
        auto res = ops.at("SaveSettings")(nlohmann::json::array({record}));
        ASSERT_FALSE(res) << record.dump();
        EXPECT_NE(res.error().text().find(c.member), std::string::npos) << res.error().text();
        EXPECT_EQ(t.a->GetSettings(), before);
        EXPECT_EQ(t.home.read("settings.json"), fileBefore);
    }

    // The good record itself goes through, keys in any letter case.
    SettingsApp t;
    app::BoundOps ops;
    app::bindApp(t.a, ops);
    Settings want;
    want.Agreed = true;
    want.SpeedLimits = {{"zoom.exe", 5}};
    nlohmann::json record = want;
    // Moves the value to an upper-case key. Agreed is true here and false by default, so the
    // comparison below would reveal a key that was ignored.
    record["AGREED"] = record["agreed"];
    record.erase("agreed");
    ASSERT_TRUE(ops.at("SaveSettings")(nlohmann::json::array({record})));
    EXPECT_EQ(t.a->GetSettings(), want);
    EXPECT_EQ(loaded(), want);
}

TEST(Settings, HotspotPassphraseIsNeverWrittenPlain) {
    SettingsApp t(R"({"hotspotSsid":"Nuvani-77","hotspotPass":"old-plain-pass"})");
    EXPECT_EQ(t.a->GetSettings().HotspotPass, "old-plain-pass") << "a plain value from an older file is accepted";

    auto s = t.a->GetSettings();
    // Saving unchanged settings is enough to replace the plain passphrase in the file with its
    // sealed form.
    ASSERT_FALSE(t.a->SaveSettings(s));
    auto text = t.home.read("settings.json");
    EXPECT_EQ(text.find("old-plain-pass"), std::string::npos) << text;
    auto stored = nlohmann::json::parse(text)["hotspotPass"].get<std::string>();
    EXPECT_TRUE(platform::isProtected(stored));
    if (testsupport::kPermissionBits) {
        // The key file is mode 0600, readable and writable by its owner alone, unlike
        // settings.json with its 0644.
        EXPECT_EQ((fs::status(t.home.path("secret.key")).permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write);
    }

    // The next run reads it back plain; the front end's record carries the plain value.
    auto secrets = platform::newFileSecretStore(t.home.dataDir());
    EXPECT_EQ(app::loadSettingsFile(*secrets).HotspotPass, "old-plain-pass");
    nlohmann::json forFrontEnd = t.a->GetSettings();
    EXPECT_EQ(forFrontEnd["hotspotPass"], "old-plain-pass");
}

TEST(Settings, SealedPassphraseWithoutItsKeyReadsEmpty) {
    testsupport::TempHome home;
    auto secrets = platform::newFileSecretStore(home.dataDir());
    auto sealed = secrets->Protect("s3cret-pass");
    ASSERT_TRUE(sealed);
    EXPECT_EQ(*secrets->Unprotect(*sealed), "s3cret-pass");
    // Removing the key is only possible where the store keeps it in a file, so elsewhere the test
    // ends after the round trip above.
    if (!fs::exists(home.path("secret.key"))) GTEST_SKIP() << "the system keeps the key, not a file";
    fs::remove(home.path("secret.key"));
    nlohmann::json j = {{"hotspotPass", *sealed}};
    home.write("settings.json", j.dump());
    // Uses a new store, so the lost key can't come from the one that sealed the value. The
    // passphrase that can't be unsealed reads as empty, instead of the sealed text being passed
    // off as the passphrase.
    EXPECT_EQ(app::loadSettingsFile(*platform::newFileSecretStore(home.dataDir())).HotspotPass, "");
    EXPECT_FALSE(fs::exists(home.path("secret.key"))) << "reading never makes a key";
}

}  // namespace

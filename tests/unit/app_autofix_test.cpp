#include <gtest/gtest.h>

#include <future>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/app.h"
#include "engine/link/adb.h"
#include "tests/support/fake_engine.h"

using namespace nuvani;
using engine::FixStep;

namespace {

// Never carries traffic: a client handed to it is closed at once.
struct IdleEngine : nuvani::testing::FakeEngine {
    IdleEngine() { usingPhone = false; }
    base::Error Attach(std::shared_ptr<engine::Client> c) override {
        if (c) c->Close();
        return {};
    }
};

void script(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    chmod(p.c_str(), 0755);
}

// A private configuration folder, a stand-in adb with one unauthorized phone, and a stand-in
// resolvectl first on the search path, so the repair touches nothing of the machine's.
struct World {
    std::filesystem::path dir;
    std::string savedPath;

    World() {
        char tmpl[] = "/tmp/nuvani-appfix-XXXXXX";
        dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir / "bin");
        script(dir / "bin" / "adb", "case \"$1\" in devices) printf 'List of devices attached\\nU1 unauthorized\\n';; esac; exit 0");
        script(dir / "bin" / "resolvectl", "exit 0");
        savedPath = std::getenv("PATH");
        setenv("PATH", ((dir / "bin").string() + ":" + savedPath).c_str(), 1);
        setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        setenv("HOME", dir.c_str(), 1);
        // No ADB server answers here, so sessions fall back to the stand-in tool.
        setenv("ANDROID_ADB_SERVER_PORT", "1", 1);
    }
    ~World() {
        setenv("PATH", savedPath.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::shared_ptr<app::App> makeApp(bool withADB, bool started = true) {
        app::AppHooks h;
        auto adbPath = (dir / "bin" / "adb").string();
        h.FindADB = [withADB, adbPath]() -> base::Result<std::string> {
            if (!withADB) return base::Error::New("adb not found");
            return adbPath;
        };
        h.NewADB = [](const std::string& p) { return std::make_shared<engine::ADB>(p); };
        h.StartEngine = [](engine::Config) -> base::Result<std::shared_ptr<engine::EngineAPI>> {
            return std::shared_ptr<engine::EngineAPI>(std::make_shared<IdleEngine>());
        };
        auto a = app::NewApp(false, std::move(h));
        if (started) a->initEngine();
        return a;
    }
};

}  // namespace

TEST(AppAutoFix, NoADBRunsNothing) {
    World w;
    auto a = w.makeApp(false);
    EXPECT_EQ(a->AutoFix(), (std::vector<FixStep>{{"adb", false, "reinstall", ""}}));
}

// A click in the first moments after start, before the start task has looked for adb, waits
// for the look instead of reporting the tool missing.
TEST(AppAutoFix, BeforeTheStartTaskLookedForADB) {
    World w;
    auto a = w.makeApp(true, false);
    auto fix = std::async(std::launch::async, [a] { return a->AutoFix(); });
    EXPECT_EQ(fix.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "it waits for the look";
    a->initEngine();
    auto steps = fix.get();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps[0], (FixStep{"adb", true, "ok", ""}));
}

TEST(AppAutoFix, SessionComesBackOnlyIfThereWasOne) {
    World w;
    const std::vector<FixStep> want{{"adb", true, "ok", ""}, {"find", false, "unauthorized", ""}, {"dns", true, "ok", ""}};
    for (bool connected : {true, false}) {
        auto a = w.makeApp(true);
        if (connected) a->Connect();
        ASSERT_EQ(a->sessionActive(), connected);
        EXPECT_EQ(a->AutoFix(), want);
        EXPECT_EQ(a->sessionActive(), connected);
        a->Disconnect();
    }
}

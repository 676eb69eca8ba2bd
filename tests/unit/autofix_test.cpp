#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "engine/link/autofix.h"

using namespace nuvani;
using engine::FixStep;

namespace {

struct ScriptDir {
    std::filesystem::path dir;
    std::string adb;
    explicit ScriptDir(const std::string& devices, int startServerStatus = 0) {
        char tmpl[] = "/tmp/nuvani-autofix-XXXXXX";
        dir = mkdtemp(tmpl);
        adb = (dir / "adb").string();
        std::ofstream(adb) << "#!/bin/sh\n"
                           << "echo \"$*\" >> \"$(dirname \"$0\")/calls\"\n"
                           << "case \"$1\" in\n"
                           << "  start-server) exit " << startServerStatus << ";;\n"
                           << "  devices) printf 'List of devices attached\\n" << devices << "';;\n"
                           << "esac\n"
                           << "case \"$*\" in *dumpsys*) echo '    versionName=0.1.9'; exit 0;; esac\n";
        chmod(adb.c_str(), 0755);
    }
    ~ScriptDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string calls() const {
        std::ifstream f(dir / "calls");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

base::Error flushOK() { return {}; }
base::Error flushFails() { return base::Error::New("resolvectl: not found"); }

}  // namespace

TEST(AutoFix, Steps) {
    struct Case {
        const char* name;
        std::string devices;
        int startServer;
        bool dnsOK;
        std::vector<FixStep> want;
    };
    const Case cases[] = {
        {"ready phone, app in another version", "S1 device model:Pixel_7\\n", 0, true,
         {{"adb", true, "ok", ""}, {"find", true, "found", "Pixel 7"}, {"cleanup", true, "ok", ""},
          {"app", true, "appVersion", "0.1.9"}, {"dns", true, "ok", ""}}},
        {"no device, dns flush fails", "", 0, false,
         {{"adb", true, "ok", ""}, {"find", false, "noDevice", ""}, {"dns", false, "dnsFailed", ""}}},
        {"first of two unauthorized", "U1 unauthorized usb:1\\nS2 device model:X\\n", 0, true,
         {{"adb", true, "ok", ""}, {"find", false, "unauthorized", ""}, {"dns", true, "ok", ""}}},
        {"offline", "S1 offline\\n", 1, true,
         {{"adb", false, "adbFailed", ""}, {"find", false, "badState", "offline"}, {"dns", true, "ok", ""}}},
    };
    for (const auto& c : cases) {
        ScriptDir s(c.devices, c.startServer);
        auto steps = engine::AutoFix(s.adb, c.dnsOK ? flushOK : flushFails);
        EXPECT_EQ(steps, c.want) << c.name;
    }
}

TEST(AutoFix, CommandsInOrder) {
    ScriptDir s("S1 device model:M\\n");
    engine::AutoFix(s.adb, flushOK);
    EXPECT_EQ(s.calls(),
              "kill-server\nstart-server\ndevices -l\n-s S1 forward --remove-all\n"
              "-s S1 shell dumpsys package com.nuvani.app | grep versionName\n");
}

TEST(AutoFix, NoTool) {
    auto steps = engine::AutoFix("/nonexistent/adb", flushOK);
    EXPECT_EQ(steps, (std::vector<FixStep>{{"adb", false, "adbFailed", ""}, {"find", false, "adbNoReply", ""}, {"dns", true, "ok", ""}}));
}

TEST(FixStep, JSON) {
    EXPECT_EQ(nlohmann::json(FixStep{"find", true, "found", "Pixel 7"}).dump(),
              R"({"detail":"found","name":"find","ok":true,"param":"Pixel 7"})");
    EXPECT_EQ(nlohmann::ordered_json(FixStep{"dns", false, "dnsFailed", ""}).dump(), R"({"name":"dns","ok":false,"detail":"dnsFailed"})");
}

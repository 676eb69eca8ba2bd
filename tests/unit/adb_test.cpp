/*
 * Tests the code that drives the adb command-line tool, with a shell script in the tool's place,
 * so that no phone is needed. The parser tests pass text straight to the functions that read
 * device lists and version names. The others write a script into a FakeADB, give its path to an
 * ADB object and check the result or the error text. Where the arguments matter, the script
 * appends them to a calls file beside itself, which calls() reads back. The folder goes with the
 * FakeADB, so that object has to outlive the commands run through it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "engine/link/adb.h"
#include "engine/link/adbclient.h"

using namespace nuvani;
using engine::ADB;
using engine::Device;
using namespace std::chrono_literals;

namespace {

// A stand-in adb: a shell script in a temporary folder, removed with the fixture.
struct FakeADB {
    std::filesystem::path dir;
    std::string path;

    // The body runs with $0 set to the script's full path, which is how scripts below find this
    // folder through dirname.
    explicit FakeADB(const std::string& body) {
        char tmpl[] = "/tmp/nuvani-fakeadb-XXXXXX";
        dir = mkdtemp(tmpl);
        path = (dir / "adb").string();
        // The temporary stream is closed when the statement ends. That matters because Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        chmod(path.c_str(), 0755);
    }
    ~FakeADB() {
        // With an error code, a failed removal does not throw out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string calls() const {
        // Without a calls file this gives an empty string, so a script that never ran compares
        // unequal to any expected call.
        std::ifstream f(dir / "calls");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
};

const std::string tokenHex = "0123456789abcdef0123456789abcdef";

}  // namespace

TEST(DeviceList, Parse) {
    struct Case {
        const char* name;
        const char* text;
        std::vector<Device> want;
    };
    // The header is optional, and a line needs at least a serial and a state: "lonely" has one
    // word and is dropped. Underscores in a model become spaces, so Pixel_7_Pro reads as "Pixel 7
    // Pro", and a carriage return must not stick to the last field.
    const Case cases[] = {
        {"header alone", "List of devices attached\n", {}},
        {"empty", "", {}},
        {"notices and blank lines",
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n\nList of devices attached\n", {}},
        {"server payload with model",
         "R58M123ABC             device usb:1-1 product:beyond1 model:SM_G973F device:beyond1 transport_id:3\n",
         {{"R58M123ABC", "device", "SM G973F"}}},
        {"unauthorized without model, CRLF",
         "List of devices attached\r\n0a1b2c3d unauthorized usb:1-2 transport_id:4\r\n",
         {{"0a1b2c3d", "unauthorized", ""}}},
        {"several, order kept, last model wins",
         "emulator-5554 offline\n127.0.0.1:5555\tdevice model:A model:Pixel_7_Pro\nlonely\n",
         {{"emulator-5554", "offline", ""}, {"127.0.0.1:5555", "device", "Pixel 7 Pro"}}},
        {"a model field with nothing after it", "X device model:\n", {{"X", "device", ""}}},
    };
    for (const auto& c : cases) EXPECT_EQ(engine::parseDevices(c.text), c.want) << c.name;
}

TEST(InstalledVersionText, Parse) {
    // The value ends at white space and the first match wins, so the second text gives 1.0 and
    // neither "1.0 beta" nor 2.0.
    const std::pair<const char*, const char*> cases[] = {
        {"    versionName=0.2.1\n", "0.2.1"},
        {"versionName=1.0 beta\nversionName=2.0", "1.0"},
        {"    versionName=", ""},
        {"", ""},
        {"Unable to find package", ""},
    };
    for (auto [in, want] : cases) EXPECT_EQ(engine::parseVersionName(in), want) << in;
}

TEST(ADBRun, OutputAndFailureWording) {
    FakeADB fake("echo \"  out: $*\"; echo err >&2; [ \"$1\" = fail ] && exit 3; exit 0");
    ADB adb(fake.path);
    auto ok = adb.run(5s, {"devices", "-l"});
    EXPECT_TRUE(ok.err.ok());
    // Standard error is collected together with standard output, and white space is trimmed at
    // both ends: the two leading spaces and the last newline are gone.
    EXPECT_EQ(ok.out, "out: devices -l\nerr");

    auto bad = adb.run(5s, {"fail", "x"});
    EXPECT_EQ(bad.out, "out: fail x\nerr");
    EXPECT_EQ(bad.err.text(), "adb fail x: exit status 3: out: fail x\nerr");
}

TEST(ADBRun, OverrunIsKilled) {
    // exec turns the shell into sleep, so the kill hits the process that is waiting. A sleep
    // started as a child could outlive the shell and keep the output open.
    FakeADB fake("echo early; exec sleep 30");
    ADB adb(fake.path);
    auto t0 = std::chrono::steady_clock::now();
    auto r = adb.run(300ms, {"wait-for-device"});
    // Far above the 300 ms limit to allow for a slow machine, yet well below the 30 seconds of the
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    // What was printed before the limit is dropped, not returned as a partial result.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.text(), "adb wait-for-device: timeout");
}

TEST(ADBRun, NoExecutable) {
    // An empty path and a missing file must both end in an ordinary error that names the command.
    for (std::string path : {std::string(), std::string("/nonexistent/adb")}) {
        ADB adb(path);
        auto r = adb.run(1s, {"devices"});
        EXPECT_TRUE(r.err) << path;
        EXPECT_EQ(r.err.text().rfind("adb devices: ", 0), 0u) << r.err.text();
        EXPECT_FALSE(adb.Devices().ok());
    }
}

// The token is a secret: neither the joined arguments nor an echo of them in the output may show it.
TEST(ADBRun, TokenIsMaskedInFailures) {
    FakeADB fake("echo \"am: $*\"; exit 1");
    ADB adb(fake.path);
    // Starting the activity and starting the service are separate command lines, and both carry
    // the token.
    for (bool activity : {true, false}) {
        auto err = adb.StartApp("SERIAL", tokenHex, activity);
        ASSERT_TRUE(err);
        EXPECT_EQ(err.text().find(tokenHex), std::string::npos) << err.text();
        EXPECT_NE(err.text().find(engine::TokenMask), std::string::npos) << err.text();
    }
    FakeADB slow("exec sleep 30");
    auto err = ADB(slow.path).StartApp("SERIAL", tokenHex, false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().find(tokenHex), std::string::npos);
}

TEST(ADBCommands, StartApp) {
    struct Case {
        const char* name;
        const char* script;
        bool activity;
        bool fails;
        const char* errText;  // when set, the exact error text
    };
    // For a service, exit status 0 is not enough: the output is examined too, and a refusal found
    // there becomes the error text. For an activity the same kind of line is ignored, so the third
    // script succeeds.
    const Case cases[] = {
        {"service started", "echo 'Starting service: Intent { act=com.nuvani.app.START }'", false, false, nullptr},
        {"service refused with status 0", "printf 'Starting service\\nError: app is in background uid null\\n'", false, true,
         "Starting service\nError: app is in background uid null"},
        {"activity output is not examined", "echo 'Error: whatever'", true, false, nullptr},
    };
    for (const auto& c : cases) {
        FakeADB fake(c.script);
        auto err = ADB(fake.path).StartApp("S", tokenHex, c.activity);
        EXPECT_EQ(static_cast<bool>(err), c.fails) << c.name;
        if (c.errText) {
            EXPECT_EQ(err.text(), c.errText) << c.name;
        }
    }
}

TEST(ADBCommands, ArgumentVectors) {
    // Brackets around each argument make the word boundaries visible, so [a b] and [a][b] differ,
    // and each call ends its own line. The case at the end then plays the two commands whose
    // output is used.
    FakeADB fake("for a in \"$@\"; do printf '[%s]' \"$a\" >> \"$(dirname \"$0\")/calls\"; done; echo >> \"$(dirname \"$0\")/calls\";"
                 "case \"$*\" in *forward\\ tcp:0*) echo 41234;; *dumpsys*) echo '  versionName=0.2.0'; exit 1;; esac");
    ADB adb(fake.path);
    // tcp:0 asks adb to choose a free port and print it, so Forward's result comes from the
    // output.
    auto port = adb.Forward("S1");
    ASSERT_TRUE(port.ok()) << port.error().text();
    EXPECT_EQ(*port, 41234);
    EXPECT_EQ(adb.InstalledVersion("S1"), "0.2.0");  // grep's exit status does not matter
    adb.RemoveForward("S1", 41234);
    adb.StopApp("S1");
    EXPECT_TRUE(adb.Install("S1", "/p/nuvani.apk").ok());
    EXPECT_TRUE(adb.StartApp("S1", tokenHex, true).ok());
    // One line per call, in the order made above. The pipe sign is an argument like the others: no
    // local shell acts on it, and it takes effect only in the phone's shell.
    EXPECT_EQ(fake.calls(),
              "[-s][S1][forward][tcp:0][tcp:27240]\n"
              "[-s][S1][shell][dumpsys][package][com.nuvani.app][|][grep][versionName]\n"
              "[-s][S1][forward][--remove][tcp:41234]\n"
              "[-s][S1][shell][am][stopservice][-n][com.nuvani.app/.service.TunnelService]\n"
              "[-s][S1][install][-r][-g][/p/nuvani.apk]\n"
              "[-s][S1][shell][am][start][-n][com.nuvani.app/.MainActivity][-a][com.nuvani.app.START][--es][token][" +
                  tokenHex + "]\n");
}

TEST(ADBCommands, ForwardNeedsAPort) {
    // Each script exits with 0, so the output alone decides. 123456 is a number but exceeds 65535,
    // the highest port.
    for (const char* out : {"", "abc", "123456", "0"}) {
        FakeADB fake(std::string("echo '") + out + "'");
        EXPECT_FALSE(ADB(fake.path).Forward("S").ok()) << out;
    }
}

// Only a phone whose property reads exactly "1" runs the stand-in; any other answer, an empty one
// (a real phone) and a failed command included, does not.
TEST(ADBCommands, TakesStandInAsksTheProperty) {
    const struct {
        const char* script;
        bool takes;
    } cases[] = {
        {"echo 1", true},
        {"echo", false},
        {"echo 0", false},
        {"echo 1; exit 1", false},
        {"echo 'error: device offline'; exit 1", false},
    };
    for (const auto& c : cases) {
        // printf repeats its format for each argument, which is why the expected text ends in a
        // space. A second call would be appended to it and fail the comparison.
        FakeADB fake(std::string("printf '%s ' \"$@\" >> \"$(dirname \"$0\")/calls\"; ") + c.script);
        EXPECT_EQ(ADB(fake.path).TakesStandIn("S1"), c.takes) << c.script;
        EXPECT_EQ(fake.calls(), "-s S1 shell getprop ro.nuvani.standin ") << c.script;
    }
}

TEST(ADBCommands, AbsentAppReadsAsEmptyVersion) {
    FakeADB fake("exit 1");
    EXPECT_EQ(ADB(fake.path).InstalledVersion("S"), "");
}

// With no server answering, the lister restarts the server once and then asks the tool.
TEST(DevicesFast, FallsBackToTheTool) {
    FakeADB fake("echo \"$*\" >> \"$(dirname \"$0\")/calls\"; [ \"$1\" = devices ] && printf 'List of devices attached\\nS1 device model:M_1\\n'; exit 0");
    asio::io_context io;
    unsigned short port;
    {
        // Port 0 lets the system pick a free port. The acceptor is closed at the end of the block,
        // so nothing listens there and a connection is refused.
        asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
        port = a.local_endpoint().port();
    }
    // The value is copied before setenv, which may invalidate the pointer; afterwards old only
    // tells whether the variable existed.
    const char* old = std::getenv("ANDROID_ADB_SERVER_PORT");
    std::string saved = old ? old : "";
    setenv("ANDROID_ADB_SERVER_PORT", std::to_string(port).c_str(), 1);
    EXPECT_EQ(engine::adbServerEndpoint().port(), port);
    auto r = ADB(fake.path).DevicesFast();
    // The environment is put back before the assertions, because a failing ASSERT returns from the
    // test at once.
    if (old) {
        setenv("ANDROID_ADB_SERVER_PORT", saved.c_str(), 1);
    } else {
        unsetenv("ANDROID_ADB_SERVER_PORT");
    }
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, (std::vector<Device>{{"S1", "device", "M 1"}}));
    EXPECT_EQ(fake.calls(), "start-server\ndevices -l\n");
}

TEST(FindADB, FindsOneOrSaysSo) {
    // The result depends on the machine, so both outcomes pass: a path that exists, or the fixed
    // error text.
    auto r = engine::FindADB();
    if (r) {
        EXPECT_TRUE(std::filesystem::exists(*r));
    } else {
        EXPECT_EQ(r.error().text(), "adb not found");
    }
}

// Running a pushed program on the phone through the ADB server's host protocol, against Debian's
// adb and the phone simulator: the sync push (fresh, already there, cut short by a cable pull),
// the start with its secret on standard input, the forward to its abstract socket, and its end
// when the stream closes. The program is a test fixture that keeps the agent's command-line
// contract (fixtures/standin-agent.py).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <random>
#include "engine/link/adb.h"
#include "engine/link/adbclient.h"
#include "tests/support/phone_sim.h"

using namespace nuvani;
using namespace std::chrono_literals;
using testsupport::PhoneSim;
using testsupport::PhoneSimOptions;
namespace fs = std::filesystem;

namespace {

// The simulator gets `data` as its --data-dir, so a file pushed to this folder on the phone can be
// checked on this host as data / name.
constexpr const char* Dir = "/data/local/tmp";
// Starts with Prefix, as pushVersioned's arguments require here: files in Dir that share the
// prefix but have another name count as older versions and are removed.
constexpr const char* Name = "nuvani-agent-9.9.9-x86_64";
constexpr const char* Prefix = "nuvani-agent-";

// A file that cannot be opened gives an empty string rather than an error, so a missing file shows
// up as a failed comparison in the caller.
std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Waits for `cond` up to `limit`.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One more look after the limit, so a condition that came true during the last 50 ms sleep
    // still counts.
    return cond();
}

// `n` counts hex digits, not bytes: randomHex(32) gives 32 characters, or 128 bits.
std::string randomHex(std::size_t n) {
    static std::random_device rd;
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "0123456789abcdef"[rd() % 16];
    return out;
}

// Signal 0 delivers nothing and just asks whether the process exists; EPERM means it does, under
// another user. A process that has exited but is not yet reaped still answers, so its state in
// /proc is read too: "Z" after the closing bracket of the name counts as dead. Requiring pid > 0
// keeps kill from addressing a whole process group.
bool alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM) && slurp(fs::path("/proc") / std::to_string(pid) / "stat").find(") Z") == std::string::npos; }

// One simulator serves the whole suite, because starting it is the slow part to repeat; SetUp
// therefore has to undo whatever state the previous test left in it.
class AdbAgent : public ::testing::Test {
protected:
    static inline PhoneSim* sim = nullptr;
    static inline fs::path data;

    static void SetUpTestSuite() {
        // The process id keeps two runs of this binary on one host out of each other's folder.
        data = fs::temp_directory_path() / ("nuvani-adb-agent-" + std::to_string(::getpid()));
        fs::create_directories(data);
        sim = new PhoneSim();
        PhoneSimOptions o;
        o.extraArgs = {"--data-dir", data.string()};
        auto err = sim->Start(o);
        ASSERT_FALSE(err) << err.text();
    }
    static void TearDownTestSuite() {
        delete sim;
        sim = nullptr;
        // The error_code form keeps a failed cleanup from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(data, ec);
    }

    void SetUp() override {
        ASSERT_NE(sim, nullptr);
        // Some tests end with noexec on or with a foreign ABI list, so both go back to their
        // defaults here. Set returns an error that is false on success, hence ASSERT_FALSE; Knob
        // and Adb return a result that is true on success.
        ASSERT_FALSE(sim->Set("noexec", "false"));
        ASSERT_FALSE(sim->Set("abilist", "x86_64,x86"));
        // Without this a program pushed by an earlier test would be found with the right size, and
        // the next push would send nothing.
        for (auto& e : fs::directory_iterator(data)) fs::remove(e.path());
    }

    // The default stop token has no source behind it, so a wait with this target runs to its own
    // limit unless a test passes a token.
    engine::AdbTarget target(std::stop_token stop = {}) const {
        return {{asio::ip::address_v4::loopback(), static_cast<unsigned short>(sim->AdbServerPort())}, sim->Serial(), stop};
    }

    static std::string remote(const char* name = Name) { return std::string(Dir) + "/" + name; }

    // Pushes the fixture and starts it with a fresh secret and socket name.
    base::Result<std::unique_ptr<engine::RunningProgram>> start(const std::string& socketName, const std::string& secret) {
        auto pushed = engine::pushVersioned(target(), NUVANI_STANDIN_AGENT, Dir, Name, Prefix);
        if (!pushed) return pushed.error();
        // The secret is an argument of its own, apart from the command line, because it travels on
        // standard input.
        return engine::startProgram(target(), {remote(), "--abstract", socketName}, secret, 10s);
    }
};

TEST_F(AdbAgent, PushOnceThenKeepAndRemoveOlderVersions) {
    const std::string fixture = slurp(NUVANI_STANDIN_AGENT);
    // An older version left by an earlier session, and a file of someone else's.
    fs::path old = data / "nuvani-agent-0.1.0-x86_64";
    // The temporary stream is closed at the end of the statement, so the file is complete on disk
    // before the push looks at the folder.
    std::ofstream(old) << "old";
    std::ofstream(data / "other-tool") << "keep";

    auto first = engine::pushVersioned(target(), NUVANI_STANDIN_AGENT, Dir, Name, Prefix);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(first->pushed);
    // Removed files are reported by their full path on the phone, not by bare name.
    EXPECT_EQ(first->removed, std::vector<std::string>{remote("nuvani-agent-0.1.0-x86_64")});
    EXPECT_EQ(slurp(data / Name), fixture);
    EXPECT_TRUE((fs::status(data / Name).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(data / "other-tool"));

    // Already there with the same size: nothing is sent (the file keeps its inode and time).
    auto before = fs::last_write_time(data / Name);
    auto second = engine::pushVersioned(target(), NUVANI_STANDIN_AGENT, Dir, Name, Prefix);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->pushed);
    EXPECT_EQ(fs::last_write_time(data / Name), before);

    // A file of another size under the same name (a damaged copy) is replaced.
    std::ofstream(data / Name, std::ios::trunc) << "#!/bin/sh\n";
    auto third = engine::pushVersioned(target(), NUVANI_STANDIN_AGENT, Dir, Name, Prefix);
    ASSERT_TRUE(third) << third.error().text();
    EXPECT_TRUE(third->pushed);
    EXPECT_EQ(slurp(data / Name), fixture);
}

TEST_F(AdbAgent, PushCutShortByACablePullIsPushedWholeNextTime) {
    // Large enough for several DATA pieces; the cable comes out inside the second.
    fs::path big = data.parent_path() / ("nuvani-adb-agent-big-" + std::to_string(::getpid()));
    // 307200 bytes make five DATA pieces of at most 64 KiB. The cut at 100000 lies between 65536
    // and 131072, so one whole piece and part of another have been sent.
    std::string bytes(300 * 1024, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(big, std::ios::binary) << bytes;

    ASSERT_TRUE(sim->Knob("push-cut 100000"));
    auto cut = engine::pushVersioned(target(), big.string(), Dir, Name, Prefix);
    EXPECT_FALSE(cut) << "a cut push reported success";
    // The simulator pulled its own cable; over TCP adb keeps the phone listed, so it is told, as
    // CablePull does.
    ASSERT_TRUE(sim->Adb({"disconnect", sim->Serial()}));
    ASSERT_FALSE(sim->WaitForState(""));
    // The shorter leftover matters for the second push: its size differs from the local file's, so
    // it is replaced instead of being taken for a finished copy.
    EXPECT_LT(fs::file_size(data / Name), bytes.size()) << "the simulator keeps the part that arrived";

    ASSERT_FALSE(sim->Replug());
    auto again = engine::pushVersioned(target(), big.string(), Dir, Name, Prefix);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(again->pushed);
    EXPECT_EQ(slurp(data / Name), bytes);
    // This file lies beside `data`, not in it, so SetUp would not clear it away.
    fs::remove(big);
}

TEST_F(AdbAgent, StartReadyForwardRoundTripAndCloseEndsIt) {
    auto abis = engine::readAbiList(target());
    ASSERT_TRUE(abis) << abis.error().text();
    // The phone's order is kept, since it is the order of preference.
    EXPECT_EQ(*abis, (std::vector<std::string>{"x86_64", "x86"}));

    const std::string secret = randomHex(32);
    const std::string name = "nuvani-test-" + randomHex(12);
    auto prog = start(name, secret);
    ASSERT_TRUE(prog) << prog.error().text() << "\n" << sim->Log();
    EXPECT_EQ(slurp(data / "standin.secret"), secret);
    // A command line can be read by other processes, so the secret must not appear there; being
    // random, it cannot match by accident.
    EXPECT_EQ(slurp(data / "standin.cmdline").find(secret), std::string::npos) << "the secret is on a command line";
    // The simulator runs the program as a process of this host, which is why alive() can probe
    // this id directly.
    pid_t pid = std::stoi(slurp(data / "standin.pid"));
    EXPECT_TRUE(alive(pid));

    auto port = engine::forwardAbstract(target(), name);
    ASSERT_TRUE(port) << port.error().text();
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(*port)});
        std::string msg = "round trip through localabstract";
        asio::write(s, asio::buffer(msg));
        // The read returns once the buffer is full, so it is sized to the expected answer. The
        // fixture answers in capitals, which tells its reply from a mere echo of the bytes sent.
        std::string back(msg.size(), '\0');
        asio::read(s, asio::buffer(back));
        EXPECT_EQ(back, "ROUND TRIP THROUGH LOCALABSTRACT");
    }
    engine::removeForward(target(), *port);
    auto list = sim->Adb({"forward", "--list"});
    ASSERT_TRUE(list) << list.error().text();
    EXPECT_EQ(list->find(name), std::string::npos) << *list;

    // A program that logs a lot is not held up by a full stream.
    EXPECT_TRUE(eventually([&] { return fs::exists(data / "standin.logged"); })) << "the program's log stalled it";
    // The output arrives on the stream some time after the program wrote it, so the last line is
    // polled for rather than read once.
    EXPECT_TRUE(eventually([&] {
        auto l = (*prog)->LastLines();
        return !l.empty() && l.back() == "log done";
    }));
    // Checked before Close, so that the exit seen below can be put down to the closed stream.
    EXPECT_FALSE((*prog)->Ended(300ms)) << "the program ended by itself";
    (*prog)->Close();
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "still running after its stream closed";
    EXPECT_TRUE(fs::exists(data / "standin.hup")) << "no SIGHUP";
}

TEST_F(AdbAgent, CablePullEndsTheProgram) {
    auto prog = start("nuvani-test-pull", randomHex(32));
    ASSERT_TRUE(prog) << prog.error().text();
    pid_t pid = std::stoi(slurp(data / "standin.pid"));
    ASSERT_FALSE(sim->CablePull());
    // Both ends are checked: the process on the phone is gone, and the PC's handle notices that
    // its stream has ended.
    EXPECT_TRUE(eventually([&] { return !alive(pid); }));
    EXPECT_TRUE((*prog)->Ended(5s));
    // The simulator is shared, so the phone has to be back for the tests that follow.
    ASSERT_FALSE(sim->Replug());
}

TEST_F(AdbAgent, RefusalsAreClearErrors) {
    // Each case sets one knob, starts the program with `args` and `secret`, and expects `want`
    // somewhere in the error text.
    struct Case {
        const char* name;
        const char* knob;
        const char* value;
        std::vector<std::string> args;
        std::string secret;
        std::string want;
    };
    const std::string secret = randomHex(32);
    const Case cases[] = {
        {"noexec", "noexec", "true", {remote(), "--abstract", "nuvani-test-x"}, secret, "Permission denied"},
        {"missing file", "noexec", "false", {remote("nuvani-agent-none"), "--abstract", "x"}, secret, "inaccessible or not found"},
        {"secret refused", "noexec", "false", {remote(), "--abstract", "nuvani-test-y"}, "short", "no secret on standard input"},
    };
    // Pushed once, before noexec is switched on, so each failure below comes from the start and
    // not from the push.
    ASSERT_TRUE(engine::pushVersioned(target(), NUVANI_STANDIN_AGENT, Dir, Name, Prefix));
    for (const auto& c : cases) {
        // Every case sets its knob outright, so the "true" of the first does not carry over into
        // the second.
        ASSERT_FALSE(sim->Set(c.knob, c.value));
        auto r = engine::startProgram(target(), c.args, c.secret, 10s);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().text().find(c.want), std::string::npos) << c.name << ": " << r.error().text();
        EXPECT_EQ(r.error().text().find(secret), std::string::npos) << c.name << ": the secret in an error";
    }

    ASSERT_FALSE(sim->Set("abilist", "mips64"));
    auto abis = engine::readAbiList(target());
    ASSERT_TRUE(abis) << abis.error().text();
    // An ABI the build has no program for is still reported; choosing among them is left to
    // StartAgent.
    EXPECT_EQ(*abis, std::vector<std::string>{"mips64"});
}

TEST_F(AdbAgent, StopRequestEndsAWaitAtOnce) {
    std::stop_source stop;
    // A program that never says "ready" would be waited for the whole limit; the stop ends it.
    ASSERT_TRUE(engine::pushVersioned(target(), NUVANI_STANDIN_AGENT, Dir, Name, Prefix));
    // The delay lets startProgram reach its wait before the stop arrives. The thread uses `stop`
    // by reference and must be joined before the test returns, so no ASSERT stands between its
    // start and the join.
    std::thread t([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    auto began = std::chrono::steady_clock::now();
    auto r = engine::startProgram(target(stop.get_token()), {remote(), "--hold"}, randomHex(32), 30s);
    t.join();
    EXPECT_FALSE(r);
    // Far below the 30 s limit, so passing shows that the stop ended the wait and not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_NE(r.error().text().find("cancelled"), std::string::npos) << r.error().text();
}

TEST_F(AdbAgent, StartAgentPicksTheABIAndEndsWithItsOwner) {
    // The program's folder as the build leaves it: one file per ABI (the fixture for x86_64).
    fs::path dir = data.parent_path() / ("nuvani-adb-agent-dir-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    fs::copy_file(NUVANI_STANDIN_AGENT, dir / "nuvani-agent-x86_64", fs::copy_options::overwrite_existing);
    ::setenv("ANDROID_ADB_SERVER_PORT", std::to_string(sim->AdbServerPort()).c_str(), 1);
    // StartAgent is given no server address, unlike the calls that take target(), so adb's own
    // environment variable has to name the simulator's port before it runs.
    auto adb = std::make_shared<engine::ADB>(sim->AdbPath());
    const std::string token = randomHex(32);

    // The folder has no file for arm64-v8a, the phone's first choice, so StartAgent must go on to
    // x86_64. The version is put into the name on the phone: nuvani-agent-x86_64 becomes
    // nuvani-agent-1.2.3-x86_64.
    ASSERT_FALSE(sim->Set("abilist", "arm64-v8a,x86_64"));
    auto run = adb->StartAgent(sim->Serial(), dir.string(), "1.2.3", token);
    ASSERT_TRUE(run) << run.error().text() << "\n" << sim->Log();
    EXPECT_TRUE(fs::exists(data / "nuvani-agent-1.2.3-x86_64"));
    pid_t pid = std::stoi(slurp(data / "standin.pid"));
    {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        s.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>((*run)->Port())});
        asio::write(s, asio::buffer(std::string("abc")));
        std::string back(3, '\0');
        asio::read(s, asio::buffer(back));
        EXPECT_EQ(back, "ABC");
    }
    // Kept now, because the next line destroys the object that knows it.
    const int port = (*run)->Port();
    // Overwriting the result with an error drops the running agent it owned, and that release must
    // both end the program and remove its forward.
    run = base::Error::New("released");
    EXPECT_TRUE(eventually([&] { return !alive(pid); })) << "the agent outlived its owner";
    auto list = sim->Adb({"forward", "--list"});
    ASSERT_TRUE(list);
    EXPECT_EQ(list->find("tcp:" + std::to_string(port)), std::string::npos) << *list;

    // A phone whose ABIs the build does not cover, and one that runs nothing from its folder.
    ASSERT_FALSE(sim->Set("abilist", "mips64,riscv64"));
    auto abi = adb->StartAgent(sim->Serial(), dir.string(), "1.2.3", token);
    ASSERT_FALSE(abi);
    EXPECT_NE(abi.error().text().find("none for the phone's ABIs (mips64,riscv64)"), std::string::npos) << abi.error().text();
    // A covered ABI is restored first, so the next failure comes from running the program and not
    // from choosing one.
    ASSERT_FALSE(sim->Set("abilist", "x86_64"));
    ASSERT_FALSE(sim->Set("noexec", "true"));
    auto noexec = adb->StartAgent(sim->Serial(), dir.string(), "1.2.3", token);
    ASSERT_FALSE(noexec);
    EXPECT_NE(noexec.error().text().find("Permission denied"), std::string::npos) << noexec.error().text();
    EXPECT_EQ(noexec.error().text().find(token), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace

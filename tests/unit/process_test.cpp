#include <gtest/gtest.h>

#include <dirent.h>

#include <thread>

#include "platform/process.h"

using nuvani::platform::ProcessCancelled;
using nuvani::platform::ProcessTimeout;
using nuvani::platform::RunOptions;
using nuvani::platform::runProcess;
using namespace std::chrono_literals;

namespace {
int openFds() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}
}  // namespace

TEST(Process, OutputAndStatus) {
    struct Case {
        std::vector<std::string> argv;
        std::string output;
        int status;
    };
    const Case cases[] = {
        {{"sh", "-c", "echo out; echo err >&2; echo out2"}, "out\nerr\nout2\n", 0},
        {{"sh", "-c", "printf 'x'; exit 3"}, "x", 3},
        {{"sh", "-c", "kill -9 $$"}, "", 128 + 9},
        {{"cat"}, "", 0},  // standard input is empty, not the test's terminal
    };
    for (const auto& c : cases) {
        auto r = runProcess(c.argv);
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->output, c.output);
        EXPECT_EQ(r->exitStatus, c.status);
    }
}

TEST(Process, InputAndEnvironment) {
    RunOptions o;
    o.input = "hello";
    o.env = {"NUVANI_X=1 2"};
    auto r = runProcess({"sh", "-c", "cat; echo \" $NUVANI_X\""}, o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output, "hello 1 2\n");
}

TEST(Process, ArgumentsAreNotAShellLine) {
    auto r = runProcess({"echo", "a; rm -rf /nonexistent", "$(id)"});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->output, "a; rm -rf /nonexistent $(id)\n");
}

TEST(Process, MissingProgramIsAStartError) {
    auto r = runProcess({"/nonexistent/program"});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().text().find("/nonexistent/program"), std::string::npos);
    EXPECT_EQ(r.error().find<ProcessTimeout>(), nullptr);
}

TEST(Process, TimeoutKillsAndReapsWithoutLeaks) {
    int before = openFds();
    RunOptions o;
    o.timeout = 200ms;
    auto r = runProcess({"sh", "-c", "echo started; exec sleep 30"}, o);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find<ProcessTimeout>(), nullptr);
    EXPECT_EQ(openFds(), before);
    // No zombie left: there is no child to wait for.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, CancelFromOutside) {
    std::stop_source src;
    RunOptions o;
    o.stop = src.get_token();
    std::thread t([&] {
        std::this_thread::sleep_for(100ms);
        src.request_stop();
    });
    auto r = runProcess({"sleep", "30"}, o);
    t.join();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find<ProcessCancelled>(), nullptr);
}

TEST(Process, DaemonHoldingOutputDoesNotHang) {
    // Like adb starting its server: the child exits, a grandchild keeps the output open.
    RunOptions o;
    o.timeout = 10s;
    auto r = runProcess({"sh", "-c", "sleep 5 & echo done"}, o);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output, "done\n");
}

// The process runner on Windows, against a real child program (argv_child.exe) under Wine.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows/process.h"
#include "platform/windows/win.h"

namespace nuvani::platform {
namespace {

// The child program is looked up beside the running test binary, so argv_child.exe has to be in
// the same folder as the test.
std::string child() {
    auto exe = executablePath();
    EXPECT_TRUE(exe.ok());
    return (std::filesystem::path(win::widen(*exe)).parent_path() / L"argv_child.exe").string();
}

// Only the time limit is required. The defaults mean no input, no extra environment entries and a
// stop token without a source, which can never be triggered.
RunOptions within(std::chrono::milliseconds t, std::string input = {}, std::vector<std::string> env = {},
                  std::stop_token stop = {}) {
    RunOptions o;
    o.timeout = t;
    o.input = std::move(input);
    o.env = std::move(env);
    o.stop = std::move(stop);
    return o;
}

// Writes each byte as two lowercase digits, so an argument holding a newline or a tab still fits
// on one line of the child's output. The loop variable is unsigned because a UTF-8 byte such as
// 0xc3 would be negative as a signed char and index outside the table; here it gives digits 12 and
// 3, "c3".
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// Collects, in output order, what follows "tag:" on each line that begins with it. "crt:6869"
// yields "6869", and a bare "crt:" yields an empty string, which is how an empty argument is still
// counted.
std::vector<std::string> linesWith(const std::string& out, const std::string& tag) {
    std::vector<std::string> got;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        // getline stops at the newline and leaves the carriage return of a Windows line end, which
        // would spoil the comparison.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(tag + ":", 0) == 0) got.push_back(line.substr(tag.size() + 1));
    }
    return got;
}

// Every argument reaches the child exactly as given, whether it parses its command line with the
// C runtime or with CommandLineToArgvW.
TEST(WindowsProcess, ArgumentsArriveUnchanged) {
    const std::vector<std::vector<std::string>> cases = {
        {"plain", "two words", "tab\there", "new\nline"},
        {""},
        {"say \"hi\"", "\"", "\"\"", "a\"b\"c"},
        {"trailing\\", "C:\\Program Files\\", "\\\\server\\share\\", "back\\\\"},
        {"slash before quote\\\"", "a\\\\\"b", "\\"},
        {"한국어 사용자", "日本語", "Ünïcødé ✓", "emoji 😀"},
        {"--minimized", "/tr", "\"C:\\My Apps\\nuvani.exe\" --minimized"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {child(), "args"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = runProcess(argv, within(std::chrono::seconds(60)));
        ASSERT_TRUE(r.ok()) << r.error().text();
        EXPECT_EQ(r->exitStatus, 0);
        std::vector<std::string> want;
        for (const auto& a : args) want.push_back(hex(a));
        // The failure text rebuilds a command line from the first argument only, so for longer
        // cases it is a hint, not the full line. Every case has at least one argument, which
        // args[0] relies on.
        EXPECT_EQ(linesWith(r->output, "crt"), want) << "command line: " << win::narrow(win::commandLine(
                                                               std::vector<std::wstring>{L"x", win::widen(args[0])}));
        EXPECT_EQ(linesWith(r->output, "shell"), want);
    }
}

TEST(WindowsProcess, StatusOutputInputAndEnvironment) {
    // A non-zero exit status is still a successful run: the result is ok and carries the 7.
    auto r = runProcess({child(), "exit", "7"}, within(std::chrono::seconds(60)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->exitStatus, 7);
    EXPECT_NE(r->output.find("bye"), std::string::npos) << "standard error is collected with the output";

    // More than any pipe buffer holds: the output is read while the child writes.
    r = runProcess({child(), "bulk", "3000000"}, within(std::chrono::seconds(60)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output.size(), 3000000u);
    EXPECT_EQ(r->output.find_first_not_of('x'), std::string::npos);

    // The child echoes its input, so both directions carry data at once. Writing all 200003 bytes
    // before reading anything could leave both sides blocked on full pipes; the "end" marks that
    // the tail arrived too.
    std::string input(200000, 'i');
    input += "end";
    r = runProcess({child(), "cat"}, within(std::chrono::seconds(60), input));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output, input);

    r = runProcess({child(), "cat"}, within(std::chrono::seconds(60)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output, "") << "no input is an empty standard input, not a console";

    // The name is set in lower case and asked for in upper case. Replacing PATH does not stop the
    // child from being found, as it is started by its full path.
    r = runProcess({child(), "env", "NUVANI_TEST_VALUE"},
                   within(std::chrono::seconds(60), {}, {"nuvani_test_value=größe ok", "PATH=C:\\x"}));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->output.substr(0, r->output.find_first_of("\r\n")), "größe ok") << "names compare without case";
}

TEST(WindowsProcess, LimitsAndCancellation) {
    auto r = runProcess({child(), "sleep"}, within(std::chrono::milliseconds(500)));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find<ProcessTimeout>(), nullptr) << r.error().text();

    // The 100 s limit is far beyond the 300 ms before the stop request, so the error found below
    // can only come from the cancellation.
    std::stop_source stop;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop.request_stop();
    });
    r = runProcess({child(), "sleep"}, within(std::chrono::seconds(100), {}, {}, stop.get_token()));
    // Joined before the assertions, because a failing ASSERT returns at once and destroying a
    // thread that is still joinable ends the whole test program.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find<ProcessCancelled>(), nullptr) << r.error().text();
}

// A program that leaves a child behind holding the output (as adb's server does) still ends the
// run when the program itself exits; the child would otherwise hold it for two minutes.
TEST(WindowsProcess, ChildLeftBehindDoesNotHoldTheRun) {
    // The 90 s limit is shorter than the two minutes the left-behind child holds the output, so a
    // run that waited for it would fail here with a timeout.
    auto r = runProcess({child(), "orphan"}, within(std::chrono::seconds(90)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->exitStatus, 0);
    auto pos = r->output.find("orphan ");
    ASSERT_NE(pos, std::string::npos) << r->output;
    // "orphan " is seven characters long, so the number starts at pos + 7; stoul stops at the
    // first character that is not a digit.
    DWORD pid = std::stoul(r->output.substr(pos + 7));
    win::Handle h(::OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid));
    ASSERT_TRUE(h) << "the left-behind child runs on";
    // A zero wait only asks for the state: WAIT_TIMEOUT means the process has not ended. Opening
    // it is not proof enough, since an ended process can be opened while someone still holds a
    // handle to it.
    EXPECT_EQ(::WaitForSingleObject(h.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ::TerminateProcess(h.get(), 0);
}

TEST(WindowsProcess, ProgramsThatCannotStart) {
    // An empty argument list, an empty name, a name not on PATH and a full path that does not
    // exist must each come back as an error with a text, and not be taken for a timeout.
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {}, {""}, {"nuvani-no-such-program"}, {"C:\\no\\such\\dir\\tool.exe"}}) {
        auto r = runProcess(argv);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().find<ProcessTimeout>(), nullptr);
        EXPECT_FALSE(r.error().text().empty());
    }
}

// The system's own programs are found through PATH with ".exe" added, as adb.exe and schtasks
// are.
TEST(WindowsProcess, RunsSystemProgramsByName) {
    auto r = runProcess({"cmd", "/c", "echo", "found"}, within(std::chrono::seconds(60)));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_NE(r->output.find("found"), std::string::npos) << r->output;
}

}  // namespace
}  // namespace nuvani::platform

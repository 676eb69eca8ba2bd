// The command line: the parser's verdicts, and the real program answering --help, --version and
// a mistyped option without starting anything.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/cmdline.h"

using nuvani::app::parseCommandLine;

namespace {

TEST(CommandLine, ParsesEachOptionAndRefusesTheRest) {
    struct Case {
        std::vector<std::string_view> args;
        bool ok, help, version, minimized, headless;
        const char* error;  // a part of the error's text
    };
    const Case cases[] = {
        {{}, true, false, false, false, false, ""},
        {{"--minimized"}, true, false, false, true, false, ""},
        {{"--minimized", "--minimized"}, true, false, false, true, false, ""},
        {{"--help"}, true, true, false, false, false, ""},
        {{"-h", "--minimized"}, true, true, false, true, false, ""},
        {{"--version"}, true, false, true, false, false, ""},
        {{"--headless", "--minimized"}, true, false, false, true, true, ""},
        {{"--minimized", "--"}, true, false, false, true, false, ""},
        {{"--", "--help"}, false, false, false, false, false, "unexpected argument '--help'"},
        {{"--bogus"}, false, false, false, false, false, "unknown option '--bogus'"},
        {{"--minimized", "-x"}, false, false, false, false, false, "unknown option '-x'"},
        {{"--Minimized"}, false, false, false, false, false, "unknown option"},
        {{"settings.json"}, false, false, false, false, false, "unexpected argument 'settings.json'"},
        {{"caf\xc3\xa9"}, false, false, false, false, false, "unexpected argument"},
    };
    for (const auto& c : cases) {
        std::string what;
        for (auto a : c.args) what += std::string(a) + " ";
        auto got = parseCommandLine(c.args);
        ASSERT_EQ(static_cast<bool>(got), c.ok) << what;
        if (!c.ok) {
            EXPECT_NE(got.error().text().find(c.error), std::string::npos) << what << ": " << got.error().text();
            continue;
        }
        EXPECT_EQ(got->help, c.help) << what;
        EXPECT_EQ(got->version, c.version) << what;
        EXPECT_EQ(got->minimized, c.minimized) << what;
        EXPECT_EQ(got->headless, c.headless) << what;
    }
}

#ifdef NUVANI_PROGRAM
struct Ran {
    int status = -1;
    std::string out;
};

// Runs the program with a throw-away home, so that anything it would write shows up there.
Ran run(const std::string& home, const std::string& args) {
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY HOME='" + home + "' XDG_CONFIG_HOME='" + home +
                      "/.config' '" NUVANI_PROGRAM "' " + args + " 2>&1";
    Ran r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    std::array<char, 4096> buf{};
    while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
    int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

TEST(CommandLine, ProgramAnswersWithoutStarting) {
    char tmpl[] = "/tmp/nuvani-cmdline-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    std::string home = tmpl;
    struct Case {
        const char* args;
        int status;
        const char* says;
    };
    const Case cases[] = {
        {"--help", 0, "--minimized"},
        {"-h", 0, "nuvani.log"},
        {"--version", 0, "Nuvani 0."},
        {"--bogus", 2, "unknown option '--bogus'"},
        {"--minimized extra", 2, "unexpected argument 'extra'"},
    };
    for (const auto& c : cases) {
        Ran r = run(home, c.args);
        EXPECT_EQ(r.status, c.status) << c.args << ": " << r.out;
        EXPECT_NE(r.out.find(c.says), std::string::npos) << c.args << ": " << r.out;
        // Nothing started: no settings folder, no log.
        struct stat st {};
        EXPECT_NE(::stat((home + "/.config/Nuvani").c_str(), &st), 0) << c.args << " made the data folder";
    }
    std::filesystem::remove_all(home);
}
#endif

}  // namespace

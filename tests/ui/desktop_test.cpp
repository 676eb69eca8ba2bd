// The desktop pieces against real services: a private session bus per test process (the binary
// re-runs itself under dbus-run-session), with our own portal and notification server on it, and
// a throw-away home.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/autostart.h"
#include "shell/desktop.h"
#include "shell/linux/launch.h"
#include "shell/linux/notifier.h"

// Fake hands this to posix_spawn, so each service inherits the bus address and the directories
// that main set up.
extern char** environ;

namespace nuvani::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const fs::path kFakes = fs::path(NUVANI_SOURCE_DIR) / "tests/ui/desktop/fakes.py";

// One of our fake services, running until the object goes.
class Fake {
public:
    // Returns once the script has printed "ready" or its output has ended. A failure neither
    // throws nor asserts here; it only leaves ready_ false, so a test checks ready() before
    // relying on the service.
    explicit Fake(std::vector<std::string> args) {
        // Interpreter and script go in front: {"portal", "1"} runs as python3 fakes.py portal 1.
        args.insert(args.begin(), {"/usr/bin/python3", kFakes.string()});
        int out[2];
        if (pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        std::vector<char*> argv;
        // These pointers reach into the strings of args, so args must stay unchanged until
        // posix_spawn has returned.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        // The parent's copy of the write end has to go before the loop below. While it is open,
        // read would never see the end of the output, and a script that died early would leave the
        // constructor waiting.
        close(out[1]);
        // Wait for "ready": the bus name is ours from then on.
        std::string seen;
        // One byte at a time, so reading stops at the "y" of "ready". A read that returns 0 or -1
        // ends the loop as well.
        char c;
        while (seen.find("ready") == std::string::npos && read(out[0], &c, 1) == 1) seen.push_back(c);
        // Nothing reads the service's standard output after this; the notification test takes its
        // records from a log file instead.
        close(out[0]);
        ready_ = seen.find("ready") != std::string::npos;
    }
    // waitpid does more than reap the child: the process is gone when the destructor returns, so
    // the next Fake can claim the same bus name. The guard matters because pid_ stays -1 if the
    // pipe could not be made, and kill(-1) would signal every process the user may signal.
    ~Fake() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// One JSON value per line. A file that cannot be opened gives an empty list, while a malformed
// line throws out of json::parse and fails the test.
std::vector<json> jsonLines(const fs::path& p) {
    std::vector<json> out;
    std::ifstream in(p);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(json::parse(l));
    return out;
}

// --- autostart ------------------------------------------------------------------------------------

TEST(Autostart, EntryRunsTheQuotedPathMinimised) {
    // The space in the path is what makes the quotes necessary: without them Exec would split
    // there and name /opt/Nuvani as the program.
    EXPECT_EQ(autostartEntry("/opt/Nuvani Apps/bin/nuvani"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Nuvani\n"
              "Comment=Use your phone's mobile data over USB\n"
              "Exec=\"/opt/Nuvani Apps/bin/nuvani\" --minimized\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Characters special inside the quotes, then the string escapes on top (a literal backslash
    // ends up as four).
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/usr/bin/nuvani", R"("/usr/bin/nuvani")"},
        {R"(/a"b)", R"("/a\\"b")"},
        {R"(/a\b)", R"("/a\\\\b")"},
        {"/a$b`c", R"("/a\\$b\\`c")"},
        {"/100%/n", R"("/100%%/n")"},
        {"/a\nb", R"("/a\nb")"},
    };
    // Traced for /a"b: quoting puts one backslash before the quote, and the string escape doubles
    // it to two. A percent sign is doubled because a single one starts a field code, and a line
    // break becomes a backslash and an n, since a raw one would end the key.
    for (const auto& [in, out] : cases) EXPECT_EQ(desktopExecQuote(in), out) << in;
}

TEST(Autostart, WritesAndRemovesTheEntry) {
    // main provides this variable for the inner run; building a path from a null getenv result
    // would be undefined.
    const fs::path config = fs::path(std::getenv("XDG_CONFIG_HOME"));
    const fs::path entry = config / "autostart" / "nuvani.desktop";
    // An Error converts to true when it holds a failure, so ASSERT_FALSE reads as "this succeeded"
    // here and in the tests below.
    ASSERT_FALSE(setAutostartIn(true, config, "/home/me/My Apps/nuvani"));
    std::ifstream in(entry);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), autostartEntry("/home/me/My Apps/nuvani"));
    EXPECT_FALSE(fs::exists(entry.string() + ".tmp"));

    // Removal does not depend on the program's path: /x is not what was written above, and the
    // entry still goes.
    EXPECT_FALSE(setAutostartIn(false, config, "/x"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_FALSE(setAutostartIn(false, config, "/x")) << "no entry to remove is not an error";

    // A file where the directory should be.
    const fs::path blocked = config / "blocked";
    // The temporary stream closes at the end of the statement, leaving a plain file. No directory
    // can be created beneath one, whatever the user's permissions, so the failure also happens for
    // root.
    std::ofstream(blocked) << "x";
    auto err = setAutostartIn(true, blocked, "/x");
    ASSERT_TRUE(err);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(err.text().rfind("autostart: ", 0), 0u) << err.text();

    // The running executable, under the user's own configuration directory.
    ASSERT_FALSE(setAutostart(true));
    // XDG_CONFIG_HOME is the same directory as config, so the entry turns up at the path used
    // above.
    std::ifstream mine(entry);
    std::stringstream got;
    got << mine.rdbuf();
    // The quotes are added by hand here, so this holds while the test binary's own path has no
    // characters that desktopExecQuote would escape.
    EXPECT_NE(got.str().find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\" --minimized\n"), std::string::npos)
        << got.str();
    EXPECT_FALSE(setAutostart(false));
}

// --- browser addresses ------------------------------------------------------------------------------

TEST(OpenURL, OnlyWebAddressesLeaveForTheBrowser) {
    // The last address shows that the scheme is matched without regard to case.
    for (const char* ok : {"https://nuvani.example/help", "http://192.0.2.1:8080/", "HTTPS://Example.com"})
        EXPECT_TRUE(browsable(ok)) << ok;
    // A leading "http" is not enough, as httpx shows, and a space rules out an address whose
    // scheme is fine.
    for (const char* no : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "/usr/bin/xterm", "",
                           "https://a b", "nuvani://x", "httpx://y"})
        EXPECT_FALSE(browsable(no)) << no;
}

// The user's browser, started for a help link, gets the environment the application started with:
// not the variables set for WebKit's processes (a browser built on WebKit would run with them),
// but a setting of the user's own. A stand-in browser, the default for https in the test's home,
// writes down its address and environment.
TEST(OpenURL, TheBrowserGetsTheUsersEnvironmentNotWebKits) {
    const fs::path home = std::getenv("HOME");
    const fs::path seen = home / "browser-saw";
    const fs::path script = home / "browser.sh";
    {
        // The script writes under a temporary name and then renames. The loop below waits only for
        // the final name to exist, so it must not appear before the contents are complete.
        std::ofstream(script) << "#!/bin/sh\n{ echo \"url=$1\"; env; } > \"" << seen.string() << ".tmp\"\n"
                              << "mv \"" << seen.string() << ".tmp\" \"" << seen.string() << "\"\n";
        fs::permissions(script, fs::perms::owner_all);
        const fs::path apps = fs::path(std::getenv("XDG_DATA_HOME")) / "applications";
        fs::create_directories(apps);
        // The launcher puts the address in place of %u, and the script sees it as $1.
        std::ofstream(apps / "stand-in-browser.desktop")
            << "[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=" << script.string()
            << " %u\nMimeType=x-scheme-handler/https;\n";
        std::ofstream(fs::path(std::getenv("XDG_CONFIG_HOME")) / "mimeapps.list")
            << "[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n";
    }
    // Both variables must be set before the setForWebKit calls, which leave an existing value
    // alone; the assertions below check that.
    setenv("NUVANI_TEST_USERS_OWN", "kept", 1);
    setenv("JSC_useFTLJIT", "user's", 1);
    setForWebKit("JSC_useFTLJIT", "false");       // the user's setting stands and goes along
    setForWebKit("NUVANI_TEST_FOR_WEBKIT", "1");  // ours: this process has it, the browser not
    ASSERT_STREQ(std::getenv("NUVANI_TEST_FOR_WEBKIT"), "1");
    ASSERT_STREQ(std::getenv("JSC_useFTLJIT"), "user's");

    ASSERT_FALSE(openInBrowser("https://nuvani.example/help?page=1"));
    // Success from openInBrowser does not show that the script has finished, so poll: at most 200
    // rounds of 50 ms, about 10 seconds, ending as soon as the file is there.
    for (int i = 0; i < 200 && !fs::exists(seen); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(fs::exists(seen)) << "the stand-in browser never ran";
    std::ifstream in(seen);
    std::stringstream got;
    got << in.rdbuf();
    // The added newline lets each search match a whole line, from "\n" to "\n", including the url
    // line, which comes first in the file.
    const std::string env = "\n" + got.str();
    EXPECT_NE(env.find("\nurl=https://nuvani.example/help?page=1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nNUVANI_TEST_USERS_OWN=kept\n"), std::string::npos) << env;
    EXPECT_NE(env.find("\nJSC_useFTLJIT=user's\n"), std::string::npos) << env;
    // Searched by name alone, so the variable fails the test whatever its value.
    EXPECT_EQ(env.find("NUVANI_TEST_FOR_WEBKIT"), std::string::npos) << env;
}

// --- colour scheme ---------------------------------------------------------------------------------

TEST(DarkTheme, FollowsTheSettingThenTheDesktop) {
    EXPECT_TRUE(darkTheme("dark"));
    EXPECT_FALSE(darkTheme("light"));
    // No portal on this bus: light.
    EXPECT_FALSE(darkTheme("system"));
    EXPECT_FALSE(darkTheme(""));

    struct Case {
        std::vector<std::string> portal;
        bool dark;
    };
    // Only the answer 1 counts as dark, and the result is the same with --old. Neighbouring rounds
    // expect different results, so a darkTheme that remembered an earlier answer would fail.
    for (const auto& c : std::vector<Case>{{{"portal", "1"}, true},
                                           {{"portal", "2"}, false},
                                           {{"portal", "0"}, false},
                                           {{"portal", "1", "--old"}, true},
                                           {{"portal", "0", "--old"}, false}}) {
        // Lives for one round: its destructor ends this portal before the next one starts.
        Fake portal(c.portal);
        ASSERT_TRUE(portal.ready());
        EXPECT_EQ(darkTheme("system"), c.dark) << c.portal[1] << (c.portal.size() > 2 ? " old" : "");
        EXPECT_EQ(darkTheme("anything else"), c.dark);
        // An explicit setting wins even in the rounds where the portal answers dark.
        EXPECT_FALSE(darkTheme("light"));
    }
}

// --- notifications --------------------------------------------------------------------------------

TEST(Notifications, NoServerMeansNotStarted) {
    // No Fake is started here, so init finds nobody to talk to and must report that.
    Notifier n;
    EXPECT_TRUE(n.init(""));
    EXPECT_TRUE(n.send("conn", "t", "b")) << "sending without a service fails cleanly";
}

TEST(Notifications, SameKeyReplacesTheEarlierOne) {
    const fs::path log = fs::path(std::getenv("XDG_RUNTIME_DIR")) / "notifications.jsonl";
    Fake server({"notifications", log.string()});
    ASSERT_TRUE(server.ready());
    Notifier n;
    ASSERT_FALSE(n.init("/nonexistent/nuvani.png"));
    ASSERT_FALSE(n.send("conn", "Connected via phone data", "KT 5G · You're online."));
    ASSERT_FALSE(n.send("hot", "Your phone is hot", "43°C · Speed is lowered for a while to protect it."));
    ASSERT_FALSE(n.send("conn", "Connection lost", "It will recover automatically."));
    ASSERT_FALSE(n.send("cap80-2026-12-15", "80% of today's allowance used", "1.7 GB of 2.0 GB used"));

    // Read without waiting, so this counts on the server having written its line by the time each
    // send returns.
    auto got = jsonLines(log);
    ASSERT_EQ(got.size(), 4u);
    auto row = [](const json& j) {
        return std::tuple{j["app"].get<std::string>(), j["replaces"].get<int>(), j["id"].get<int>(),
                          j["summary"].get<std::string>(), j["body"].get<std::string>()};
    };
    using Row = std::tuple<std::string, int, int, std::string, std::string>;
    EXPECT_EQ(row(got[0]), (Row{"Nuvani", 0, 1, "Connected via phone data", "KT 5G · You're online."}));
    EXPECT_EQ(row(got[1]), (Row{"Nuvani", 0, 2, "Your phone is hot", "43°C · Speed is lowered for a while to protect it."}));
    // The first "conn" message got id 1, so the second one names 1 as the message it replaces and
    // keeps that id. "hot" has taken 2, and the new key in the last row gets 3. A replaces value
    // of 0 means a new message.
    EXPECT_EQ(row(got[2]), (Row{"Nuvani", 1, 1, "Connection lost", "It will recover automatically."}));
    EXPECT_EQ(row(got[3]), (Row{"Nuvani", 0, 3, "80% of today's allowance used", "1.7 GB of 2.0 GB used"}));
}

}  // namespace
}  // namespace nuvani::shell

// Every test process gets its own session bus and home, so nothing reaches the user's desktop.
int main(int argc, char** argv) {
    // main runs twice. The outer run prepares the environment, starts the same binary under
    // dbus-run-session and passes on its exit status; the inner one runs the tests. The marker is
    // set before the fork so that the child inherits it, otherwise each run would start another.
    if (!std::getenv("NUVANI_TEST_OWN_BUS")) {
        setenv("NUVANI_TEST_OWN_BUS", "1", 1);
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/nuvani-desktop-test-XXXXXX";
        const char* home = mkdtemp(tmpl);
        if (!home) return 2;
        const std::string h = home;
        for (auto [k, v] : {std::pair{"HOME", h}, {"XDG_CONFIG_HOME", h + "/.config"}, {"XDG_DATA_HOME", h + "/.local/share"},
                            {"XDG_CACHE_HOME", h + "/.cache"}, {"XDG_RUNTIME_DIR", h + "/run"}}) {
            std::filesystem::create_directories(v);
            setenv(k, v.c_str(), 1);
        }
        // The XDG base directory rules want the runtime directory open to its owner alone.
        std::filesystem::permissions(h + "/run", std::filesystem::perms::owner_all);
        // Settings stay in memory, so the user's stored ones are neither read nor changed.
        setenv("GSETTINGS_BACKEND", "memory", 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        // Arguments are passed through, so options such as --gtest_filter reach the inner run.
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            execvp(args[0], args.data());
            // Reached only if execvp failed. _exit leaves out the exit handlers and buffered
            // output copied from the parent, and 127 is the shell's status for a command it cannot
            // find.
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        // The home can go only now, after the session that used it has ended.
        std::filesystem::remove_all(h);
        // A child ended by a signal has no exit status, so it counts as a failure with 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

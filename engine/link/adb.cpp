/*
 * Drives the adb executable for the phone link and turns what it prints into versions, ports,
 * device lists and errors. The tool's commands go through run(), which applies a time limit and
 * the stop token, trims the output and masks the session token before a caller sees either.
 * StartAgent takes another path: it speaks to the ADB server through the adbclient functions, then
 * hands program and forward to an ADBAgentRun that takes both down. FindADB is separate and
 * supplies the path that an ADB object is built with.
 */
#include "engine/link/adb.h"

#include "base/format.h"
#include "engine/link/adbclient.h"
#include "engine/link/package.h"
#include "platform/adbpaths.h"
#include "platform/files.h"
#include "platform/lookpath.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"

namespace nuvani::engine {
namespace {

// A fixed ASCII set: the locale plays no part, and a byte of a UTF-8 sequence never counts as
// white space.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Text of nothing but white space gives "": b runs up to e, and the second loop then has nothing
// left to cut.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && isSpace(s[b])) ++b;
    while (e > b && isSpace(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
}

// The value following "token" in the arguments (the start commands' extra), or "".
std::string tokenArg(const std::vector<std::string>& args) {
    // Stopping one short of the end keeps args[i + 1] in range; a trailing "token" without a value
    // gives "".
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == AppTokenExtra) return args[i + 1];
    return {};
}

std::string maskIn(std::string text, const std::string& secret) {
    // An empty secret would match at every position, so commands without a token leave here.
    if (secret.empty()) return text;
    for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + 1))
        text.replace(pos, secret.size(), TokenMask);
    return text;
}

}  // namespace

// Masks by position, not by content: {"--es", "token", "ab12"} becomes "--es token ********".
std::string joinMasked(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += (i > 0 && args[i - 1] == AppTokenExtra) ? std::string(TokenMask) : args[i];
    }
    return out;
}

// Gives a new object over the same path, so commands on the original keep running when this stop
// is requested.
std::shared_ptr<ADBAPI> ADB::WithStop(std::stop_token stop) {
    auto c = std::make_shared<ADB>(path_);
    c->stop_ = std::move(stop);
    return c;
}

// Blocks until adb exits, the limit passes or stop_ is requested. Both the argument text and the
// secret to hide come from `args`, so a token is masked only when it follows AppTokenExtra there.
RunOutput ADB::run(std::chrono::milliseconds timeout, const std::vector<std::string>& args) const {
    const std::string joined = joinMasked(args);
    const std::string secret = tokenArg(args);
    if (path_.empty()) return {"", base::errorf("adb %s: %v: %s", joined, "no adb executable", "")};

    std::vector<std::string> argv{path_};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions opts;
    opts.timeout = timeout;
    opts.stop = stop_;
    auto r = platform::runProcess(argv, opts);
    if (!r) {
        // A time-out gets its own text and no output; other failures to run carry their masked
        // reason.
        if (r.error().find<platform::ProcessTimeout>())
            return {"", base::Error::Wrap(base::strprintf("adb %s: timeout", joined), r.error())};
        auto why = maskIn(r.error().text(), secret);
        return {"", base::Error::Wrap(base::strprintf("adb %s: %s: %s", joined, why, ""), r.error())};
    }
    std::string out = maskIn(trim(r->output), secret);
    // The output is returned beside the error as well: InstalledVersion reads it even when the
    // command failed.
    if (r->exitStatus != 0)
        return {out, base::errorf("adb %s: exit status %d: %s", joined, r->exitStatus, out)};
    return {out, {}};
}

base::Result<std::vector<Device>> ADB::Devices() {
    auto r = run(DevicesLimit, {"devices", "-l"});
    if (r.err) return r.err;
    return parseDevices(r.out);
}

// Takes the first match only: "versionName=1.4.2\n" gives "1.4.2", and a key at the very end of
// the text gives "".
std::string parseVersionName(std::string_view dumpsys) {
    static constexpr std::string_view key = "versionName=";
    auto pos = dumpsys.find(key);
    if (pos == std::string_view::npos) return {};
    auto rest = dumpsys.substr(pos + key.size());
    std::size_t end = 0;
    while (end < rest.size() && !isSpace(rest[end])) ++end;
    return std::string(rest.substr(0, end));
}

// The device's grep exits 1 when the app is absent, so the command's failure is no failure here:
// whatever output there is decides.
std::string ADB::InstalledVersion(const std::string& serial) {
    // The "|" travels as a plain argument; adb joins the words after "shell" into one line, and
    // the device's shell reads it as a pipe.
    auto r = run(ShellLimit, {"-s", serial, "shell", "dumpsys", "package", AppPackage, "|", "grep", "versionName"});
    return parseVersionName(r.out);
}

base::Error ADB::Install(const std::string& serial, const std::string& apk) {
    return run(InstallLimit, {"-s", serial, "install", "-r", "-g", apk}).err;
}

bool ADB::TakesStandIn(const std::string& serial) {
    auto r = run(ShellLimit, {"-s", serial, "shell", "getprop", StandInProperty});
    // An exact comparison works because run() has already trimmed the line end that getprop
    // prints.
    return !r.err && r.out == "1";
}

// With "tcp:0" adb picks a free local port and prints its number, which is the only output
// accepted here.
base::Result<int> ADB::Forward(const std::string& serial) {
    auto r = run(ForwardLimit, {"-s", serial, "forward", "tcp:0", "tcp:" + std::to_string(AppPort)});
    if (r.err) return r.err;
    const std::string& s = r.out;
    int port = 0;
    bool ok = !s.empty() && s.size() <= 5;
    for (char c : s) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        port = port * 10 + (c - '0');
    }
    // Port 0 is refused as well: it is the request for a free port, not a port to connect to.
    if (!ok || port == 0 || port > 65535) return base::errorf("adb forward: port %q: invalid syntax", s);
    return port;
}

void ADB::RemoveForward(const std::string& serial, int port) {
    (void)run(RemoveForwardLimit, {"-s", serial, "forward", "--remove", "tcp:" + std::to_string(port)});
}

// The arguments reach the device's shell unquoted, so spaces and shell characters in them take
// effect there; adbShell, in contrast, quotes each one.
base::Result<std::string> ADB::Shell(const std::string& serial, const std::vector<std::string>& args) {
    std::vector<std::string> full{"-s", serial, "shell"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = run(ShellLimit, full);
    if (r.err) return r.err;
    return r.out;
}

// The token must directly follow AppTokenExtra in both commands, since run() finds the value to
// mask by that position.
base::Error ADB::StartApp(const std::string& serial, const std::string& tokenHex, bool activity) {
    if (activity)
        return run(ShellLimit, {"-s", serial, "shell", "am", "start", "-n", AppActivity, "-a", AppStartAction, "--es",
                                AppTokenExtra, tokenHex})
            .err;
    auto r = run(ShellLimit, {"-s", serial, "shell", "am", "start-foreground-service", "-n", AppService, "-a",
                              AppStartAction, "--es", AppTokenExtra, tokenHex});
    if (r.err) return r.err;
    // am reports a refused service start on its output and still exits 0.
    if (r.out.find("Error") != std::string::npos) return base::Error::New(r.out);
    return {};
}

void ADB::StopApp(const std::string& serial) {
    (void)run(ShellLimit, {"-s", serial, "shell", "am", "stopservice", "-n", AppService});
}

namespace {

// Owns the started program and its forward for one session; letting go of the last reference
// undoes both.
class ADBAgentRun : public AgentRun {
public:
    ADBAgentRun(std::unique_ptr<RunningProgram> program, AdbTarget target, int port)
        : program_(std::move(program)), target_(std::move(target)), port_(port) {}
    ~ADBAgentRun() override {
        // Only asks the stream to close. The reader thread is joined later, when program_ is
        // destroyed after this body.
        program_->Close();
        // Clean-up runs whatever the session's stop says: a stopped session still takes its
        // forward down.
        target_.stop = {};
        removeForward(target_, port_);
    }
    int Port() const override { return port_; }
    bool Ended(std::chrono::milliseconds wait) override { return program_->Ended(wait); }
    std::vector<std::string> LastLines() const override { return program_->LastLines(); }

private:
    std::unique_ptr<RunningProgram> program_;
    AdbTarget target_;
    int port_;
};

// Joins the hex of as many tokens as it takes to reach `digits`, then cuts off the surplus.
std::string randomHex(std::size_t digits) {
    auto t = platform::newToken();
    std::string hex = t ? t->hex() : std::string();
    while (hex.size() < digits) {
        auto more = platform::newToken();
        if (!more) break;
        hex += more->hex();
    }
    return hex.substr(0, digits);
}

}  // namespace

// Steps build on each other: choose the ABI, push the file, start it and wait for "ready", then
// forward to its socket. A failure ends the sequence with its reason behind "phone agent:".
base::Result<std::shared_ptr<AgentRun>> ADB::StartAgent(const std::string& serial, const std::string& agentDir,
                                                        const std::string& version, const std::string& tokenHex) {
    AdbTarget target{adbServerEndpoint(), serial, stop_};
    auto abis = readAbiList(target);
    if (!abis) return base::errorf("phone agent: %w", abis.error());
    std::string abi;
    // The phone's own order decides. With "arm64-v8a,armeabi-v7a" and a file for the second only,
    // the second is taken.
    for (const auto& a : *abis) {
        if (platform::fileExists(agentDir + "/" + AgentFilePrefix + a)) {
            abi = a;
            break;
        }
    }
    if (abi.empty()) {
        std::string list;
        for (const auto& a : *abis) list += (list.empty() ? "" : ",") + a;
        return base::errorf("phone agent: this build has none for the phone's ABIs (%s)", list);
    }
    // Version "1.2" and ABI "arm64-v8a" give "nuvani-agent-1.2-arm64-v8a"; the shared prefix is
    // how pushVersioned recognises other versions.
    const std::string name = std::string(AgentFilePrefix) + version + "-" + abi;
    auto pushed = pushVersioned(target, agentDir + "/" + AgentFilePrefix + abi, AgentPhoneDir, name, AgentFilePrefix);
    if (!pushed) return base::errorf("phone agent: %w", pushed.error());
    // A name of its own each session: a stale agent of an earlier one, or another PC's, is
    // never reached by mistake.
    const std::string socket = "nuvani-" + randomHex(16);
    // The token is passed as the secret for the program's input, not among its arguments.
    auto program = startProgram(target, {std::string(AgentPhoneDir) + "/" + name, "--abstract", socket}, tokenHex,
                                AgentReadyLimit);
    if (!program) return base::errorf("phone agent: %w", program.error());
    auto port = forwardAbstract(target, socket);
    // Returning here destroys `program`, which closes its stream, so no agent is left without an
    // owner.
    if (!port) return base::errorf("phone agent: %w", port.error());
    return std::shared_ptr<AgentRun>(std::make_shared<ADBAgentRun>(std::move(*program), target, *port));
}

// Collects candidates in order of preference and returns the first that exists as a file; it does
// not run any of them.
base::Result<std::string> FindADB() {
    const std::string name = platform::adbExecutableName();
    std::vector<std::string> cands;
    if (auto exe = platform::executablePath()) {
        // Either separator ends a folder: Windows names the executable with backslashes.
        auto slash = exe->find_last_of("/\\");
        std::string dir = slash == std::string::npos ? std::string(".") : exe->substr(0, slash);
        cands.push_back(dir + "/adb/" + name);
        cands.push_back(dir + "/" + name);
    }
    if (auto p = platform::lookPath(name)) cands.push_back(*p);
    for (const auto& dir : platform::adbSdkDirs()) cands.push_back(dir + "/" + name);
    // Paths stay UTF-8 strings: std::filesystem would read them in the ANSI code page on Windows
    // and lose a non-ASCII user name.
    for (const auto& c : cands)
        if (platform::fileExists(c)) return c;
    return base::Error::New("adb not found");
}

}  // namespace nuvani::engine

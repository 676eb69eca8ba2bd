#include "tests/support/phone_sim.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "platform/process.h"

extern char** environ;

namespace nuvani::testsupport {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs `fn` on a thread that has entered network namespace `ns` (none: this one). Sockets made
// there stay in that namespace wherever they are used later.
template <class F>
auto inNetns(const std::string& ns, F fn) -> decltype(fn()) {
    if (ns.empty()) return fn();
    decltype(fn()) result = base::Error::New("netns: not run");
    std::thread t([&] {
        int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            result = base::Error::Errno("open netns " + ns, errno);
            return;
        }
        int rc = ::setns(fd, CLONE_NEWNET);
        int err = errno;
        ::close(fd);
        if (rc != 0) {
            result = base::Error::Errno("setns " + ns, err);
            return;
        }
        result = fn();
    });
    t.join();
    return result;
}

base::Result<int> freePort(const std::string& ns) {
    return inNetns(ns, []() -> base::Result<int> {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return base::Error::Errno("socket", errno);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            int err = errno;
            ::close(s);
            return base::Error::Errno("bind", err);
        }
        ::close(s);
        return static_cast<int>(ntohs(a.sin_port));
    });
}

// One request line to the knob socket and its one answer line.
base::Result<std::string> knobExchange(const std::string& ns, int port, const std::string& line) {
    return inNetns(ns, [&]() -> base::Result<std::string> {
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0) return base::Error::Errno("socket", errno);
        timeval tv{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            int err = errno;
            ::close(s);
            return base::Error::Errno("connect to the knob socket", err);
        }
        std::string req = line + "\n";
        if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            int err = errno;
            ::close(s);
            return base::Error::Errno("send knob", err);
        }
        std::string reply;
        char c;
        while (true) {
            ssize_t n = ::recv(s, &c, 1, 0);
            if (n <= 0 || c == '\n') break;
            reply.push_back(c);
        }
        ::close(s);
        if (reply == "ok") return std::string();
        if (reply.rfind("ok ", 0) == 0) return reply.substr(3);
        if (reply.empty()) return base::Error::New("knob '" + line + "': no answer");
        return base::Error::New("knob '" + line + "': " + reply);
    });
}

std::string findAdb() {
    if (const char* p = std::getenv("NUVANI_ADB"); p && *p) return p;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream ss(path);
        std::string dir;
        while (std::getline(ss, dir, ':')) {
            fs::path c = fs::path(dir) / "adb";
            if (!dir.empty() && ::access(c.c_str(), X_OK) == 0) return c.string();
        }
    }
    return "/usr/lib/android-sdk/platform-tools/adb";
}

std::string simJar() {
    if (const char* p = std::getenv("NUVANI_PHONE_SIM_JAR"); p && *p) return p;
    return NUVANI_PHONE_SIM_JAR_DEFAULT;
}

std::string readFile(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

PhoneSim::~PhoneSim() { Stop(); }

std::vector<std::string> PhoneSim::AdbEnv() const {
    return {"ANDROID_ADB_SERVER_PORT=" + std::to_string(adbServerPort_), "HOME=" + dir_ + "/home"};
}

std::vector<std::string> PhoneSim::AdbPrefix() const {
    if (opts_.adbNetns.empty()) return {};
    return {"ip", "netns", "exec", opts_.adbNetns};
}

std::string PhoneSim::Log() const { return dir_.empty() ? std::string() : readFile(dir_ + "/sim.log"); }

base::Error PhoneSim::Start(const PhoneSimOptions& opts) {
    Stop();
    opts_ = opts;
    char tmpl[] = "/tmp/nuvani-phonesim-XXXXXX";
    if (!::mkdtemp(tmpl)) return base::Error::Errno("mkdtemp", errno);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/home");
    adbPath_ = findAdb();
    if (auto err = startSimulator()) {
        std::string log = Log();
        Stop();
        return base::errorf("phone simulator: %w; its log: %s", err, log);
    }
    if (opts_.coreOnly || !opts_.connectAdb) return {};
    // The adb server's port was free when probed, not necessarily when the server binds it:
    // another program may take it in between, so a failed start gets one more port.
    base::Error err = startAdb();
    if (err && adbStarted_) {
        (void)Adb({"kill-server"});
        adbStarted_ = false;
    }
    if (err) err = startAdb();
    if (err) {
        std::string log = Log();
        Stop();
        return base::errorf("phone simulator's adb: %w; simulator log: %s", err, log);
    }
    return {};
}

base::Error PhoneSim::startSimulator() {
    std::vector<std::string> argv;
    if (!opts_.netns.empty()) argv = {"ip", "netns", "exec", opts_.netns};
    std::string ready = dir_ + "/ready";
    for (const std::string& a :
         {std::string("java"), std::string("-XX:+UseSerialGC"), std::string("-Xss512k"), std::string("-jar"), simJar(),
          std::string("--ready-file"), ready, std::string("--adb-address"), opts_.adbdAddress,
          std::string("--adb-port"), std::string("0"), std::string("--tunnel-address"), opts_.tunnelAddress,
          std::string("--tunnel-port"), std::to_string(opts_.tunnelPort), std::string("--knob-port"), std::string("0"),
          std::string("--model"), opts_.model, std::string("--verbose")}) {
        argv.push_back(a);
    }
    if (!opts_.appVersion.empty()) argv.insert(argv.end(), {"--app-version", opts_.appVersion});
    if (opts_.unauthorized) argv.push_back("--unauthorized");
    if (opts_.neverAnswer) argv.push_back("--never-answer");
    if (opts_.coreOnly) argv.push_back("--core-only");
    if (!opts_.token.empty()) argv.insert(argv.end(), {"--token", opts_.token});
    argv.insert(argv.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string log = dir_ + "/sim.log";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return base::Error::Errno("spawn " + argv[0], rc);
    pid_ = pid;

    auto deadline = std::chrono::steady_clock::now() + opts_.startTimeout;
    while (!fs::exists(ready)) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return base::errorf("exited before it was ready (status %d)", status);
        }
        if (std::chrono::steady_clock::now() > deadline) return base::Error::New("not ready in time");
        std::this_thread::sleep_for(50ms);
    }
    std::ifstream f(ready);
    std::string line;
    while (std::getline(f, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        int v = std::atoi(line.c_str() + eq + 1);
        std::string k = line.substr(0, eq);
        if (k == "adb-port") adbdPort_ = v;
        if (k == "tunnel-port") tunnelPort_ = v;
        if (k == "knob-port") knobPort_ = v;
    }
    std::string host = opts_.connectHost.empty() ? opts_.adbdAddress : opts_.connectHost;
    serial_ = host + ":" + std::to_string(adbdPort_);
    return {};
}

base::Error PhoneSim::startAdb() {
    auto port = freePort(opts_.adbNetns);
    if (!port) return port.error();
    adbServerPort_ = *port;
    if (auto r = Adb({"start-server"}); !r) return r.error();
    adbStarted_ = true;
    if (auto r = Adb({"connect", serial_}); !r) return r.error();
    return WaitForState(opts_.unauthorized ? "unauthorized" : "device", opts_.startTimeout);
}

base::Result<std::string> PhoneSim::Adb(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = AdbPrefix();
    argv.push_back(adbPath_);
    argv.push_back("-P");
    argv.push_back(std::to_string(adbServerPort_));
    argv.insert(argv.end(), args.begin(), args.end());
    platform::RunOptions ro;
    ro.timeout = timeout;
    ro.env = AdbEnv();
    auto r = platform::runProcess(argv, ro);
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
    if (!r) return base::errorf("adb %s: %w", joined, r.error());
    if (r->exitStatus != 0) return base::errorf("adb %s: exit status %d: %s", joined, r->exitStatus, r->output);
    return r->output;
}

base::Error PhoneSim::WaitForState(const std::string& state, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string last;
    while (true) {
        auto r = Adb({"devices"}, 10s);
        std::string found;
        if (r) {
            last = *r;
            std::stringstream ss(*r);
            std::string line;
            while (std::getline(ss, line)) {
                std::stringstream ls(line);
                std::string serial, st;
                ls >> serial >> st;
                if (serial == serial_) found = st;
            }
            if (found == state) return {};
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return base::errorf("%s never reached state '%s'; last listing: %s", serial_, state,
                                r ? last : r.error().text());
        }
        std::this_thread::sleep_for(100ms);
    }
}

base::Result<std::string> PhoneSim::Knob(const std::string& line) {
    if (pid_ < 0) return base::Error::New("phone simulator not running");
    return knobExchange(opts_.netns, knobPort_, line);
}

base::Error PhoneSim::Set(const std::string& knob, const std::string& value) {
    std::string line;
    if (knob == "unauthorized" || knob == "never-answer") line = knob + " " + value;
    else if (knob == "allow" || knob == "pull" || knob == "replug" || knob == "stop") line = knob;
    else if (knob == "start") line = "start " + value;
    else line = "set " + knob + " " + value;
    auto r = Knob(line);
    return r ? base::Error{} : r.error();
}

base::Error PhoneSim::CablePull() {
    if (auto r = Knob("pull"); !r) return r.error();
    // Over TCP adb would keep the device "offline" for up to a minute; a USB phone vanishes.
    if (auto r = Adb({"disconnect", serial_}); !r) return r.error();
    return WaitForState("");
}

base::Error PhoneSim::Replug() {
    if (auto r = Knob("replug"); !r) return r.error();
    // adb connect exits 0 even when the phone then waits for the user's consent.
    if (auto r = Adb({"connect", serial_}); !r) return r.error();
    auto unauth = Knob("get unauthorized");
    bool waiting = unauth && *unauth == "true";
    return WaitForState(waiting ? "unauthorized" : "device");
}

void PhoneSim::Stop() {
    if (adbStarted_) {
        (void)Adb({"kill-server"}, 10s);
        adbStarted_ = false;
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status;
        bool gone = false;
        for (int i = 0; i < 50 && !gone; i++) {
            if (::waitpid(pid_, &status, WNOHANG) == pid_) gone = true;
            else std::this_thread::sleep_for(50ms);
        }
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        pid_ = -1;
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        dir_.clear();
    }
}

}  // namespace nuvani::testsupport

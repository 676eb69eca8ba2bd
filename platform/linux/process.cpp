#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/format.h"

extern char** environ;

namespace nuvani::platform {
namespace {

struct Fd {
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
    std::vector<std::string> out;
    auto nameOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        bool replaced = false;
        for (const auto& x : extra)
            if (nameOf(x) == nameOf(kv)) replaced = true;
        if (!replaced) out.push_back(std::move(kv));
    }
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
}

// Reaps `pid`, killing it first when `kill` is set. Never leaves a zombie.
int reap(pid_t pid, bool kill) {
    if (kill) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 255;
}

}  // namespace

base::Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const RunOptions& opts) {
    if (argv.empty() || argv[0].empty()) return base::Error::New("run: no program given");

    int outPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) < 0) return base::Error::Errno("pipe", errno);
    Fd outRead(outPipe[0]), outWrite(outPipe[1]);
    int inPipe[2] = {-1, -1};
    if (!opts.input.empty() && ::pipe2(inPipe, O_CLOEXEC) < 0) return base::Error::Errno("pipe", errno);
    Fd inRead(inPipe[0]), inWrite(inPipe[1]);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::unique_ptr<posix_spawn_file_actions_t, void (*)(posix_spawn_file_actions_t*)> faGuard(
        &fa, [](posix_spawn_file_actions_t* p) { posix_spawn_file_actions_destroy(p); });
    if (inRead.fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, inRead.fd, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, outWrite.fd, 2);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    std::unique_ptr<posix_spawnattr_t, void (*)(posix_spawnattr_t*)> attrGuard(
        &attr, [](posix_spawnattr_t* p) { posix_spawnattr_destroy(p); });
    // The child starts with default signal handling and an empty mask whatever ours are.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> cargv;
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    std::vector<std::string> envStrings = mergedEnv(opts.env);
    std::vector<char*> cenv;
    for (auto& e : envStrings) cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = 0;
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, cargv.data(), cenv.data());
    if (rc != 0) return base::Error::Errno("start " + argv[0], rc);
    outWrite.reset();
    inRead.reset();

    if (inWrite.fd >= 0) {
        // Small inputs only (a script, a package's bytes go through files): write, then close so
        // the program sees the end. A program that does not read its input gets EPIPE, ignored.
        struct sigaction ign {}, old{};
        ign.sa_handler = SIG_IGN;
        ::sigaction(SIGPIPE, &ign, &old);
        size_t off = 0;
        while (off < opts.input.size()) {
            ssize_t n = ::write(inWrite.fd, opts.input.data() + off, opts.input.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::sigaction(SIGPIPE, &old, nullptr);
        inWrite.reset();
    }

    using Clock = std::chrono::steady_clock;
    const auto deadline = opts.timeout.count() > 0 ? Clock::now() + opts.timeout : Clock::time_point::max();
    ProcessResult res;
    char buf[16384];
    bool exited = false;
    int status = 0;
    for (;;) {
        if (opts.stop.stop_requested()) {
            reap(pid, true);
            return base::Error(std::make_shared<ProcessCancelled>());
        }
        auto now = Clock::now();
        if (now >= deadline) {
            reap(pid, true);
            return base::Error(std::make_shared<ProcessTimeout>());
        }
        // Wake at least every 50 ms to notice the program's exit (a daemon it started may hold
        // the pipe open for ever) and cancellation.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        int wait = static_cast<int>(std::min<long long>(left, 50));
        pollfd p{outRead.fd, POLLIN, 0};
        int pr = ::poll(&p, 1, wait);
        if (pr < 0 && errno != EINTR) {
            reap(pid, true);
            return base::Error::Errno("poll", errno);
        }
        if (pr > 0) {
            ssize_t n = ::read(outRead.fd, buf, sizeof buf);
            if (n > 0) {
                res.output.append(buf, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) {  // every writer closed: the program is ending
                status = reap(pid, false);
                exited = true;
                break;
            }
            if (errno != EINTR && errno != EAGAIN) {
                reap(pid, true);
                return base::Error::Errno("read", errno);
            }
        }
        int st = 0;
        pid_t w = ::waitpid(pid, &st, WNOHANG);
        if (w == pid) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : WIFSIGNALED(st) ? 128 + WTERMSIG(st) : 255;
            exited = true;
            // Drain what is already buffered without waiting for writers that outlive it.
            int fl = ::fcntl(outRead.fd, F_GETFL);
            ::fcntl(outRead.fd, F_SETFL, fl | O_NONBLOCK);
            for (;;) {
                ssize_t n = ::read(outRead.fd, buf, sizeof buf);
                if (n > 0) {
                    res.output.append(buf, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                break;
            }
            break;
        }
    }
    (void)exited;
    res.exitStatus = status;
    return res;
}

}  // namespace nuvani::platform

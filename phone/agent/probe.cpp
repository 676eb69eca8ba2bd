/*
 * Runs the phone's own tools as child processes and turns their output into the current status and
 * the resolver's DNS servers. One coroutine repeats a round of readings with a pause between
 * rounds; within a round the tools run one after another, each spawned with a pipe on its stdout,
 * read until the pipe ends, then reaped. The status is replaced whole, while DNS servers go to the
 * shared Resolver only when a dump names some.
 */
#include "phone/agent/probe.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern char** environ;

namespace nuvani::agent {

namespace {

// How often DNS servers are looked up again, in reading rounds (a minute).
constexpr int connectivityEvery = 4;

struct Spawned {
    pid_t pid = -1;
    int out = -1;  // the read end of its stdout
    std::string error;
};

// On success the caller owns both the pipe end and the child, which it must close and reap; on
// failure nothing is left open and pid is -1.
Spawned spawn(const std::vector<std::string>& argv) {
    Spawned s;
    int p[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the dup2 copy on 1 does not
    // inherit the flag and survives.
    if (pipe2(p, O_CLOEXEC) != 0) {
        s.error = std::string("pipe: ") + std::strerror(errno);
        return s;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&s.pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's copy of the write end has to go, or the reader would never see end of file when
    // the child exits.
    close(p[1]);
    if (rc != 0) {
        close(p[0]);
        s.pid = -1;
        s.error = argv[0] + ": " + std::strerror(rc);
        return s;
    }
    s.out = p[0];
    return s;
}

}  // namespace

asio::awaitable<RunResult> runTool(asio::any_io_executor ex, std::vector<std::string> argv, Clock::duration limit) {
    RunResult r;
    if (argv.empty()) co_return r;
    auto sp = spawn(argv);
    if (sp.pid < 0) {
        r.error = sp.error;
        co_return r;
    }
    r.started = true;
    asio::posix::stream_descriptor out(ex, sp.out);
    // Reading and reaping share this end time: with a 10 s limit, a tool that closes its stdout
    // after 2 s has 8 s left to exit.
    auto end = Clock::now() + limit;
    {
        Deadline guard(ex, limit, out);
        char buf[16384];
        std::error_code ec;
        // The size is checked before each read, so the result can pass the limit by up to 16383
        // bytes.
        while (r.out.size() < toolOutputMax) {
            std::size_t n = co_await out.async_read_some(asio::buffer(buf), withEc(ec));
            r.out.append(buf, n);
            if (ec) break;
        }
        if (guard.expired()) r.error = argv[0] + ": took too long";
    }
    std::error_code ignored;
    out.close(ignored);
    // Reaped without blocking the loop: polled briefly, killed when it overstays.
    asio::steady_timer poll(ex);
    int st = 0;
    while (true) {
        pid_t w = waitpid(sp.pid, &st, WNOHANG);
        if (w == sp.pid) break;
        if (w < 0) co_return r;
        // Output that reached the limit also ends here, since the tool may have more to write;
        // exitCode stays -1 after the kill.
        if (Clock::now() >= end || r.out.size() >= toolOutputMax) {
            kill(sp.pid, SIGKILL);
            waitpid(sp.pid, &st, 0);
            co_return r;
        }
        poll.expires_after(std::chrono::milliseconds(20));
        co_await poll.async_wait(withEc(ignored));
    }
    if (WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
    co_return r;
}

StatusReader::StatusReader(asio::any_io_executor ex, Resolver& dns, std::string appVersion)
    : ex_(ex), dns_(dns), timer_(ex) {
    status_.appVersion = std::move(appVersion);
}

void StatusReader::start() {
    asio::co_spawn(ex_, loop(), asio::detached);
}

// Ends the wait between rounds but does not interrupt a tool already running; the loop sees the
// flag once that round returns.
void StatusReader::stop() {
    stopped_ = true;
    timer_.cancel();
}

asio::awaitable<void> StatusReader::loop() {
    for (int round = 0; !stopped_; round++) {
        // Again soon while no DNS server is known: the phone may just have come online.
        co_await readOnce(round % connectivityEvery == 0 || dns_.servers().empty());
        // Without this check, a stop during the round would be followed by a fresh wait that
        // nothing cancels.
        if (stopped_) break;
        timer_.expires_after(statusPeriod);
        std::error_code ec;
        co_await timer_.async_wait(withEc(ec));
    }
}

namespace {

// Outside the coroutine: GCC 12 cannot build braced lists of string literals inside one.
const std::vector<std::string> batteryCmd{"dumpsys", "battery"};
const std::vector<std::string> telephonyCmd{"dumpsys", "telephony.registry"};
const std::vector<std::string> getpropCmd{"getprop"};
const std::vector<std::string> connectivityCmd{"dumpsys", "connectivity"};

}  // namespace

asio::awaitable<void> StatusReader::readOnce(bool connectivity) {
    auto battery = co_await runTool(ex_, batteryCmd, toolTimeLimit);
    if (!battery.started) std::fprintf(stderr, "nuvani-agent: status: %s\n", battery.error.c_str());
    auto telephony = co_await runTool(ex_, telephonyCmd, toolTimeLimit);
    auto props = co_await runTool(ex_, getpropCmd, toolTimeLimit);
    // Filled separately and moved in with no suspension between, so status() never shows a
    // half-read round. Values of a tool that failed are not carried over from the last one.
    PhoneStatus s;
    s.appVersion = status_.appVersion;
    s.battery = parseBattery(battery.out);
    s.signal = parseTelephony(telephony.out);
    applyProps(s, parseGetprop(props.out));
    status_ = std::move(s);
    if (!connectivity) co_return;
    auto conn = co_await runTool(ex_, connectivityCmd, toolTimeLimit);
    auto servers = parseDnsServers(conn.out);
    // A failed read keeps the servers known before.
    if (!servers.empty()) dns_.setServers(std::move(servers));
}

}  // namespace nuvani::agent

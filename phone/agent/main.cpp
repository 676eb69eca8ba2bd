// nuvani-agent: the phone's end of the tunnel for phones without the companion app. The PC pushes
// it to /data/local/tmp and runs it as adb's shell user:
//
//   nuvani-agent --abstract NAME | --tcp PORT [--idle-exit SECONDS] [--dnsproxyd PATH]
//   nuvani-agent --self-test
//
// The session token comes as the first line of standard input (32 hex digits), never on the
// command line, where any process on the phone could read it. Once listening the agent prints
// one line "ready <where>" on standard output; it logs to standard error. It exits when standard
// input ends (the PC's adb stream closed: cable pulled, Disconnect, quit), on SIGHUP, SIGTERM or
// SIGINT, and after --idle-exit seconds (60 by default) without any control channel open.
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <asio.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "phone/agent/dns.h"
#include "phone/agent/probe.h"
#include "phone/agent/relay.h"

#ifndef NUVANI_VERSION
#define NUVANI_VERSION "dev"
#endif

namespace nuvani::agent {
int runSelfTest();
}

namespace {

using namespace nuvani::agent;

constexpr int tokenWaitMs = 30000;
constexpr int defaultIdleExit = 60;

int usage(const char* why) {
    std::fprintf(stderr,
                 "nuvani-agent: %s\n"
                 "usage: nuvani-agent --abstract NAME | --tcp PORT [--idle-exit SECONDS] [--dnsproxyd PATH]\n"
                 "       nuvani-agent --self-test\n"
                 "The session token is read from the first line of standard input.\n",
                 why);
    return 2;
}

std::optional<long> parseNumber(const char* s, long lo, long hi) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s, &end, 10);
    if (errno || !end || *end || end == s || v < lo || v > hi) return std::nullopt;
    return v;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The first line of standard input, read byte by byte so nothing after it is taken; a terminal
// does not echo it.
std::optional<std::array<std::uint8_t, nuvani::engine::tokenSize>> readToken() {
    termios saved{};
    bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
    if (tty) {
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(0, TCSANOW, &quiet);
    }
    std::string line;
    bool done = false;
    while (!done && line.size() < 128) {
        pollfd p{0, POLLIN, 0};
        int r = poll(&p, 1, tokenWaitMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        char c;
        ssize_t n = read(0, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (c == '\n') done = true;
        else if (c != '\r') line += c;
    }
    if (tty) tcsetattr(0, TCSANOW, &saved);
    if (!done || line.size() != 2 * nuvani::engine::tokenSize) return std::nullopt;
    std::array<std::uint8_t, nuvani::engine::tokenSize> t{};
    for (std::size_t i = 0; i < t.size(); i++) {
        int hi = hexDigit(line[2 * i]), lo = hexDigit(line[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        t[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return t;
}

// Many flows at once need many descriptors; the shell's soft limit is often 1024.
void raiseFileLimit() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string abstractName, dnsproxyd = dnsproxydPath;
    std::optional<long> tcpPort;
    long idleExit = defaultIdleExit;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--self-test") return runSelfTest();
        if (a == "--abstract") {
            auto v = value();
            if (!v) return usage("--abstract needs a name");
            abstractName = v;
        } else if (a == "--tcp") {
            auto v = value();
            if (!v || !(tcpPort = parseNumber(v, 0, 65535))) return usage("--tcp needs a port (0 to 65535)");
        } else if (a == "--idle-exit") {
            auto v = value();
            auto n = v ? parseNumber(v, 1, 86400) : std::nullopt;
            if (!n) return usage("--idle-exit needs seconds (1 to 86400)");
            idleExit = *n;
        } else if (a == "--dnsproxyd") {
            auto v = value();
            if (!v) return usage("--dnsproxyd needs a path");
            dnsproxyd = v;
        } else {
            return usage(("unknown argument " + a).c_str());
        }
    }
    if (abstractName.empty() == !tcpPort) return usage("give one of --abstract NAME and --tcp PORT");

    signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    auto token = readToken();
    if (!token) {
        std::fprintf(stderr, "nuvani-agent: no session token (32 hex digits) on the first line of standard input\n");
        return 2;
    }

    asio::io_context io(1);
    auto ex = io.get_executor();
    Resolver dns(ex, dnsproxyd);
    StatusReader status(ex, dns, NUVANI_VERSION);
    RelayConfig cfg;
    cfg.token = *token;
    Relay relay(ex, cfg, status, dns);
    auto err = tcpPort ? relay.listenTcp(static_cast<std::uint16_t>(*tcpPort)) : relay.listenAbstract(abstractName);
    if (err) {
        std::fprintf(stderr, "nuvani-agent: %s\n", err->c_str());
        return 1;
    }

    int code = 0;
    auto quit = [&](int c, const char* why) {
        std::fprintf(stderr, "nuvani-agent: exiting: %s\n", why);
        code = c;
        relay.stop();
        status.stop();
        io.stop();
    };

    asio::signal_set signals(io, SIGHUP, SIGTERM, SIGINT);
    signals.async_wait([&](std::error_code ec, int sig) {
        if (!ec) quit(0, sig == SIGHUP ? "hangup" : "signal");
    });

    // Standard input's end is the PC's adb stream closing. A stdin that cannot be watched (a file)
    // leaves the idle limit to end the agent.
    asio::posix::stream_descriptor in(io);
    std::error_code ec;
    in.assign(dup(0), ec);
    if (ec) {
        std::fprintf(stderr, "nuvani-agent: standard input cannot be watched (%s); the idle limit ends the agent\n", ec.message().c_str());
    } else {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            char scrap[256];
            std::error_code e;
            while (!e) co_await in.async_read_some(asio::buffer(scrap), withEc(e));
            if (e != asio::error::operation_aborted) quit(0, "standard input ended");
        }, asio::detached);
    }

    asio::steady_timer idle(io);
    auto armIdle = [&] {
        idle.expires_after(std::chrono::seconds(idleExit));
        idle.async_wait([&](std::error_code e) {
            if (!e) quit(0, "no control channel for the idle limit");
        });
    };
    relay.onControls = [&](int n) {
        if (n == 0) armIdle();
        else idle.cancel();
    };
    armIdle();

    relay.start();
    status.start();
    std::printf("ready %s\n", relay.where().c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "nuvani-agent %s: listening on %s\n", NUVANI_VERSION, relay.where().c_str());
    io.run();
    // Flows, children's pipes and sockets are the kernel's to close: exiting at once keeps a
    // stopped agent from lingering in destructors of work that no longer matters.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

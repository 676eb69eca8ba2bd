// The cost of a new flow: N sequential connections to an echo server, each a connect, a 1-byte
// echo and a close, timed with plain blocking sockets so that the client's own cost stays a few
// microseconds (an interpreter's would hide the differences between the paths being compared).
//
//   nuvani-newflows HOST PORT N NAME
//   nuvani-newflows serve PORT
//   nuvani-newflows hold HOST PORT SECONDS
//   nuvani-newflows burst HOST PORT N
//
// The first prints "NAME_conn_rate", the median and 99th-percentile connect and round-trip times
// and their sum (connect() to the first echoed byte), and how many connections failed, as
// "name: value unit" lines. The second is the echo server to measure against: one thread and
// epoll, so that a thread started per connection (as a simple scripted server does) does not
// dominate every path's figure alike. The third holds one connection, echoing a byte every
// 100 ms, and prints "held" when every echo came back for SECONDS, or "ended after T s (why)"
// when the connection ended first. The fourth opens N connections at once, all connects in
// flight together, echoes one byte on each and prints "echoed=E refused=R silent=S failed=F":
// echoed; closed or reset after connecting; no answer within 10 s; never connected. The tests
// run copies of it under names of their own, as programs with rules of their own. HOST is an IPv4
// or an IPv6 address.
//
// Two settings make the first a program as the engine's attribution meets it: NEWFLOWS_FDS=N
// holds N more descriptors open meanwhile (a browser's network process holds thousands), and
// NEWFLOWS_SCATTER=1 frees a descriptor somewhere among them before each connection and takes it
// back after, so that each new socket lands at a place of its own in the table instead of
// where the last one was. NEWFLOWS_FROM=ADDRESS binds each connection of the first and of the
// fourth to that source address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Where to connect: an IPv4 or IPv6 address and a port.
struct Target {
    sockaddr_storage ss{};
    socklen_t len = 0;
    int family() const { return ss.ss_family; }
    const sockaddr* addr() const { return reinterpret_cast<const sockaddr*>(&ss); }
};

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double quantile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// One flow; false when any step failed. A 10 s receive limit keeps a lost echo from hanging the run.
bool oneFlow(const Target& to, const Target* from, double& connectUs, double& rttUs) {
    int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (from && ::bind(fd, from->addr(), from->len) != 0) {
        ::close(fd);
        return false;
    }
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = false;
    auto a = Clock::now();
    if (::connect(fd, to.addr(), to.len) == 0) {
        auto b = Clock::now();
        char c = 'x';
        if (::send(fd, &c, 1, MSG_NOSIGNAL) == 1 && ::recv(fd, &c, 1, 0) == 1 && c == 'x') {
            auto e = Clock::now();
            connectUs = micros(b - a);
            rttUs = micros(e - b);
            ok = true;
        }
    }
    ::close(fd);
    return ok;
}

// Echoes every connection's bytes on PORT (IPv4 and IPv6) until killed.
int serve(int port) {
    int ls = ::socket(AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int off = 0, one = 1;
    ::setsockopt(ls, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 at{};
    at.sin6_family = AF_INET6;
    at.sin6_port = htons(static_cast<std::uint16_t>(port));
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(ls, 4096) != 0) {
        std::perror("echo server");
        return 1;
    }
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = ls;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, ls, &ev);
    epoll_event ready[256];
    char buf[65536];
    for (;;) {
        int n = ::epoll_wait(ep, ready, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = ready[i].data.fd;
            if (fd == ls) {
                for (int c; (c = ::accept4(ls, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
                    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event cev{};
                    cev.events = EPOLLIN;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            // A 1-byte echo never fills the send buffer, so a short write is treated as the end.
            ssize_t got = ::read(fd, buf, sizeof buf);
            if (got <= 0 || ::send(fd, buf, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) ::close(fd);
        }
    }
}

// Waits up to 10 s for `events` on every descriptor still at -1 in `state`; marks each ready one
// with `mark`. Returns when none is left waiting or the time is up.
void waitAll(const std::vector<int>& fds, std::vector<int>& state, short events, int mark) {
    auto end = Clock::now() + std::chrono::seconds(10);
    for (;;) {
        std::vector<pollfd> p;
        std::vector<std::size_t> which;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (state[i] != -1) continue;
            p.push_back({fds[i], events, 0});
            which.push_back(i);
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (p.empty() || left <= 0) return;
        int n = ::poll(p.data(), p.size(), static_cast<int>(left));
        if (n <= 0) return;
        for (std::size_t k = 0; k < p.size(); ++k) {
            if (p[k].revents != 0) state[which[k]] = mark;
        }
    }
}

int burst(const Target& to, const Target* from, int n) {
    std::vector<int> fds(static_cast<std::size_t>(n), -1);
    // -1 waiting, 0 failed, 1 connected, 2 answered, 3 reset after connecting.
    std::vector<int> state(fds.size(), -1);
    // Why each connection that never connected failed, for the reader of a surprising figure.
    std::vector<int> why(fds.size(), 0);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        fds[i] = ::socket(to.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fds[i] < 0 || (from && ::bind(fds[i], from->addr(), from->len) != 0) ||
            (::connect(fds[i], to.addr(), to.len) != 0 && errno != EINPROGRESS)) {
            state[i] = 0;
            why[i] = errno;
        }
    }
    waitAll(fds, state, POLLOUT, 1);
    for (std::size_t i = 0; i < fds.size(); ++i) {
        if (state[i] == 0) continue;
        int err = 0;
        socklen_t len = sizeof err;
        if (state[i] == -1) err = ETIMEDOUT;
        if (state[i] == 1 && ::getsockopt(fds[i], SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        // A reset that came after the handshake (the kernel says "reset", not "refused") can
        // reach the socket before this loop does: the connection was made, then refused.
        if (err == ECONNRESET) {
            state[i] = 3;
            continue;
        }
        if (state[i] != 1 || err != 0) {
            state[i] = 0;
            why[i] = err;
            continue;
        }
        char c = 'x';
        (void)::send(fds[i], &c, 1, MSG_NOSIGNAL);
        state[i] = -1;
    }
    waitAll(fds, state, POLLIN, 2);
    int echoed = 0, refused = 0, silent = 0, failed = 0;
    for (std::size_t i = 0; i < fds.size(); ++i) {
        char c = 0;
        if (state[i] == 0) {
            ++failed;
            std::fprintf(stderr, "connection %zu never connected: %s\n", i, std::strerror(why[i]));
        } else if (state[i] == -1) {
            ++silent;
        } else if (::recv(fds[i], &c, 1, 0) == 1 && c == 'x') {
            ++echoed;
        } else {
            ++refused;  // closed or reset after the connect
        }
        if (fds[i] >= 0) ::close(fds[i]);
    }
    std::printf("echoed=%d refused=%d silent=%d failed=%d\n", echoed, refused, silent, failed);
    return 0;
}

int hold(const Target& to, double seconds) {
    auto t0 = Clock::now();
    auto end = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto ended = [&](const char* why) {
        std::printf("ended after %.1f s (%s)\n", std::chrono::duration<double>(Clock::now() - t0).count(), why);
        return 1;
    };
    int fd = ::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, to.addr(), to.len) != 0) {
        return ended(std::strerror(errno));
    }
    while (Clock::now() < end) {
        // An echo may take until the end of the hold, and no longer.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now()).count() + 1;
        timeval limit{static_cast<time_t>(left / 1'000'000), static_cast<suseconds_t>(left % 1'000'000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        char c = 'y';
        if (::send(fd, &c, 1, MSG_NOSIGNAL) != 1) return ended(std::strerror(errno));
        ssize_t n = ::recv(fd, &c, 1, 0);
        if (n == 0) return ended("closed");
        if (n < 0) return ended(errno == EAGAIN ? "no echo" : std::strerror(errno));
        ::usleep(100'000);
    }
    ::close(fd);
    std::printf("held\n");
    return 0;
}

bool parseAddress(const char* host, const char* port, Target& to) {
    to = {};
    auto p = htons(static_cast<std::uint16_t>(std::atoi(port)));
    auto* v4 = reinterpret_cast<sockaddr_in*>(&to.ss);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&to.ss);
    if (::inet_pton(AF_INET, host, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = p;
        to.len = sizeof *v4;
        return true;
    }
    if (::inet_pton(AF_INET6, host, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = p;
        to.len = sizeof *v6;
        return true;
    }
    std::fprintf(stderr, "%s: not an IPv4 or IPv6 address\n", host);
    return false;
}

// The descriptors a busy program holds besides its connections (NEWFLOWS_FDS), sockets as a
// browser's are; the soft limit is raised to the hard one for them.
std::vector<int> holdDescriptors() {
    const char* n = std::getenv("NEWFLOWS_FDS");
    std::vector<int> fds;
    if (!n) return fds;
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
    for (int i = 0, want = std::atoi(n); i < want; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            std::perror("NEWFLOWS_FDS");
            break;
        }
        fds.push_back(fd);
    }
    return fds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "serve") == 0) return serve(std::atoi(argv[2]));
    Target to;
    Target fromAddr;
    const char* from = std::getenv("NEWFLOWS_FROM");
    if (from && !parseAddress(from, "0", fromAddr)) return 2;
    if (argc == 5 && std::strcmp(argv[1], "hold") == 0) {
        return parseAddress(argv[2], argv[3], to) ? hold(to, std::atof(argv[4])) : 2;
    }
    if (argc == 5 && std::strcmp(argv[1], "burst") == 0) {
        return parseAddress(argv[2], argv[3], to) ? burst(to, from ? &fromAddr : nullptr, std::atoi(argv[4])) : 2;
    }
    if (argc != 5) {
        std::fprintf(stderr,
                     "usage: %s HOST PORT N NAME | %s serve PORT | %s hold HOST PORT SECONDS | %s burst HOST PORT N\n",
                     argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    if (!parseAddress(argv[1], argv[2], to)) return 2;
    std::vector<int> held = holdDescriptors();
    const bool scatter = std::getenv("NEWFLOWS_SCATTER") != nullptr && !held.empty();
    std::mt19937 pick(12345);
    const int n = std::atoi(argv[3]);
    const char* name = argv[4];
    // From connect() to the first echoed byte as well: a path that answers the handshake itself
    // (the engine) moves the far side's connect into the first round trip, one that connects
    // first (pasta) into connect(); only the sum compares the two.
    std::vector<double> connect, rtt, firstByte;
    int failed = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        double c = 0, r = 0;
        // A hole somewhere among the held descriptors, where the new socket lands.
        std::size_t hole = scatter ? pick() % held.size() : 0;
        if (scatter) ::close(held[hole]);
        bool ok = oneFlow(to, from ? &fromAddr : nullptr, c, r);
        if (scatter) held[hole] = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (!ok) {
            ++failed;
            continue;
        }
        connect.push_back(c);
        rtt.push_back(r);
        firstByte.push_back(c + r);
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%s_conn_rate: %.0f conn/s\n", name, secs > 0 ? static_cast<double>(connect.size()) / secs : 0.0);
    std::printf("%s_connect_p50: %.0f us\n", name, quantile(connect, 0.5));
    std::printf("%s_connect_p99: %.0f us\n", name, quantile(connect, 0.99));
    std::printf("%s_rtt_p50: %.0f us\n", name, quantile(rtt, 0.5));
    std::printf("%s_rtt_p99: %.0f us\n", name, quantile(rtt, 0.99));
    std::printf("%s_first_byte_p50: %.0f us\n", name, quantile(firstByte, 0.5));
    std::printf("%s_first_byte_p99: %.0f us\n", name, quantile(firstByte, 0.99));
    std::printf("%s_failed: %d of %d\n", name, failed, n);
    for (int fd : held) ::close(fd);
    return 0;
}

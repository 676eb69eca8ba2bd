#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/policy/dnsfilter.h"
#include "engine/policy/limiter.h"
#include "engine/policy/procmap.h"
#include "engine/traffic/adapteraddr.h"
#include "platform/linux/proctable.h"

using namespace nuvani::engine;
using Clock = std::chrono::steady_clock;

namespace {

// The rows the engine asks the tables for: its adapter's own addresses (and the wildcards).
const asio::ip::address kAdapter[] = {adapterIPv4(), adapterIPv6()};

double nsSince(Clock::time_point t0, std::size_t n) {
    return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

// Bound UDP sockets of our own, so the table read has a known number of rows to map.
std::vector<int> openSockets(int n) {
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
        int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) break;
        fds.push_back(fd);
    }
    return fds;
}

// Leaves `n` loopback connections in TIME_WAIT, as a busy desktop's browsing does: rows that the
// text table prints and a reader must skip, and that socket diagnostics leave out.
void makeTimeWaits(int n) {
    int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(ls, 128) != 0) return;
    ::getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
    for (int i = 0; i < n; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(c, reinterpret_cast<sockaddr*>(&sa), len) != 0) {
            ::close(c);
            break;
        }
        ::close(::accept(ls, nullptr, nullptr));
        ::close(c);
    }
    ::close(ls);
}

}  // namespace

int main() {
    {
        makeTimeWaits(5000);
        constexpr int kReads = 20;
        for (const char* name : {"text", "diag"}) {
            auto table = std::string_view(name) == "text" ? nuvani::platform::linuxProcTable("/proc")
                                                          : nuvani::platform::linuxSocketDiagTable("/proc");
            auto t0 = Clock::now();
            for (int i = 0; i < kReads; ++i) (void)table->read(false, kAdapter);
            std::printf("procmap_tcp_table_read_5000_time_wait_%s: %.2f ms\n", name, nsSince(t0, kReads) / 1e6);
        }
    }
    {
        auto fds = openSockets(1000);
        auto table = nuvani::platform::systemProcTable();
        constexpr int kReads = 20;
        auto t0 = Clock::now();
        std::size_t rows = 0;
        for (int i = 0; i < kReads; ++i) rows += table->read(true, kAdapter).valueOr({}).size();
        std::printf("procmap_udp_table_read: %.2f ms (%zu rows)\n", nsSince(t0, kReads) / 1e6, rows / kReads);
        for (int fd : fds) ::close(fd);
    }
    {
        procResolver r(nuvani::platform::systemProcTable());
        int fd = openSockets(1).at(0);
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
        std::uint16_t port = ntohs(sa.sin_port);
        nuvani::platform::FlowSocket flows[] = {
            {true, asio::ip::make_address("198.18.0.1"), port, asio::ip::make_address("192.0.2.9"), 53}};
        (void)r.ReadAndResolve(true, flows);
        // What the loop pays for a new flow whose owner is known already.
        constexpr std::size_t kLookups = 1'000'000;
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < kLookups; ++i) (void)r.Peek(flows[0]);
        std::printf("procmap_lookup_hit: %.0f ns\n", nsSince(t0, kLookups));
        ::close(fd);
    }
    {
        std::vector<std::uint8_t> q = {0xBE, 0xEF, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 6, 'c', 'a', 'c', 'h', 'e', '1',
                                       12,   's',  't', 'e', 'a', 'm', 'c', 'o', 'n', 't', 'e', 'n', 't',
                                       3,    'c',  'o', 'm', 0,   0,   1,   0,   1};
        auto suffixes = dnsSuffixes({"windows-update", "cloud-sync", "game-updates"});
        constexpr std::size_t kQueries = 1'000'000;
        std::size_t blocked = 0;
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < kQueries; ++i) {
            auto n = dnsQueryName(q);
            blocked += n.ok && dnsNameMatches(n.name, suffixes);
        }
        std::printf("dns_query_name_and_match: %.0f ns (%zu refused)\n", nsSince(t0, kQueries), blocked);
    }
    {
        limiter l;
        constexpr std::size_t kCalls = 1'000'000;
        auto t0 = Clock::now();
        for (std::size_t i = 0; i < kCalls; ++i) (void)l.reserve(1, 1'000'000'000'000);
        std::printf("limiter_reserve: %.0f ns\n", nsSince(t0, kCalls));

        constexpr int kThreads = 8;
        std::vector<std::thread> threads;
        t0 = Clock::now();
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (std::size_t i = 0; i < kCalls / kThreads; ++i) (void)l.reserve(1, 1'000'000'000'000);
            });
        for (auto& t : threads) t.join();
        std::printf("limiter_reserve_8_threads: %.0f ns\n", nsSince(t0, kCalls));
    }
}

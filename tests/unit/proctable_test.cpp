#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "engine/policy/procmap.h"
#include "platform/linux/proctable.h"

namespace fs = std::filesystem;
using nuvani::engine::procResolver;
using nuvani::platform::linuxProcTable;
using nuvani::platform::SocketRow;
using nuvani::platform::systemProcTable;

namespace {

// A bound socket on an IPv4 address with an ephemeral port, closed at the end of the test.
// IP_FREEBIND lets it take 198.18.0.1 although no interface here has that address.
// An address with a colon makes an IPv6 socket (dual-stack, so it also carries IPv4).
struct BoundSocket {
    BoundSocket(int type, const char* addr) {
        bool v6 = std::string_view(addr).find(':') != std::string_view::npos;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
        int one = 1, zero = 0;
        ::setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
        if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        sockaddr_storage ss{};
        socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
        ss.ss_family = v6 ? AF_INET6 : AF_INET;
        ::inet_pton(ss.ss_family, addr, v6 ? static_cast<void*>(&sa6->sin6_addr) : &sa4->sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
        if (type == SOCK_STREAM && ::listen(fd, 1) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        port = ntohs(v6 ? sa6->sin6_port : sa4->sin_port);
    }
    ~BoundSocket() { ::close(fd); }
    int fd = -1;
    std::uint16_t port = 0;
};

struct TempDir {
    TempDir() {
        char tmpl[] = "/tmp/proctable_test.XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    void write(const std::string& rel, const std::string& text) {
        fs::create_directories(fs::path(path / rel).parent_path());
        std::ofstream(path / rel) << text;
    }
    void link(const std::string& rel, const std::string& target) {
        fs::create_directories(fs::path(path / rel).parent_path());
        fs::create_directory_symlink(target, path / rel);
    }
    fs::path path;
};

struct ProcTableOwners {
    std::unique_ptr<nuvani::platform::ProcTable> table;
    std::map<std::uint16_t, std::uint32_t> byPort;
};

}  // namespace

TEST(LinuxProcTable, NamesThisProcessForWildcardAndAdapterPortsOnly) {
    struct Case {
        int type;
        const char* addr;
        std::string want;
    };
    std::vector<Case> cases = {
        {SOCK_STREAM, "0.0.0.0", "policy_test"},
        {SOCK_STREAM, "198.18.0.1", "policy_test"},
        {SOCK_STREAM, "127.0.0.1", ""},
        {SOCK_DGRAM, "0.0.0.0", "policy_test"},
        {SOCK_DGRAM, "198.18.0.1", "policy_test"},
        {SOCK_DGRAM, "127.0.0.1", ""},
        {SOCK_STREAM, "::", "policy_test"},
        {SOCK_STREAM, "::ffff:198.18.0.1", "policy_test"},
        {SOCK_STREAM, "::ffff:127.0.0.1", ""},
        {SOCK_DGRAM, "::", "policy_test"},
        {SOCK_DGRAM, "::ffff:127.0.0.1", ""},
        {SOCK_DGRAM, "::1", ""},
    };
    std::vector<std::unique_ptr<BoundSocket>> socks;
    for (const auto& c : cases) {
        socks.push_back(std::make_unique<BoundSocket>(c.type, c.addr));
        // Containers often run without IPv6; the IPv4 cases must hold everywhere.
        if (std::string_view(c.addr).find(':') == std::string_view::npos) {
            ASSERT_NE(socks.back()->port, 0) << c.addr;
        }
    }
    procResolver resolver(systemProcTable());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        bool udp = cases[i].type == SOCK_DGRAM;
        if (socks[i]->port == 0) {
            std::printf("skipped: no IPv6 socket on %s here\n", cases[i].addr);
            continue;
        }
        std::uint16_t port[] = {socks[i]->port};
        EXPECT_EQ(resolver.ReadAndResolve(udp, port).at(0), cases[i].want)
            << (udp ? "udp " : "tcp ") << cases[i].addr << ":" << socks[i]->port;
    }
}

TEST(LinuxProcTable, RawRowsCarryAddressAndPid) {
    BoundSocket s(SOCK_DGRAM, "127.0.0.1");
    ASSERT_NE(s.port, 0);
    auto rows = systemProcTable()->read(true);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    auto it = std::find_if(rows->begin(), rows->end(), [&](const SocketRow& r) { return r.localPort == s.port; });
    ASSERT_NE(it, rows->end());
    EXPECT_EQ(it->localAddr, 0x7F000001u);
    EXPECT_EQ(it->pid, static_cast<std::uint32_t>(::getpid()));
}

TEST(LinuxProcTable, FakeTreeWithVanishedAndForeignEntries) {
    TempDir root;
    // Captured from a real /proc/net/tcp, with an unowned TIME_WAIT row (inode 0), a socket no
    // process holds any more, and a garbled line.
    root.write("net/tcp",
               "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1111 1 "
               "0000000000000000 100 0 0 10 0\n"
               "   1: 010012C6:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 2222 1 "
               "0000000000000000 100 0 0 10 0\n"
               "   2: 0100007F:0277 0100007F:B4D2 06 00000000:00000000 03:000011DB 00000000     0        0 0 3 "
               "0000000000000000\n"
               "   3: 0100007F:0035 00000000:0000 0A 00000000:00000000 00:00000000 00000000   101        0 3333 1 "
               "0000000000000000 100 0 0 10 0\n"
               "   4: garbage\n");
    root.write("net/udp",
               "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref "
               "pointer drops\n"
               "  120: 00000000:14E9 00000000:0000 07 00000000:00000000 00:00000000 00000000   104        0 4444 2 "
               "0000000000000000 0\n");
    // pid 100 holds 1111 and 4444; pid 300 shares 1111 after a fork; pid 150 holds 2222.
    // IPv6 rows: a v4-mapped 198.18.0.1 and a dual-stack wildcard are kept; ::1 is not; port
    // 22 is also held by the IPv4 row below, which wins.
    root.write("net/tcp6",
               "  sl  local_address                         remote_address                        st tx_queue "
               "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0000000000000000FFFF0000010012C6:1F91 00000000000000000000000000000000:0000 0A "
               "00000000:00000000 00:00000000 00000000  1000        0 5555 1 0000000000000000 100 0 0 10 0\n"
               "   1: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
               "00000000:00000000 00:00000000 00000000     0        0 6666 1 0000000000000000 100 0 0 10 0\n"
               "   2: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
               "00000000:00000000 00:00000000 00000000     0        0 7777 1 0000000000000000 100 0 0 10 0\n");
    root.link("150/fd/11", "socket:[5555]");
    root.link("150/fd/12", "socket:[6666]");
    root.link("150/fd/13", "socket:[7777]");
    root.link("100/fd/3", "socket:[1111]");
    root.link("100/fd/4", "/dev/null");
    root.link("100/fd/5", "socket:[4444]");
    root.link("100/exe", "/usr/sbin/SSHD (deleted)");
    root.link("300/fd/3", "socket:[1111]");
    root.link("150/fd/9", "socket:[2222]");
    root.link("150/fd/10", "pipe:[2222]");
    root.link("150/exe", "/usr/bin/nginx");
    // A process that exited between the listing and the scan: its directory has no fd.
    fs::create_directories(root.path / "200");
    root.link("self", "100");

    auto table = linuxProcTable(root.path.string());
    auto tcp = table->read(false);
    ASSERT_TRUE(tcp.ok()) << tcp.error().text();
    struct Row {
        std::uint32_t addr;
        std::uint16_t port;
        std::uint32_t pid;
    };
    std::vector<Row> want = {{0xC6120001, 8081, 150}, {0, 22, 150}, {0, 22, 100}, {0xC6120001, 8080, 150}};
    ASSERT_EQ(tcp->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*tcp)[i].localAddr, want[i].addr) << i;
        EXPECT_EQ((*tcp)[i].localPort, want[i].port) << i;
        EXPECT_EQ((*tcp)[i].pid, want[i].pid) << i;
    }

    auto udp = table->read(true);
    ASSERT_TRUE(udp.ok());
    ASSERT_EQ(udp->size(), 1u);
    EXPECT_EQ((*udp)[0].localPort, 5353);

    EXPECT_EQ(table->imagePath(100).valueOr(""), "/usr/sbin/SSHD");
    EXPECT_EQ(table->imagePath(150).valueOr(""), "/usr/bin/nginx");
    EXPECT_FALSE(table->imagePath(200).ok());

    procResolver resolver(std::move(table));
    std::uint16_t ports[] = {22, 8080, 8081};
    EXPECT_EQ(resolver.ReadAndResolve(false, ports), (std::vector<std::string>{"sshd", "nginx", "nginx"}));
}

// Owners found once are kept between reads; new sockets, sockets whose owner exited and sockets
// nobody holds must still come out right.
TEST(LinuxProcTable, LaterReadsFollowNewSocketsAndExitedOwners) {
    TempDir root;
    auto tcpTable = [&](std::initializer_list<std::pair<int, int>> portInodes) {
        std::string text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        int slot = 0;
        for (auto [port, inode] : portInodes) {
            char line[256];
            std::snprintf(line, sizeof line,
                          "%4d: 010012C6:%04X 0100007F:0050 01 00000000:00000000 00:00000000 00000000  1000        0 %d 1 "
                          "0000000000000000 20 4 0 10 -1\n",
                          slot++, port, inode);
            text += line;
        }
        root.write("net/tcp", text);
    };
    auto owners = [&](ProcTableOwners& out) {
        auto rows = out.table->read(false);
        ASSERT_TRUE(rows.ok()) << rows.error().text();
        out.byPort.clear();
        for (const auto& r : *rows) out.byPort[r.localPort] = r.pid;
    };
    ProcTableOwners got{linuxProcTable(root.path.string()), {}};

    root.link("100/fd/3", "socket:[1111]");
    root.link("150/fd/7", "socket:[3333]");
    tcpTable({{1000, 1111}});
    owners(got);
    EXPECT_EQ(got.byPort, (std::map<std::uint16_t, std::uint32_t>{{1000, 100}}));

    // A new socket of the same process, a new one of another, and one that no process holds.
    root.link("100/fd/4", "socket:[2222]");
    tcpTable({{1000, 1111}, {2000, 2222}, {3000, 3333}, {4000, 4444}});
    owners(got);
    EXPECT_EQ(got.byPort, (std::map<std::uint16_t, std::uint32_t>{{1000, 100}, {2000, 100}, {3000, 150}}));

    // Process 100 forked and exited: its child 300 holds the sockets now.
    fs::remove_all(root.path / "100");
    root.link("300/fd/3", "socket:[1111]");
    root.link("300/fd/4", "socket:[2222]");
    owners(got);
    EXPECT_EQ(got.byPort, (std::map<std::uint16_t, std::uint32_t>{{1000, 300}, {2000, 300}, {3000, 150}}));

    // A closed socket's port taken by a new socket of another process.
    root.link("150/fd/8", "socket:[5555]");
    tcpTable({{1000, 1111}, {2000, 5555}, {3000, 3333}});
    owners(got);
    EXPECT_EQ(got.byPort, (std::map<std::uint16_t, std::uint32_t>{{1000, 300}, {2000, 150}, {3000, 150}}));
}

TEST(LinuxProcTable, MissingTableIsAnError) {
    TempDir root;
    EXPECT_FALSE(linuxProcTable(root.path.string())->read(false).ok());
}

// The kernel's socket diagnostics give the rows; the tree (here one of the test's own, holding no
// text tables at all, so nothing can come from them) gives the owners.
TEST(LinuxProcTable, SocketDiagnosticsRowsWithTheTreesOwners) {
    struct Case {
        int type;
        const char* addr;
        std::uint32_t want;  // the row's address; ~0 when no row may appear
    };
    std::vector<Case> cases = {
        {SOCK_STREAM, "0.0.0.0", 0},
        {SOCK_STREAM, "198.18.0.1", 0xC6120001},
        {SOCK_DGRAM, "127.0.0.1", 0x7F000001},
        {SOCK_STREAM, "::", 0},
        {SOCK_DGRAM, "::ffff:198.18.0.1", 0xC6120001},
        {SOCK_STREAM, "::1", ~0u},
    };
    TempDir root;
    std::vector<std::unique_ptr<BoundSocket>> socks;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        socks.push_back(std::make_unique<BoundSocket>(cases[i].type, cases[i].addr));
        struct stat st {};
        if (socks.back()->port == 0 || ::fstat(socks.back()->fd, &st) != 0) continue;
        root.link(std::to_string(4000 + i) + "/fd/3", "socket:[" + std::to_string(st.st_ino) + "]");
    }
    auto table = nuvani::platform::linuxSocketDiagTable(root.path.string());
    std::map<bool, std::vector<SocketRow>> rows;
    for (bool udp : {false, true}) {
        auto r = table->read(udp);
        ASSERT_TRUE(r.ok()) << r.error().text();
        rows[udp] = *r;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        if (socks[i]->port == 0) {
            std::printf("skipped: no socket on %s here\n", c.addr);
            continue;
        }
        const auto& list = rows[c.type == SOCK_DGRAM];
        auto it = std::find_if(list.begin(), list.end(), [&](const SocketRow& r) { return r.localPort == socks[i]->port; });
        if (c.want == ~0u) {
            EXPECT_EQ(it, list.end()) << c.addr;
            continue;
        }
        ASSERT_NE(it, list.end()) << c.addr;
        EXPECT_EQ(it->localAddr, c.want) << c.addr;
        EXPECT_EQ(it->pid, 4000 + i) << c.addr;
    }
}

// The kernel is asked about one flow's socket by both its ends: this process's own connected
// TCP socket, its UDP sockets (bound only, and connected), and ends that match no socket.
TEST(LinuxProcTable, FlowOwnerFindsTheOneSocketOfAFlow) {
    auto table = systemProcTable();
    if (!table->perSocket()) GTEST_SKIP() << "no socket diagnostics here";
    const std::uint32_t lo = 0x7F000001;
    const auto self = static_cast<std::uint32_t>(::getpid());

    BoundSocket listener(SOCK_STREAM, "127.0.0.1");
    ASSERT_NE(listener.port, 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(listener.port);
    to.sin_addr.s_addr = htonl(lo);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&me), &len);
    const std::uint16_t clientPort = ntohs(me.sin_port);

    BoundSocket udpBound(SOCK_DGRAM, "0.0.0.0");
    BoundSocket udpConnected(SOCK_DGRAM, "127.0.0.1");
    ASSERT_NE(udpBound.port, 0);
    ASSERT_NE(udpConnected.port, 0);
    sockaddr_in dns{};
    dns.sin_family = AF_INET;
    dns.sin_port = htons(53);
    dns.sin_addr.s_addr = htonl(lo);
    ASSERT_EQ(::connect(udpConnected.fd, reinterpret_cast<sockaddr*>(&dns), sizeof dns), 0);

    struct Case {
        const char* what;
        nuvani::platform::FlowSocket flow;
        bool found;
    };
    std::vector<Case> cases = {
        {"connected TCP", {false, lo, clientPort, lo, listener.port}, true},
        {"TCP, another far port", {false, lo, clientPort, lo, static_cast<std::uint16_t>(listener.port + 1)}, false},
        {"UDP bound to the wildcard", {true, lo, udpBound.port, 0x08080808, 53}, true},
        {"connected UDP", {true, lo, udpConnected.port, lo, 53}, true},
        {"connected UDP, another far end", {true, lo, udpConnected.port, lo, 54}, false},
        {"no socket on the port", {true, lo, 1, lo, 53}, false},
    };
    for (const auto& c : cases) {
        auto got = table->flowOwner(c.flow);
        if (!c.found) {
            EXPECT_FALSE(got.ok()) << c.what;
            continue;
        }
        ASSERT_TRUE(got.ok()) << c.what << ": " << got.error().text();
        EXPECT_EQ(*got, self) << c.what;
    }
    ::close(client);
}

// The quick query, which the engine's loop makes for each new flow, settles a socket of a
// process that opened one lately, and only within its budget of descriptors; anything else is
// left to the full query.
TEST(LinuxProcTable, QuickFlowOwnerLooksOnlyAtTheLatestOwners) {
    auto table = systemProcTable();
    if (!table->perSocket()) GTEST_SKIP() << "no socket diagnostics here";
    const std::uint32_t lo = 0x7F000001;
    const auto self = static_cast<std::uint32_t>(::getpid());
    auto flowOf = [&](const BoundSocket& s) { return nuvani::platform::FlowSocket{true, lo, s.port, 0x08080808, 53}; };

    BoundSocket first(SOCK_DGRAM, "0.0.0.0");
    ASSERT_NE(first.port, 0);
    EXPECT_FALSE(table->flowOwnerQuick(flowOf(first)).ok()) << "no owner is known yet";
    auto full = table->flowOwner(flowOf(first));
    ASSERT_TRUE(full.ok()) << full.error().text();
    EXPECT_EQ(*full, self);

    BoundSocket second(SOCK_DGRAM, "0.0.0.0");
    ASSERT_NE(second.port, 0);
    auto quick = table->flowOwnerQuick(flowOf(second));
    ASSERT_TRUE(quick.ok()) << quick.error().text();
    EXPECT_EQ(*quick, self);

    // A socket behind a few hundred other descriptors is past the quick query's budget.
    std::vector<int> filler;
    for (int i = 0; i < 300; ++i) filler.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    BoundSocket far(SOCK_DGRAM, "0.0.0.0");
    ASSERT_NE(far.port, 0);
    EXPECT_FALSE(table->flowOwnerQuick(flowOf(far)).ok());
    full = table->flowOwner(flowOf(far));
    ASSERT_TRUE(full.ok()) << full.error().text();
    EXPECT_EQ(*full, self);

    // Where the last one was found is looked at first, however far down the table: a program
    // that closes its connection and opens the next gets the same descriptor again, one that
    // opens several at once the next ones.
    std::optional<BoundSocket> again;
    again.emplace(SOCK_DGRAM, "0.0.0.0");
    ASSERT_NE(again->port, 0);
    const int againFd = again->fd;
    ASSERT_EQ(againFd, far.fd + 1) << "descriptors are given out lowest first";
    quick = table->flowOwnerQuick(flowOf(*again));
    ASSERT_TRUE(quick.ok()) << "the next descriptor: " << quick.error().text();
    EXPECT_EQ(*quick, self);
    again.reset();
    BoundSocket reused(SOCK_DGRAM, "0.0.0.0");
    ASSERT_NE(reused.port, 0);
    ASSERT_EQ(reused.fd, againFd);
    quick = table->flowOwnerQuick(flowOf(reused));
    ASSERT_TRUE(quick.ok()) << "the same descriptor again: " << quick.error().text();
    EXPECT_EQ(*quick, self);
    for (int fd : filler) ::close(fd);
}

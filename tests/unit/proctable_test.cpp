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
#include <optional>

#include "engine/policy/procmap.h"
#include "platform/linux/proctable.h"

namespace fs = std::filesystem;
using nuvani::engine::procResolver;
using nuvani::platform::linuxProcTable;
using nuvani::platform::FlowSocket;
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

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

// The rows the engine asks for: its adapter's addresses (and the wildcards).
const asio::ip::address kAdapterAddrs[] = {ip("198.18.0.1"), ip("fd00:4e56::1")};

struct ProcTableOwners {
    std::unique_ptr<nuvani::platform::ProcTable> table;
    std::map<std::uint16_t, std::uint32_t> byPort;
};

}  // namespace

// Each socket is asked for as the flow of a program on the adapter's address of its family (the
// IPv4 one for IPv4 and dual-stack sockets).
TEST(LinuxProcTable, NamesThisProcessForWildcardAndAdapterPortsOnly) {
    struct Case {
        int type;
        const char* addr;
        const char* flowFrom;
        std::string want;
    };
    std::vector<Case> cases = {
        {SOCK_STREAM, "0.0.0.0", "198.18.0.1", "policy_test"},
        {SOCK_STREAM, "198.18.0.1", "198.18.0.1", "policy_test"},
        {SOCK_STREAM, "127.0.0.1", "198.18.0.1", ""},
        {SOCK_DGRAM, "0.0.0.0", "198.18.0.1", "policy_test"},
        {SOCK_DGRAM, "198.18.0.1", "198.18.0.1", "policy_test"},
        {SOCK_DGRAM, "127.0.0.1", "198.18.0.1", ""},
        {SOCK_STREAM, "::", "198.18.0.1", "policy_test"},
        {SOCK_STREAM, "::", "fd00:4e56::1", "policy_test"},
        {SOCK_STREAM, "::ffff:198.18.0.1", "198.18.0.1", "policy_test"},
        {SOCK_STREAM, "::ffff:127.0.0.1", "198.18.0.1", ""},
        {SOCK_STREAM, "fd00:4e56::1", "fd00:4e56::1", "policy_test"},
        {SOCK_DGRAM, "::", "198.18.0.1", "policy_test"},
        {SOCK_DGRAM, "fd00:4e56::1", "fd00:4e56::1", "policy_test"},
        {SOCK_DGRAM, "::ffff:127.0.0.1", "198.18.0.1", ""},
        {SOCK_DGRAM, "::1", "fd00:4e56::1", ""},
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
        bool v6 = std::string_view(cases[i].flowFrom).find(':') != std::string_view::npos;
        FlowSocket flows[] = {{udp, ip(cases[i].flowFrom), socks[i]->port, ip(v6 ? "2001:db8:1::2" : "203.0.113.2"), 443}};
        EXPECT_EQ(resolver.ReadAndResolve(udp, flows).at(0), cases[i].want)
            << (udp ? "udp " : "tcp ") << cases[i].addr << ":" << socks[i]->port << " from " << cases[i].flowFrom;
    }
}

TEST(LinuxProcTable, RawRowsCarryAddressAndPid) {
    BoundSocket s(SOCK_DGRAM, "127.0.0.1");
    ASSERT_NE(s.port, 0);
    const asio::ip::address lo[] = {ip("127.0.0.1")};
    auto rows = systemProcTable()->read(true, lo);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    auto it = std::find_if(rows->begin(), rows->end(), [&](const SocketRow& r) { return r.localPort == s.port; });
    ASSERT_NE(it, rows->end());
    EXPECT_EQ(it->localAddr, ip("127.0.0.1"));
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
    // IPv6 rows: a v4-mapped 198.18.0.1, a dual-stack wildcard and the adapter's own IPv6
    // address are kept; ::1 is not; port 22 is also held by the IPv4 row below.
    root.write("net/tcp6",
               "  sl  local_address                         remote_address                        st tx_queue "
               "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
               "   0: 0000000000000000FFFF0000010012C6:1F91 00000000000000000000000000000000:0000 0A "
               "00000000:00000000 00:00000000 00000000  1000        0 5555 1 0000000000000000 100 0 0 10 0\n"
               "   1: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 0A "
               "00000000:00000000 00:00000000 00000000     0        0 6666 1 0000000000000000 100 0 0 10 0\n"
               "   2: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
               "00000000:00000000 00:00000000 00000000     0        0 7777 1 0000000000000000 100 0 0 10 0\n"
               "   3: 564E00FD000000000000000001000000:1F92 B80D0120000001000000000002000000:01BB 01 "
               "00000000:00000000 00:00000000 00000000  1000        0 8888 1 0000000000000000 20 4 0 10 -1\n");
    root.link("150/fd/11", "socket:[5555]");
    root.link("150/fd/12", "socket:[6666]");
    root.link("150/fd/13", "socket:[7777]");
    root.link("150/fd/14", "socket:[8888]");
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
    auto tcp = table->read(false, kAdapterAddrs);
    ASSERT_TRUE(tcp.ok()) << tcp.error().text();
    struct Row {
        const char* addr;
        std::uint16_t port;
        const char* remote;
        std::uint16_t remotePort;
        std::uint32_t pid;
    };
    std::vector<Row> want = {{"198.18.0.1", 8081, "::", 0, 150},
                             {"::", 22, "::", 0, 150},
                             {"fd00:4e56::1", 8082, "2001:db8:1::2", 443, 150},
                             {"0.0.0.0", 22, "0.0.0.0", 0, 100},
                             {"198.18.0.1", 8080, "0.0.0.0", 0, 150}};
    ASSERT_EQ(tcp->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*tcp)[i].localAddr, ip(want[i].addr)) << i;
        EXPECT_EQ((*tcp)[i].localPort, want[i].port) << i;
        EXPECT_EQ((*tcp)[i].remoteAddr, ip(want[i].remote)) << i;
        EXPECT_EQ((*tcp)[i].remotePort, want[i].remotePort) << i;
        EXPECT_EQ((*tcp)[i].pid, want[i].pid) << i;
    }

    auto udp = table->read(true, kAdapterAddrs);
    ASSERT_TRUE(udp.ok());
    ASSERT_EQ(udp->size(), 1u);
    EXPECT_EQ((*udp)[0].localPort, 5353);

    EXPECT_EQ(table->imagePath(100).valueOr(""), "/usr/sbin/SSHD");
    EXPECT_EQ(table->imagePath(150).valueOr(""), "/usr/bin/nginx");
    EXPECT_FALSE(table->imagePath(200).ok());

    procResolver resolver(std::move(table));
    auto flow = [](const char* from, std::uint16_t port, const char* to) { return FlowSocket{false, ip(from), port, ip(to), 443}; };
    FlowSocket flows[] = {flow("198.18.0.1", 22, "203.0.113.2"), flow("198.18.0.1", 8080, "203.0.113.2"),
                          flow("198.18.0.1", 8081, "203.0.113.2"), flow("fd00:4e56::1", 8082, "2001:db8:1::2")};
    EXPECT_EQ(resolver.ReadAndResolve(false, flows), (std::vector<std::string>{"sshd", "nginx", "nginx", "nginx"}));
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
        auto rows = out.table->read(false, kAdapterAddrs);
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
    EXPECT_FALSE(linuxProcTable(root.path.string())->read(false, kAdapterAddrs).ok());
}

// The kernel's socket diagnostics give the rows; the tree (here one of the test's own, holding no
// text tables at all, so nothing can come from them) gives the owners.
TEST(LinuxProcTable, SocketDiagnosticsRowsWithTheTreesOwners) {
    struct Case {
        int type;
        const char* addr;
        const char* want;  // the row's address; null when no row may appear
    };
    std::vector<Case> cases = {
        {SOCK_STREAM, "0.0.0.0", "0.0.0.0"},
        {SOCK_STREAM, "198.18.0.1", "198.18.0.1"},
        {SOCK_DGRAM, "127.0.0.1", "127.0.0.1"},
        {SOCK_STREAM, "::", "::"},
        {SOCK_DGRAM, "::ffff:198.18.0.1", "198.18.0.1"},
        {SOCK_STREAM, "fd00:4e56::1", "fd00:4e56::1"},
        {SOCK_DGRAM, "fd00:4e56::1", "fd00:4e56::1"},
        {SOCK_STREAM, "::1", nullptr},
    };
    const asio::ip::address asked[] = {ip("198.18.0.1"), ip("fd00:4e56::1"), ip("127.0.0.1")};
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
        auto r = table->read(udp, asked);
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
        if (!c.want) {
            EXPECT_EQ(it, list.end()) << c.addr;
            continue;
        }
        ASSERT_NE(it, list.end()) << c.addr;
        EXPECT_EQ(it->localAddr, ip(c.want)) << c.addr;
        EXPECT_EQ(it->pid, 4000 + i) << c.addr;
    }
}

namespace {

std::uint64_t inodeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

// A socket connected to `to`, from an ephemeral port; its local end in `from`.
struct Connected {
    Connected(int type, const char* to, std::uint16_t port) {
        bool v6 = std::string_view(to).find(':') != std::string_view::npos;
        fd = ::socket(v6 ? AF_INET6 : AF_INET, type, 0);
        sockaddr_storage ss{};
        socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
        ss.ss_family = v6 ? AF_INET6 : AF_INET;
        auto* sa4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* sa6 = reinterpret_cast<sockaddr_in6*>(&ss);
        ::inet_pton(ss.ss_family, to, v6 ? static_cast<void*>(&sa6->sin6_addr) : &sa4->sin_addr);
        (v6 ? sa6->sin6_port : sa4->sin_port) = htons(port);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
        localPort = ntohs(v6 ? sa6->sin6_port : sa4->sin_port);
    }
    ~Connected() { ::close(fd); }
    int fd = -1;
    std::uint16_t localPort = 0;
};

}  // namespace

// The kernel is asked about one flow's socket by both its ends, IPv4 and IPv6 alike: this
// process's own connected TCP sockets, its UDP sockets (bound only, and connected), and ends that
// match no socket. The answer names the socket and its user; the socket's holder is this process.
TEST(LinuxProcTable, FindSocketFindsTheOneSocketOfAFlow) {
    auto table = systemProcTable();
    if (!table->perSocket()) GTEST_SKIP() << "no socket diagnostics here";
    const auto self = static_cast<std::uint32_t>(::getpid());

    BoundSocket listener(SOCK_STREAM, "127.0.0.1");
    ASSERT_NE(listener.port, 0);
    Connected client(SOCK_STREAM, "127.0.0.1", listener.port);
    ASSERT_NE(client.localPort, 0);
    BoundSocket udpBound(SOCK_DGRAM, "0.0.0.0");
    ASSERT_NE(udpBound.port, 0);
    Connected udpConnected(SOCK_DGRAM, "127.0.0.1", 53);
    ASSERT_NE(udpConnected.localPort, 0);
    // IPv6: a listener and a client on ::1, a UDP socket bound to ::1 and one connected.
    BoundSocket listener6(SOCK_STREAM, "::1");
    std::optional<Connected> client6;
    if (listener6.port != 0) client6.emplace(SOCK_STREAM, "::1", listener6.port);
    BoundSocket udpBound6(SOCK_DGRAM, "::1");
    Connected udpConnected6(SOCK_DGRAM, "::1", 53);
    const bool v6 = listener6.port != 0 && client6 && client6->localPort != 0 && udpBound6.port != 0 &&
                    udpConnected6.localPort != 0;
    if (!v6) std::printf("skipped: the IPv6 cases, no IPv6 loopback here\n");

    auto lo = ip("127.0.0.1"), lo6 = ip("::1");
    struct Case {
        const char* what;
        FlowSocket flow;
        int fd;  // the socket that must be found; -1: none may be
        bool needsV6;
    };
    std::vector<Case> cases = {
        {"connected TCP", {false, lo, client.localPort, lo, listener.port}, client.fd, false},
        {"TCP, another far port", {false, lo, client.localPort, lo, static_cast<std::uint16_t>(listener.port + 1)}, -1, false},
        {"UDP bound to the wildcard", {true, lo, udpBound.port, ip("8.8.8.8"), 53}, udpBound.fd, false},
        {"connected UDP", {true, lo, udpConnected.localPort, lo, 53}, udpConnected.fd, false},
        {"connected UDP, another far end", {true, lo, udpConnected.localPort, lo, 54}, -1, false},
        {"no socket on the port", {true, lo, 1, lo, 53}, -1, false},
        {"connected TCP over IPv6", {false, lo6, client6 ? client6->localPort : std::uint16_t(0), lo6, listener6.port},
         client6 ? client6->fd : -1, true},
        {"TCP over IPv6, another far port",
         {false, lo6, client6 ? client6->localPort : std::uint16_t(0), lo6, static_cast<std::uint16_t>(listener6.port + 1)},
         -1, true},
        {"UDP bound to ::1", {true, lo6, udpBound6.port, ip("2001:db8::53"), 53}, udpBound6.fd, true},
        {"connected UDP over IPv6", {true, lo6, udpConnected6.localPort, lo6, 53}, udpConnected6.fd, true},
        {"an IPv4 flow is not an IPv6 socket's on the same port", {true, lo, udpBound6.port, lo, 53}, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needsV6 && !v6) continue;
        auto got = table->findSocket(c.flow);
        ASSERT_TRUE(got.ok()) << got.error().text();
        if (c.fd < 0) {
            EXPECT_FALSE(got->has_value());
            continue;
        }
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->inode, inodeOf(c.fd));
        EXPECT_EQ((*got)->uid, static_cast<std::uint32_t>(::geteuid()));
        EXPECT_EQ(table->socketOwner((*got)->inode), self);
    }
}

// The holder of a socket is found wherever it sits in the process's table: first, behind a few
// hundred other descriptors, and on a descriptor given out again; a socket that no process holds
// has none.
TEST(LinuxProcTable, SocketOwnerFindsTheHolderAnywhereInItsTable) {
    auto table = systemProcTable();
    const auto self = static_cast<std::uint32_t>(::getpid());
    BoundSocket first(SOCK_DGRAM, "0.0.0.0");
    ASSERT_NE(first.port, 0);
    EXPECT_EQ(table->socketOwner(inodeOf(first.fd)), self);
    std::vector<int> filler;
    for (int i = 0; i < 300; ++i) filler.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    std::optional<BoundSocket> far;
    far.emplace(SOCK_DGRAM, "0.0.0.0");
    EXPECT_EQ(table->socketOwner(inodeOf(far->fd)), self);
    BoundSocket next(SOCK_DGRAM, "0.0.0.0");
    EXPECT_EQ(table->socketOwner(inodeOf(next.fd)), self);
    const int reusedFd = far->fd;
    far.reset();
    BoundSocket reused(SOCK_DGRAM, "0.0.0.0");
    ASSERT_EQ(reused.fd, reusedFd) << "descriptors are given out lowest first";
    EXPECT_EQ(table->socketOwner(inodeOf(reused.fd)), self);
    for (int fd : filler) ::close(fd);
    // Socket inodes are never this large.
    EXPECT_EQ(table->socketOwner(std::uint64_t(1) << 62), 0u);
}

// Whether other users' descriptors may be read is found by trying the first process: a tree
// without one says no.
TEST(LinuxProcTable, MayReadOthersIsTried) {
    TempDir root;
    EXPECT_FALSE(linuxProcTable(root.path.string())->mayReadOthers());
    root.link("1/fd/0", "/dev/null");
    EXPECT_TRUE(linuxProcTable(root.path.string())->mayReadOthers());
    if (::geteuid() == 0) {
        EXPECT_TRUE(systemProcTable()->mayReadOthers()) << "the administrator may";
    }
}

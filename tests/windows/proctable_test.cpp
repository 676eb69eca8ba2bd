// The socket tables with their owning processes. The UDP table is Wine's own, read for real (it
// names the owner of a dual-stack socket, not of an IPv4 one); Wine reports every TCP owner as
// 0, so the owners of TCP rows are checked through a fake of
// GetExtendedTcpTable that lays its rows out as the documentation describes, with the same
// buffer-size exchange.
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <gtest/gtest.h>

#include <cstring>

#include "platform/windows/proctable.h"

namespace nuvani::platform::win {
namespace {

struct Winsock {
    Winsock() {
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
    }
    ~Winsock() { ::WSACleanup(); }
};

struct Socket {
    SOCKET s = INVALID_SOCKET;
    ~Socket() {
        if (s != INVALID_SOCKET) ::closesocket(s);
    }
};

std::uint16_t boundPort(SOCKET s) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    return ss.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port)
                                   : ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

bool hasRow(const std::vector<SocketRow>& rows, const char* addr, std::uint16_t port, std::uint32_t pid) {
    for (const auto& r : rows)
        if (r.localAddr == ip(addr) && r.localPort == port && r.pid == pid) return true;
    return false;
}

// The rows the engine asks for: its adapter's addresses (and the wildcards).
const asio::ip::address kAdapterAddrs[] = {ip("198.18.0.1"), ip("fd00:4e56::1")};
const asio::ip::address kLoopback[] = {ip("127.0.0.1")};

TEST(WindowsProcTable, UdpOwnersForReal) {
    Winsock ws;
    Socket v4, v6;
    v4.s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(v4.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // A dual-stack socket on the unspecified address carries IPv4 traffic too.
    v6.s = ::socket(AF_INET6, SOCK_DGRAM, IPPROTO_UDP);
    DWORD off = 0;
    ::setsockopt(v6.s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&off), sizeof off);
    sockaddr_in6 a6{};
    a6.sin6_family = AF_INET6;
    ASSERT_EQ(::bind(v6.s, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);

    auto table = systemProcTable();
    auto rows = table->read(true, kLoopback);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    const std::uint32_t me = ::GetCurrentProcessId();
    // Wine 8 names no owner (0) for IPv4 UDP rows; Windows names this process.
    EXPECT_TRUE(hasRow(*rows, "127.0.0.1", boundPort(v4.s), me) || hasRow(*rows, "127.0.0.1", boundPort(v4.s), 0))
        << "127.0.0.1:" << boundPort(v4.s);
    EXPECT_TRUE(hasRow(*rows, "::", boundPort(v6.s), me)) << "[::]:" << boundPort(v6.s);

    auto path = table->imagePath(me);
    ASSERT_TRUE(path.ok()) << path.error().text();
    EXPECT_TRUE(path->ends_with("\\win_platform_test.exe")) << *path;
    EXPECT_FALSE(table->imagePath(0xfffffff0).ok()) << "no such process";
}

// Wine's TCP table lists the socket with owner 0, so only its presence is checked for real.
TEST(WindowsProcTable, TcpTableForReal) {
    Winsock ws;
    Socket l;
    l.s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(l.s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l.s, 1), 0);
    auto rows = systemProcTable()->read(false, kLoopback);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    bool found = false;
    for (const auto& r : *rows) found |= r.localAddr == ip("127.0.0.1") && r.localPort == boundPort(l.s);
    EXPECT_TRUE(found);
}

// Tables as GetExtendedTcpTable lays them out: a count, then rows; addresses and ports in
// network byte order.
struct FakeTables {
    std::vector<MIB_TCPROW_OWNER_PID> v4;
    std::vector<MIB_TCP6ROW_OWNER_PID> v6;
    DWORD v6Error = NO_ERROR;
    int calls = 0;

    template <class Table, class Row>
    static DWORD fill(const std::vector<Row>& rows, void* out, DWORD* size) {
        DWORD need = static_cast<DWORD>(offsetof(Table, table) + rows.size() * sizeof(Row));
        if (*size < need) {
            *size = need;
            return ERROR_INSUFFICIENT_BUFFER;
        }
        auto* t = static_cast<Table*>(out);
        t->dwNumEntries = static_cast<DWORD>(rows.size());
        if (!rows.empty()) std::memcpy(t->table, rows.data(), rows.size() * sizeof(Row));
        return NO_ERROR;
    }
    TableCalls calls_() {
        TableCalls c;
        c.tcp = [this](void* t, DWORD* size, ULONG family) -> DWORD {
            ++calls;
            if (family == AF_INET6) {
                if (v6Error != NO_ERROR) return v6Error;
                return fill<MIB_TCP6TABLE_OWNER_PID>(v6, t, size);
            }
            return fill<MIB_TCPTABLE_OWNER_PID>(v4, t, size);
        };
        c.udp = [](void*, DWORD*, ULONG) -> DWORD { return ERROR_NOT_SUPPORTED; };
        c.image = [](std::uint32_t pid) -> base::Result<std::string> {
            return std::string("C:\\Apps\\p") + std::to_string(pid) + ".exe";
        };
        return c;
    }
};

MIB_TCPROW_OWNER_PID row4(const char* addr, std::uint16_t port, DWORD pid) {
    MIB_TCPROW_OWNER_PID r{};
    r.dwState = MIB_TCP_STATE_ESTAB;
    ::inet_pton(AF_INET, addr, &r.dwLocalAddr);
    r.dwLocalPort = htons(port);
    r.dwRemotePort = htons(443);
    r.dwOwningPid = pid;
    return r;
}

MIB_TCP6ROW_OWNER_PID row6(const char* addr, std::uint16_t port, DWORD pid) {
    MIB_TCP6ROW_OWNER_PID r{};
    r.dwState = MIB_TCP_STATE_LISTEN;
    ::inet_pton(AF_INET6, addr, r.ucLocalAddr);
    r.dwLocalPort = htons(port);
    r.dwOwningPid = pid;
    return r;
}

TEST(WindowsProcTable, TcpRowsThroughAFakeOfTheCall) {
    FakeTables f;
    // More rows than the first buffer holds, so the size exchange is taken.
    for (std::uint16_t i = 0; i < 1200; ++i) f.v4.push_back(row4("198.18.0.1", static_cast<std::uint16_t>(40000 + i), 1000 + i));
    f.v4.push_back(row4("10.1.2.3", 51234, 4242));
    f.v6 = {row6("::ffff:198.18.0.1", 50000, 77), row6("::", 8080, 78), row6("fd00:4e56::1", 50001, 79),
            row6("::1", 50002, 80)};
    auto rows = windowsProcTable(f.calls_())->read(false, kAdapterAddrs);
    ASSERT_TRUE(rows.ok()) << rows.error().text();
    ASSERT_EQ(rows->size(), 3u + 1200u) << "v4-mapped, unspecified and the adapter's IPv6 rows; not ::1 nor 10.1.2.3";
    EXPECT_EQ((*rows)[0].localAddr, ip("198.18.0.1")) << "v4-mapped, given as IPv4";
    EXPECT_EQ((*rows)[0].localPort, 50000);
    EXPECT_EQ((*rows)[0].pid, 77u);
    EXPECT_EQ((*rows)[0].remotePort, 0) << "a listening socket has no far end";
    EXPECT_EQ((*rows)[1].localAddr, ip("::"));
    EXPECT_EQ((*rows)[1].localPort, 8080);
    EXPECT_TRUE(hasRow(*rows, "fd00:4e56::1", 50001, 79));
    EXPECT_TRUE(hasRow(*rows, "198.18.0.1", 40000, 1000));
    EXPECT_TRUE(hasRow(*rows, "198.18.0.1", 41199, 2199));
    EXPECT_EQ(rows->back().localPort, 41199) << "IPv4 rows come after the IPv6 ones";
    EXPECT_EQ(rows->back().remoteAddr, ip("0.0.0.0")) << "the far end as the row has it";
    EXPECT_EQ(rows->back().remotePort, 443);
    EXPECT_GT(f.calls, 2) << "the first buffer was too small for the IPv4 table";
    EXPECT_EQ(windowsProcTable(f.calls_())->imagePath(7).valueOr(""), "C:\\Apps\\p7.exe");

    // One family failing leaves the other's rows; both failing is an error.
    f.v6Error = ERROR_NOT_SUPPORTED;
    rows = windowsProcTable(f.calls_())->read(false, kAdapterAddrs);
    ASSERT_TRUE(rows.ok());
    EXPECT_EQ(rows->size(), 1200u);
    auto none = windowsProcTable(f.calls_())->read(true, kAdapterAddrs);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().text().find("UDP table"), std::string::npos) << none.error().text();
}

// A table that grows between the size query and the read is asked again; one that never stops
// growing is an error, not an endless loop.
TEST(WindowsProcTable, GrowingTables) {
    int calls = 0;
    TableCalls c;
    c.tcp = [&](void*, DWORD* size, ULONG) -> DWORD {
        ++calls;
        *size += 1u << 20;
        return ERROR_INSUFFICIENT_BUFFER;
    };
    c.udp = c.tcp;
    c.image = [](std::uint32_t) -> base::Result<std::string> { return base::Error::New("none"); };
    auto rows = windowsProcTable(c)->read(false, kAdapterAddrs);
    ASSERT_FALSE(rows.ok());
    EXPECT_LE(calls, 8);
}

}  // namespace
}  // namespace nuvani::platform::win

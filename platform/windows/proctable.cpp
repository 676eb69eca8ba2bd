/*
 * Lists the TCP or UDP sockets bound to the asked local addresses together with their owning
 * process ids, and looks up the image path of a process. A read fetches the raw IPv6 and IPv4
 * tables through the injected calls, then one templated pass turns the rows of the four table
 * layouts into SocketRow values, with ports in host order. The object keeps only those calls, so
 * each read takes a new snapshot of the tables.
 */
#include "platform/windows/proctable.h"

#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

namespace nuvani::platform {

namespace win {

namespace {

// A table may grow between the size query and the read; a few tries settle it.
constexpr int kReadTries = 4;

// The buffer comes back at its allocated size, not cut to what the call wrote, so readers must
// take the number of rows from the table's header and not from the buffer's length.
base::Result<std::vector<std::uint8_t>> fetch(const std::function<DWORD(void*, DWORD*, ULONG)>& call, ULONG family,
                                              const char* what) {
    std::vector<std::uint8_t> buf(16384);
    for (int i = 0; i < kReadTries; ++i) {
        DWORD size = static_cast<DWORD>(buf.size());
        DWORD rc = call(buf.data(), &size, family);
        if (rc == NO_ERROR) return buf;
        // Only a short buffer is worth another try. If the call asks for 40000 bytes, the next
        // buffer has 40000 + 10000 + 1024 = 51024.
        if (rc != ERROR_INSUFFICIENT_BUFFER) return error(what, rc);
        // Room for rows that appear before the next call.
        buf.assign(std::size_t(size) + std::size_t(size) / 4 + 1024, 0);
    }
    return base::Error::New(std::string(what) + ": the table kept growing");
}

// The port sits in the low 16 bits, in network byte order.
std::uint16_t hostPort(DWORD field) { return ntohs(static_cast<std::uint16_t>(field & 0xffff)); }

asio::ip::address addr4(DWORD networkOrder) {
    asio::ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &networkOrder, b.size());
    return asio::ip::address_v4(b);
}

// A v4-mapped address (::ffff:a.b.c.d) is given as its IPv4 address.
asio::ip::address addr6(const UCHAR (&a)[16]) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a, b.size());
    asio::ip::address_v6 v6(b);
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
}

// A socket bound to the wildcard address takes traffic for any local address, so it matches
// whatever the list holds; with an empty list only such sockets remain.
bool asked(const asio::ip::address& a, std::span<const asio::ip::address> local) {
    return a.is_unspecified() || std::find(local.begin(), local.end(), a) != local.end();
}

// The far end of a TCP row; a listening socket has none.
template <class Row>
void farEnd(const Row& r, SocketRow& out) {
    // The remote fields of a listening row have no meaning, so the SocketRow keeps its initial
    // values there.
    if (r.dwState == MIB_TCP_STATE_LISTEN) return;
    // IPv4 rows have dwRemoteAddr and IPv6 rows ucRemoteAddr. The test happens at compile time and
    // the branch not taken is not instantiated, so one template serves both layouts.
    if constexpr (requires { r.dwRemoteAddr; }) {
        out.remoteAddr = addr4(r.dwRemoteAddr);
    } else {
        out.remoteAddr = addr6(r.ucRemoteAddr);
    }
    out.remotePort = hostPort(r.dwRemotePort);
}

class WindowsTable final : public ProcTable {
public:
    explicit WindowsTable(TableCalls c) : c_(std::move(c)) {}

    // The IPv6 rows first, so that an IPv4 socket on the same port wins (the resolver keeps the
    // last of rows that match alike).
    base::Result<std::vector<SocketRow>> read(bool udp, std::span<const asio::ip::address> local) override {
        std::vector<SocketRow> rows;
        auto v6 = fetch(udp ? c_.udp : c_.tcp, AF_INET6, udp ? "UDP table (IPv6)" : "TCP table (IPv6)");
        auto v4 = fetch(udp ? c_.udp : c_.tcp, AF_INET, udp ? "UDP table" : "TCP table");
        // One family failing is tolerated and the other's rows are still returned; only when both
        // fail does the caller get an error, the IPv4 one.
        if (!v4 && !v6) return v4.error();
        if (v6) {
            if (udp) collect<MIB_UDP6TABLE_OWNER_PID>(*v6, local, rows);
            else collect<MIB_TCP6TABLE_OWNER_PID>(*v6, local, rows);
        }
        if (v4) {
            if (udp) collect<MIB_UDPTABLE_OWNER_PID>(*v4, local, rows);
            else collect<MIB_TCPTABLE_OWNER_PID>(*v4, local, rows);
        }
        return rows;
    }

    base::Result<std::string> imagePath(std::uint32_t pid) override { return c_.image(pid); }

private:
    // The row count comes first; a count that claims more rows than the buffer holds is cut.
    template <class Table>
    static std::size_t rowCount(const std::vector<std::uint8_t>& buf) {
        if (buf.size() < sizeof(DWORD)) return 0;
        DWORD n = 0;
        std::memcpy(&n, buf.data(), sizeof n);
        // The rows begin after the count. With 24-byte IPv4 TCP rows, a 16384-byte buffer holds
        // (16384 - 4) / 24 = 682 of them, so a claimed count of 1000 becomes 682.
        std::size_t fit = (buf.size() - offsetof(Table, table)) / sizeof(Table::table[0]);
        return std::min<std::size_t>(n, fit);
    }
    template <class Table>
    static void collect(const std::vector<std::uint8_t>& buf, std::span<const asio::ip::address> local,
                        std::vector<SocketRow>& rows) {
        const auto* t = reinterpret_cast<const Table*>(buf.data());
        for (std::size_t i = 0, n = rowCount<Table>(buf); i < n; ++i) {
            const auto& r = t->table[i];
            SocketRow row;
            if constexpr (requires { r.dwLocalAddr; }) {
                row.localAddr = addr4(r.dwLocalAddr);
            } else {
                row.localAddr = addr6(r.ucLocalAddr);
            }
            if (!asked(row.localAddr, local)) continue;
            // Port 8080 is 0x1F90 and lies in memory as 1F 90; a little-endian read gives 0x901F,
            // which hostPort swaps back.
            row.localPort = hostPort(r.dwLocalPort);
            row.pid = r.dwOwningPid;
            // UDP rows have no state and no remote end, so for them this compiles to nothing.
            if constexpr (requires { r.dwState; }) farEnd(r, row);
            rows.push_back(row);
        }
    }

    TableCalls c_;
};

}  // namespace

TableCalls systemTableCalls() {
    TableCalls c;
    c.tcp = [](void* t, DWORD* size, ULONG family) {
        return ::GetExtendedTcpTable(t, size, FALSE, family, TCP_TABLE_OWNER_PID_ALL, 0);
    };
    c.udp = [](void* t, DWORD* size, ULONG family) {
        return ::GetExtendedUdpTable(t, size, FALSE, family, UDP_TABLE_OWNER_PID, 0);
    };
    c.image = [](std::uint32_t pid) -> base::Result<std::string> {
        // The limited query right is enough for the image name and is granted for more processes
        // than the full one.
        Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!h) return lastError("open process " + std::to_string(pid));
        std::wstring buf(1024, L'\0');
        for (;;) {
            DWORD n = static_cast<DWORD>(buf.size());
            if (::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) {
                // On success n is the length without the terminator, so this cuts off the unused
                // rest of the buffer.
                buf.resize(n);
                return narrow(buf);
            }
            DWORD e = ::GetLastError();
            // The buffer doubles from 1024 up to 32768 characters, enough for the longest path
            // Windows allows; a failure at that size is final, which also bounds the loop.
            if (e != ERROR_INSUFFICIENT_BUFFER || buf.size() >= 32768)
                return error("image name of process " + std::to_string(pid), e);
            buf.resize(buf.size() * 2);
        }
    };
    return c;
}

std::unique_ptr<ProcTable> windowsProcTable(TableCalls calls) { return std::make_unique<WindowsTable>(std::move(calls)); }

}  // namespace win

std::unique_ptr<ProcTable> systemProcTable() { return win::windowsProcTable(win::systemTableCalls()); }

}  // namespace nuvani::platform

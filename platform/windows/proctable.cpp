#include "platform/windows/proctable.h"

#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <cstring>
#include <vector>

namespace nuvani::platform {

namespace win {

namespace {

// A table may grow between the size query and the read; a few tries settle it.
constexpr int kReadTries = 4;

base::Result<std::vector<std::uint8_t>> fetch(const std::function<DWORD(void*, DWORD*, ULONG)>& call, ULONG family,
                                              const char* what) {
    std::vector<std::uint8_t> buf(16384);
    for (int i = 0; i < kReadTries; ++i) {
        DWORD size = static_cast<DWORD>(buf.size());
        DWORD rc = call(buf.data(), &size, family);
        if (rc == NO_ERROR) return buf;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return error(what, rc);
        // Room for rows that appear before the next call.
        buf.assign(std::size_t(size) + std::size_t(size) / 4 + 1024, 0);
    }
    return base::Error::New(std::string(what) + ": the table kept growing");
}

std::uint32_t hostAddr(DWORD networkOrder) { return ntohl(networkOrder); }
// The port sits in the low 16 bits, in network byte order.
std::uint16_t hostPort(DWORD field) { return ntohs(static_cast<std::uint16_t>(field & 0xffff)); }

// An IPv6 row stands for IPv4 traffic when it is v4-mapped (::ffff:a.b.c.d) or the unspecified
// address of a dual-stack socket, read as 0.0.0.0; other IPv6 rows carry none.
bool v4Of(const UCHAR (&a)[16], std::uint32_t& out) {
    static const UCHAR mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    static const UCHAR zero[16] = {};
    if (std::memcmp(a, zero, 16) == 0) {
        out = 0;
        return true;
    }
    if (std::memcmp(a, mapped, 12) != 0) return false;
    out = std::uint32_t(a[12]) << 24 | std::uint32_t(a[13]) << 16 | std::uint32_t(a[14]) << 8 | a[15];
    return true;
}

class WindowsTable final : public ProcTable {
public:
    explicit WindowsTable(TableCalls c) : c_(std::move(c)) {}

    // The IPv6 rows first, so that an IPv4 socket on the same port wins (the resolver keeps the
    // last row of a port).
    base::Result<std::vector<SocketRow>> read(bool udp) override {
        std::vector<SocketRow> rows;
        auto v6 = fetch(udp ? c_.udp : c_.tcp, AF_INET6, udp ? "UDP table (IPv6)" : "TCP table (IPv6)");
        auto v4 = fetch(udp ? c_.udp : c_.tcp, AF_INET, udp ? "UDP table" : "TCP table");
        if (!v4 && !v6) return v4.error();
        if (v6) {
            if (udp) collect6<MIB_UDP6TABLE_OWNER_PID>(*v6, rows);
            else collect6<MIB_TCP6TABLE_OWNER_PID>(*v6, rows);
        }
        if (v4) {
            if (udp) collect4<MIB_UDPTABLE_OWNER_PID>(*v4, rows);
            else collect4<MIB_TCPTABLE_OWNER_PID>(*v4, rows);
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
        std::size_t fit = (buf.size() - offsetof(Table, table)) / sizeof(Table::table[0]);
        return std::min<std::size_t>(n, fit);
    }
    template <class Table>
    static void collect4(const std::vector<std::uint8_t>& buf, std::vector<SocketRow>& rows) {
        const auto* t = reinterpret_cast<const Table*>(buf.data());
        for (std::size_t i = 0, n = rowCount<Table>(buf); i < n; ++i) {
            const auto& r = t->table[i];
            rows.push_back(SocketRow{hostAddr(r.dwLocalAddr), hostPort(r.dwLocalPort), r.dwOwningPid});
        }
    }
    template <class Table>
    static void collect6(const std::vector<std::uint8_t>& buf, std::vector<SocketRow>& rows) {
        const auto* t = reinterpret_cast<const Table*>(buf.data());
        for (std::size_t i = 0, n = rowCount<Table>(buf); i < n; ++i) {
            const auto& r = t->table[i];
            std::uint32_t addr = 0;
            if (v4Of(r.ucLocalAddr, addr)) rows.push_back(SocketRow{addr, hostPort(r.dwLocalPort), r.dwOwningPid});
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
        Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!h) return lastError("open process " + std::to_string(pid));
        std::wstring buf(1024, L'\0');
        for (;;) {
            DWORD n = static_cast<DWORD>(buf.size());
            if (::QueryFullProcessImageNameW(h.get(), 0, buf.data(), &n)) {
                buf.resize(n);
                return narrow(buf);
            }
            DWORD e = ::GetLastError();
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

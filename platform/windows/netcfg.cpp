// The adapter's configuration on Windows through IP Helper: its addresses, metric and MTU, the
// routes through it and its DNS servers; and the machine's interfaces as the physical path sees
// them. Every change goes through the table in iphelper.h.
//
// What is added is first written to an undo record (a small text file beside the user's data),
// then made; what is withdrawn leaves the record once it is gone. Withdrawing the DNS servers puts
// back the value the interface had before, as the record keeps it. A process that dies while
// routed leaves the record behind, and the next start undoes what it lists (RecoverDNS) before
// the adapter is configured again: the routes die with the adapter, but the DNS value stays in
// the interface's registry key, and the adapter comes back with the same identity.
#include "platform/netcfg.h"

#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <objbase.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <sstream>
#include <vector>

#include "base/format.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/windows/iphelper.h"
#include "platform/windows/win.h"

namespace nuvani::platform {

namespace {

// GetAdaptersAddresses with gateways, in the system's order; the buffer grows as asked.
base::Result<std::vector<std::uint8_t>> adapters() {
    constexpr ULONG kFlags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                             GAA_FLAG_SKIP_DNS_SERVER;
    std::vector<std::uint8_t> buf(16384);
    for (int i = 0; i < 4; ++i) {
        ULONG size = static_cast<ULONG>(buf.size());
        ULONG rc = ::GetAdaptersAddresses(AF_UNSPEC, kFlags, nullptr,
                                          reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
        if (rc == NO_ERROR) return buf;
        if (rc == ERROR_NO_DATA) return std::vector<std::uint8_t>{};
        if (rc != ERROR_BUFFER_OVERFLOW) return win::error("GetAdaptersAddresses", rc);
        buf.assign(size + 1024, 0);
    }
    return base::Error::New("GetAdaptersAddresses: the list kept growing");
}

// The adapter's interface metric, for IPv4 and IPv6, automatic metric off.
constexpr ULONG kInterfaceMetric = 1;
// Infinite lifetimes for what we add by hand.
constexpr ULONG kForever = 0xffffffff;

struct Prefix {
    ADDRESS_FAMILY family = AF_UNSPEC;
    SOCKADDR_INET addr{};
    UINT8 length = 0;
};

base::Result<Prefix> parsePrefix(const std::string& text) {
    auto slash = text.find('/');
    if (slash == std::string::npos) return base::Error::New("bad prefix " + text);
    std::string host = text.substr(0, slash);
    int len = -1;
    try {
        len = std::stoi(text.substr(slash + 1));
    } catch (...) {
        return base::Error::New("bad prefix " + text);
    }
    Prefix p;
    if (::InetPtonA(AF_INET, host.c_str(), &p.addr.Ipv4.sin_addr) == 1 && len >= 0 && len <= 32) {
        p.family = AF_INET;
        p.addr.Ipv4.sin_family = AF_INET;
    } else if (::InetPtonA(AF_INET6, host.c_str(), &p.addr.Ipv6.sin6_addr) == 1 && len >= 0 && len <= 128) {
        p.family = AF_INET6;
        p.addr.Ipv6.sin6_family = AF_INET6;
    } else {
        return base::Error::New("bad prefix " + text);
    }
    p.length = static_cast<UINT8>(len);
    return p;
}

base::Result<NET_LUID> luidOf(std::uint32_t index) {
    NET_LUID luid{};
    if (DWORD rc = win::ipHelper().ConvertInterfaceIndexToLuid(index, &luid))
        return win::error("interface " + std::to_string(index), rc);
    return luid;
}

MIB_IPFORWARD_ROW2 routeRow(const NET_LUID& luid, const Prefix& p, std::uint32_t metric) {
    MIB_IPFORWARD_ROW2 row{};
    row.InterfaceLuid = luid;
    row.DestinationPrefix.Prefix = p.addr;
    row.DestinationPrefix.PrefixLength = p.length;
    row.NextHop.si_family = p.family;  // the unspecified address: on-link through the adapter
    row.ValidLifetime = kForever;
    row.PreferredLifetime = kForever;
    row.Metric = metric;
    row.Protocol = static_cast<NL_ROUTE_PROTOCOL>(MIB_IPPROTO_NETMGMT);
    row.Origin = NlroManual;
    return row;
}

std::string guidText(const GUID& g) {
    wchar_t buf[40];
    if (::StringFromGUID2(g, buf, 40) == 0) return {};
    return win::narrow(buf);
}

std::wstring interfaceKey(const GUID& g) {
    return L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\" + win::widen(guidText(g));
}

base::Result<GUID> guidOf(std::uint32_t index) {
    auto luid = luidOf(index);
    if (!luid) return luid.error();
    GUID g{};
    if (DWORD rc = win::ipHelper().ConvertInterfaceLuidToGuid(&*luid, &g))
        return win::error("interface " + std::to_string(index), rc);
    return g;
}

// The interface's IPv4 DNS servers as the registry holds them; nullopt when it holds none.
base::Result<std::optional<std::wstring>> readDns(const GUID& g) {
    DWORD rc = 0;
    auto v = win::ipHelper().RegRead(interfaceKey(g), L"NameServer", &rc);
    if (v) return v;
    if (rc == ERROR_FILE_NOT_FOUND || rc == NO_ERROR) return std::optional<std::wstring>();
    return win::error("read the DNS servers of " + guidText(g), rc);
}

// Sets the interface's IPv4 DNS servers (comma-separated; empty clears them, nullopt removes the
// value). SetInterfaceDnsSettings where Windows has it, else the registry value it keeps them in.
// `fallBack`: also the registry when the call fails, for an interface that is gone.
base::Error writeDns(const GUID& g, const std::optional<std::wstring>& servers, bool fallBack) {
    auto& api = win::ipHelper();
    DWORD rc = NO_ERROR;
    if (api.SetInterfaceDnsSettings) {
        std::wstring list = servers.value_or(L"");
        win::DnsInterfaceSettings s{};
        s.Version = win::kDnsInterfaceSettingsVersion1;
        s.Flags = win::kDnsSettingNameServer;
        s.NameServer = list.data();
        rc = api.SetInterfaceDnsSettings(g, &s);
        if (rc == NO_ERROR) return {};
        if (!fallBack) return win::error("SetInterfaceDnsSettings " + guidText(g), rc);
    }
    DWORD reg = servers ? api.RegWrite(interfaceKey(g), L"NameServer", *servers)
                        : api.RegDelete(interfaceKey(g), L"NameServer");
    if (reg == NO_ERROR || (!servers && reg == ERROR_FILE_NOT_FOUND)) return {};
    return win::error("set the DNS servers of " + guidText(g), rc != NO_ERROR ? rc : reg);
}

// ---- The undo record: one change per line, "route <luid> <prefix>" or "dns <guid> <before>",
// where <before> is "-" for no value or "=" followed by the value.

std::mutex recordMu;

std::string& recordOverride() {
    static std::string path;
    return path;
}

std::string recordPath() {
    if (!recordOverride().empty()) return recordOverride();
    auto base = userConfigDir();
    return (base ? *base : tempDir()) + "\\Nuvani\\adapter-undo.txt";
}

std::vector<std::string> readRecord() {
    std::vector<std::string> lines;
    auto text = readFile(recordPath());
    if (!text) return lines;
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!l.empty()) lines.push_back(l);
    }
    return lines;
}

base::Error writeRecord(const std::vector<std::string>& lines) {
    std::string path = recordPath();
    if (lines.empty()) {
        if (fileExists(path)) return removeFile(path);
        return {};
    }
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    auto slash = path.find_last_of("\\/");
    if (slash != std::string::npos) (void)makeDirs(path.substr(0, slash));
    if (auto err = replaceFile(path, text)) return base::errorf("undo record: %w", err);
    return {};
}

std::string routeLine(const NET_LUID& luid, const std::string& prefix) {
    return "route " + std::to_string(luid.Value) + " " + prefix;
}

// The line about `guid`'s DNS servers, if any.
std::vector<std::string>::iterator findDns(std::vector<std::string>& lines, const std::string& guid) {
    std::string head = "dns " + guid + " ";
    for (auto it = lines.begin(); it != lines.end(); ++it)
        if (it->rfind(head, 0) == 0) return it;
    return lines.end();
}

std::optional<std::wstring> dnsBefore(const std::string& line) {
    // "dns {guid} -" or "dns {guid} =value"
    auto pos = line.find(' ', 4);
    std::string rest = pos == std::string::npos ? "-" : line.substr(pos + 1);
    if (rest.empty() || rest[0] != '=') return std::nullopt;
    return win::widen(rest.substr(1));
}

}  // namespace

namespace win {
void setUndoRecordPath(std::string path) {
    std::lock_guard lock(recordMu);
    recordOverride() = std::move(path);
}
}  // namespace win

// Sets the adapter's MTU and its metric for both families; each family on its own, so a missing
// IPv6 stack does not keep IPv4 from being set.
base::Error SetLinkUp(std::uint32_t index, std::uint32_t mtu) {
    auto luid = luidOf(index);
    if (!luid) return luid.error();
    base::Error first;
    for (ADDRESS_FAMILY f : {AF_INET, AF_INET6}) {
        MIB_IPINTERFACE_ROW row{};
        row.Family = f;
        row.InterfaceLuid = *luid;
        DWORD rc = win::ipHelper().GetIpInterfaceEntry(&row);
        if (rc == NO_ERROR) {
            row.UseAutomaticMetric = FALSE;
            row.Metric = kInterfaceMetric;
            row.NlMtu = mtu;
            // SetIpInterfaceEntry refuses an IPv4 row whose site prefix length is not 0.
            if (f == AF_INET) row.SitePrefixLength = 0;
            rc = win::ipHelper().SetIpInterfaceEntry(&row);
        }
        if (rc != NO_ERROR && !first)
            first = win::error(std::string("interface metric (") + (f == AF_INET ? "IPv4" : "IPv6") + ")", rc);
    }
    return first;
}

base::Error ReplaceAddress(std::uint32_t index, const std::string& prefix) {
    auto p = parsePrefix(prefix);
    if (!p) return p.error();
    auto luid = luidOf(index);
    if (!luid) return luid.error();
    auto& api = win::ipHelper();
    MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
    if (DWORD rc = api.GetUnicastIpAddressTable(p->family, &table)) return win::error("list addresses", rc);
    bool have = false;
    for (ULONG i = 0; table && i < table->NumEntries; ++i) {
        auto& row = table->Table[i];
        if (row.InterfaceLuid.Value != luid->Value) continue;
        bool same = row.OnLinkPrefixLength == p->length &&
                    (p->family == AF_INET
                         ? row.Address.Ipv4.sin_addr.s_addr == p->addr.Ipv4.sin_addr.s_addr
                         : std::memcmp(&row.Address.Ipv6.sin6_addr, &p->addr.Ipv6.sin6_addr, 16) == 0);
        if (same)
            have = true;
        else
            (void)api.DeleteUnicastIpAddressEntry(&row);
    }
    if (table) api.FreeMibTable(table);
    if (have) return {};
    MIB_UNICASTIPADDRESS_ROW row{};
    row.InterfaceLuid = *luid;
    row.Address = p->addr;
    row.OnLinkPrefixLength = p->length;
    row.PrefixOrigin = IpPrefixOriginManual;
    row.SuffixOrigin = IpSuffixOriginManual;
    row.ValidLifetime = kForever;
    row.PreferredLifetime = kForever;
    row.DadState = IpDadStatePreferred;
    DWORD rc = api.CreateUnicastIpAddressEntry(&row);
    if (rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS) return win::error("add address " + prefix, rc);
    return {};
}

// A route that is already there counts as added.
base::Error AddRoute(std::uint32_t index, const std::string& prefix, std::uint32_t metric) {
    auto p = parsePrefix(prefix);
    if (!p) return p.error();
    auto luid = luidOf(index);
    if (!luid) return luid.error();
    std::lock_guard lock(recordMu);
    auto lines = readRecord();
    std::string line = routeLine(*luid, prefix);
    bool recorded = std::find(lines.begin(), lines.end(), line) != lines.end();
    if (!recorded) {
        lines.push_back(line);
        if (auto err = writeRecord(lines)) return base::errorf("add route %s: %w", prefix, err);
    }
    auto row = routeRow(*luid, *p, metric);
    DWORD rc = win::ipHelper().CreateIpForwardEntry2(&row);
    if (rc == NO_ERROR || rc == ERROR_OBJECT_ALREADY_EXISTS) return {};
    if (!recorded) {
        lines.pop_back();
        (void)writeRecord(lines);
    }
    return win::error("add route " + prefix, rc);
}

base::Error DeleteRoute(std::uint32_t index, const std::string& prefix, std::uint32_t metric) {
    auto p = parsePrefix(prefix);
    if (!p) return p.error();
    auto luid = luidOf(index);
    if (!luid) return luid.error();
    std::lock_guard lock(recordMu);
    auto row = routeRow(*luid, *p, metric);
    DWORD rc = win::ipHelper().DeleteIpForwardEntry2(&row);
    if (rc != NO_ERROR && rc != ERROR_NOT_FOUND) return win::error("delete route " + prefix, rc);
    auto lines = readRecord();
    std::erase(lines, routeLine(*luid, prefix));
    return writeRecord(lines);
}

base::Result<bool> HasRoute(std::uint32_t index, const std::string& prefix) {
    auto p = parsePrefix(prefix);
    if (!p) return p.error();
    auto luid = luidOf(index);
    if (!luid) return luid.error();
    auto row = routeRow(*luid, *p, 0);
    DWORD rc = win::ipHelper().GetIpForwardEntry2(&row);
    if (rc == NO_ERROR) return true;
    if (rc == ERROR_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND) return false;
    return win::error("look up route " + prefix, rc);
}

base::Error SetDNS(std::uint32_t index, const std::string&, const std::vector<std::string>& servers) {
    auto g = guidOf(index);
    if (!g) return g.error();
    std::string guid = guidText(*g);
    std::lock_guard lock(recordMu);
    auto lines = readRecord();
    auto it = findDns(lines, guid);
    if (servers.empty()) {
        // Back to what was there before we set ours; with nothing recorded, no servers.
        std::optional<std::wstring> before = std::wstring();
        if (it != lines.end()) before = dnsBefore(*it);
        if (auto err = writeDns(*g, before, false)) return err;
        if (it == lines.end()) return {};
        lines.erase(it);
        return writeRecord(lines);
    }
    if (it == lines.end()) {
        auto before = readDns(*g);
        if (!before) return before.error();
        lines.push_back("dns " + guid + " " + (*before ? "=" + win::narrow(**before) : std::string("-")));
        if (auto err = writeRecord(lines)) return err;
    }
    std::string list;
    for (const auto& s : servers) list += (list.empty() ? "" : ",") + s;
    return writeDns(*g, win::widen(list), false);
}

// Undoes what the record lists: routes deleted, DNS values put back. What cannot be undone now
// stays in the record for the next start.
void RecoverDNS() {
    std::lock_guard lock(recordMu);
    auto lines = readRecord();
    if (lines.empty()) return;
    std::vector<std::string> left;
    for (const auto& line : lines) {
        std::istringstream in(line);
        std::string kind, id, rest;
        in >> kind >> id >> rest;
        bool done = false;
        if (kind == "route") {
            auto p = parsePrefix(rest);
            NET_LUID luid{};
            try {
                luid.Value = std::stoull(id);
            } catch (...) {
                p = base::Error::New("bad line");
            }
            if (p) {
                auto row = routeRow(luid, *p, 0);
                DWORD rc = win::ipHelper().DeleteIpForwardEntry2(&row);
                // Gone with the adapter, or never added: either way nothing is left to undo.
                done = rc == NO_ERROR || rc == ERROR_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND ||
                       rc == ERROR_INVALID_PARAMETER;
            } else {
                done = true;  // a line nobody can act on is dropped
            }
        } else if (kind == "dns") {
            GUID g{};
            if (::IIDFromString(win::widen(id).c_str(), &g) == S_OK)
                done = !writeDns(g, dnsBefore(line), true);
            else
                done = true;
        } else {
            done = true;
        }
        if (!done) left.push_back(line);
    }
    (void)writeRecord(left);
}

// The interface's name is its friendly name ("Ethernet", "Wi-Fi"), as the user sees it.
base::Result<std::vector<NetInterface>> ListInterfaces() {
    auto buf = adapters();
    if (!buf) return buf.error();
    std::vector<NetInterface> out;
    if (buf->empty()) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf->data()); a; a = a->Next) {
        NetInterface ni;
        ni.Index = a->IfIndex ? a->IfIndex : a->Ipv6IfIndex;
        ni.Name = a->FriendlyName ? win::narrow(a->FriendlyName) : std::string(a->AdapterName ? a->AdapterName : "");
        ni.Up = a->OperStatus == IfOperStatusUp;
        for (auto* g = a->FirstGatewayAddress; g; g = g->Next) {
            if (g->Address.lpSockaddr && g->Address.lpSockaddr->sa_family == AF_INET) {
                ni.HasGateway = true;
                break;
            }
        }
        // The route's metric adds the interface's own; the adapter list gives the latter.
        ni.Metric = a->Ipv4Metric;
        out.push_back(std::move(ni));
    }
    return out;
}

// IP_UNICAST_IF takes the interface index in network byte order for IPv4.
base::Error BindToInterface(int fd, const std::string& name) {
    auto list = ListInterfaces();
    if (!list) return list.error();
    for (const auto& ni : *list) {
        if (ni.Name != name) continue;
        DWORD idx = htonl(ni.Index);
        if (::setsockopt(static_cast<SOCKET>(fd), IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&idx),
                         sizeof idx) != 0)
            return win::error("bind to " + name, static_cast<DWORD>(::WSAGetLastError()));
        return {};
    }
    return base::Error::New("bind to " + name + ": no such interface");
}

}  // namespace nuvani::platform

// A simulated IP Helper behind the same table of functions as the system's, since Wine has no
// write side: it keeps the machine's addresses, interface rows, routes and the DNS registry
// values as Windows would, records every change as a line of text, and can fail the n-th call of
// one function with a chosen error.
#pragma once

#include <ws2tcpip.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/windows/iphelper.h"

namespace nuvani::testing {

// Code under test calls through the table from api(), whose lambdas work on this object's members,
// so a test seeds the public containers before a call and inspects them afterwards. Functions that
// support injected errors ask fails() first and check their arguments next; a change that succeeds
// adds a line to calls. Addresses and routes are kept as text that starts with the interface LUID,
// so finding and removing them is string equality. Nothing is locked, so use it from one thread at
// a time, and the object must outlive its tables without moving.
class FakeIpHelper {
public:
    static constexpr NET_IFINDEX kIndex = 7;
    static constexpr std::uint64_t kLuid = 0x0123456789;
    static constexpr GUID kGuid = {0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
    // Must spell the same GUID as kGuid: SetInterfaceDnsSettings compares the binary form, while
    // dnsKey() builds the registry path from this text.
    static constexpr const wchar_t* kGuidText = L"{11111111-2222-3333-4444-555555555555}";

    // What changed, in order: "add route 0.0.0.0/1 metric 1", "dns api 198.18.0.53", ...
    std::vector<std::string> calls;
    // Routes present: "<luid> <prefix>".
    std::set<std::string> routes;
    // Addresses present: "<luid> <address>/<length>".
    std::vector<std::string> addresses;
    // Interface rows: "<family> metric <m> auto <0|1> mtu <n>".
    std::map<int, MIB_IPINTERFACE_ROW> interfaces;
    // Registry values: key + "|" + name -> value.
    std::map<std::wstring, std::wstring> registry;
    // Whether SetInterfaceDnsSettings exists (Windows 10 2004 and later).
    bool hasDnsApi = true;
    // The n-th call (1-based) of the function named fails with the code.
    struct Failure {
        // Has to match the string the lambda passes to fails() exactly. Functions that never ask,
        // such as GetIpForwardEntry2 or RegDelete, ignore an entry here.
        std::string function;
        // Counted over the life of the fake, across all tables it handed out; a call later refused
        // for its arguments counts too.
        int nth;
        DWORD code;
    };
    std::vector<Failure> failures;

    FakeIpHelper() {
        // GetIpInterfaceEntry looks rows up by family, so a test that erases one of these makes
        // that family answer ERROR_NOT_FOUND.
        for (int f : {AF_INET, AF_INET6}) {
            MIB_IPINTERFACE_ROW row{};
            row.Family = static_cast<ADDRESS_FAMILY>(f);
            row.InterfaceLuid.Value = kLuid;
            row.UseAutomaticMetric = TRUE;
            row.Metric = 25;
            row.NlMtu = 1500;
            interfaces[f] = row;
        }
    }

    // The registry map joins key and value name with "|", the same form RegRead, RegWrite and
    // RegDelete build, so a test can look here whichever way the servers were set.
    static std::wstring dnsKey() {
        return std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\") + kGuidText +
               L"|NameServer";
    }

    // Gives "?" for a family other than IPv4 and IPv6. Stored addresses use this spelling, so a
    // seeded one must too: "fd00:0::1" would not match the "fd00::1" printed here.
    static std::string text(const SOCKADDR_INET& a) {
        char buf[64] = "?";
        if (a.si_family == AF_INET)
            ::InetNtopA(AF_INET, &a.Ipv4.sin_addr, buf, sizeof buf);
        else if (a.si_family == AF_INET6)
            ::InetNtopA(AF_INET6, &a.Ipv6.sin6_addr, buf, sizeof buf);
        return buf;
    }

    // Each table shares the same state and call counts. The lambdas hold a plain pointer to this
    // object.
    platform::win::IpHelperApi api() {
        platform::win::IpHelperApi a;
        a.ConvertInterfaceLuidToIndex = [this](const NET_LUID* l, NET_IFINDEX* i) -> DWORD {
            if (fails("ConvertInterfaceLuidToIndex")) return last_;
            if (l->Value != kLuid) return ERROR_FILE_NOT_FOUND;
            *i = kIndex;
            return NO_ERROR;
        };
        a.ConvertInterfaceIndexToLuid = [this](NET_IFINDEX i, NET_LUID* l) -> DWORD {
            if (i != kIndex) return ERROR_FILE_NOT_FOUND;
            l->Value = kLuid;
            return NO_ERROR;
        };
        a.ConvertInterfaceLuidToGuid = [](const NET_LUID* l, GUID* g) -> DWORD {
            if (l->Value != kLuid) return ERROR_FILE_NOT_FOUND;
            *g = kGuid;
            return NO_ERROR;
        };
        a.GetUnicastIpAddressTable = [this](ADDRESS_FAMILY f, MIB_UNICASTIPADDRESS_TABLE** out) -> DWORD {
            std::vector<MIB_UNICASTIPADDRESS_ROW> rows;
            for (const auto& s : addresses) {
                auto sp = s.find(' '), slash = s.find('/');
                MIB_UNICASTIPADDRESS_ROW r{};
                r.InterfaceLuid.Value = std::stoull(s.substr(0, sp));
                std::string host = s.substr(sp + 1, slash - sp - 1);
                r.OnLinkPrefixLength = static_cast<UINT8>(std::stoi(s.substr(slash + 1)));
                // The text carries no family, so IPv4 is tried first and IPv6 when that does not
                // parse.
                if (::InetPtonA(AF_INET, host.c_str(), &r.Address.Ipv4.sin_addr) == 1)
                    r.Address.si_family = AF_INET;
                else if (::InetPtonA(AF_INET6, host.c_str(), &r.Address.Ipv6.sin6_addr) == 1)
                    r.Address.si_family = AF_INET6;
                // AF_UNSPEC asks for both families, as in the real call.
                if (f == AF_UNSPEC || r.Address.si_family == f) rows.push_back(r);
            }
            // The table type already includes one row, so this reserves one more than needed and
            // an empty result still gets a complete structure.
            std::size_t bytes = sizeof(MIB_UNICASTIPADDRESS_TABLE) + rows.size() * sizeof(MIB_UNICASTIPADDRESS_ROW);
            auto* t = static_cast<MIB_UNICASTIPADDRESS_TABLE*>(::operator new(bytes));
            t->NumEntries = static_cast<ULONG>(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i) t->Table[i] = rows[i];
            *out = t;
            // Paired with the decrement in FreeMibTable; tablesOut() above zero at the end of a
            // test means a table was not given back.
            ++tablesOut_;
            return NO_ERROR;
        };
        a.FreeMibTable = [this](void* p) {
            --tablesOut_;
            ::operator delete(p);
        };
        a.CreateUnicastIpAddressEntry = [this](const MIB_UNICASTIPADDRESS_ROW* r) -> DWORD {
            if (fails("CreateUnicastIpAddressEntry")) return last_;
            std::string a = std::to_string(r->InterfaceLuid.Value) + " " + text(r->Address) + "/" +
                            std::to_string(r->OnLinkPrefixLength);
            // LUID, address and prefix length all take part in the comparison, so the same address
            // with another length is a new entry. A refused duplicate leaves no line in calls.
            for (const auto& x : addresses)
                if (x == a) return ERROR_OBJECT_ALREADY_EXISTS;
            addresses.push_back(a);
            calls.push_back("add address " + text(r->Address) + "/" + std::to_string(r->OnLinkPrefixLength));
            return NO_ERROR;
        };
        a.DeleteUnicastIpAddressEntry = [this](const MIB_UNICASTIPADDRESS_ROW* r) -> DWORD {
            if (fails("DeleteUnicastIpAddressEntry")) return last_;
            std::string a = std::to_string(r->InterfaceLuid.Value) + " " + text(r->Address) + "/" +
                            std::to_string(r->OnLinkPrefixLength);
            std::erase(addresses, a);
            calls.push_back("delete address " + text(r->Address) + "/" + std::to_string(r->OnLinkPrefixLength));
            return NO_ERROR;
        };
        a.GetIpInterfaceEntry = [this](MIB_IPINTERFACE_ROW* r) -> DWORD {
            // The caller fills in family and LUID beforehand; both must match, and then the whole
            // row is overwritten with the stored one.
            auto it = interfaces.find(r->Family);
            if (it == interfaces.end() || it->second.InterfaceLuid.Value != r->InterfaceLuid.Value)
                return ERROR_NOT_FOUND;
            *r = it->second;
            return NO_ERROR;
        };
        a.SetIpInterfaceEntry = [this](MIB_IPINTERFACE_ROW* r) -> DWORD {
            if (fails("SetIpInterfaceEntry")) return last_;
            // Windows refuses an IPv4 row with a site prefix length.
            if (r->Family == AF_INET && r->SitePrefixLength != 0) return ERROR_INVALID_PARAMETER;
            // Replaces the entire row, so a caller that wants to keep other fields must start from
            // what GetIpInterfaceEntry returned.
            interfaces[r->Family] = *r;
            calls.push_back(std::string("interface ") + (r->Family == AF_INET ? "IPv4" : "IPv6") + " metric " +
                            std::to_string(r->Metric) + (r->UseAutomaticMetric ? " automatic" : " fixed") + " mtu " +
                            std::to_string(r->NlMtu));
            return NO_ERROR;
        };
        a.CreateIpForwardEntry2 = [this](const MIB_IPFORWARD_ROW2* r) -> DWORD {
            if (fails("CreateIpForwardEntry2")) return last_;
            // Checked before the insert, so a refused route leaves neither an entry nor a line in
            // calls.
            if (!onLink(r)) return ERROR_INVALID_PARAMETER;
            if (!routes.insert(routeKey(r)).second) return ERROR_OBJECT_ALREADY_EXISTS;
            calls.push_back("add route " + prefix(r) + " metric " + std::to_string(r->Metric));
            return NO_ERROR;
        };
        a.DeleteIpForwardEntry2 = [this](const MIB_IPFORWARD_ROW2* r) -> DWORD {
            if (fails("DeleteIpForwardEntry2")) return last_;
            if (!routes.erase(routeKey(r))) return ERROR_NOT_FOUND;
            calls.push_back("delete route " + prefix(r));
            return NO_ERROR;
        };
        a.GetIpForwardEntry2 = [this](MIB_IPFORWARD_ROW2* r) -> DWORD {
            // Answers only whether the route is present; the caller's row is left as it was.
            return routes.count(routeKey(r)) ? NO_ERROR : ERROR_NOT_FOUND;
        };
        // Read once, while the table is built, so a test has to clear hasDnsApi before calling
        // api(). Without it the member stays as default construction left it.
        if (hasDnsApi)
            a.SetInterfaceDnsSettings = [this](GUID g, const platform::win::DnsInterfaceSettings* s) -> DWORD {
                if (fails("SetInterfaceDnsSettings")) return last_;
                // Accepts only a version 1 request that sets the name servers and does not carry
                // the IPv6 flag.
                if (s->Version != platform::win::kDnsInterfaceSettingsVersion1 ||
                    !(s->Flags & platform::win::kDnsSettingNameServer) || (s->Flags & platform::win::kDnsSettingIPv6))
                    return ERROR_INVALID_PARAMETER;
                if (std::memcmp(&g, &kGuid, sizeof g) != 0) return ERROR_NOT_FOUND;
                // Windows keeps them where the registry fallback writes them.
                registry[dnsKey()] = s->NameServer ? s->NameServer : L"";
                // The "dns api" prefix, against "dns registry" in RegWrite, lets a test tell which
                // way the servers were set, though both can end in the same map entry.
                calls.push_back("dns api \"" + narrow(registry[dnsKey()]) + "\"");
                return NO_ERROR;
            };
        a.RegRead = [this](const std::wstring& key, const wchar_t* name, DWORD* err) -> std::optional<std::wstring> {
            auto it = registry.find(key + L"|" + name);
            if (it == registry.end()) {
                *err = ERROR_FILE_NOT_FOUND;
                // The reason travels through err, which is also set on success, so a missing value
                // can be told apart from a stored empty one.
                return std::nullopt;
            }
            *err = NO_ERROR;
            return it->second;
        };
        a.RegWrite = [this](const std::wstring& key, const wchar_t* name, const std::wstring& value) -> DWORD {
            if (fails("RegWrite")) return last_;
            registry[key + L"|" + name] = value;
            calls.push_back("dns registry \"" + narrow(value) + "\"");
            return NO_ERROR;
        };
        a.RegDelete = [this](const std::wstring& key, const wchar_t* name) -> DWORD {
            if (!registry.erase(key + L"|" + name)) return ERROR_FILE_NOT_FOUND;
            calls.push_back("dns registry removed");
            return NO_ERROR;
        };
        return a;
    }

    int tablesOut() const { return tablesOut_; }

private:
    bool fails(const std::string& fn) {
        // Counts before looking for a match, so every call moves the number on. With {"RegWrite",
        // 2, code}, the first write gets n = 1 and passes, the second gets n = 2 and fails, and
        // the third passes again.
        int n = ++count_[fn];
        for (const auto& f : failures)
            if (f.function == fn && f.nth == n) {
                // The lambda returns last_ straight after a true result; it has no meaning after a
                // false one.
                last_ = f.code;
                return true;
            }
        return false;
    }
    static bool onLink(const MIB_IPFORWARD_ROW2* r) {
        const auto& nh = r->NextHop;
        if (nh.si_family != r->DestinationPrefix.Prefix.si_family) return false;
        static const std::uint8_t zero[16] = {};
        return nh.si_family == AF_INET ? nh.Ipv4.sin_addr.s_addr == 0 : std::memcmp(&nh.Ipv6.sin6_addr, zero, 16) == 0;
    }
    static std::string prefix(const MIB_IPFORWARD_ROW2* r) {
        return text(r->DestinationPrefix.Prefix) + "/" + std::to_string(r->DestinationPrefix.PrefixLength);
    }
    // Leaves out next hop and metric, so create, delete and lookup agree on a route by interface
    // and prefix alone.
    static std::string routeKey(const MIB_IPFORWARD_ROW2* r) {
        return std::to_string(r->InterfaceLuid.Value) + " " + prefix(r);
    }
    // Converts one code unit to one char, which keeps ASCII text such as address lists readable in
    // calls.
    static std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

    std::map<std::string, int> count_;
    DWORD last_ = 0;
    int tablesOut_ = 0;
};

}  // namespace nuvani::testing

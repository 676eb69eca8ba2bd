// The adapter's configuration on Windows. Reading the machine's interfaces is here; changing the
// adapter's addresses, routes and DNS servers comes with the adapter itself.
#include "platform/netcfg.h"

#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <vector>

#include "platform/windows/win.h"

namespace nuvani::platform {

namespace {

base::Error notYet(const char* what) {
    return base::Error::New(std::string(what) + ": not available on this platform yet");
}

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

}  // namespace

base::Error SetLinkUp(std::uint32_t, std::uint32_t) { return notYet("set the adapter up"); }
base::Error ReplaceAddress(std::uint32_t, const std::string&) { return notYet("set the adapter's address"); }
base::Error AddRoute(std::uint32_t, const std::string&, std::uint32_t) { return notYet("add a route"); }
base::Error DeleteRoute(std::uint32_t, const std::string&, std::uint32_t) { return notYet("delete a route"); }
base::Result<bool> HasRoute(std::uint32_t, const std::string&) { return notYet("look up a route"); }
base::Error SetDNS(std::uint32_t, const std::string&, const std::vector<std::string>& servers) {
    if (servers.empty()) return {};  // nothing was set, so nothing to withdraw
    return notYet("set the adapter's DNS servers");
}
void RecoverDNS() {}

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

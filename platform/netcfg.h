// The adapter's network configuration: link state, addresses, routes and the DNS server, and the
// machine's own interfaces as the physical path sees them. Prefixes are written as text
// ("0.0.0.0/1", "fd00:4e56::1/64").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace nuvani::platform {

// Sets the MTU and brings the link up.
base::Error SetLinkUp(std::uint32_t index, std::uint32_t mtu);

// Makes `prefix` the only address of its family on the interface.
base::Error ReplaceAddress(std::uint32_t index, const std::string& prefix);

// Adds an on-link route through the interface. A route that is already there fails with the
// system's "exists" code (EEXIST) in the chain, which callers may take as success.
base::Error AddRoute(std::uint32_t index, const std::string& prefix, std::uint32_t metric);
base::Error DeleteRoute(std::uint32_t index, const std::string& prefix, std::uint32_t metric);
// Whether such a route is installed now.
base::Result<bool> HasRoute(std::uint32_t index, const std::string& prefix);

// Points the system's name resolution at `servers` (IPv4 addresses) through the interface, for
// every name; an empty list withdraws them and restores exactly what was there before. Should the
// process die with the servers in place, names still resolve through the machine's own servers
// within a few seconds once the interface has gone.
base::Error SetDNS(std::uint32_t index, const std::string& name, const std::vector<std::string>& servers);
// Undoes a DNS change that a process which died while routed left behind, restoring exactly what
// was there before it. Call once at start, before the interface is configured.
void RecoverDNS();

// One of the machine's interfaces, in the order the system lists them.
struct NetInterface {
    std::uint32_t Index = 0;
    std::string Name;
    bool Up = false;
    // An IPv4 default route with a gateway leaves through it; Metric is the lowest such route's.
    bool HasGateway = false;
    std::uint32_t Metric = 0;
};
base::Result<std::vector<NetInterface>> ListInterfaces();

// Binds a socket to one interface, so it leaves through it whatever the routing table says.
base::Error BindToInterface(int fd, const std::string& name);

}  // namespace nuvani::platform

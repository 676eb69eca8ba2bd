// The PC's own network, used while the routes point at the adapter: the flows of applications
// routed "direct" and the connectivity probe of the "wifi-first" mode leave through sockets bound
// to the physical interface, whatever the routing table says.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/netcfg.h"

namespace nuvani::engine {

inline constexpr std::chrono::seconds kDialTimeout{5};
inline constexpr std::chrono::seconds kProbeTimeout{2};
// Never used as the physical interface, whatever its routes.
inline constexpr const char* kAdapterName = "Nuvani";

// Where the probe tries to connect, in order. The product's targets are public resolvers; tests
// hand the engine servers of their own.
using ProbeTargets = std::vector<asio::ip::tcp::endpoint>;
ProbeTargets defaultProbeTargets();

struct PhysicalInterface {
    std::uint32_t Index = 0;
    std::string Name;
};

// Of `list`, the interface that is up, has a default gateway and is not the adapter, with the
// lowest metric; the first listed wins a tie. Pure, for tests.
std::optional<PhysicalInterface> pickPhysical(const std::vector<platform::NetInterface>& list,
                                              const std::string& adapter = kAdapterName);
// The same over the system's interfaces. Blocks briefly (netlink): call it off the engine loop.
std::optional<PhysicalInterface> physicalInterface(const std::string& adapter = kAdapterName);

// A TCP connection to `dest` through `via` within kDialTimeout (or `timeout`).
asio::awaitable<base::Result<asio::ip::tcp::socket>> dialPhysical(PhysicalInterface via, asio::ip::tcp::endpoint dest,
                                                                  std::chrono::milliseconds timeout = kDialTimeout);
// A UDP socket through `via`, connected to `dest`.
base::Result<asio::ip::udp::socket> dialPhysicalUDP(asio::any_io_executor ex, const PhysicalInterface& via,
                                                    const asio::ip::udp::endpoint& dest);

// Whether a TCP connection through the physical interface can be made to one of `targets`
// (tried in order, kProbeTimeout each). Blocking: for the monitor task. A stop request ends it
// within a moment with false, so closing the engine never waits out a Wi-Fi that does not answer.
bool probePhysical(const ProbeTargets& targets, const std::string& adapter = kAdapterName, std::stop_token stop = {});

// "network is unreachable": no interface qualifies.
base::Error errNoPhysical();

}  // namespace nuvani::engine

// Routes that make a vanished adapter's DNS server fail at once.
//
// When the process that owns the adapter dies, the adapter and its routes go with it, and packets
// to its DNS server follow the default route into the world, where nothing answers: every lookup
// waits a whole resolver timeout before it tries the machine's own server. An "unreachable" route
// for the adapter's own prefix, with the lowest possible preference, changes nothing while the
// adapter's on-link route for the same prefix exists; once that route has gone it answers the
// resolver's connect with "no route to host", and the resolver moves on at once. The
// routes live exactly as long as the replaced resolv.conf does and are tagged with a protocol
// number of their own, so a later start removes what a crashed one left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace nuvani::platform {

// The routing protocol number that marks these routes ("proto 78" in `ip route`).
inline constexpr std::uint8_t kFallThroughRouteProto = 78;

// Adds one route for each IPv4 prefix of interface `index` that holds one of `servers`.
base::Error addFallThroughRoutes(std::uint32_t index, const std::vector<std::string>& servers);
// Removes every such route of the main table.
base::Error removeFallThroughRoutes();

}  // namespace nuvani::platform

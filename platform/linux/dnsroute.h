// Policy-routing rules that send the DNS queries for the machine's own servers into the adapter,
// without changing the servers any program is told to use.
//
// Each server gets two rules, one per transport: "to SERVER ipproto udp|tcp dport 53 lookup T",
// where T is a table of the adapter's own holding one default route per family through it. Only
// the queries are taken: every other packet to the server's address keeps its routes (an adb
// connection to a phone on the same Wi-Fi, a tunnel to that address), and a socket bound to
// another interface (systemd-resolved's link-bound queries, the physical path's probes) finds no
// route in T and goes on to the main table.
//
// When the process dies the kernel removes the adapter and with it T's routes; a rule whose
// table is empty decides nothing, so lookups fall through to the main table at once and names
// resolve through the machine's own servers again. The stale rules themselves do no harm and are
// removed by the next start (removeStaleDNSRules).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace nuvani::platform {

// The protocol number that marks these rules and routes ("proto 78" in `ip rule` and `ip route`).
inline constexpr std::uint8_t kDNSRuleProto = 78;
// Ahead of the main table (32766), behind anything an administrator put in front on purpose.
inline constexpr std::uint32_t kDNSRulePriority = 20053;
inline constexpr std::uint16_t kDNSRulePort = 53;

// The routing table of the adapter with interface index `index`: one per adapter, so two users'
// instances never touch each other's rules.
std::uint32_t dnsTableOf(std::uint32_t index);

// Makes the rules of adapter `index` send exactly the queries for `servers` (IPv4 or IPv6
// addresses without a scope) into it, adding and removing rules as needed.
base::Error setDNSRules(std::uint32_t index, const std::vector<std::string>& servers);
// Removes every rule and route of the adapter's table.
base::Error clearDNSRules(std::uint32_t index);
// Removes the rules left by processes whose adapter is gone.
base::Error removeStaleDNSRules();

}  // namespace nuvani::platform

// Sending the machine's DNS queries into the adapter, one step at a time: what /etc/resolv.conf
// asks for now, and putting that plan in place or taking it back. Nothing in /etc is written:
// routing rules (dnsroute.h) take the queries for the servers the file names, and where the file
// names systemd-resolved's stub, the adapter's link becomes resolved's route for every name over
// its bus (resolved.h). Both go with the adapter when the process dies. Shared by dns.cpp and
// dnsredirect.cpp; not part of the platform interface.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "platform/linux/resolvconf.h"

namespace nuvani::platform {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";

// The plan for the resolver's file as it stands; a file that cannot be read is an error.
base::Result<DNSPlan> currentDNSPlan();
// Puts `plan` in place for adapter `index`, whose own DNS address is `server`. `was` is what is
// in place now (an empty plan at first): only the difference is applied.
base::Error applyDNSPlan(std::uint32_t index, const std::string& server, const DNSPlan& plan, const DNSPlan& was);
// Takes back every plan of adapter `index`; `resolved` says whether resolved's link was set.
base::Error withdrawDNS(std::uint32_t index, bool resolved);

}  // namespace nuvani::platform

// Sending the machine's name resolution to the adapter's own DNS server while the adapter is
// routed, and following the machine's servers as they change (a Wi-Fi roam, a DHCP renewal).
//
// What the adapter then receives on port 53 is for the phone's resolver: queries to its own server
// address and to every address in DNSTakeover::Servers. Where the system can be pointed at the
// adapter's server (Windows' interface DNS, systemd-resolved's link) the list may be empty; where
// it cannot without changing a file (a plain /etc/resolv.conf), the queries for the servers the
// machine already uses are routed into the adapter instead. Whatever is changed goes with the
// adapter when the process dies, or is undone by RecoverDNS at the next start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace nuvani::platform {

struct DNSTakeover {
    // The machine's own server addresses whose queries now arrive at the adapter.
    std::vector<std::string> Servers;
    // What stays outside and why (a link-local server, a local cache the adapter cannot take
    // over); empty when every query is taken.
    std::string Problem;
};

// Withdraws everything when destroyed.
class DNSRedirect {
public:
    virtual ~DNSRedirect() = default;
};

// Starts the redirect for adapter `index` (named `name`) whose own DNS address is `server`.
// `onChange` gets the first takeover before this returns and every later one from a thread of the
// redirect's own; it must not call back into the redirect. An error leaves nothing in place.
base::Result<std::unique_ptr<DNSRedirect>> RedirectDNS(std::uint32_t index, const std::string& name,
                                                       const std::string& server,
                                                       std::function<void(const DNSTakeover&)> onChange);

}  // namespace nuvani::platform

// What /etc/resolv.conf asks of the resolver, and what that means for sending the machine's
// queries through the adapter. Pure functions over text; dns.cpp reads the file and acts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nuvani::platform {

// What a resolv.conf asks for, as glibc reads it. Lines the resolver would not understand (and
// bytes that are not printable text) are left out.
struct ResolvConf {
    std::vector<std::string> Servers;  // valid nameserver addresses, in file order
    std::vector<std::string> Lines;    // "search", "domain" and "sortlist" lines, verbatim
    std::vector<std::string> Options;  // the tokens of every "options" line, in order
};

// Only this much of a file is read: more is not a resolv.conf anyone wrote on purpose.
inline constexpr std::size_t kResolvConfReadLimit = 64 * 1024;
// What the resolver uses when a file names no server.
inline constexpr const char* kResolverDefaultServer = "127.0.0.1";

ResolvConf parseResolvConf(std::string_view text);

// How the machine's queries reach the adapter, for the servers a resolv.conf names.
struct DNSPlan {
    // Servers whose queries routing rules send into the adapter (dnsroute.h).
    std::vector<std::string> Servers;
    // The file names systemd-resolved's stub and resolved runs: its link-bound queries are not
    // routed by address, so the adapter's link is made resolved's route for every name.
    bool Resolved = false;
    // What stays outside and why, for the log and the screen; empty when every query is taken.
    std::string Problem;

    bool operator==(const DNSPlan&) const = default;
};

// The plan for `rc`. `resolvedRunning` says whether systemd-resolved holds its name on the bus
// (asked only when it matters: `rc` names a loopback server).
DNSPlan planDNS(const ResolvConf& rc, bool resolvedRunning);
// Whether planDNS needs to know if resolved runs.
bool namesLoopbackServer(const ResolvConf& rc);

}  // namespace nuvani::platform

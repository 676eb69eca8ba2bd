#include "platform/linux/dns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "platform/linux/dnsroute.h"
#include "platform/linux/resolved.h"
#include "platform/netcfg.h"

namespace nuvani::platform {
namespace {

// The resolver's file, up to the read limit; nullopt when there is none (or a link to nothing),
// which the resolver takes as a file naming no server.
base::Result<std::optional<std::string>> readText(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return std::optional<std::string>();
        return base::Error::Errno("open " + path, errno);
    }
    std::string text(kResolvConfReadLimit, '\0');
    std::size_t have = 0;
    while (have < text.size()) {
        ssize_t n = ::read(fd, text.data() + have, text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int err = errno;
            ::close(fd);
            return base::Error::Errno("read " + path, err);
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.resize(have);
    return std::optional<std::string>(std::move(text));
}

// What SetDNS put in place, per adapter, for the calls that come one at a time.
std::mutex setMu;
std::optional<DNSPlan> setPlan;

}  // namespace

base::Result<DNSPlan> currentDNSPlan() {
    auto text = readText(kResolvConf);
    if (!text) return text.error();
    ResolvConf rc = *text ? parseResolvConf(**text) : ResolvConf{};
    return planDNS(rc, namesLoopbackServer(rc) && resolvedRunning());
}

base::Error applyDNSPlan(std::uint32_t index, const std::string& server, const DNSPlan& plan, const DNSPlan& was) {
    if (plan.Resolved && !was.Resolved) {
        if (auto err = resolvedSetLink(index, {server}))
            return base::errorf("systemd-resolved did not take the adapter as the route for names (the group nuvani "
                                "and its polkit rule allow its members to set it): %w",
                                err);
    } else if (!plan.Resolved && was.Resolved) {
        (void)resolvedRevertLink(index);
    }
    if (plan.Servers != was.Servers || plan.Servers.empty()) {
        if (auto err = setDNSRules(index, plan.Servers)) return base::errorf("route the DNS servers' queries: %w", err);
    }
    return {};
}

base::Error withdrawDNS(std::uint32_t index, bool resolved) {
    auto err = clearDNSRules(index);
    if (resolved) {
        auto rerr = resolvedRevertLink(index);
        if (!err) err = rerr;
    }
    return err;
}

// The one-call form, for a caller without a redirect of its own (the tests' tool). Only IPv4
// servers of the adapter are taken, as on every platform.
base::Error SetDNS(std::uint32_t index, const std::string& name, const std::vector<std::string>& servers) {
    (void)name;
    for (auto& s : servers) {
        in_addr a{};
        if (inet_pton(AF_INET, s.c_str(), &a) != 1) return base::errorf("DNS server %q is not an IPv4 address", s);
    }
    std::lock_guard lock(setMu);
    if (servers.empty()) {
        bool resolved = setPlan ? setPlan->Resolved : resolvedRunning();
        setPlan.reset();
        return withdrawDNS(index, resolved);
    }
    auto plan = currentDNSPlan();
    if (!plan) return plan.error();
    if (auto err = applyDNSPlan(index, servers.front(), *plan, setPlan.value_or(DNSPlan{}))) {
        (void)withdrawDNS(index, false);
        return err;
    }
    setPlan = *plan;
    return {};
}

// Nothing of a dead process can stand between the machine and its servers: its rules lead into a
// table that went with its adapter. They are still removed, so that they do not pile up.
void RecoverDNS() { (void)removeStaleDNSRules(); }

}  // namespace nuvani::platform

#include "platform/linux/dnsroute.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/result.h"
#include "platform/linux/netlink.h"

namespace nuvani::platform {
namespace {

using linux_nl::Netlink;

// Tables 0x4e560000 + index: far from the numbers people and tools use (main, local, 1-252).
constexpr std::uint32_t kTableBase = 0x4e560000u;
constexpr std::uint32_t kTableSpan = 0x10000u;

struct address {
    int family = AF_UNSPEC;
    std::array<std::uint8_t, 16> bytes{};
    std::size_t len() const { return family == AF_INET ? 4 : 16; }
    bool operator==(const address& o) const { return family == o.family && bytes == o.bytes; }
};

bool parse(const std::string& text, address& out) {
    if (inet_pton(AF_INET, text.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), out.bytes.data()) == 1) {
        out.family = AF_INET6;
        return true;
    }
    return false;
}

// One rule of ours as the kernel lists it.
struct rule {
    address dst;
    std::uint8_t ipProto = 0;
    std::uint32_t table = 0;
    std::uint32_t priority = 0;
};

template <class F>
void eachAttr(const nlmsghdr* m, std::size_t off, F&& fn) {
    auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
    for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, off));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
        fn(a);
    }
}

base::Error ruleChange(Netlink& nl, int type, const rule& r) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<std::uint16_t>(type);
    nlh->nlmsg_flags = NLM_F_REQUEST | (type == RTM_NEWRULE ? NLM_F_CREATE | NLM_F_EXCL : 0);
    auto* h = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
    h->family = static_cast<std::uint8_t>(r.dst.family);
    h->dst_len = static_cast<std::uint8_t>(r.dst.len() * 8);
    h->table = RT_TABLE_UNSPEC;
    h->action = FR_ACT_TO_TBL;
    mnl_attr_put(nlh, FRA_DST, r.dst.len(), r.dst.bytes.data());
    mnl_attr_put_u32(nlh, FRA_PRIORITY, r.priority);
    mnl_attr_put_u32(nlh, FRA_TABLE, r.table);
    mnl_attr_put_u8(nlh, FRA_PROTOCOL, kDNSRuleProto);
    mnl_attr_put_u8(nlh, FRA_IP_PROTO, r.ipProto);
    fib_rule_port_range port{kDNSRulePort, kDNSRulePort};
    mnl_attr_put(nlh, FRA_DPORT_RANGE, sizeof port, &port);
    return nl.run(nlh);
}

// The rules of ours in the kernel, of every table.
base::Result<std::vector<rule>> listRules(Netlink& nl) {
    std::vector<rule> out;
    for (int family : {AF_INET, AF_INET6}) {
        char buf[MNL_SOCKET_BUFFER_SIZE];
        nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_GETRULE;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        auto* h = static_cast<fib_rule_hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(fib_rule_hdr)));
        h->family = static_cast<std::uint8_t>(family);
        auto err = nl.run(nlh, [&](const nlmsghdr* m) {
            if (m->nlmsg_type != RTM_NEWRULE) return;
            auto* rh = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(m));
            rule r;
            r.dst.family = rh->family;
            r.table = rh->table;
            bool ours = false;
            eachAttr(m, sizeof(fib_rule_hdr), [&](const nlattr* a) {
                switch (mnl_attr_get_type(a)) {
                    case FRA_PROTOCOL: ours = mnl_attr_get_u8(a) == kDNSRuleProto; break;
                    case FRA_TABLE: r.table = mnl_attr_get_u32(a); break;
                    case FRA_PRIORITY: r.priority = mnl_attr_get_u32(a); break;
                    case FRA_IP_PROTO: r.ipProto = mnl_attr_get_u8(a); break;
                    case FRA_DST:
                        if (mnl_attr_get_payload_len(a) == r.dst.len())
                            std::memcpy(r.dst.bytes.data(), mnl_attr_get_payload(a), r.dst.len());
                        break;
                    default: break;
                }
            });
            if (ours && r.table >= kTableBase && r.table - kTableBase < kTableSpan) out.push_back(r);
        });
        if (err) return base::errorf("list rules: %w", err);
    }
    return out;
}

// The default route of one family through the adapter, in its table.
base::Error tableRoute(Netlink& nl, int type, int family, std::uint32_t index) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = static_cast<std::uint16_t>(type);
    nlh->nlmsg_flags = NLM_F_REQUEST | (type == RTM_NEWROUTE ? NLM_F_CREATE | NLM_F_REPLACE : 0);
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = static_cast<unsigned char>(family);
    rtm->rtm_dst_len = 0;
    rtm->rtm_table = RT_TABLE_UNSPEC;
    rtm->rtm_protocol = kDNSRuleProto;
    rtm->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
    mnl_attr_put_u32(nlh, RTA_TABLE, dnsTableOf(index));
    mnl_attr_put_u32(nlh, RTA_OIF, index);
    return nl.run(nlh);
}

bool gone(const base::Error& e) {
    return e.sysCode() == std::errc::no_such_file_or_directory || e.sysCode() == std::errc::no_such_process ||
           e.sysCode() == std::errc::no_such_device;
}

}  // namespace

std::uint32_t dnsTableOf(std::uint32_t index) { return kTableBase + (index % kTableSpan); }

base::Error setDNSRules(std::uint32_t index, const std::vector<std::string>& servers) {
    std::vector<address> wanted;
    for (auto& s : servers) {
        address a;
        if (!parse(s, a)) return base::errorf("DNS server %q is not an IP address", s);
        if (std::find(wanted.begin(), wanted.end(), a) == wanted.end()) wanted.push_back(a);
    }
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    const std::uint32_t table = dnsTableOf(index);
    auto have = listRules(nl);
    if (!have) return have.error();

    bool v6 = std::any_of(wanted.begin(), wanted.end(), [](auto& a) { return a.family == AF_INET6; });
    if (auto err = tableRoute(nl, RTM_NEWROUTE, AF_INET, index)) return base::errorf("add DNS table route: %w", err);
    // An adapter without IPv6 (a machine that turned it off) takes no IPv6 route, and programs
    // there reach no IPv6 server anyway: those servers are left as they are.
    if (v6 && tableRoute(nl, RTM_NEWROUTE, AF_INET6, index)) {
        std::erase_if(wanted, [](const address& a) { return a.family == AF_INET6; });
    }
    for (auto& r : *have) {
        if (r.table != table) continue;
        if (std::find(wanted.begin(), wanted.end(), r.dst) != wanted.end()) continue;
        auto err = ruleChange(nl, RTM_DELRULE, r);
        if (err && !gone(err)) return base::errorf("remove DNS rule: %w", err);
    }
    for (auto& a : wanted) {
        for (std::uint8_t proto : {std::uint8_t{IPPROTO_UDP}, std::uint8_t{IPPROTO_TCP}}) {
            rule r{a, proto, table, kDNSRulePriority};
            bool present = std::any_of(have->begin(), have->end(), [&](const rule& h) {
                return h.table == table && h.dst == a && h.ipProto == proto;
            });
            if (present) continue;
            auto err = ruleChange(nl, RTM_NEWRULE, r);
            if (err && err.sysCode() != std::errc::file_exists) return base::errorf("add DNS rule: %w", err);
        }
    }
    return {};
}

base::Error clearDNSRules(std::uint32_t index) {
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    const std::uint32_t table = dnsTableOf(index);
    auto have = listRules(nl);
    if (!have) return have.error();
    base::Error first;
    for (auto& r : *have) {
        if (r.table != table) continue;
        auto err = ruleChange(nl, RTM_DELRULE, r);
        if (err && !gone(err) && !first) first = base::errorf("remove DNS rule: %w", err);
    }
    for (int family : {AF_INET, AF_INET6}) {
        auto err = tableRoute(nl, RTM_DELROUTE, family, index);
        if (err && !gone(err) && !first) first = base::errorf("remove DNS table route: %w", err);
    }
    return first;
}

base::Error removeStaleDNSRules() {
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    auto have = listRules(nl);
    if (!have) return have.error();
    for (auto& r : *have) {
        char name[IF_NAMESIZE];
        // A table whose adapter still exists belongs to a live instance (another user's).
        if (if_indextoname(r.table - kTableBase, name) != nullptr) continue;
        auto err = ruleChange(nl, RTM_DELRULE, r);
        if (err && !gone(err)) return base::errorf("remove stale DNS rule: %w", err);
    }
    return {};
}

}  // namespace nuvani::platform

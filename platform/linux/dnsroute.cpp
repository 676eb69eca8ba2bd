#include "platform/linux/dnsroute.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <functional>
#include <set>
#include <utility>

#include "base/format.h"
#include "platform/linux/netlink.h"

namespace nuvani::platform {
namespace {

// The lowest preference there is: every other route for the same prefix wins.
constexpr std::uint32_t kLastMetric = 0xffffffffu;
// A prefix shorter than this would catch far more than an adapter's own network.
constexpr int kShortestPrefix = 8;

using Prefix = std::pair<std::uint32_t, int>;  // network address (host order), length

using linux_nl::Netlink;

template <class F>
void eachAttr(const nlmsghdr* m, std::size_t off, F&& fn) {
    auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
    for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, off));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
        fn(a);
    }
}

std::uint32_t maskOf(int len) {
    return len == 0 ? 0 : ~std::uint32_t{0} << (32 - len);
}

base::Error routeChange(Netlink& nl, int type, int flags, const Prefix& p, std::uint32_t metric) {
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = static_cast<unsigned char>(p.second);
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = kFallThroughRouteProto;
    rtm->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_UNIVERSE;
    rtm->rtm_type = RTN_UNREACHABLE;
    mnl_attr_put_u32(nlh, RTA_DST, htonl(p.first));
    mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
    return nl.run(nlh);
}

}  // namespace

base::Error addFallThroughRoutes(std::uint32_t index, const std::vector<std::string>& servers) {
    std::vector<std::uint32_t> wanted;
    for (auto& s : servers) {
        in_addr a{};
        if (inet_pton(AF_INET, s.c_str(), &a) == 1) wanted.push_back(ntohl(a.s_addr));
    }
    if (wanted.empty()) return {};
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);

    std::set<Prefix> prefixes;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = AF_INET;
    auto err = nl.run(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        int len = a->ifa_prefixlen;
        if (a->ifa_index != index || a->ifa_family != AF_INET || len < kShortestPrefix || len > 31) return;
        eachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* attr) {
            if (mnl_attr_get_type(attr) != IFA_LOCAL || mnl_attr_get_payload_len(attr) != 4) return;
            std::uint32_t net = ntohl(mnl_attr_get_u32(attr)) & maskOf(len);
            for (auto w : wanted) {
                if ((w & maskOf(len)) == net) prefixes.insert({net, len});
            }
        });
    });
    if (err) return base::errorf("list addresses: %w", err);
    for (auto& p : prefixes) {
        if (auto e = routeChange(nl, RTM_NEWROUTE, NLM_F_CREATE | NLM_F_REPLACE, p, kLastMetric))
            return base::errorf("add unreachable route: %w", e);
    }
    return {};
}

base::Error removeFallThroughRoutes() {
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    std::vector<std::pair<Prefix, std::uint32_t>> found;
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    auto err = nl.run(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        if (r->rtm_table != RT_TABLE_MAIN || r->rtm_protocol != kFallThroughRouteProto ||
            r->rtm_type != RTN_UNREACHABLE)
            return;
        std::uint32_t dst = 0, metric = 0;
        eachAttr(m, sizeof(rtmsg), [&](const nlattr* attr) {
            if (mnl_attr_get_type(attr) == RTA_DST && mnl_attr_get_payload_len(attr) == 4)
                dst = ntohl(mnl_attr_get_u32(attr));
            if (mnl_attr_get_type(attr) == RTA_PRIORITY) metric = mnl_attr_get_u32(attr);
        });
        found.push_back({{dst, r->rtm_dst_len}, metric});
    });
    if (err) return base::errorf("list routes: %w", err);
    for (auto& [p, metric] : found) {
        auto e = routeChange(nl, RTM_DELROUTE, 0, p, metric);
        if (e && e.sysCode() != std::errc::no_such_process) return base::errorf("remove unreachable route: %w", e);
    }
    return {};
}

}  // namespace nuvani::platform

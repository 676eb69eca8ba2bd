// Addresses, routes and links over rtnetlink (libmnl): one request per change, each acknowledged.
#include "platform/netcfg.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "base/format.h"
#include "platform/linux/netlink.h"

namespace nuvani::platform {
namespace {

struct Prefix {
    int family = 0;
    std::uint8_t addr[16]{};
    std::uint8_t len = 0;
    std::size_t size() const { return family == AF_INET ? 4 : 16; }
};

// Calls `fn` for each attribute of message `m` behind a fixed header of `off` bytes.
template <class F>
void forEachAttr(const nlmsghdr* m, std::size_t off, F&& fn) {
    auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
    for (auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, off));
         mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)));
         a = mnl_attr_next(a)) {
        fn(a);
    }
}

base::Result<Prefix> parsePrefix(const std::string& text) {
    Prefix p;
    auto slash = text.find('/');
    std::string a = text.substr(0, slash);
    if (inet_pton(AF_INET, a.c_str(), p.addr) == 1) {
        p.family = AF_INET;
    } else if (inet_pton(AF_INET6, a.c_str(), p.addr) == 1) {
        p.family = AF_INET6;
    } else {
        return base::errorf("bad prefix %q", text);
    }
    int max = p.family == AF_INET ? 32 : 128;
    int len = max;
    if (slash != std::string::npos) {
        try {
            len = std::stoi(text.substr(slash + 1));
        } catch (...) {
            return base::errorf("bad prefix %q", text);
        }
    }
    if (len < 0 || len > max) return base::errorf("bad prefix %q", text);
    p.len = static_cast<std::uint8_t>(len);
    return p;
}

using linux_nl::Netlink;

base::Error routeRequest(int type, int flags, std::uint32_t index, const Prefix& p, std::uint32_t metric) {
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = p.family;
    rtm->rtm_dst_len = p.len;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = type == RTM_DELROUTE ? RT_SCOPE_NOWHERE : RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
    mnl_attr_put(nlh, RTA_DST, p.size(), p.addr);
    mnl_attr_put_u32(nlh, RTA_OIF, index);
    mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
    return nl.run(nlh);
}

}  // namespace

base::Error SetLinkUp(std::uint32_t index, std::uint32_t mtu) {
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    ifm->ifi_index = static_cast<int>(index);
    ifm->ifi_flags = IFF_UP;
    ifm->ifi_change = IFF_UP;
    mnl_attr_put_u32(nlh, IFLA_MTU, mtu);
    // A deep queue absorbs the bursts a fast download sends towards the applications.
    mnl_attr_put_u32(nlh, IFLA_TXQLEN, 4096);
    if (auto err = nl.run(nlh)) return base::errorf("set link up: %w", err);
    return {};
}

base::Error ReplaceAddress(std::uint32_t index, const std::string& prefix) {
    auto p = parsePrefix(prefix);
    if (!p) return p.error();
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    char buf[MNL_SOCKET_BUFFER_SIZE];

    // The addresses of that family now on the interface.
    std::vector<std::pair<std::vector<std::uint8_t>, std::uint8_t>> old;
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = p->family;
    auto err = nl.run(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        if (a->ifa_index != index || a->ifa_family != p->family) return;
        forEachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* attr) {
            if (mnl_attr_get_type(attr) == IFA_ADDRESS && mnl_attr_get_payload_len(attr) == p->size()) {
                auto* d = static_cast<const std::uint8_t*>(mnl_attr_get_payload(attr));
                old.emplace_back(std::vector<std::uint8_t>(d, d + p->size()), a->ifa_prefixlen);
            }
        });
    });
    if (err) return err;

    for (auto& [addr, len] : old) {
        if (len == p->len && std::memcmp(addr.data(), p->addr, p->size()) == 0) continue;
        nlh = mnl_nlmsg_put_header(buf);
        nlh->nlmsg_type = RTM_DELADDR;
        nlh->nlmsg_flags = NLM_F_REQUEST;
        ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        ifa->ifa_family = p->family;
        ifa->ifa_prefixlen = len;
        ifa->ifa_index = index;
        mnl_attr_put(nlh, IFA_LOCAL, addr.size(), addr.data());
        mnl_attr_put(nlh, IFA_ADDRESS, addr.size(), addr.data());
        if (auto e = nl.run(nlh)) return base::errorf("delete address: %w", e);
    }

    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_NEWADDR;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_CREATE | NLM_F_REPLACE;
    ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
    ifa->ifa_family = p->family;
    ifa->ifa_prefixlen = p->len;
    ifa->ifa_index = index;
    ifa->ifa_scope = RT_SCOPE_UNIVERSE;
    // No duplicate-address detection: nothing else lives on a point-to-point TUN link.
    ifa->ifa_flags = p->family == AF_INET6 ? IFA_F_NODAD : 0;
    mnl_attr_put(nlh, IFA_LOCAL, p->size(), p->addr);
    mnl_attr_put(nlh, IFA_ADDRESS, p->size(), p->addr);
    return nl.run(nlh);
}

base::Error AddRoute(std::uint32_t index, const std::string& prefix, std::uint32_t metric) {
    auto p = parsePrefix(prefix);
    if (!p) return p.error();
    return routeRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, index, *p, metric);
}

base::Error DeleteRoute(std::uint32_t index, const std::string& prefix, std::uint32_t metric) {
    auto p = parsePrefix(prefix);
    if (!p) return p.error();
    return routeRequest(RTM_DELROUTE, 0, index, *p, metric);
}

base::Result<bool> HasRoute(std::uint32_t index, const std::string& prefix) {
    auto p = parsePrefix(prefix);
    if (!p) return p.error();
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    char buf[MNL_SOCKET_BUFFER_SIZE];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = p->family;
    bool found = false;
    auto err = nl.run(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        if (r->rtm_dst_len != p->len || r->rtm_table != RT_TABLE_MAIN) return;
        bool dst = p->len == 0, oif = false;
        forEachAttr(m, sizeof(rtmsg), [&](const nlattr* attr) {
            if (mnl_attr_get_type(attr) == RTA_DST && mnl_attr_get_payload_len(attr) == p->size())
                dst = std::memcmp(mnl_attr_get_payload(attr), p->addr, p->size()) == 0;
            if (mnl_attr_get_type(attr) == RTA_OIF) oif = mnl_attr_get_u32(attr) == index;
        });
        if (dst && oif) found = true;
    });
    if (err) return err;
    return found;
}

base::Result<std::vector<NetInterface>> ListInterfaces() {
    Netlink nl;
    if (!nl.ok()) return base::Error::Errno("netlink open", errno);
    char buf[MNL_SOCKET_BUFFER_SIZE];
    std::vector<NetInterface> out;

    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifm = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifm->ifi_family = AF_UNSPEC;
    auto err = nl.run(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK) return;
        auto* i = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
        NetInterface ni;
        ni.Index = static_cast<std::uint32_t>(i->ifi_index);
        ni.Up = (i->ifi_flags & IFF_UP) && (i->ifi_flags & IFF_RUNNING);
        forEachAttr(m, sizeof(ifinfomsg), [&](const nlattr* attr) {
            if (mnl_attr_get_type(attr) == IFLA_IFNAME) ni.Name = mnl_attr_get_str(attr);
        });
        out.push_back(ni);
    });
    if (err) return err;

    nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETROUTE;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
    rtm->rtm_family = AF_INET;
    err = nl.run(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        if (r->rtm_dst_len != 0 || r->rtm_table != RT_TABLE_MAIN || r->rtm_type != RTN_UNICAST) return;
        std::uint32_t oif = 0, metric = 0;
        bool gw = false;
        forEachAttr(m, sizeof(rtmsg), [&](const nlattr* attr) {
            switch (mnl_attr_get_type(attr)) {
            case RTA_OIF: oif = mnl_attr_get_u32(attr); break;
            case RTA_PRIORITY: metric = mnl_attr_get_u32(attr); break;
            case RTA_GATEWAY: gw = true; break;
            }
        });
        if (!gw) return;
        for (auto& ni : out) {
            if (ni.Index != oif) continue;
            if (!ni.HasGateway || metric < ni.Metric) ni.Metric = metric;
            ni.HasGateway = true;
        }
    });
    if (err) return err;
    return out;
}

base::Error BindToInterface(int fd, const std::string& name) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name.c_str(), static_cast<socklen_t>(name.size())) < 0)
        return base::Error::Errno("SO_BINDTODEVICE " + name, errno);
    return {};
}

}  // namespace nuvani::platform

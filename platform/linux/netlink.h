// One rtnetlink socket (libmnl) for a short series of requests, each acknowledged. Shared by the
// Linux network configuration files; not part of the platform interface.
#pragma once

#include <libmnl/libmnl.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <functional>
#include <vector>

#include "base/error.h"

namespace nuvani::platform::linux_nl {

// One socket per operation: the operations are rare and this keeps them independent of each
// other's threads.
class Netlink {
public:
    Netlink() {
        nl_ = mnl_socket_open(NETLINK_ROUTE);
        if (nl_ && mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) {
            mnl_socket_close(nl_);
            nl_ = nullptr;
        }
        if (nl_) portid_ = mnl_socket_get_portid(nl_);
    }
    ~Netlink() {
        if (nl_) mnl_socket_close(nl_);
    }
    Netlink(const Netlink&) = delete;
    Netlink& operator=(const Netlink&) = delete;
    bool ok() const { return nl_ != nullptr; }

    // Sends `nlh` and reads replies until the acknowledgement or the end of a dump; `each` sees
    // every data message.
    base::Error run(nlmsghdr* nlh, const std::function<void(const nlmsghdr*)>& each = {}) {
        nlh->nlmsg_seq = ++seq_;
        nlh->nlmsg_flags |= NLM_F_ACK;
        if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return base::Error::Errno("netlink send", errno);
        std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
        for (;;) {
            ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
            if (n < 0) return base::Error::Errno("netlink receive", errno);
            struct Ctx {
                const std::function<void(const nlmsghdr*)>* each;
            } ctx{&each};
            int rc = mnl_cb_run(
                buf.data(), n, seq_, portid_,
                [](const nlmsghdr* m, void* data) -> int {
                    auto* c = static_cast<Ctx*>(data);
                    if (*c->each) (*c->each)(m);
                    return MNL_CB_OK;
                },
                &ctx);
            if (rc == MNL_CB_STOP) return {};
            if (rc < 0) return base::Error::Errno("netlink", errno);
        }
    }

private:
    mnl_socket* nl_ = nullptr;
    unsigned portid_ = 0;
    unsigned seq_ = 0;
};

}  // namespace nuvani::platform::linux_nl

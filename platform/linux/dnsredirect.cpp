#include "platform/dnsredirect.h"

#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"
#include "platform/linux/dns.h"

namespace nuvani::platform {
namespace {

// A change the watches miss (a server list that lives behind D-Bus, a file behind a mount) is
// still seen within this long.
constexpr int kRereadMs = 5000;
// Writers replace the file in a few steps; the plan is read once they have settled.
constexpr int kSettleMs = 200;

std::string dirOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

DNSTakeover takeoverOf(const DNSPlan& plan) { return {plan.Servers, plan.Problem}; }

class linuxRedirect : public DNSRedirect {
public:
    linuxRedirect(std::uint32_t index, std::string server, DNSPlan plan, std::function<void(const DNSTakeover&)> cb)
        : index_(index), server_(std::move(server)), plan_(std::move(plan)), onChange_(std::move(cb)) {
        stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        watch();
        thread_ = std::thread([this] { run(); });
    }
    ~linuxRedirect() override {
        std::uint64_t one = 1;
        if (stop_ >= 0) (void)!::write(stop_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        (void)withdrawDNS(index_, plan_.Resolved);
        if (inotify_ >= 0) ::close(inotify_);
        if (stop_ >= 0) ::close(stop_);
    }

private:
    // The directory of /etc/resolv.conf, where replacing writers rename their new file, the file
    // itself (written in place through a mount), and the directory of what a link leads to
    // (NetworkManager's and resolved's files under /run).
    void watch() {
        if (inotify_ < 0) return;
        constexpr std::uint32_t dirEvents = IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_CLOSE_WRITE;
        (void)::inotify_add_watch(inotify_, dirOf(kResolvConf).c_str(), dirEvents | IN_ONLYDIR);
        (void)::inotify_add_watch(inotify_, kResolvConf, IN_CLOSE_WRITE | IN_MODIFY);
        char real[PATH_MAX];
        if (::realpath(kResolvConf, real) && std::string(real) != kResolvConf) {
            (void)::inotify_add_watch(inotify_, dirOf(real).c_str(), dirEvents | IN_ONLYDIR);
            (void)::inotify_add_watch(inotify_, real, IN_CLOSE_WRITE | IN_MODIFY);
        }
    }

    bool drain(int fd) {
        char buf[4096];
        bool any = false;
        while (::read(fd, buf, sizeof buf) > 0) any = true;
        return any;
    }

    void run() {
        for (;;) {
            pollfd fds[2] = {{stop_, POLLIN, 0}, {inotify_, POLLIN, 0}};
            int n = ::poll(fds, inotify_ >= 0 ? 2 : 1, kRereadMs);
            if (n < 0 && errno == EINTR) continue;
            if (fds[0].revents) return;
            if (n > 0 && fds[1].revents) {
                pollfd settle{stop_, POLLIN, 0};
                if (::poll(&settle, 1, kSettleMs) > 0) return;
                drain(inotify_);
            }
            watch();
            recheck();
        }
    }

    void recheck() {
        auto plan = currentDNSPlan();
        // A file caught between two writers reads as it will be the next time round.
        if (!plan || *plan == plan_) return;
        if (auto err = applyDNSPlan(index_, server_, *plan, plan_)) {
            DNSPlan partial = *plan;
            partial.Problem = base::errorf("following the DNS servers: %w", err).text();
            if (onChange_) onChange_(takeoverOf(partial));
            // Tried again at the next change or re-read.
            return;
        }
        plan_ = *plan;
        if (onChange_) onChange_(takeoverOf(plan_));
    }

    std::uint32_t index_;
    std::string server_;
    DNSPlan plan_;  // what is in place; the watcher's thread only, once started
    std::function<void(const DNSTakeover&)> onChange_;
    int stop_ = -1;
    int inotify_ = -1;
    std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<DNSRedirect>> RedirectDNS(std::uint32_t index, const std::string& name,
                                                       const std::string& server,
                                                       std::function<void(const DNSTakeover&)> onChange) {
    (void)name;
    auto plan = currentDNSPlan();
    if (!plan) return base::errorf("read the DNS servers: %w", plan.error());
    if (auto err = applyDNSPlan(index, server, *plan, DNSPlan{})) {
        (void)withdrawDNS(index, false);
        return err;
    }
    if (onChange) onChange(takeoverOf(*plan));
    return std::unique_ptr<DNSRedirect>(std::make_unique<linuxRedirect>(index, server, *plan, std::move(onChange)));
}

}  // namespace nuvani::platform

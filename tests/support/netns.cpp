#include "support/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include "base/format.h"
#include "platform/process.h"

namespace nuvani::testing {

NetnsPair::NetnsPair(const std::string& clientAddr, const std::vector<std::string>& serverAddrs) {
    if (geteuid() != 0) {
        why_ = "needs root to make network namespaces";
        return;
    }
    std::random_device rd;
    std::string tag = base::strprintf("ft%x%04x", static_cast<unsigned>(getpid()) & 0xffff, rd() & 0xffff);
    client_ = tag + "c";
    server_ = tag + "s";
    std::string va = tag + "a", vb = tag + "b";  // at most 11 characters
    if (!sh({"ip", "netns", "add", client_}) || !sh({"ip", "netns", "add", server_}) ||
        !sh({"ip", "link", "add", va, "netns", client_, "type", "veth", "peer", "name", vb, "netns", server_}) ||
        !sh({"ip", "-n", client_, "link", "set", "lo", "up"}) || !sh({"ip", "-n", server_, "link", "set", "lo", "up"}) ||
        !sh({"ip", "-n", client_, "addr", "add", clientAddr, "dev", va}) ||
        !sh({"ip", "-n", client_, "link", "set", va, "up"}) || !sh({"ip", "-n", server_, "link", "set", vb, "up"})) {
        return;
    }
    for (const auto& a : serverAddrs) {
        if (!sh({"ip", "-n", server_, "addr", "add", a, "dev", vb})) return;
    }
}

NetnsPair::~NetnsPair() {
    // Deleting a namespace takes its end of the veth pair, and with it the other end.
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(10);
    for (const auto* ns : {&client_, &server_}) {
        if (!ns->empty()) (void)platform::runProcess({"ip", "netns", "del", *ns}, o);
    }
}

bool NetnsPair::sh(const std::vector<std::string>& argv) {
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(10);
    auto r = platform::runProcess(argv, o);
    if (!r) {
        why_ = r.error().text();
        return false;
    }
    if (r->exitStatus != 0) {
        why_ = argv[0] + " " + argv[1] + " " + argv[2] + ": " + r->output;
        return false;
    }
    return true;
}

namespace {

// A helper thread that cannot enter a namespace the fixture has just made would run the test
// on the host's network: stop instead.
void enter(const std::string& ns) {
    int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "cannot enter network namespace %s\n", ns.c_str());
        std::abort();
    }
    close(fd);
}

}  // namespace

void NetnsPair::runIn(const std::string& ns, const std::function<void()>& fn) {
    std::thread t([&] {
        enter(ns);
        fn();
    });
    t.join();
}

std::function<void()> NetnsPair::startInServer(std::function<void()> fn) const {
    auto t = std::make_shared<std::thread>([ns = server_, fn = std::move(fn)] {
        enter(ns);
        fn();
    });
    return [t] {
        if (t->joinable()) t->join();
    };
}

}  // namespace nuvani::testing

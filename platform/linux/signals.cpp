#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

namespace nuvani::platform {

namespace {

std::atomic<bool> waiterSet{false};
pthread_t waiter;

// Libraries may start threads before main (JavaScriptCore does, from a static constructor);
// those never had the signals blocked, and a process-directed signal landing on one would end
// the process at once. The handler passes it on to the waiting thread instead.
void forward(int sig) {
    if (waiterSet.load()) ::pthread_kill(waiter, sig);
}

}  // namespace

base::Error onTermination(std::function<void()> fn) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked here, the signals stay pending for sigwait instead of running a handler at an
    // arbitrary point of an arbitrary thread; threads started later inherit the mask.
    if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return base::Error::Errno("pthread_sigmask", e);
    std::thread t([set, fn = std::move(fn)] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) != 0) continue;
            fn();
        }
    });
    waiter = t.native_handle();
    waiterSet = true;
    t.detach();
    struct sigaction sa {};
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    return {};
}

}  // namespace nuvani::platform

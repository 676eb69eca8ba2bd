#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace nuvani::platform {

base::Error onTermination(std::function<void()> fn) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // Blocked here, the signals stay pending for sigwait instead of running a handler at an
    // arbitrary point of an arbitrary thread; threads started later inherit the mask.
    if (int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return base::Error::Errno("pthread_sigmask", e);
    std::thread([set, fn = std::move(fn)] {
        for (;;) {
            int sig = 0;
            if (::sigwait(&set, &sig) != 0) continue;
            fn();
        }
    }).detach();
    return {};
}

}  // namespace nuvani::platform

#include "platform/signals.h"

#include <mutex>
#include <thread>

#include "platform/windows/win.h"

namespace nuvani::platform {

namespace {

std::mutex g_mu;
std::function<void()> g_fn;

BOOL WINAPI onCtrl(DWORD type) {
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
        std::function<void()> fn;
        {
            std::lock_guard lock(g_mu);
            fn = g_fn;
        }
        if (!fn) return FALSE;
        // The handler runs on a thread the system made for it; the work gets a thread of its own,
        // as on Linux, so a slow shutdown does not hold the console.
        std::thread(fn).detach();
        return TRUE;
    }
    default:
        return FALSE;
    }
}

}  // namespace

base::Error onTermination(std::function<void()> fn) {
    {
        std::lock_guard lock(g_mu);
        g_fn = std::move(fn);
    }
    if (!::SetConsoleCtrlHandler(onCtrl, TRUE)) return win::lastError("SetConsoleCtrlHandler");
    return {};
}

}  // namespace nuvani::platform

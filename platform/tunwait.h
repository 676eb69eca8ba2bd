// Waiting on the engine's loop until the virtual adapter has a packet to read: a readable
// descriptor on Linux, a signalled event on Windows. The waiter never closes the device's handle.
// Threading: used from the loop's thread only.
#pragma once

#include <functional>
#include <memory>
#include <system_error>

namespace asio {
class io_context;
}

namespace nuvani::platform {

class TunWaiter {
public:
    // `handle` is TunDevice::Handle().
    TunWaiter(asio::io_context& loop, int handle);
    ~TunWaiter();
    TunWaiter(const TunWaiter&) = delete;
    TunWaiter& operator=(const TunWaiter&) = delete;

    // Calls `done` on the loop once a packet waits, or with an error when cancelled.
    void asyncWait(std::function<void(std::error_code)> done);
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace nuvani::platform

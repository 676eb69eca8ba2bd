#include "platform/tunwait.h"

#include <asio.hpp>

#include "platform/windows/win.h"

namespace nuvani::platform {

// The adapter's read event is waited on through a duplicate, since Asio's object handle closes
// what it holds and the device owns its event.
struct TunWaiter::Impl {
    Impl(asio::io_context& loop, HANDLE h) : oh(loop, h) {}
    asio::windows::object_handle oh;
};

namespace {

HANDLE duplicate(int handle) {
    HANDLE dup = nullptr;
    HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, reinterpret_cast<HANDLE>(static_cast<intptr_t>(handle)), self, &dup, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return nullptr;
    return dup;
}

}  // namespace

TunWaiter::TunWaiter(asio::io_context& loop, int handle) : impl_(std::make_unique<Impl>(loop, duplicate(handle))) {}

TunWaiter::~TunWaiter() = default;

void TunWaiter::asyncWait(std::function<void(std::error_code)> done) { impl_->oh.async_wait(std::move(done)); }

void TunWaiter::cancel() {
    std::error_code ec;
    impl_->oh.cancel(ec);
}

}  // namespace nuvani::platform

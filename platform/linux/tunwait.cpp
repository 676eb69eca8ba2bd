#include "platform/tunwait.h"

#include <asio.hpp>

namespace nuvani::platform {

struct TunWaiter::Impl {
    Impl(asio::io_context& loop, int fd) : sd(loop, fd) {}
    asio::posix::stream_descriptor sd;
};

TunWaiter::TunWaiter(asio::io_context& loop, int handle) : impl_(std::make_unique<Impl>(loop, handle)) {}

// The device closes its own descriptor.
TunWaiter::~TunWaiter() { impl_->sd.release(); }

void TunWaiter::asyncWait(std::function<void(std::error_code)> done) {
    impl_->sd.async_wait(asio::posix::stream_descriptor::wait_read, std::move(done));
}

void TunWaiter::cancel() {
    std::error_code ec;
    impl_->sd.cancel(ec);
}

}  // namespace nuvani::platform

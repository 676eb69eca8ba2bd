// Small tools every part of the agent's loop uses: error codes as values from Asio's coroutines,
// a deadline that closes what it guards, and a bounded queue of outgoing chunks with one writer.
//
// Threading: the agent has one thread and one io_context; everything here belongs to it.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

namespace nuvani::agent {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

// Completion token that stores the error in `ec` instead of throwing it.
inline auto withEc(std::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// Closes `target` when `after` has passed, unless the Deadline is gone or disarmed before: the
// pending operation on it then ends with an error, which is how a read or a connect times out.
template <class Target>
class Deadline {
public:
    Deadline(const asio::any_io_executor& ex, Clock::duration after, Target& target) : timer_(ex), target_(&target) { reset(after); }
    ~Deadline() { timer_.cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void reset(Clock::duration after) {
        timer_.expires_after(after);
        timer_.async_wait([this, t = target_](std::error_code ec) {
            if (ec) return;
            expired_ = true;
            std::error_code ignored;
            t->close(ignored);
        });
    }
    void disarm() { timer_.cancel(); }
    bool expired() const { return expired_; }

private:
    asio::steady_timer timer_;
    Target* target_;
    bool expired_ = false;
};

// Chunks waiting to be written to one stream, up to `limit` bytes: a push beyond it is refused,
// so a peer that stops reading costs at most the limit. One writer coroutine drains it.
class OutQueue {
public:
    OutQueue(const asio::any_io_executor& ex, std::size_t limit) : wake_(ex), limit_(limit) {
        wake_.expires_at(Clock::time_point::max());
    }

    bool push(Bytes b) {
        if (closed_ || bytes_ + b.size() > limit_) return false;
        bytes_ += b.size();
        q_.push_back(std::move(b));
        wake_.cancel();
        return true;
    }
    void close() {
        closed_ = true;
        wake_.cancel();
    }
    std::size_t pending() const { return bytes_; }

    // Writes every chunk as it comes until close() or a write error (returned).
    template <class Stream>
    asio::awaitable<std::error_code> drain(Stream& s) {
        std::error_code ec;
        while (true) {
            while (q_.empty()) {
                if (closed_) co_return ec;
                std::error_code ignored;
                co_await wake_.async_wait(withEc(ignored));
            }
            co_await asio::async_write(s, asio::buffer(q_.front()), withEc(ec));
            if (ec) co_return ec;
            bytes_ -= q_.front().size();
            q_.pop_front();
        }
    }

private:
    asio::steady_timer wake_;
    std::deque<Bytes> q_;
    std::size_t bytes_ = 0;
    std::size_t limit_;
    bool closed_ = false;
};

}  // namespace nuvani::agent

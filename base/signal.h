// A one-shot event that any thread may fire and any thread may watch: the cancellation of a
// session's context, the end of a control channel. It carries no value; once fired it stays fired.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace nuvani::base {

class Signal {
public:
    Signal() = default;
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Fires the signal; only the first call has an effect. Watchers run on this thread, after
    // the signal's own lock is released, so a watcher may call back into the signal.
    void fire();
    bool fired() const;
    // Blocks the calling thread until the signal fires or `limit` passes; true when it fired.
    // Not for an event loop's thread.
    bool waitFor(std::chrono::nanoseconds limit) const;

    // Runs `fn` once when the signal fires, or at once (on this thread) when it already has.
    // The id lets a watcher that stopped waiting take its callback back; 0 means "already ran".
    std::uint64_t watch(std::function<void()> fn);
    void unwatch(std::uint64_t id);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::function<void()>> watchers_;
};

}  // namespace nuvani::base

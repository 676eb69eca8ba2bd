// Fan-out of named events to the pages listening on the bridge's event stream. Each listener
// has a bounded queue: a page that stops reading loses its oldest events instead of making the
// sender wait or the process grow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvani::shell {

class EventHub {
public:
    static constexpr std::size_t kQueueLimit = 256;

    class Listener {
    public:
        // The next event frame ("event: ...\ndata: ...\n\n"); nullopt when `wait` passed without
        // one or the hub closed (see closed()).
        std::optional<std::string> next(std::chrono::milliseconds wait);
        bool closed() const;

    private:
        friend class EventHub;
        mutable std::mutex mu_;
        std::condition_variable cv_;
        std::deque<std::string> queue_;
        bool closed_ = false;
    };

    // The hub keeps the last `count` events of each of these names. Every event carries a
    // number, one more than the event before it, as its stream id.
    void keepRecent(std::vector<std::string> names, std::size_t count);

    // A listener joining late gets kept events first, oldest first: with `since`, every kept
    // event numbered above it (a page that stopped listening while no one saw it, or one loaded
    // anew with since 0, gets its recent history at once); without, only the last of each name
    // (the current state).
    std::shared_ptr<Listener> listen(std::optional<std::uint64_t> since = std::nullopt);
    void forget(const std::shared_ptr<Listener>& l);
    // `data` must already be one line of JSON.
    void emit(std::string_view name, std::string_view data);
    // Wakes every listener for good; later listeners start closed.
    void close();
    std::size_t listenerCount() const;

    // The Server-Sent Events frame for one event; id 0 leaves the id out.
    static std::string frame(std::string_view name, std::string_view data, std::uint64_t id = 0);

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    struct Kept {
        std::string name;
        std::deque<std::pair<std::uint64_t, std::string>> frames;  // number, frame; oldest first
    };
    std::vector<Kept> kept_;
    std::size_t keptCount_ = 0;
    std::uint64_t seq_ = 0;
    bool closed_ = false;
};

}  // namespace nuvani::shell

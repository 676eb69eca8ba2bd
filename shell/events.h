// Fan-out of named events to the pages listening on the bridge's event stream. Each listener
// has a bounded queue: a page that stops reading loses its oldest events instead of making the
// sender wait or the process grow.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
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

    // A listener that joins late gets the last event of each of these names first: a page
    // loaded anew draws the current state at once instead of after the next one.
    void keepLatest(std::vector<std::string> names);

    std::shared_ptr<Listener> listen();
    void forget(const std::shared_ptr<Listener>& l);
    // `data` must already be one line of JSON.
    void emit(std::string_view name, std::string_view data);
    // Wakes every listener for good; later listeners start closed.
    void close();
    std::size_t listenerCount() const;

    // The Server-Sent Events frame for one event.
    static std::string frame(std::string_view name, std::string_view data);

private:
    mutable std::mutex mu_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::vector<std::pair<std::string, std::string>> latest_;  // name, its last frame ("" none yet)
    bool closed_ = false;
};

}  // namespace nuvani::shell

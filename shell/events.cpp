/*
 * Fans each event out by copying one finished frame into the queue of every registered listener,
 * and into the history of its name when that is kept. The hub's mutex guards the lists and the
 * numbering, each listener's mutex its own queue. Where both are held the hub's is taken first;
 * next() takes only the listener's.
 */
#include "shell/events.h"

#include <algorithm>

namespace nuvani::shell {

std::optional<std::string> EventHub::Listener::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
    // Closing wins over frames still queued: they are not delivered.
    if (closed_ || queue_.empty()) return std::nullopt;
    std::string f = std::move(queue_.front());
    queue_.pop_front();
    return f;
}

bool EventHub::Listener::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void EventHub::keepRecent(std::vector<std::string> names, std::size_t count) {
    std::lock_guard lock(mu_);
    kept_.clear();
    keptCount_ = std::min(count, kQueueLimit);
    for (auto& n : names) kept_.push_back({std::move(n), {}});
}

std::shared_ptr<EventHub::Listener> EventHub::listen(std::optional<std::uint64_t> since) {
    auto l = std::make_shared<Listener>();
    std::lock_guard lock(mu_);
    if (closed_) {
        l->closed_ = true;
        return l;
    }
    // With frames 5, 7 and 8 kept for a name, since 6 replays 7 and 8, and no since replays only
    // 8. The hub stays locked until the listener is registered, so no event is lost or doubled
    // between replay and live delivery.
    std::vector<const std::pair<std::uint64_t, std::string>*> replay;
    for (const auto& k : kept_) {
        if (!since) {
            if (!k.frames.empty()) replay.push_back(&k.frames.back());
            continue;
        }
        for (const auto& f : k.frames)
            if (f.first > *since) replay.push_back(&f);
    }
    // Frames were gathered name by name; sorting by number restores the order of sending.
    std::sort(replay.begin(), replay.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* f : replay) l->queue_.push_back(f->second);
    listeners_.push_back(l);
    return l;
}

void EventHub::forget(const std::shared_ptr<Listener>& l) {
    std::lock_guard lock(mu_);
    std::erase(listeners_, l);
}

std::string EventHub::frame(std::string_view name, std::string_view data, std::uint64_t id) {
    std::string f;
    f.reserve(name.size() + data.size() + 40);
    if (id != 0) f.append("id: ").append(std::to_string(id)).append("\n");
    f.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return f;
}

void EventHub::emit(std::string_view name, std::string_view data) {
    std::lock_guard lock(mu_);
    const std::uint64_t id = ++seq_;
    std::string f = frame(name, data, id);
    for (auto& k : kept_) {
        // With a count of 0 the history stays empty, and the pop_front below would be undefined on
        // an empty deque.
        if (k.name != name || keptCount_ == 0) continue;
        if (k.frames.size() >= keptCount_) k.frames.pop_front();
        k.frames.emplace_back(id, f);
    }
    for (auto& l : listeners_) {
        {
            std::lock_guard ll(l->mu_);
            if (l->queue_.size() >= kQueueLimit) l->queue_.pop_front();
            l->queue_.push_back(f);
        }
        l->cv_.notify_one();
    }
}

void EventHub::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& l : listeners_) {
        {
            // Set under the listener's lock, so a thread about to wait in next() cannot miss the
            // wake-up.
            std::lock_guard ll(l->mu_);
            l->closed_ = true;
        }
        l->cv_.notify_all();
    }
    listeners_.clear();
}

std::size_t EventHub::listenerCount() const {
    std::lock_guard lock(mu_);
    return listeners_.size();
}

}  // namespace nuvani::shell

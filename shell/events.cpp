#include "shell/events.h"

#include <algorithm>

namespace nuvani::shell {

std::optional<std::string> EventHub::Listener::next(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return closed_ || !queue_.empty(); });
    if (closed_ || queue_.empty()) return std::nullopt;
    std::string f = std::move(queue_.front());
    queue_.pop_front();
    return f;
}

bool EventHub::Listener::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void EventHub::keepLatest(std::vector<std::string> names) {
    std::lock_guard lock(mu_);
    latest_.clear();
    for (auto& n : names) latest_.emplace_back(std::move(n), std::string());
}

std::shared_ptr<EventHub::Listener> EventHub::listen() {
    auto l = std::make_shared<Listener>();
    std::lock_guard lock(mu_);
    if (closed_) {
        l->closed_ = true;
        return l;
    }
    for (const auto& [name, f] : latest_)
        if (!f.empty()) l->queue_.push_back(f);
    listeners_.push_back(l);
    return l;
}

void EventHub::forget(const std::shared_ptr<Listener>& l) {
    std::lock_guard lock(mu_);
    std::erase(listeners_, l);
}

std::string EventHub::frame(std::string_view name, std::string_view data) {
    std::string f;
    f.reserve(name.size() + data.size() + 16);
    f.append("event: ").append(name).append("\ndata: ").append(data).append("\n\n");
    return f;
}

void EventHub::emit(std::string_view name, std::string_view data) {
    std::string f = frame(name, data);
    std::lock_guard lock(mu_);
    for (auto& [kept, last] : latest_)
        if (kept == name) last = f;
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

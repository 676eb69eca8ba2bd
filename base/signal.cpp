#include "base/signal.h"

#include <vector>

namespace nuvani::base {

void Signal::fire() {
    std::vector<std::function<void()>> run;
    {
        std::lock_guard lock(mu_);
        if (fired_) return;
        fired_ = true;
        for (auto& [id, fn] : watchers_) run.push_back(std::move(fn));
        watchers_.clear();
    }
    cv_.notify_all();
    for (auto& fn : run) fn();
}

bool Signal::fired() const {
    std::lock_guard lock(mu_);
    return fired_;
}

bool Signal::waitFor(std::chrono::nanoseconds limit) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return fired_; });
}

std::uint64_t Signal::watch(std::function<void()> fn) {
    {
        std::lock_guard lock(mu_);
        if (!fired_) {
            std::uint64_t id = next_++;
            watchers_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Signal::unwatch(std::uint64_t id) {
    std::lock_guard lock(mu_);
    watchers_.erase(id);
}

}  // namespace nuvani::base

#include "app/notify_memory.h"

namespace nuvani::app {

NotifyMemory::Change NotifyMemory::step(const std::string& state, const std::string& idleState, std::uint64_t sessionBytes,
                                        Clock::time_point now) {
    std::lock_guard lock(mu_);
    const Clock::time_point none{};
    std::string prev = prevState_;
    prevState_ = state;
    Change c;
    if (state == "connected" && prev != "connected") {
        connBytes_ = sessionBytes;
        connAt_ = now;
        if (prev.empty()) return c;  // the process's first tick says nothing
        if (droppedAt_ != none && now - droppedAt_ < kRecoveryWindow) {
            c.kind = Change::Recovered;
            c.downFor = now - droppedAt_;
        } else {
            c.kind = Change::Connected;
        }
        droppedAt_ = none;
    } else if (prev == "connected" && state != "connected") {
        if (state == idleState && connAt_ != none) {
            c.kind = Change::Ended;
            c.bytes = sessionBytes - connBytes_;
            c.took = now - connAt_;
        } else {
            droppedAt_ = now;
            if (state != idleState) c.kind = Change::Dropped;
        }
    }
    return c;
}

bool NotifyMemory::due(const std::string& key, Clock::time_point now, std::chrono::nanoseconds interval) {
    std::lock_guard lock(mu_);
    auto it = notified_.find(key);
    if (it != notified_.end() && interval.count() > 0 && now - it->second < interval) return false;
    notified_[key] = now;
    return true;
}

bool NotifyMemory::setForcedSaver(bool forced) {
    std::lock_guard lock(mu_);
    if (forced == forcedSaver_) return false;
    forcedSaver_ = forced;
    return true;
}

bool NotifyMemory::forcedSaver() const {
    std::lock_guard lock(mu_);
    return forcedSaver_;
}

}  // namespace nuvani::app

// Small memories of the status and probe loops, each behind its own lock (taken inside the App's,
// never around it): the heat guard, the phone's buffer tuning, and the recent link probes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/link/control_api.h"

namespace nuvani::app {

// The phone runs hot from kHeatOnC up and is cool again at kHeatOffC or below: the gap keeps a
// phone at the edge from flapping.
constexpr double kHeatOnC = 42;
constexpr double kHeatOffC = 39;

class HeatGuard {
public:
    // This tick's temperature; `applies` is false while the guard is off or no phone is
    // connected. The new state when it changed, else nothing.
    std::optional<bool> update(bool applies, double tempC) {
        std::lock_guard lock(mu_);
        if (applies && !hot_ && tempC >= kHeatOnC) return hot_ = true;
        if (hot_ && (!applies || tempC <= kHeatOffC)) return hot_ = false;
        return std::nullopt;
    }
    bool hot() const {
        std::lock_guard lock(mu_);
        return hot_;
    }

private:
    mutable std::mutex mu_;
    bool hot_ = false;
};

// The buffer size the phone heard last: each new control channel hears it once, and again
// whenever game mode flips.
class Tuner {
public:
    // Whether `ctrl` must hear the size for `game` now; it counts as heard from then on.
    bool due(const std::shared_ptr<engine::ControlAPI>& ctrl, bool game) {
        std::lock_guard lock(mu_);
        if (ctrl == sent_ && game == game_) return false;
        sent_ = ctrl;
        game_ = game;
        return true;
    }

private:
    std::mutex mu_;
    std::shared_ptr<engine::ControlAPI> sent_;
    bool game_ = false;
};

// The most recent link probes, in ms, -1 for a failed one.
class PingWindow {
public:
    static constexpr std::size_t kKept = 30;
    void add(double ms) {
        std::lock_guard lock(mu_);
        pings_.push_back(ms);
        if (pings_.size() > kKept) pings_.erase(pings_.begin(), pings_.end() - kKept);
    }
    std::vector<double> samples() const {
        std::lock_guard lock(mu_);
        return pings_;
    }

private:
    mutable std::mutex mu_;
    std::vector<double> pings_;
};

}  // namespace nuvani::app

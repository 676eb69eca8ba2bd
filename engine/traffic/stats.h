// The engine's own counters: lock-free, updated by every flow, read once a second by the status
// loop. The stack's counters are rendered separately as one log line (stackStatsLine).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "engine/traffic/engine_api.h"
#include "engine/stack/stack.h"

namespace nuvani::engine {

struct Stats {
    std::atomic<std::uint64_t> Up{0};    // bytes sent through the phone (UDP: payloads only)
    std::atomic<std::uint64_t> Down{0};  // bytes received through the phone
    std::atomic<std::int64_t> TCPActive{0};
    std::atomic<std::int64_t> UDPActive{0};
    std::atomic<std::uint64_t> OpenFails{0};
    std::atomic<std::shared_ptr<const std::string>> LastOpenErr{std::make_shared<const std::string>()};

    // Counts one failed open and keeps its text.
    void openFailed(const base::Error& err);
    StatsReading read() const;
};

// "nic rx=%d tx=%d | ip rcv=%d ..." of the stack's thirteen counters.
std::string stackStatsLine(const stack::Counters& c);

}  // namespace nuvani::engine

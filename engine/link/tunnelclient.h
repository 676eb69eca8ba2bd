// The concrete tunnel client behind NewClient, with its time limits open to tests.
#pragma once

#include <chrono>

#include "engine/link/tunnel.h"

namespace nuvani::engine {

inline constexpr std::size_t poolCapacity = 12;

struct ClientLimits {
    // Connections kept ready (the benchmark sets 0 to measure an Open without the queue).
    std::size_t capacity = poolCapacity;
    std::chrono::milliseconds connect{3000};
    std::chrono::milliseconds fillPause{500};
    // A queued connection older than this may have been dropped by adb or the phone meanwhile.
    std::chrono::milliseconds freshness{90'000};
    // For the request write and the status read together, per attempt.
    std::chrono::milliseconds openDeadline{12'000};
};

std::shared_ptr<Client> NewClientWithLimits(asio::any_io_executor ex, const std::string& addr, const base::Token& token,
                                  const ClientLimits& limits);

}  // namespace nuvani::engine

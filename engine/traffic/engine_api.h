// What the rest of the application sees of the traffic engine. The real engine (engine.h)
// implements it over the TUN device and the user-space stack; tests use their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/link/tunnel.h"

namespace nuvani::engine {

// The adapter's name and MTU; empty and 0 mean "Nuvani" and 9000.
struct Config {
    std::string Name;
    std::uint32_t MTU = 0;
    // Where lines about single flows go (refusals, failed opens), rate-limited; none when empty.
    std::function<void(const std::string&)> Log;
};

// One row of the per-application usage report.
struct AppUsage {
    std::string Name;
    std::uint64_t Up = 0;
    std::uint64_t Down = 0;
    bool Blocked = false;
    bool Direct = false;
};

// A reading of the engine's counters. The fields are read one by one from atomics, so they are
// not a snapshot of one instant.
struct StatsReading {
    std::uint64_t Up = 0;
    std::uint64_t Down = 0;
    std::int64_t TCPActive = 0;
    std::int64_t UDPActive = 0;
    std::uint64_t OpenFails = 0;
    std::string LastOpenErr;
};

class EngineAPI {
public:
    virtual ~EngineAPI() = default;

    // Swaps the attached tunnel client (null detaches). A replaced client that is a different
    // object is closed. Installs or withdraws the routes and the DNS server as the mode says.
    virtual base::Error Attach(std::shared_ptr<Client> client) = 0;
    // Detaches `client` only if it is still the attached one (a session ending late must not
    // take the next session's tunnel), ending every flow that runs over it; closes `client`
    // either way. Withdraws the routes and the DNS server when it was attached.
    virtual base::Error Detach(const std::shared_ptr<Client>& client) = 0;
    // "phone" or "wifi-first"; anything else behaves as "phone".
    virtual void SetMode(const std::string& mode) = 0;
    // True while the routes and the DNS server point at the adapter.
    virtual bool UsingPhone() = 0;
    // Ends the monitor, detaches, closes the stack and the adapter. Called once, at shutdown.
    virtual void Close() = 0;

    virtual StatsReading Stats() = 0;
    // One line of the stack's own counters, for the log.
    virtual std::string StackStats() = 0;

    // Each setter replaces the whole rule set.
    virtual void SetBlockedApps(const std::vector<std::string>& names) = 0;
    virtual void SetDirectApps(const std::vector<std::string>& names) = 0;
    virtual void SetOwnerLimits(const std::map<std::string, std::int64_t>& bitsPerSecond) = 0;
    virtual void SetDataSaver(const std::vector<std::string>& categories) = 0;
    // The overall download limit in bits per second; 0 switches it off.
    virtual void SetRateLimit(std::int64_t bitsPerSecond) = 0;

    // Per-application rows, blocked owners without traffic included, largest total first.
    virtual std::vector<engine::AppUsage> AppUsage() = 0;
};

}  // namespace nuvani::engine

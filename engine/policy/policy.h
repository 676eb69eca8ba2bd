// Per-owner counters and the user's rules: blocked, direct, speed limits, the data saver list
// and the overall download limit. Owners are the strings the flow code makes: a lower-case
// executable name, "system", or "device:" plus an address.
//
// Threading: flows look their rules up once, when they start, under the reader lock; setters
// replace whole rule sets under the write lock. Counters and rates are atomics read and added
// without the lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/traffic/engine_api.h"
#include "engine/policy/limiter.h"
#include "engine/policy/procmap.h"

namespace nuvani::engine {

// Bytes since the engine started; upload is from the PC application towards the destination.
struct appCounter {
    std::atomic<std::uint64_t> up{0};
    std::atomic<std::uint64_t> down{0};
};

struct policy {
    // Flow code.
    bool isBlocked(const std::string& name);
    bool isDirect(const std::string& name);
    // The owner's counters, made zeroed on first use and kept for the life of the policy.
    std::shared_ptr<appCounter> counter(const std::string& name);
    // The owner's speed limit, or null. Keep it for the whole flow: a later SetOwnerLimits with
    // a new rate for the same name changes this object's rate.
    std::shared_ptr<engine::ownerLimit> ownerLimit(const std::string& name);
    // Whether a DNS name falls under the data saver's active list.
    bool dnsBlocked(std::string_view name);

    // The engine's setters; each replaces the whole rule set.
    void SetBlockedApps(const std::vector<std::string>& names);
    void SetDirectApps(const std::vector<std::string>& names);
    // Names are used exactly as given. A limit already held under a name is kept (its buckets
    // keep their state) and gets the new rate.
    void SetOwnerLimits(const std::map<std::string, std::int64_t>& bitsPerSecond);
    void SetDataSaver(const std::vector<std::string>& categories);
    void SetRateLimit(std::int64_t bitsPerSecond);
    // One row per owner with counters plus blocked owners without any, largest total first.
    std::vector<engine::AppUsage> AppUsage();

    std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<appCounter>> apps;
    std::set<std::string> blocked;
    std::vector<std::string> dnsBlock;
    std::atomic<std::int64_t> rateBps{0};  // overall download limit, 0 = none
    engine::limiter limiter;               // its bucket
    std::shared_ptr<procResolver> procs;
    std::map<std::string, std::shared_ptr<engine::ownerLimit>> owners;
    std::set<std::string> direct;
};

}  // namespace nuvani::engine

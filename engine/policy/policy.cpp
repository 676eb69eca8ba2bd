/*
 * Answers the flow code's questions about an owner from rule sets and counters that share one
 * reader-writer lock. Lookups take it shared, while setters prepare their replacement and swap it
 * in under the exclusive lock, so a reader sees either the old set or the new one whole. Counters
 * and limits are handed out as shared pointers, which callers go on using without the lock.
 */
#include "engine/policy/policy.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "engine/policy/dnsfilter.h"

namespace nuvani::engine {
namespace {

// Names differing only in case collapse into one entry. The lookups compare exactly, so callers
// must pass names already in lower case.
std::set<std::string> lowerSet(const std::vector<std::string>& names) {
    std::set<std::string> out;
    for (auto n : names) {
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.insert(std::move(n));
    }
    return out;
}

}  // namespace

bool policy::isBlocked(const std::string& name) {
    std::shared_lock lock(mu);
    return blocked.contains(name);
}

bool policy::isDirect(const std::string& name) {
    std::shared_lock lock(mu);
    return direct.contains(name);
}

std::shared_ptr<appCounter> policy::counter(const std::string& name) {
    {
        std::shared_lock lock(mu);
        if (auto it = apps.find(name); it != apps.end()) return it->second;
    }
    // Another thread may have added the name between the two locks, so the entry is looked up
    // again and created only if still null.
    std::unique_lock lock(mu);
    auto& c = apps[name];
    if (!c) c = std::make_shared<appCounter>();
    return c;
}

std::shared_ptr<engine::ownerLimit> policy::ownerLimit(const std::string& name) {
    std::shared_lock lock(mu);
    auto it = owners.find(name);
    return it == owners.end() ? nullptr : it->second;
}

bool policy::dnsBlocked(std::string_view name) {
    std::shared_lock lock(mu);
    return dnsNameMatches(name, dnsBlock);
}

void policy::SetBlockedApps(const std::vector<std::string>& names) {
    // Declared before the lock, so the replaced set is freed after the lock is released.
    auto fresh = lowerSet(names);
    std::unique_lock lock(mu);
    blocked.swap(fresh);
}

void policy::SetDirectApps(const std::vector<std::string>& names) {
    auto fresh = lowerSet(names);
    std::unique_lock lock(mu);
    direct.swap(fresh);
}

void policy::SetOwnerLimits(const std::map<std::string, std::int64_t>& bitsPerSecond) {
    std::map<std::string, std::shared_ptr<engine::ownerLimit>> fresh;
    std::unique_lock lock(mu);
    for (const auto& [name, bps] : bitsPerSecond) {
        auto it = owners.find(name);
        auto l = it != owners.end() ? it->second : std::make_shared<engine::ownerLimit>();
        l->bps.store(bps);
        fresh.emplace(name, std::move(l));
    }
    owners.swap(fresh);
}

void policy::SetDataSaver(const std::vector<std::string>& categories) {
    auto fresh = dnsSuffixes(categories);
    std::unique_lock lock(mu);
    dnsBlock.swap(fresh);
}

void policy::SetRateLimit(std::int64_t bitsPerSecond) { rateBps.store(bitsPerSecond); }

std::vector<engine::AppUsage> policy::AppUsage() {
    std::vector<engine::AppUsage> rows;
    {
        std::shared_lock lock(mu);
        for (const auto& [name, c] : apps)
            rows.push_back({name, c->up.load(), c->down.load(), blocked.contains(name), direct.contains(name)});
        for (const auto& name : blocked)
            if (!apps.contains(name)) rows.push_back({name, 0, 0, true, false});
    }
    // Sorted on the copied rows, outside the lock: 300 up and 200 down comes before 0 up and 400
    // down. Equal totals come in no fixed order.
    std::sort(rows.begin(), rows.end(),
              [](const auto& a, const auto& b) { return a.Up + a.Down > b.Up + b.Down; });
    return rows;
}

}  // namespace nuvani::engine

// An engine that only counts: its counters and answers are set by the test, and the setters it
// receives are recorded.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/traffic/engine_api.h"

namespace nuvani::testing {

// Test double whose overrides either copy a public field out or store their argument in one, so a
// test steers and inspects it through the fields. The two sides share those fields under one
// mutex; nothing computes or moves traffic.
class FakeEngine : public engine::EngineAPI {
public:
    // The client is not kept: the by-value pointer is released on return.
    base::Error Attach(std::shared_ptr<engine::Client>) override { return {}; }
    base::Error Detach(const std::shared_ptr<engine::Client>&) override { return {}; }
    // Overwrites, so only the last mode survives, unlike the appended saver and rate calls.
    void SetMode(const std::string& m) override {
        std::lock_guard lk(mu);
        mode = m;
    }
    bool UsingPhone() override {
        std::lock_guard lk(mu);
        return usingPhone;
    }
    void Close() override {}
    engine::StatsReading Stats() override {
        std::lock_guard lk(mu);
        return stats;
    }
    std::string StackStats() override { return "tcp=1 udp=2"; }
    void SetBlockedApps(const std::vector<std::string>&) override {}
    void SetDirectApps(const std::vector<std::string>&) override {}
    void SetOwnerLimits(const std::map<std::string, std::int64_t>&) override {}
    void SetDataSaver(const std::vector<std::string>& c) override {
        std::lock_guard lk(mu);
        saverCalls.push_back(c);
    }
    void SetRateLimit(std::int64_t bps) override {
        std::lock_guard lk(mu);
        rateCalls.push_back(bps);
    }
    std::vector<engine::AppUsage> AppUsage() override {
        std::lock_guard lk(mu);
        return apps;
    }

    // Not recursive: a test holding it to touch fields must release it before calling a locking
    // method.
    std::mutex mu;
    engine::StatsReading stats;
    bool usingPhone = true;
    std::string mode;
    // One entry per call, even for an empty list or a repeat, so the size counts calls.
    std::vector<std::vector<std::string>> saverCalls;
    std::vector<std::int64_t> rateCalls;
    std::vector<engine::AppUsage> apps;
};

}  // namespace nuvani::testing

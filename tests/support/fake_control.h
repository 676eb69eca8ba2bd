// A control channel whose phone status and round-trip time the test sets; tune messages are
// recorded.
#pragma once

#include <mutex>
#include <vector>

#include "base/signal.h"
#include "engine/link/control_api.h"

namespace nuvani::testing {

class FakeControl : public engine::ControlAPI {
public:
    engine::PhoneStatus Status() override {
        std::lock_guard lk(mu);
        return status;
    }
    std::chrono::nanoseconds LinkRTT() override { return rtt; }
    void SendTune(std::int64_t rcv) override {
        std::lock_guard lk(mu);
        tunes.push_back(rcv);
    }
    void Close() override { done.fire(); }
    base::Signal& Done() override { return done; }

    std::mutex mu;
    engine::PhoneStatus status;
    std::chrono::nanoseconds rtt{0};
    std::vector<std::int64_t> tunes;
    base::Signal done;
};

}  // namespace nuvani::testing

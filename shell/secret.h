// The per-launch secret that every request to the bridge must carry.
#pragma once

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

namespace nuvani::shell {

// 32 bytes from the system's secure random source, as 64 lower-case hex digits.
base::Result<std::string> newSecret();

// Compares in time that depends only on the lengths, so that a page guessing the secret learns
// nothing from how long a refusal takes.
bool sameSecret(std::string_view a, std::string_view b);

// Single-use codes that stand in for the secret in a launch address other programs can read (a
// browser's command line): each is traded once, within its lifetime, for the secret's cookie.
// Threading: any thread.
class LaunchCodes {
public:
    using Clock = std::chrono::steady_clock;
    // A browser that starts slowly (its first run, a busy machine) still comes in time.
    static constexpr std::chrono::seconds kLifetime{120};
    // Codes nobody traded are dropped oldest first beyond this many.
    static constexpr std::size_t kMaxOutstanding = 8;

    base::Result<std::string> issue(Clock::time_point now = Clock::now());
    // True once for a code issued less than kLifetime ago; the code is used up either way.
    bool redeem(std::string_view code, Clock::time_point now = Clock::now());

private:
    struct Code {
        std::string value;
        Clock::time_point issued;
    };
    std::mutex mu_;
    std::deque<Code> codes_;  // under mu_, oldest first
};

}  // namespace nuvani::shell

// What the notifications remember from one status tick to the next: the connection state before,
// when the connection began and with how many bytes, when it dropped, when each notification
// last went out, and whether the day's allowance forces the data saver.
//
// Threading: its own lock, taken inside the App's and never around it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace nuvani::app {

// A connection back within this time of its drop is a recovery, not a new connection.
constexpr auto kRecoveryWindow = std::chrono::seconds(120);

class NotifyMemory {
public:
    using Clock = std::chrono::steady_clock;

    // What a tick's state means for the connection notifications.
    struct Change {
        enum Kind { None, Connected, Recovered, Ended, Dropped } kind = None;
        std::chrono::nanoseconds downFor{};  // Recovered: how long it was down
        std::uint64_t bytes = 0;             // Ended: the session's bytes
        std::chrono::duration<double> took{};  // Ended: the session's length
    };

    // Takes this tick's state (and the engine's session bytes) after the one before. The first
    // tick of the process says nothing; a drop back within kRecoveryWindow is a recovery; the
    // end of a connection the user stopped (state idle) is its summary.
    Change step(const std::string& state, const std::string& idleState, std::uint64_t sessionBytes, Clock::time_point now);

    // Whether a notification under `key` may go out at `now`: none went out under it within
    // `interval` (zero: no limit). It counts as sent from then on.
    bool due(const std::string& key, Clock::time_point now, std::chrono::nanoseconds interval);

    // Whether the day's used-up allowance forces the data saver; setting it says whether that
    // changed.
    bool setForcedSaver(bool forced);
    bool forcedSaver() const;

private:
    mutable std::mutex mu_;
    std::string prevState_;
    std::uint64_t connBytes_ = 0;
    Clock::time_point connAt_{};     // zero: none
    Clock::time_point droppedAt_{};  // zero: none
    std::map<std::string, Clock::time_point> notified_;
    bool forcedSaver_ = false;
};

}  // namespace nuvani::app

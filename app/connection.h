// The App's connection: the current session and how to cancel it, its last event, when it last
// became connected, and the end signal of the latest session (current or cancelled).
//
// Threading: every operation may be called from any thread; the fields are behind this object's
// own lock, which is taken inside the App's and never around it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/signal.h"
#include "engine/link/session.h"

namespace nuvani::app {

// The state name towards the front end while no session runs.
inline constexpr const char* IdleState = "idle";

class Connection {
public:
    using Clock = std::chrono::steady_clock;

    // What the status and the report read, in one piece.
    struct View {
        std::shared_ptr<engine::Session> session;  // null: no session
        engine::Event last;
        Clock::time_point since{};  // last entry into connected
    };

    // Makes `s` the current session, cancelled by `cancel`, whose Run fires `ended` when it
    // returns; false (and nothing changed) while another session is current.
    bool begin(std::shared_ptr<engine::Session> s, std::function<void()> cancel, std::shared_ptr<base::Signal> ended);
    // Records an event of `from`, only while it is the current session (a session the user already
    // let go of must not overwrite its successor's state); with `from` null, of whichever is.
    void record(const engine::Event& ev, const engine::Session* from, Clock::time_point now);
    // Cancels and forgets the current session; the latest session's end signal (null when none
    // ever ran).
    std::shared_ptr<base::Signal> stop();
    bool active() const;
    View view() const;
    // IdleState without a session, else the last event's state.
    std::string stateName() const;

private:
    mutable std::mutex mu_;
    std::shared_ptr<engine::Session> sess_;
    std::function<void()> cancel_;
    std::shared_ptr<base::Signal> ended_;
    engine::Event last_;
    Clock::time_point since_{};
};

}  // namespace nuvani::app

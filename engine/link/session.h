// The phone session: cycle after cycle, find a ready phone through adb, make sure the companion app
// is installed in the right version, forward a port, start the app with a fresh token, wait for
// its control channel, hand the tunnel client to the engine, and watch the phone until it goes
// away, the channel dies or the owner cancels. Every step is reported to the owner as an Event.
//
// Threading: Run is a coroutine for a single-threaded executor (the application's loop); every
// call that blocks (adb, the engine's Attach) runs on the Blocking executor and resumes there.
// Control() and CableUnstable() may be called from any thread.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/token.h"
#include "engine/link/adb_api.h"
#include "engine/link/control_api.h"
#include "engine/traffic/engine_api.h"

namespace nuvani::engine {

// The companion app version this build goes with; any other installed version is replaced.
inline constexpr const char* RequiredAppVersion = "0.2.1";

enum class State : int {
    Waiting = 0,
    Unauthorized = 1,
    Installing = 2,
    Connecting = 3,
    Connected = 4,
    // Pushing the phone agent and starting it.
    Starting = 5,
};

// "waiting", "unauthorized", "installing", "connecting", "connected", "starting": the names the
// owner shows the front end and writes to its log.
std::string stateName(State s);
// The state's own display text.
std::string toString(State s);

// The session's progress report.
struct Event {
    engine::State State = engine::State::Waiting;
    // All empty when no device applies.
    engine::Device Device;
    base::Error Err;
};

// The session's pauses and limits. Tests shorten them; the defaults are the product's.
struct SessionTimings {
    // Before re-reading the version after a failed install (the install's own 180 s limit is
    // the ADB wrapper's).
    std::chrono::milliseconds InstallRecheck{2000};
    // Device-list poll while connected.
    std::chrono::milliseconds Poll{500};
    // Between two cycles.
    std::chrono::milliseconds CyclePause{500};
    // For the control channel after each start command.
    std::chrono::milliseconds ControlWait{6000};
    // Between two control-channel attempts.
    std::chrono::milliseconds ControlRetry{300};
    // Presence flips inside this window count towards an unstable cable.
    std::chrono::milliseconds CableWindow{60000};
    // After the app could not be put on the phone (no package, the stand-in, a newer app, adb's
    // refusal), the next look waits this long, doubling each time up to InstallHoldMax; unplugging
    // the phone ends the wait. Only the device list is polled meanwhile. A failed attach is tried
    // again after the same growing pause, over the link that is up.
    std::chrono::milliseconds InstallHold{5000};
    std::chrono::milliseconds InstallHoldMax{60000};
};

// How many presence flips are kept, and how many inside the window mark the cable unstable.
inline constexpr std::size_t MaxFlips = 20;
inline constexpr std::size_t UnstableFlips = 3;

class Session {
public:
    using Clock = std::chrono::steady_clock;

    std::shared_ptr<ADBAPI> ADB;
    // Receives the tunnel client; never null.
    std::shared_ptr<EngineAPI> Engine;
    // The companion app's package file; empty skips the version check and the install.
    std::string APK;
    // The folder of the phone agent's builds ("nuvani-agent-<abi>"); empty when this build has
    // none. With it, a phone is served by the agent unless APK is a real package (not the
    // stand-in): nothing is installed then.
    std::string AgentDir;
    // The version the agent's file on the phone is named with, so a newer build replaces it.
    std::string AgentVersion = RequiredAppVersion;
    // The device to use; empty takes the first ready one.
    std::string Serial;
    // Progress report; may be empty. Runs on the session's executor and must return quickly.
    std::function<void(const Event&)> OnEvent;
    // Handed to each new control channel; may be empty.
    OnStatusFunc OnStatus;

    // The tunnel client and the control channel of the phone link.
    NewClientFunc NewClient;
    OpenControlFunc OpenControl;
    // Where blocking calls (adb, Attach) run.
    asio::any_io_executor Blocking;
    SessionTimings Timings;
    // The monotonic clock for the presence history and the control-channel deadline.
    std::function<Clock::time_point()> Now = [] { return Clock::now(); };

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs cycles until `ctx` fires; returns only then. Once per session.
    asio::awaitable<void> Run(std::shared_ptr<base::Signal> ctx);

    // The current control channel, or null while no link is up.
    std::shared_ptr<ControlAPI> Control();
    // True when at least three presence flips are younger than the cable window.
    bool CableUnstable();

    // The steps of Run, public for the owner's tests and tools. Nothing is emitted once the
    // run's context has fired: the owner has let go of this session by then.
    void emit(const Event& ev);
    asio::awaitable<base::Error> runOnce(std::shared_ptr<base::Signal> ctx);
    asio::awaitable<base::Result<Device>> pickDevice();
    void notePresence(bool present);
    asio::awaitable<base::Result<std::shared_ptr<ControlAPI>>> startAndWait(std::shared_ptr<base::Signal> ctx,
                                                                            std::string serial, std::string tokenHex,
                                                                            std::shared_ptr<Client> client);

    // The phone's end of one cycle's link: a forward to the app's port, or the agent with the
    // forward to its socket (the agent ends when the last owner lets go).
    struct PhoneEnd {
        int Port = 0;
        std::shared_ptr<AgentRun> Agent;
    };

private:
    // Chooses this cycle's path (useAgent_) and, on the app's, makes sure the phone has the app
    // in the required version, installing the package when it may; an error carries the code the
    // owner shows.
    asio::awaitable<base::Error> ensureApp(std::shared_ptr<base::Signal> ctx, const Device& dev);
    // The wait after ensureApp failed: the hold, or until the phone leaves or `ctx` fires.
    asio::awaitable<void> holdAfterInstall(std::shared_ptr<base::Signal> ctx);
    // The part of a cycle that owns the forward: client, control channel, attach and watch.
    asio::awaitable<base::Error> linkUp(std::shared_ptr<base::Signal> ctx, Device dev, int port, base::Token token);
    // Watches the linked phone for `d`: false as soon as `ctx` fires, the control channel ends or
    // the phone leaves the device list.
    asio::awaitable<bool> phoneStays(std::shared_ptr<base::Signal> ctx, std::shared_ptr<ControlAPI> control,
                                     std::string serial, std::chrono::milliseconds d);
    // The adb wrapper for steps that may be cut short: killed when the run is cancelled.
    std::shared_ptr<ADBAPI> adb() const { return cmd_ ? cmd_ : ADB; }

    // Run's task only.
    std::shared_ptr<ADBAPI> cmd_;
    std::shared_ptr<base::Signal> ctx_;
    // The state the owner last heard of, and whether this cycle found the phone still waiting
    // for the user's consent.
    engine::State shown_ = engine::State::Waiting;
    bool askedThisCycle_ = false;
    // Whether this cycle serves the phone with the agent rather than the app.
    bool useAgent_ = false;
    // Whether this cycle ended because the app could not be put in place, on which phone, and how
    // long the session waits before it looks again (zero while nothing is held).
    bool appFailed_ = false;
    std::string heldSerial_;
    std::chrono::milliseconds hold_{0};

    std::mutex mu_;
    std::shared_ptr<ControlAPI> ctrl_;
    bool present_ = false;
    std::deque<Clock::time_point> flips_;
};

// Waits `d`, or until `a` or `b` (may be null) fires, whichever comes first; true when a signal
// fired. For a single-threaded executor.
asio::awaitable<bool> waitOrSignal(std::chrono::nanoseconds d, base::Signal* a, base::Signal* b = nullptr);

// Runs blocking `fn` on `ex` and resumes the calling coroutine on its own executor with the result.
// (The result travels in an optional because asio wants a default-constructible value.)
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&>>> callOptional(F fn) {
    co_return fn();
}

// Callers name the closure and move it in, and the call runs as a named coroutine that owns it:
// g++ 12 destroys a closure temporary that lives across a co_await twice (a shared_ptr capture
// then loses a reference it never had, and the object behind it is freed under its owner).
template <class F>
auto offload(asio::any_io_executor ex, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    auto call = callOptional(std::move(fn));
    auto got = co_await asio::co_spawn(ex, std::move(call), asio::use_awaitable);
    co_return std::move(*got);
}

}  // namespace nuvani::engine

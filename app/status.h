// The once-a-second status: the engine's counters, the session's last event and the phone's own
// status turned into one record, the Snapshot, sent to the front end as the event "tick". The
// same pass feeds the usage store, runs the heat guard, tells the phone app the receive buffer
// that suits game mode, drives the notifications and the tray, and writes statistics to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/insights.h"
#include "engine/link/control_api.h"

namespace nuvani::app {

struct Snapshot {
    std::string State;    // "idle" or the session's last state
    std::string Message;  // code of the last event's error, "generic" for one without a code
    std::string Device;
    engine::PhoneStatus Phone;
    double DownBps = 0;
    double UpBps = 0;
    std::uint64_t SessionBytes = 0;
    std::uint64_t TodayBytes = 0;
    std::int64_t ConnectedSec = 0;
    double LinkRttMs = 0;
    double PingMs = 0;
    std::int64_t Flows = 0;
    bool UsingPhone = false;
    bool Hot = false;
    std::string EngineError;
    app::Quality Quality;
    std::uint64_t CapBytes = 0;
    bool CableUnstable = false;
};

void to_json(nlohmann::ordered_json& j, const Snapshot& s);
void to_json(nlohmann::json& j, const Snapshot& s);

constexpr const char* kTickEvent = "tick";
constexpr auto kTickPeriod = std::chrono::seconds(1);
constexpr auto kUsageSaveInterval = std::chrono::seconds(30);
constexpr int kStackStatsEvery = 10;
constexpr int kStatsLineAfter = 10;
constexpr std::int64_t kHotRateBps = 30000000;
constexpr std::int64_t kTuneGameMode = 1048576;
constexpr std::int64_t kTuneNormal = 2097152;
constexpr double kBytesPerGiB = 1073741824.0;

// The daily allowance in bytes; 0 for none (and for a negative or absurd setting).
std::uint64_t capBytes(double dailyCapGB);

// Builds the record under the App lock; may send the phone app a tune message.
Snapshot snapshot(App& app, double downBps, double upBps, const Env& env);

// Slows the whole link while the connected phone is hot, with hysteresis between 42 and 39 °C.
void heatGuard(App& app, bool connected, double tempC);

// The statistics window of the log's "stats" line, one per status loop.
struct StatsWindow {
    std::int64_t samples = 0;
    double sumDown = 0, sumUp = 0, maxDown = 0;
    std::uint64_t lastOpenFails = 0;

    // Adds a connected tick; after the tenth returns the line and starts a new window.
    std::optional<std::string> add(const Snapshot& s, const engine::StatsReading& stats);
};

// The loop's own state: previous counters, tick count, last save, statistics window.
class StatusLoop {
public:
    StatusLoop(App& app, Env env);
    // One pass; the loop calls it every second.
    void tick();
    void logStats(const Snapshot& s, engine::EngineAPI& eng);

private:
    App& app_;
    Env env_;
    std::uint64_t prevUp_ = 0, prevDown_ = 0;
    std::int64_t ticks_ = 0;
    App::Clock::time_point lastSave_;
    StatsWindow stats_;
};

// Runs a StatusLoop on the App's loop, one tick a second, for the life of the App.
void startStatusLoop(App& app);

}  // namespace nuvani::app

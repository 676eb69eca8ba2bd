// Link quality: the probe that times a small HTTP request every 2 s through whatever path the
// PC's traffic takes, and the score, label and advice made from those samples, the phone's
// signal and the heat guard.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/store.h"
#include "platform/http.h"

namespace nuvani::app {

struct Snapshot;

// How the features reach time, short tasks and the session; tests substitute each.
struct Env {
    std::function<App::Clock::time_point()> now = [] { return App::Clock::now(); };
    // The local date "YYYY-MM-DD" of the allowance keys.
    std::function<std::string()> date;
    // Runs a short task of its own (notification sends, re-applying settings). Empty: post
    // to the App's workers.
    std::function<void(std::function<void()>)> spawn;
    // The session's current control channel and cable state.
    std::function<std::shared_ptr<engine::ControlAPI>(engine::Session&)> control;
    std::function<bool(engine::Session&)> cableUnstable;
};

// `e` with what is left empty filled with the real thing.
Env envFor(App& app, Env e = Env{});


struct Quality {
    int Score = 0;
    std::string Label;
    std::string Advice;
    double PingMs = 0;
    double JitterMs = 0;
    double LossPct = 0;
};

void to_json(nlohmann::ordered_json& j, const Quality& q);

// One deduction while scoring; advice is empty for deductions that carry none.
struct issue {
    int penalty = 0;
    std::string advice;
};

// What the score needs of the snapshot it belongs to.
struct QualityInputs {
    bool UsingPhone = false;
    bool Hot = false;
    std::string Net;
    int SignalLevel = 0;
};

constexpr auto kProbePeriod = std::chrono::seconds(2);
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kProbeIdleClose = std::chrono::seconds(60);
constexpr const char* kProbeURL = "http://connectivitycheck.gstatic.com/generate_204";

// Samples are probe times in milliseconds, -1 for a failed probe, oldest first.
Quality quality(const std::vector<double>& pings, const QualityInputs& in);

// "excellent" from 85, "good" from 70, "fair" from 50, else "poor".
std::string qualityLabel(int score);


// The probe's client: 3 s for the whole exchange, one idle connection kept for 60 s, no
// compression asked for.
platform::HttpOptions probeOptions();

// Times one GET of `url` read to its end: milliseconds with microsecond resolution, or -1 on
// any failure. The status code is not looked at.
double probe(platform::HttpClient& client, const std::string& url, std::stop_token stop = {});

// The probe loop on the App's loop: each probe runs on a worker, every 2 s, for the life of the
// App; the results go to the App's `pings`.
void startProbeLoop(App& app, std::string url = kProbeURL);

// --- Notifications and the daily allowance.

constexpr auto kHotInterval = std::chrono::minutes(10);
constexpr auto kBatteryInterval = std::chrono::minutes(30);
constexpr auto kCapInterval = std::chrono::hours(24);
constexpr int kBatteryLowMax = 15;

// Compares the tick with the one before and raises notifications; switches the allowance's
// forced data saver. Called by the status loop with the App lock held.
void watch(App& app, const Snapshot& s, const Env& env);

// Records and sends one notification unless switched off or one with the same key went out
// less than `interval` ago (zero: never held back). App lock held; the send runs on its own.
void notify(App& app, const Env& env, const std::string& key, const std::string& title, const std::string& body,
            std::chrono::nanoseconds interval);

// The used-up notification's body, which depends on whether the saver is switched on for it.
std::string capMessage(const Settings& s);

}  // namespace nuvani::app

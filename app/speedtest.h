// The speed test: latency against a connectivity-check endpoint, then download and upload
// rates, each measured with four parallel transfers sampled every 250 ms. Progress goes out
// as "speedtest" events; the starting call returns at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace nuvani::app {

struct SpeedProgress {
    std::string Phase;  // "ping", "download", "upload", "done", "error"
    double Mbps = 0;
    double Progress = 0;
    double PingMs = 0;
    double Down = 0;
    double Up = 0;
    std::string Error;  // "offline"; left out of the JSON when empty
};

void to_json(nlohmann::ordered_json& j, const SpeedProgress& p);

constexpr const char* kSpeedTestEvent = "speedtest";
constexpr int kPingAttempts = 6;
constexpr auto kPingTimeout = std::chrono::seconds(3);
constexpr auto kSourceProbeTimeout = std::chrono::seconds(4);
constexpr int kParallelTransfers = 4;
constexpr auto kSampleTick = std::chrono::milliseconds(250);
constexpr auto kWarmUp = std::chrono::seconds(1);
constexpr auto kDownloadPhase = std::chrono::seconds(8);
constexpr auto kUploadPhase = std::chrono::seconds(6);
constexpr std::size_t kUploadBodyBytes = 4194304;
constexpr const char* kSpeedUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Safari/537.36 Nuvani";

// Full URLs of the endpoints; the application uses the public ones, tests their own servers.
struct SpeedEndpoints {
    std::string Ping;
    std::vector<std::string> Downloads;  // tried in order; the last is used when none answers
    std::string Upload;

    static SpeedEndpoints internet();
    // The same paths and queries under one origin such as "http://127.0.0.1:8080"; for a
    // server of one's own that answers all three roles.
    static SpeedEndpoints at(const std::string& origin);
};

// Time as the rate sampling sees it; tests drive it by hand.
class SpeedClock {
public:
    virtual ~SpeedClock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Returns false when `stop` was requested before `t`.
    virtual bool sleepUntil(std::chrono::steady_clock::time_point t, std::stop_token stop) = 0;
};
SpeedClock& realSpeedClock();

// What the transfers of one rate phase share: the phase's end and the byte count.
struct Phase {
    std::stop_token stop;
    std::chrono::steady_clock::time_point deadline;  // on the real clock, for the HTTP requests
    std::atomic<std::int64_t>* bytes = nullptr;
};

using Work = std::function<void(const Phase&)>;
using TickFn = std::function<void(double mbps, double progress)>;

// Runs `work` four times in parallel for `duration`, calling `onTick` every 250 ms with the
// rate since the end of the first second and the elapsed share of the phase. Returns the rate
// at the last tick.
double measure(const Work& work, std::chrono::nanoseconds duration, const TickFn& onTick, SpeedClock& clock,
               std::stop_token outer = {});

class SpeedTest {
public:
    using Emit = std::function<void(const SpeedProgress&)>;
    explicit SpeedTest(Emit emit, SpeedEndpoints endpoints = SpeedEndpoints::internet(),
                       SpeedClock& clock = realSpeedClock());
    // A running test is stopped and waited for.
    ~SpeedTest();

    // Starts a test unless one runs; false (and nothing else happens) when one does.
    bool Run();
    // Waits until the test that runs, if any, has ended.
    void wait();

    // The first download candidate that answers a one-byte request below status 400, else the
    // last candidate.
    std::string pickDownload(std::stop_token stop = {});

private:
    void test(std::stop_token stop);
    void download(const Phase& ph, platform::HttpClient& client, const std::string& url);
    void upload(const Phase& ph, platform::HttpClient& client, const std::vector<char>& body);

    Emit emit_;
    SpeedEndpoints ep_;
    SpeedClock& clock_;
    std::atomic<bool> running_{false};
    std::mutex taskMu_;  // guards task_ only; running_ alone decides who starts a test
    std::jthread task_;
};

}  // namespace nuvani::app

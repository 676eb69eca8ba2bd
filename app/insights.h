// Link quality: the probe that times a small HTTP request every 2 s through whatever path the
// PC's traffic takes, and the score, label and advice made from those samples, the phone's
// signal and the heat guard.
#pragma once

#include <chrono>
#include <deque>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/http.h"

namespace nuvani::app {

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

constexpr std::size_t kSamplesKept = 30;
constexpr auto kProbePeriod = std::chrono::seconds(2);
constexpr auto kProbeTimeout = std::chrono::seconds(3);
constexpr auto kProbeIdleClose = std::chrono::seconds(60);
constexpr const char* kProbeURL = "http://connectivitycheck.gstatic.com/generate_204";

// Samples are probe times in milliseconds, -1 for a failed probe, oldest first.
Quality quality(const std::deque<double>& pings, const QualityInputs& in);

// "excellent" from 85, "good" from 70, "fair" from 50, else "poor".
std::string qualityLabel(int score);

// Appends a sample, keeping the last kSamplesKept.
void addSample(std::deque<double>& pings, double ms);

// The probe's client: 3 s for the whole exchange, one idle connection kept for 60 s, no
// compression asked for.
platform::HttpOptions probeOptions();

// Times one GET of `url` read to its end: milliseconds with microsecond resolution, or -1 on
// any failure. The status code is not looked at.
double probe(platform::HttpClient& client, const std::string& url, std::stop_token stop = {});

}  // namespace nuvani::app

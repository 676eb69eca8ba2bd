#include "app/insights.h"

#include <cmath>
#include <vector>

namespace nuvani::app {

void to_json(nlohmann::ordered_json& j, const Quality& q) {
    j = nlohmann::ordered_json{{"score", q.Score},       {"label", q.Label},   {"advice", q.Advice},
                               {"pingMs", q.PingMs},     {"jitterMs", q.JitterMs}, {"lossPct", q.LossPct}};
}

namespace {

// The deductions in table order; the order decides ties between advice of equal weight.
std::vector<issue> deductions(const Quality& q, const QualityInputs& in) {
    std::vector<issue> out;
    if (in.UsingPhone && in.Net != "Wi-Fi") {
        switch (in.SignalLevel) {
        case 0: out.push_back({45, "signal0"}); break;
        case 1: out.push_back({30, "signal1"}); break;
        case 2: out.push_back({15, "signal2"}); break;
        case 3: out.push_back({5, ""}); break;
        default: break;
        }
    }
    if (q.LossPct > 5)
        out.push_back({25, "loss"});
    else if (q.LossPct > 1)
        out.push_back({10, ""});
    if (q.PingMs > 150)
        out.push_back({25, "ping"});
    else if (q.PingMs > 80)
        out.push_back({12, ""});
    else if (q.PingMs > 50)
        out.push_back({5, ""});
    if (q.JitterMs > 30)
        out.push_back({15, "jitter"});
    else if (q.JitterMs > 15)
        out.push_back({7, ""});
    if (in.Hot) out.push_back({10, "hot"});
    return out;
}

}  // namespace

std::string qualityLabel(int score) {
    if (score >= 85) return "excellent";
    if (score >= 70) return "good";
    if (score >= 50) return "fair";
    return "poor";
}

Quality quality(const std::deque<double>& pings, const QualityInputs& in) {
    Quality q;
    std::vector<double> ok;
    std::size_t failed = 0;
    for (double s : pings) {
        if (s < 0)
            ++failed;
        else
            ok.push_back(s);
    }
    if (!pings.empty()) q.LossPct = static_cast<double>(failed) * 100 / static_cast<double>(pings.size());
    if (!ok.empty()) q.PingMs = ok.back();
    if (ok.size() >= 2) {
        double sum = 0;
        for (std::size_t i = 1; i < ok.size(); ++i) sum += std::fabs(ok[i] - ok[i - 1]);
        q.JitterMs = sum / static_cast<double>(ok.size() - 1);
    }
    int penalty = 0;
    const issue* worst = nullptr;
    auto found = deductions(q, in);
    for (const auto& d : found) {
        penalty += d.penalty;
        if (!d.advice.empty() && (!worst || d.penalty > worst->penalty)) worst = &d;
    }
    q.Score = penalty > 100 ? 0 : 100 - penalty;
    q.Advice = worst ? worst->advice : "";
    q.Label = qualityLabel(q.Score);
    return q;
}

void addSample(std::deque<double>& pings, double ms) {
    pings.push_back(ms);
    while (pings.size() > kSamplesKept) pings.pop_front();
}

platform::HttpOptions probeOptions() {
    platform::HttpOptions o;
    o.timeout = kProbeTimeout;
    o.maxIdle = 1;
    o.idleClose = kProbeIdleClose;
    return o;
}

double probe(platform::HttpClient& client, const std::string& url, std::stop_token stop) {
    auto start = std::chrono::steady_clock::now();
    platform::HttpRequest req;
    req.url = url;
    req.stop = stop;
    auto res = client.Do(req);
    if (!res) return -1;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(us.count()) / 1000;
}

}  // namespace nuvani::app

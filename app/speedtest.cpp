#include "app/speedtest.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <optional>

namespace nuvani::app {

using namespace std::chrono;

void to_json(nlohmann::ordered_json& j, const SpeedProgress& p) {
    j = nlohmann::ordered_json{{"phase", p.Phase}, {"mbps", p.Mbps}, {"progress", p.Progress},
                               {"pingMs", p.PingMs}, {"down", p.Down}, {"up", p.Up}};
    if (!p.Error.empty()) j["error"] = p.Error;
}

SpeedEndpoints SpeedEndpoints::internet() {
    return SpeedEndpoints{
        "http://connectivitycheck.gstatic.com/generate_204",
        {
            "https://speed.cloudflare.com/__down?bytes=25000000",
            "https://proof.ovh.net/files/1Gb.dat",
            "http://speedtest.tele2.net/1GB.zip",
            "http://ipv4.download.thinkbroadband.com/100MB.zip",
        },
        "https://speed.cloudflare.com/__up",
    };
}

SpeedEndpoints SpeedEndpoints::at(const std::string& origin) {
    std::string o = origin;
    while (!o.empty() && o.back() == '/') o.pop_back();
    return SpeedEndpoints{
        o + "/generate_204",
        {o + "/__down?bytes=25000000", o + "/files/1Gb.dat", o + "/1GB.zip", o + "/100MB.zip"},
        o + "/__up",
    };
}

namespace {

class RealClock : public SpeedClock {
public:
    steady_clock::time_point now() override { return steady_clock::now(); }
    bool sleepUntil(steady_clock::time_point t, std::stop_token stop) override {
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lk(mu);
        cv.wait_until(lk, stop, t, [] { return false; });
        return !stop.stop_requested();
    }
};

}  // namespace

SpeedClock& realSpeedClock() {
    static RealClock c;
    return c;
}

double measure(const Work& work, nanoseconds length, const TickFn& onTick, SpeedClock& clock, std::stop_token outer) {
    std::stop_source phaseEnd;
    std::stop_callback link(outer, [&] { phaseEnd.request_stop(); });
    std::atomic<std::int64_t> bytes{0};
    Phase ph{phaseEnd.get_token(), steady_clock::now() + length, &bytes};

    std::vector<std::jthread> transfers;
    for (int i = 0; i < kParallelTransfers; ++i) transfers.emplace_back([&work, ph] { work(ph); });

    const auto start = clock.now();
    const auto end = start + length;
    const double durationSec = duration<double>(length).count();
    double rate = 0;
    std::optional<std::pair<std::int64_t, steady_clock::time_point>> baseline;
    auto next = start + kSampleTick;
    for (;;) {
        // The phase's end wins over a tick due at the same moment.
        if (next >= end) {
            clock.sleepUntil(end, outer);
            break;
        }
        if (!clock.sleepUntil(next, outer)) break;
        const auto now = clock.now();
        const auto elapsed = now - start;
        if (!baseline && elapsed >= kWarmUp) baseline.emplace(bytes.load(), now);
        if (baseline) {
            double s = duration<double>(now - baseline->second).count();
            if (s > 0) rate = static_cast<double>(bytes.load() - baseline->first) * 8 / s / 1e6;
        }
        onTick(rate, duration<double>(elapsed).count() / durationSec);
        // A late tick is not made up for: the next one comes on the schedule after now.
        next += kSampleTick;
        while (next <= now) next += kSampleTick;
    }
    phaseEnd.request_stop();
    transfers.clear();  // joins
    return rate;
}

SpeedTest::SpeedTest(Emit emit, SpeedEndpoints endpoints, SpeedClock& clock)
    : emit_(std::move(emit)), ep_(std::move(endpoints)), clock_(clock) {}

SpeedTest::~SpeedTest() {
    std::lock_guard lk(taskMu_);
    if (task_.joinable()) {
        task_.request_stop();
        task_.join();
    }
}

bool SpeedTest::Run() {
    bool idle = false;
    if (!running_.compare_exchange_strong(idle, true)) return false;
    std::lock_guard lk(taskMu_);
    if (task_.joinable()) task_.join();  // the previous test has already cleared the flag
    task_ = std::jthread([this](std::stop_token stop) { test(stop); });
    return true;
}

void SpeedTest::wait() {
    std::lock_guard lk(taskMu_);
    if (task_.joinable()) task_.join();
}

std::string SpeedTest::pickDownload(std::stop_token stop) {
    if (ep_.Downloads.empty()) return {};
    platform::HttpOptions o;
    o.timeout = kSourceProbeTimeout;
    o.maxIdle = 0;
    auto client = platform::makeHttpClient(o);
    for (const auto& url : ep_.Downloads) {
        platform::HttpRequest req;
        req.url = url;
        req.headers = {{"User-Agent", kSpeedUserAgent}, {"Range", "bytes=0-0"}};
        req.onData = [](const char*, std::size_t) { return false; };  // the status is all we need
        req.stop = stop;
        auto res = client->Do(req);
        if (res && res->status < 400) return url;
    }
    return ep_.Downloads.back();
}

void SpeedTest::download(const Phase& ph, platform::HttpClient& client, const std::string& url) {
    while (!ph.stop.stop_requested()) {
        platform::HttpRequest req;
        req.url = url;
        req.headers = {{"User-Agent", kSpeedUserAgent}};
        req.deadline = ph.deadline;
        req.stop = ph.stop;
        req.onData = [&ph](const char*, std::size_t n) {
            ph.bytes->fetch_add(static_cast<std::int64_t>(n));
            return true;
        };
        if (!client.Do(req)) return;  // this transfer sits out the rest of the phase
    }
}

void SpeedTest::upload(const Phase& ph, platform::HttpClient& client, const std::vector<char>& body) {
    while (!ph.stop.stop_requested()) {
        std::size_t pos = 0;
        platform::HttpRequest req;
        req.method = "POST";
        req.url = ep_.Upload;
        req.headers = {{"User-Agent", kSpeedUserAgent}};
        req.contentLength = body.size();
        // Bytes count once the client has taken them from the body.
        req.body = [&](char* buf, std::size_t n) {
            std::size_t k = std::min(n, body.size() - pos);
            std::memcpy(buf, body.data() + pos, k);
            pos += k;
            ph.bytes->fetch_add(static_cast<std::int64_t>(k));
            return k;
        };
        req.deadline = ph.deadline;
        req.stop = ph.stop;
        if (!client.Do(req)) return;
    }
}

void SpeedTest::test(std::stop_token stop) {
    struct ClearFlag {
        std::atomic<bool>& f;
        ~ClearFlag() { f.store(false); }
    } clear{running_};

    SpeedProgress rec;
    rec.Phase = "ping";
    emit_(rec);

    platform::HttpOptions po;
    po.timeout = kPingTimeout;
    po.maxIdle = 1;
    auto pinger = platform::makeHttpClient(po);
    std::optional<nanoseconds> best;
    for (int i = 0; i < kPingAttempts && !stop.stop_requested(); ++i) {
        platform::HttpRequest req;
        req.url = ep_.Ping;
        req.headers = {{"User-Agent", kSpeedUserAgent}};
        req.stop = stop;
        auto t0 = steady_clock::now();
        if (!pinger->Do(req)) continue;
        auto took = steady_clock::now() - t0;
        // The first attempt pays for the connection; only later ones measure the path.
        if (i > 0 && (!best || took < *best)) best = took;
    }
    if (!best) {
        SpeedProgress err;
        err.Phase = "error";
        err.Error = "offline";
        emit_(err);
        return;
    }
    rec.PingMs = static_cast<double>(duration_cast<microseconds>(*best).count()) / 1000.0;

    std::string source = pickDownload(stop);

    platform::HttpOptions to;  // no limit of its own: each phase bounds its requests
    to.maxIdle = kParallelTransfers;
    auto transfers = platform::makeHttpClient(to);

    // Each phase's ticks carry the record so far with the phase's own figures.
    auto progressOf = [&](const char* phase) {
        return [&, phase](double mbps, double progress) {
            SpeedProgress p = rec;
            p.Phase = phase;
            p.Mbps = mbps;
            p.Progress = progress;
            emit_(p);
        };
    };
    rec.Down = measure([&](const Phase& ph) { download(ph, *transfers, source); }, kDownloadPhase,
                       progressOf("download"), clock_, stop);

    const std::vector<char> body(kUploadBodyBytes, 0);
    rec.Up = measure([&](const Phase& ph) { upload(ph, *transfers, body); }, kUploadPhase, progressOf("upload"),
                     clock_, stop);

    if (stop.stop_requested()) return;  // shutting down: nobody is listening
    rec.Phase = "done";
    rec.Mbps = 0;
    rec.Progress = 1;
    emit_(rec);
}

}  // namespace nuvani::app

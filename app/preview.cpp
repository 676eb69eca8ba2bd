#include "app/preview.h"

#include <cmath>
#include <cstdlib>

#include "app/logfile.h"

namespace nuvani::app {

using namespace std::chrono;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

}  // namespace

Snapshot previewSetupSnapshot() {
    Snapshot s;
    s.State = "unauthorized";
    s.Device = "SM-S938N";
    return s;
}

Snapshot PreviewFeed::next(const std::string& mode, nanoseconds elapsed) {
    const double b = static_cast<double>(k_++ % 20);
    const double down = (255 + 30 * std::sin(b / 3) + 12 * std::sin(1.7 * b)) * 1e6;
    const double up = (42 + 9 * std::sin(0.5 * b)) * 1e6;
    total_ += static_cast<std::uint64_t>(0.125 * (down + up));
    if (mode == "setup") return previewSetupSnapshot();

    Snapshot s;
    s.State = "connected";
    s.Device = "SM-S938N";
    s.Phone.Model = "samsung SM-S938N";
    s.Phone.Android = "16";
    s.Phone.Battery = 82;
    s.Phone.Charging = true;
    s.Phone.TempC = 34.5;
    s.Phone.Net = "5G";
    s.Phone.SignalLevel = 4;
    s.Phone.Carrier = "KT";
    s.Phone.SignalDbm = static_cast<std::int64_t>(6 * std::sin(b / 3)) - 94;
    s.DownBps = down;
    s.UpBps = up;
    s.SessionBytes = total_ / 3;
    s.TodayBytes = total_;
    s.ConnectedSec = duration_cast<seconds>(elapsed).count() + kPreviewConnectedBase;
    s.LinkRttMs = 1.6;
    s.PingMs = 22 + 0.25 * b;
    s.Flows = 46;
    s.UsingPhone = true;
    s.Quality = Quality{94, "excellent", "", s.PingMs, 3.1, 0};
    s.CapBytes = 5368709120;
    return s;
}

namespace {

asio::awaitable<void> runPreviewLoop(App& app) {
    PreviewFeed feed;
    const auto start = steady_clock::now();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = start;
    for (;;) {
        next += kTickPeriod;
        timer.expires_at(next);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Read each second, so a running preview can be switched between its screens.
        Snapshot s = feed.next(env("NUVANI_PREVIEW"), steady_clock::now() - start);
        app.emitEvent(kTickEvent, nlohmann::json(s));
    }
}

}  // namespace

void startPreviewLoop(App& app) { asio::co_spawn(app.io, runPreviewLoop(app), asio::detached); }

std::string PreviewPage(const App& app) { return app.preview ? env("NUVANI_PAGE") : ""; }

bool isSpeedOrigin(const std::string& s) {
    std::string_view rest = s;
    if (rest.starts_with("http://"))
        rest.remove_prefix(7);
    else if (rest.starts_with("https://"))
        rest.remove_prefix(8);
    else
        return false;
    if (rest.ends_with('/')) rest.remove_suffix(1);
    if (rest.empty() || rest.front() == ':') return false;
    // A path, query, user part or stray character would change what the fixed paths mean.
    for (char c : rest) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

SpeedEndpoints speedEndpointsFor(const App& app) {
    if (!app.preview) return SpeedEndpoints::internet();
    const std::string origin = env(kPreviewSpeedEnv);
    if (origin.empty()) return SpeedEndpoints::internet();
    if (!isSpeedOrigin(origin)) {
        logf("preview: %s ignored, not an origin: %q", kPreviewSpeedEnv, origin);
        return SpeedEndpoints::internet();
    }
    return SpeedEndpoints::at(origin);
}

}  // namespace nuvani::app

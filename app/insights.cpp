#include "app/insights.h"

#include <cmath>
#include <vector>

#include "app/i18n.h"
#include "app/status.h"
#include "app/usage.h"
#include "engine/link/session.h"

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

Quality quality(const std::vector<double>& pings, const QualityInputs& in) {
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

asio::awaitable<void> runProbeLoop(App& app, std::string url) {
    std::shared_ptr<platform::HttpClient> client = platform::makeHttpClient(probeOptions());
    // Probes block for up to 3 s, so they run on the workers, never on the App's loop.
    auto once = [&app, client, url]() {
        auto stop = app.stopping.get_token();
        return engine::offload(app.workers.get_executor(), [client, url, stop] { return probe(*client, url, stop); });
    };
    co_await once();  // opens the connection that later probes reuse; its time is not kept
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kProbePeriod);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        app.pings.add(co_await once());
    }
}

void startProbeLoop(App& app, std::string url) { asio::co_spawn(app.io, runProbeLoop(app, std::move(url)), asio::detached); }

Env envFor(App& app, Env e) {
    if (!e.now) e.now = [] { return App::Clock::now(); };
    if (!e.date) e.date = [] { return today(); };
    if (!e.spawn) e.spawn = [&app](std::function<void()> fn) { asio::post(app.workers, std::move(fn)); };
    if (!e.control) e.control = [](engine::Session& s) { return s.Control(); };
    if (!e.cableUnstable) e.cableUnstable = [](engine::Session& s) { return s.CableUnstable(); };
    return e;
}

std::string capMessage(const Settings& s) { return tr(s.CapAutoSaver ? "n.cap100.saver" : "n.cap100.nosaver"); }

void notify(App& app, const Env& env, const std::string& key, const std::string& title, const std::string& body,
            std::chrono::nanoseconds interval) {
    if (!app.notifyOK || !app.settings.Notifications) return;
    if (!app.notes.due(key, env.now(), interval)) return;
    Shell* shell = app.ctx;
    if (!shell) return;
    // Sent outside the App lock; a failed send is not retried.
    env.spawn([shell, key, title, body] { (void)shell->SendNotification(key, title, body); });
}

void watch(App& app, const Snapshot& s, const Env& env) {
    auto change = app.notes.step(s.State, IdleState, s.SessionBytes, env.now());
    switch (change.kind) {
    case NotifyMemory::Change::Connected:
        notify(app, env, "conn", tr("n.connected.t"), tr("n.connected.b", s.Phone.Carrier, s.Phone.Net), {});
        break;
    case NotifyMemory::Change::Recovered:
        notify(app, env, "conn", tr("n.recovered.t"), tr("n.recovered.b", fmtSecs(change.downFor)), {});
        break;
    case NotifyMemory::Change::Ended: {
        double avg = change.took.count() > 0 ? 8 * static_cast<double>(change.bytes) / change.took.count() / 1e6 : 0;
        notify(app, env, "conn", tr("n.summary.t"), tr("n.summary.b", fmtGB(change.bytes), avg, fmtSecs(change.took)), {});
        break;
    }
    case NotifyMemory::Change::Dropped:
        notify(app, env, "conn", tr("n.dropped.t"), tr("n.dropped.b"), {});
        break;
    case NotifyMemory::Change::None:
        break;
    }

    if (s.State == "connected") {
        if (s.Hot) notify(app, env, "hot", tr("n.hot.t"), tr("n.hot.b", s.Phone.TempC), kHotInterval);
        if (s.Phone.Battery >= 1 && s.Phone.Battery <= kBatteryLowMax && !s.Phone.Charging)
            notify(app, env, "battery", tr("n.battery.t"), tr("n.battery.b", s.Phone.Battery), kBatteryInterval);
    }

    bool forced = false;
    const std::uint64_t cap = capBytes(app.settings.DailyCapGB);
    if (cap != 0) {
        // 80 % in integers without overflowing for the largest allowances.
        const std::uint64_t mark = cap / 10 * 8 + cap % 10 * 8 / 10;
        if (s.TodayBytes < cap) {
            if (s.TodayBytes >= mark)
                notify(app, env, "cap80-" + env.date(), tr("n.cap80.t"),
                       tr("n.cap80.b", app.settings.DailyCapGB, static_cast<double>(s.TodayBytes) / kBytesPerGiB),
                       kCapInterval);
        } else {
            notify(app, env, "cap100-" + env.date(), tr("n.cap100.t"), capMessage(app.settings), kCapInterval);
            forced = app.settings.CapAutoSaver;
        }
    }
    if (app.notes.setForcedSaver(forced)) {
        // applySettings takes the App lock, which is held here.
        env.spawn([&app] { app.applySettings(); });
    }
}

}  // namespace nuvani::app

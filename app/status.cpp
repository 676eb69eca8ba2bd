#include "app/status.h"

#include <cmath>
#include <exception>

#include "app/logfile.h"
#include "app/usage.h"
#include "base/format.h"

namespace nuvani::app {

using namespace std::chrono;

namespace {

template <class J>
void encode(J& j, const Snapshot& s) {
    j = J::object();
    j["state"] = s.State;
    j["message"] = s.Message;
    j["device"] = s.Device;
    j["phone"] = s.Phone;
    j["downBps"] = s.DownBps;
    j["upBps"] = s.UpBps;
    j["sessionBytes"] = s.SessionBytes;
    j["todayBytes"] = s.TodayBytes;
    j["connectedSec"] = s.ConnectedSec;
    j["linkRttMs"] = s.LinkRttMs;
    j["pingMs"] = s.PingMs;
    j["flows"] = s.Flows;
    j["usingPhone"] = s.UsingPhone;
    j["hot"] = s.Hot;
    j["engineError"] = s.EngineError;
    nlohmann::ordered_json q = s.Quality;
    j["quality"] = J(q);
    j["capBytes"] = s.CapBytes;
    j["cableUnstable"] = s.CableUnstable;
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Snapshot& s) { encode(j, s); }
void to_json(nlohmann::json& j, const Snapshot& s) { encode(j, s); }

std::uint64_t capBytes(double dailyCapGB) {
    // A settings file can hold anything; an allowance past 2^64 bytes is no allowance at all.
    if (!(dailyCapGB > 0) || dailyCapGB * kBytesPerGiB >= 18446744073709551616.0) return 0;
    return static_cast<std::uint64_t>(dailyCapGB * kBytesPerGiB);
}

Snapshot snapshot(App& app, double downBps, double upBps, const Env& env) {
    std::lock_guard lock(app.mu);
    Snapshot s;
    s.State = IdleState;
    s.DownBps = downBps;
    s.UpBps = upBps;
    s.TodayBytes = app.usage ? app.usage->today() : 0;
    s.EngineError = app.engErr;
    s.Hot = app.heat.hot();
    s.CapBytes = capBytes(app.settings.DailyCapGB);
    if (auto c = app.connection.view(); c.session) {
        s.State = engine::stateName(c.last.State);
        s.Device = c.last.Device.Model;
        if (c.last.Err) {
            std::string code = base::codeOf(c.last.Err);
            s.Message = code.empty() ? "generic" : code;
        }
        if (auto ctrl = env.control(*c.session)) {
            s.Phone = ctrl->Status();
            bool game = app.settings.GameMode;
            if (app.tuner.due(ctrl, game)) ctrl->SendTune(game ? kTuneGameMode : kTuneNormal);
            s.LinkRttMs = static_cast<double>(duration_cast<microseconds>(ctrl->LinkRTT()).count()) / 1000;
        }
        if (s.State == "connected") s.ConnectedSec = duration_cast<seconds>(env.now() - c.since).count();
        s.CableUnstable = env.cableUnstable(*c.session);
    }
    if (auto eng = app.eng.load()) {
        s.UsingPhone = eng->UsingPhone();
        auto st = eng->Stats();
        s.Flows = st.TCPActive + st.UDPActive;
        s.SessionBytes = st.Up + st.Down;
    }
    s.Quality = quality(app.pings.samples(), {s.UsingPhone, s.Hot, s.Phone.Net, static_cast<int>(s.Phone.SignalLevel)});
    s.PingMs = s.Quality.PingMs;
    return s;
}

void heatGuard(App& app, bool connected, double tempC) {
    std::lock_guard lock(app.mu);
    auto changed = app.heat.update(connected && app.settings.HeatGuard, tempC);
    if (!changed) return;
    if (auto eng = app.eng.load()) eng->SetRateLimit(*changed ? kHotRateBps : 0);
}

std::optional<std::string> StatsWindow::add(const Snapshot& s, const engine::StatsReading& st) {
    if (s.State != "connected") return std::nullopt;
    ++samples;
    sumDown += s.DownBps;
    sumUp += s.UpBps;
    maxDown = std::max(maxDown, s.DownBps);
    if (samples < kStatsLineAfter) return std::nullopt;
    double n = static_cast<double>(samples);
    std::string line = base::strprintf(
        "stats avg↓%.1f max↓%.1f avg↑%.1f Mbps flows=%d usb=%.1fms ping=%.0fms jitter=%.0f loss=%.0f%% openFails+%d (%s) "
        "phone=%s/%s sig=%d(%ddBm) temp=%.1f phoneMode=%v",
        sumDown / n / 1e6, maxDown / 1e6, sumUp / n / 1e6, s.Flows, s.LinkRttMs, s.Quality.PingMs, s.Quality.JitterMs,
        s.Quality.LossPct, st.OpenFails - lastOpenFails, st.LastOpenErr, s.Phone.Carrier, s.Phone.Net,
        s.Phone.SignalLevel, s.Phone.SignalDbm, s.Phone.TempC, s.UsingPhone);
    samples = 0;
    sumDown = sumUp = maxDown = 0;
    lastOpenFails = st.OpenFails;
    return line;
}

StatusLoop::StatusLoop(App& app, Env env) : app_(app), env_(envFor(app, std::move(env))), lastSave_(env_.now()) {}

void StatusLoop::logStats(const Snapshot& s, engine::EngineAPI& eng) {
    if (s.State != "connected") return;
    if (auto line = stats_.add(s, eng.Stats())) logf("%s", *line);
}

void StatusLoop::tick() {
    auto eng = app_.eng.load();
    if (!eng) {
        Snapshot s;
        s.State = IdleState;
        {
            std::lock_guard lock(app_.mu);
            s.EngineError = app_.engErr;
        }
        app_.emitEvent(kTickEvent, nlohmann::json(s));
        return;
    }
    auto st = eng->Stats();
    // Unsigned: the first tick takes everything the engine counted since it started.
    std::uint64_t up = st.Up - prevUp_, down = st.Down - prevDown_;
    if (app_.usage) app_.usage->add(up, down);
    // A late tick still reports one tick's growth as the per-second rate.
    Snapshot s = snapshot(app_, static_cast<double>(down) * 8, static_cast<double>(up) * 8, env_);
    heatGuard(app_, s.State == "connected", s.Phone.TempC);
    {
        std::lock_guard lock(app_.mu);
        watch(app_, s, env_);
    }
    logStats(s, *eng);
    if (++ticks_ % kStackStatsEvery == 0) logf("stack %s", eng->StackStats());
    app_.emitEvent(kTickEvent, nlohmann::json(s));
    if (app_.hooks.Tray) app_.hooks.Tray->updateTray(s);
    auto now = env_.now();
    if (now - lastSave_ > kUsageSaveInterval && app_.usage) {
        env_.spawn([usage = app_.usage] { usage->save(); });
        lastSave_ = now;
    }
    prevUp_ = st.Up;
    prevDown_ = st.Down;
}

namespace {

asio::awaitable<void> runStatusLoop(App& app) {
    StatusLoop loop(app, {});
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = steady_clock::now();
    for (;;) {
        next += kTickPeriod;
        auto now = steady_clock::now();
        if (next < now) next = now;  // ticks missed while busy are not made up for
        timer.expires_at(next);
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        try {
            loop.tick();
        } catch (const std::exception& e) {
            // One bad pass (a record that cannot be encoded) must not end the status for good.
            logf("status tick failed: %s", e.what());
        }
    }
}

}  // namespace

void startStatusLoop(App& app) { asio::co_spawn(app.io, runStatusLoop(app), asio::detached); }

}  // namespace nuvani::app

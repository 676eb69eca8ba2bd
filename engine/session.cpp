#include "engine/session.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"
#include "platform/random.h"

namespace nuvani::engine {

namespace {

// Ends a cycle quietly: nothing ready to connect to, try again after the pause.
const base::Error& errNoDevice() {
    static const base::Error e = base::Error::New("no device");
    return e;
}

constexpr const char* StateReady = "device";
constexpr const char* StateUnauthorized = "unauthorized";
constexpr const char* InstallCode = "install";
constexpr const char* UnreachableCode = "unreachable";

}  // namespace

std::string stateName(State s) {
    switch (s) {
        case State::Waiting: return "waiting";
        case State::Unauthorized: return "unauthorized";
        case State::Installing: return "installing";
        case State::Connecting: return "connecting";
        case State::Connected: return "connected";
    }
    return "waiting";
}

std::string toString(State s) {
    switch (s) {
        case State::Waiting: return "대기 중";
        case State::Unauthorized: return "폰에서 USB 디버깅 '허용'을 눌러 주세요";
        case State::Installing: return "폰 앱 설치 중";
        case State::Connecting: return "연결 중";
        case State::Connected: return "연결됨";
    }
    return "대기 중";
}

asio::awaitable<bool> waitOrSignal(std::chrono::nanoseconds d, base::Signal* a, base::Signal* b) {
    std::vector<base::Signal*> signals;
    for (auto* s : std::array{a, b})
        if (s) signals.push_back(s);
    auto ex = co_await asio::this_coro::executor;
    auto timer = std::make_shared<asio::steady_timer>(ex, d);
    std::vector<std::pair<base::Signal*, std::uint64_t>> watching;
    bool fired = false;
    for (auto* s : signals) {
        if (s->fired()) {
            fired = true;
            break;
        }
        // The cancel is posted, not run here: a signal fired from another thread must not touch
        // the timer while this coroutine's thread does, and one fired before the wait starts
        // still lands after it, because the executor runs one thing at a time.
        watching.emplace_back(s, s->watch([timer, ex] { asio::post(ex, [timer] { timer->cancel(); }); }));
    }
    if (!fired) {
        asio::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    for (auto [s, id] : watching) s->unwatch(id);
    for (auto* s : signals)
        if (s->fired()) co_return true;
    co_return false;
}

std::shared_ptr<ControlAPI> Session::Control() {
    std::lock_guard lock(mu_);
    return ctrl_;
}

bool Session::CableUnstable() {
    auto now = Now();
    std::lock_guard lock(mu_);
    auto young = std::count_if(flips_.begin(), flips_.end(), [&](auto t) { return now - t < Timings.CableWindow; });
    return static_cast<std::size_t>(young) >= UnstableFlips;
}

void Session::notePresence(bool present) {
    auto now = Now();
    std::lock_guard lock(mu_);
    if (present == present_) return;
    present_ = present;
    flips_.push_back(now);
    while (flips_.size() > MaxFlips) flips_.pop_front();
}

void Session::emit(const Event& ev) {
    if (OnEvent) OnEvent(ev);
}

asio::awaitable<void> Session::Run(std::shared_ptr<base::Signal> ctx) {
    emit(Event{});
    while (!ctx->fired()) {
        base::Error err = co_await runOnce(ctx);
        // Detaching closes whatever client the cycle left with the engine; a failure to withdraw
        // the routes has nobody to go to but the next cycle's attach.
        (void)co_await offload(Blocking, [this] { return Engine->Attach(nullptr); });
        if (err && !ctx->fired()) emit(Event{State::Waiting, {}, err});
        co_await waitOrSignal(Timings.CyclePause, ctx.get());
    }
}

asio::awaitable<base::Result<Device>> Session::pickDevice() {
    auto listed = *co_await offload(Blocking, [this] { return ADB->DevicesFast(); });
    if (!listed) co_return listed.error();
    auto matches = [this](const Device& d) { return Serial.empty() || d.Serial == Serial; };
    notePresence(std::any_of(listed->begin(), listed->end(), matches));
    for (const Device& d : *listed) {
        if (!matches(d)) continue;
        // The first matching device decides: one waiting for the user's consent is shown, and a
        // ready one behind it is left alone so the user is not surprised by which phone is used.
        if (d.State == StateUnauthorized) {
            emit(Event{State::Unauthorized, d, {}});
            break;
        }
        if (d.State == StateReady) co_return d;
    }
    co_return errNoDevice();
}

asio::awaitable<base::Error> Session::runOnce(std::shared_ptr<base::Signal> ctx) {
    auto picked = co_await pickDevice();
    if (!picked) {
        if (picked.error().is(errNoDevice())) co_return base::Error{};
        co_return picked.error();
    }
    const Device dev = *picked;
    const std::string serial = dev.Serial;

    if (!APK.empty()) {
        std::string have = *co_await offload(Blocking, [this, &serial] { return ADB->InstalledVersion(serial); });
        if (have != RequiredAppVersion) {
            emit(Event{State::Installing, dev, {}});
            base::Error err = *co_await offload(Blocking, [this, &serial] { return ADB->Install(serial, APK); });
            if (err) {
                // adb sometimes reports a failure for an install that went through; believe the phone.
                co_await waitOrSignal(Timings.InstallRecheck, ctx.get());
                std::string now = *co_await offload(Blocking, [this, &serial] { return ADB->InstalledVersion(serial); });
                if (now != RequiredAppVersion) co_return base::makeCodeError(InstallCode, err);
            }
        }
    }

    emit(Event{State::Connecting, dev, {}});
    auto token = platform::newToken();
    if (!token) co_return token.error();
    auto port = *co_await offload(Blocking, [this, &serial] { return ADB->Forward(serial); });
    if (!port) co_return port.error();

    base::Error err = co_await linkUp(ctx, dev, *port, *token);
    (void)co_await offload(Blocking, [this, &serial, &port] {
        ADB->RemoveForward(serial, *port);
        return 0;
    });
    co_return err;
}

asio::awaitable<base::Error> Session::linkUp(std::shared_ptr<base::Signal> ctx, Device dev, int port, base::Token token) {
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<Client> client = NewClient(ex, "127.0.0.1:" + std::to_string(port), token);
    auto opened = co_await startAndWait(ctx, dev.Serial, token.hex(), client);
    if (!opened) {
        client->Close();
        co_return opened.error();
    }
    std::shared_ptr<ControlAPI> control = *opened;
    {
        std::lock_guard lock(mu_);
        ctrl_ = control;
    }

    base::Error err = *co_await offload(Blocking, [this, &client] { return Engine->Attach(client); });
    if (!err) {
        emit(Event{State::Connected, dev, {}});
        for (;;) {
            co_await waitOrSignal(Timings.Poll, ctx.get(), &control->Done());
            if (ctx->fired() || control->Done().fired()) break;
            auto listed = *co_await offload(Blocking, [this] { return ADB->DevicesFast(); });
            // A failed listing says nothing about the phone; the next tick asks again.
            if (!listed) continue;
            bool ready = std::any_of(listed->begin(), listed->end(),
                                     [&](const Device& d) { return d.Serial == dev.Serial && d.State == StateReady; });
            if (!ready) {
                notePresence(false);
                break;
            }
        }
    }

    {
        std::lock_guard lock(mu_);
        ctrl_.reset();
    }
    control->Close();
    co_return err;
}

asio::awaitable<base::Result<std::shared_ptr<ControlAPI>>> Session::startAndWait(std::shared_ptr<base::Signal> ctx,
                                                                                 std::string serial,
                                                                                 std::string tokenHex,
                                                                                 std::shared_ptr<Client> client) {
    base::Error last;
    // The foreground service starts without bringing the app to the screen; some phones refuse
    // it until the app has been opened once, which the activity start does.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool activity = attempt == 1;
        base::Error started = *co_await offload(
            Blocking, [this, &serial, &tokenHex, &activity] { return ADB->StartApp(serial, tokenHex, activity); });
        if (started) {
            last = started;
            continue;
        }
        // Blocking calls above capture only references to this frame, never copies: g++ 12 can
        // destroy a temporary of a co_await expression twice, which is harmless only for
        // trivially destructible ones.
        auto deadline = Now() + Timings.ControlWait;
        while (Now() < deadline && !ctx->fired()) {
            auto control = co_await OpenControl(client, OnStatus);
            if (control) co_return control;
            last = control.error();
            co_await waitOrSignal(Timings.ControlRetry, ctx.get());
        }
    }
    co_return base::makeCodeError(UnreachableCode, last);
}

}  // namespace nuvani::engine

#include "engine/link/session.h"

#include <algorithm>
#include <array>
#include <vector>

#include "base/format.h"
#include "engine/link/package.h"
#include "platform/random.h"

// GCC 12 inlines asio's coroutine-frame allocation (its thread-local recycling allocator) into a
// large coroutine but not the matching release, and then takes the pair for a mismatched
// new/delete: a false alarm that comes and goes with each change of a coroutine's body. The frames
// are allocated and freed by asio alone.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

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
// The package file named for the install is not there (or cannot be read).
constexpr const char* PackageMissingCode = "apk-missing";
// The package is the stand-in and the phone is no simulator: this build has no real app.
constexpr const char* StandInCode = "apk-stand-in";
// The phone has a newer app than this program knows; installing ours would be a downgrade.
constexpr const char* NewerAppCode = "app-newer";
// The phone agent could not be pushed, started or reached through its forward.
constexpr const char* AgentCode = "agent";
// The engine could not take the PC's traffic (routes, DNS) though the phone's link was up.
constexpr const char* AttachCode = "attach";

}  // namespace

std::string stateName(State s) {
    switch (s) {
        case State::Waiting: return "waiting";
        case State::Unauthorized: return "unauthorized";
        case State::Installing: return "installing";
        case State::Connecting: return "connecting";
        case State::Connected: return "connected";
        case State::Starting: return "starting";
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
        case State::Starting: return "폰 에이전트 시작 중";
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
    if (ctx_ && ctx_->fired()) return;
    shown_ = ev.State;
    if (ev.State == State::Unauthorized) askedThisCycle_ = true;
    if (OnEvent) OnEvent(ev);
}

asio::awaitable<void> Session::Run(std::shared_ptr<base::Signal> ctx) {
    ctx_ = ctx;
    // The context fires on the owner's thread; the stop reaches a running adb command from there.
    auto stop = std::make_shared<std::stop_source>();
    auto watch = ctx->watch([stop] { stop->request_stop(); });
    cmd_ = ADB ? ADB->WithStop(stop->get_token()) : nullptr;
    emit(Event{});
    while (!ctx->fired()) {
        askedThisCycle_ = false;
        appFailed_ = false;
        base::Error err = co_await runOnce(ctx);
        if (err) {
            emit(Event{State::Waiting, {}, err});
        } else if (shown_ != State::Waiting && !(shown_ == State::Unauthorized && askedThisCycle_)) {
            // The cycle ended quietly, but what the owner last heard (connected, installing, a
            // phone waiting for consent) no longer holds: the phone left, its channel died, or
            // the waiting phone was unplugged. Say so now rather than when the phone is back.
            emit(Event{});
        }
        if (appFailed_)
            co_await holdAfterInstall(ctx);
        else
            co_await waitOrSignal(Timings.CyclePause, ctx.get());
    }
    ctx->unwatch(watch);
}

asio::awaitable<base::Result<Device>> Session::pickDevice() {
    auto list = [adb = adb()] { return adb->DevicesFast(); };
    auto listed = co_await offload(Blocking, std::move(list));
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
    // After a cancellation nothing new is started on the phone; each step below checks first.
    auto cancelled = [&ctx] { return ctx->fired(); };
    if (cancelled()) co_return base::Error{};

    useAgent_ = false;
    if (!APK.empty() || !AgentDir.empty()) {
        base::Error err = co_await ensureApp(ctx, dev);
        if (cancelled()) co_return base::Error{};
        if (err) {
            appFailed_ = true;
            heldSerial_ = serial;
            hold_ = hold_.count() == 0 ? Timings.InstallHold : std::min(hold_ * 2, Timings.InstallHoldMax);
            co_return err;
        }
        // The agent's pause ends only once the agent is up.
        if (!useAgent_) hold_ = {};
    }
    if (cancelled()) co_return base::Error{};

    emit(Event{useAgent_ ? State::Starting : State::Connecting, dev, {}});
    auto token = platform::newToken();
    if (!token) co_return token.error();
    // One step either way, the forward to the app or the agent's start with its forward: the
    // cycle keeps one await here whichever path it takes.
    auto open = [adb = adb(), serial, agent = useAgent_, dir = AgentDir, version = AgentVersion,
                 tokenHex = token->hex()]() -> base::Result<PhoneEnd> {
        if (!agent) {
            auto port = adb->Forward(serial);
            if (!port) return port.error();
            return PhoneEnd{*port, nullptr};
        }
        auto run = adb->StartAgent(serial, dir, version, tokenHex);
        if (!run) return run.error();
        if (!*run) return base::Error::New("phone agent: no run");
        return PhoneEnd{(*run)->Port(), *run};
    };
    auto end = co_await offload(Blocking, std::move(open));
    if (!end) {
        if (cancelled()) co_return base::Error{};
        if (!useAgent_) co_return end.error();
        // Like an app that could not be put in place: the reason (an ABI the build lacks, a
        // folder that runs nothing) rarely goes away by itself, so the next try waits.
        appFailed_ = true;
        heldSerial_ = serial;
        hold_ = hold_.count() == 0 ? Timings.InstallHold : std::min(hold_ * 2, Timings.InstallHoldMax);
        co_return base::makeCodeError(AgentCode, end.error());
    }
    if (useAgent_) {
        hold_ = {};
        emit(Event{State::Connecting, dev, {}});
    }

    base::Error err;
    if (!cancelled()) err = co_await linkUp(ctx, dev, end->Port, *token);
    if (cancelled()) err = {};
    // Taking the forward down (and ending the agent) is clean-up, never cut short: the wrapper
    // without the stop. The agent's last owner is this step, on a worker: its end is adb work.
    auto unforward = [adb = ADB, serial, phoneEnd = std::move(*end)]() mutable {
        if (phoneEnd.Agent)
            phoneEnd.Agent.reset();
        else
            adb->RemoveForward(serial, phoneEnd.Port);
        return 0;
    };
    co_await offload(Blocking, std::move(unforward));
    co_return err;
}

asio::awaitable<base::Error> Session::ensureApp(std::shared_ptr<base::Signal> ctx, const Device& dev) {
    const std::string serial = dev.Serial;
    auto cancelled = [&ctx] { return ctx->fired(); };
    if (!AgentDir.empty()) {
        // Only a real package keeps the app's path; the stand-in, or no package at all, leaves
        // the phone to the agent. A package named but not there is still said so.
        if (APK.empty()) {
            useAgent_ = true;
            co_return base::Error{};
        }
        auto inspect = [apk = APK] { return inspectPackage(apk); };
        auto pkg = co_await offload(Blocking, std::move(inspect));
        if (!pkg) co_return base::makeCodeError(PackageMissingCode, pkg.error());
        if (pkg->StandIn) {
            useAgent_ = true;
            co_return base::Error{};
        }
    }
    auto installed = [this, serial] {
        auto read = [adb = adb(), serial] { return adb->InstalledVersion(serial); };
        return offload(Blocking, std::move(read));
    };
    const std::string version = co_await installed();
    if (version == RequiredAppVersion || cancelled()) co_return base::Error{};
    if (compareVersions(version, RequiredAppVersion).value_or(0) > 0)
        co_return base::makeCodeError(NewerAppCode, base::errorf("the phone has version %s of the app, newer than %s "
                                                                 "that this program goes with",
                                                                 version, RequiredAppVersion));
    auto inspect = [apk = APK] { return inspectPackage(apk); };
    auto pkg = co_await offload(Blocking, std::move(inspect));
    if (!pkg) co_return base::makeCodeError(PackageMissingCode, pkg.error());
    if (pkg->StandIn) {
        auto ask = [adb = adb(), serial] { return adb->TakesStandIn(serial); };
        if (!co_await offload(Blocking, std::move(ask)) && !cancelled())
            co_return base::makeCodeError(StandInCode, base::errorf("%s is the stand-in package of a build without "
                                                                    "the Android SDK, which only the phone simulator "
                                                                    "runs",
                                                                    APK));
    }
    if (cancelled()) co_return base::Error{};

    emit(Event{State::Installing, dev, {}});
    auto install = [adb = adb(), serial, apk = APK] { return adb->Install(serial, apk); };
    base::Error err = co_await offload(Blocking, std::move(install));
    if (cancelled() || !err) co_return base::Error{};
    // adb sometimes reports a failure for an install that went through; believe the phone.
    if (co_await waitOrSignal(Timings.InstallRecheck, ctx.get())) co_return base::Error{};
    if (co_await installed() != RequiredAppVersion && !cancelled()) co_return base::makeCodeError(InstallCode, err);
    co_return base::Error{};
}

asio::awaitable<void> Session::holdAfterInstall(std::shared_ptr<base::Signal> ctx) {
    const auto until = Now() + hold_;
    for (auto now = Now(); now < until; now = Now()) {
        if (co_await waitOrSignal(std::min<std::chrono::nanoseconds>(Timings.Poll, until - now), ctx.get())) co_return;
        auto list = [adb = adb()] { return adb->DevicesFast(); };
        auto listed = co_await offload(Blocking, std::move(list));
        if (!listed) continue;
        bool still = std::any_of(listed->begin(), listed->end(),
                                 [&](const Device& d) { return d.Serial == heldSerial_ && d.State == StateReady; });
        if (!still) {
            // A phone plugged in again may have had its app put in place meanwhile: look at once.
            hold_ = {};
            co_return;
        }
    }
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

    base::Error err;
    // A failed attach is tried again over the same link, after the install steps' growing
    // pause: the reason (the system refusing the routes or the DNS) rarely goes away by itself
    // within a second, and restarting the phone's service each time would only add to it. The
    // owner hears the reason meanwhile.
    std::chrono::milliseconds pause{0};
    while (!ctx->fired()) {
        auto attach = [eng = Engine, client] { return eng->Attach(client); };
        err = co_await offload(Blocking, std::move(attach));
        if (!err || ctx->fired()) break;
        if (base::codeOf(err).empty()) err = base::makeCodeError(AttachCode, err);
        emit(Event{State::Waiting, dev, err});
        pause = pause.count() == 0 ? Timings.InstallHold : std::min(pause * 2, Timings.InstallHoldMax);
        if (!co_await phoneStays(ctx, control, dev.Serial, pause)) break;
        emit(Event{State::Connecting, dev, {}});
    }
    if (!err && !ctx->fired()) {
        emit(Event{State::Connected, dev, {}});
        while (co_await phoneStays(ctx, control, dev.Serial, Timings.Poll)) {
        }
    }

    {
        std::lock_guard lock(mu_);
        ctrl_.reset();
    }
    control->Close();
    // Only this cycle's own client is taken back: a session that ends late (the user pressed
    // Disconnect and Connect while it was in an adb step) must not detach its successor's.
    // Routes go before the forward, whose removal is an adb command that may take a while with
    // the cable out; the flows of this client end here too. A failure to withdraw the routes has
    // nobody to go to but the next cycle's attach.
    auto detach = [eng = Engine, client] { return eng->Detach(client); };
    co_await offload(Blocking, std::move(detach));
    co_return err;
}

asio::awaitable<bool> Session::phoneStays(std::shared_ptr<base::Signal> ctx, std::shared_ptr<ControlAPI> control,
                                          std::string serial, std::chrono::milliseconds d) {
    const auto until = Now() + d;
    for (auto now = Now(); now < until; now = Now()) {
        co_await waitOrSignal(std::min<std::chrono::nanoseconds>(Timings.Poll, until - now), ctx.get(),
                              &control->Done());
        if (ctx->fired() || control->Done().fired()) co_return false;
        auto list = [adb = adb()] { return adb->DevicesFast(); };
        auto listed = co_await offload(Blocking, std::move(list));
        // A failed listing says nothing about the phone; the next tick asks again.
        if (!listed) continue;
        bool ready = std::any_of(listed->begin(), listed->end(),
                                 [&](const Device& dv) { return dv.Serial == serial && dv.State == StateReady; });
        if (!ready) {
            notePresence(false);
            co_return false;
        }
    }
    co_return true;
}

asio::awaitable<base::Result<std::shared_ptr<ControlAPI>>> Session::startAndWait(std::shared_ptr<base::Signal> ctx,
                                                                                 std::string serial,
                                                                                 std::string tokenHex,
                                                                                 std::shared_ptr<Client> client) {
    base::Error last;
    // The foreground service starts without bringing the app to the screen; some phones refuse
    // it until the app has been opened once, which the activity start does. The agent is up with
    // the token already: only its control channel is waited for.
    const int attempts = useAgent_ ? 1 : 2;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const bool activity = attempt == 1;
        if (ctx->fired()) break;
        if (!useAgent_) {
            auto start = [adb = adb(), serial, tokenHex, activity] { return adb->StartApp(serial, tokenHex, activity); };
            base::Error started = co_await offload(Blocking, std::move(start));
            if (started) {
                last = started;
                continue;
            }
        }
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

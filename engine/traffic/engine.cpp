#include "engine/traffic/engine.h"

#include <cerrno>
#include <future>

#include "base/format.h"
#include "engine/traffic/handler.h"
#include "platform/fdlimit.h"
#include "platform/memory.h"
#include "platform/netcfg.h"
#include "platform/proctable.h"

namespace nuvani::engine {

namespace {
// The DNS step's error code, which the screen translates.
constexpr const char* kDNSErrorCode = "dns";
}  // namespace

base::Result<std::unique_ptr<Engine>> Engine::Start(Config cfg, ProbeTargets probe) {
    if (cfg.Name.empty()) cfg.Name = kDefaultAdapterName;
    if (cfg.MTU == 0) cfg.MTU = kDefaultMTU;

    // A DNS change left by a process that died while routed goes first.
    platform::RecoverDNS();
    // Every flow through the phone holds a socket: a desktop's soft limit of 1,024 would refuse
    // flows long before the hard limit does.
    auto files = platform::RaiseOpenFileLimit();
    if (cfg.Log) {
        if (!files)
            cfg.Log("open-file limit left as it is: " + files.error().text());
        else if (*files > 0)
            cfg.Log("open-file limit: " + std::to_string(*files));
    }

    auto dev = platform::OpenTun(cfg.Name, cfg.MTU);
    if (!dev) return base::errorf("create virtual adapter (administrator rights required): %w", dev.error());

    std::unique_ptr<Engine> e(new Engine());
    e->cfg = cfg;
    e->dev = std::move(*dev);
    e->probe_ = std::move(probe);
    e->pol = std::make_shared<policy>();
    e->pol->procs = std::make_shared<procResolver>(std::shared_ptr<platform::ProcTable>(platform::systemProcTable()));
    e->handler_ = std::make_unique<handler>(e.get());

    auto stk = stack::Stack::Create(*e->loop, *e->dev, *e->handler_);
    if (!stk) {
        e->dev.reset();
        return stk.error();
    }
    e->stk = std::move(*stk);
    e->memoryTimer_ = std::make_unique<asio::steady_timer>(*e->loop);
    e->watchMemory();
    e->loopThread_ = std::thread([eng = e.get()] {
        auto work = asio::make_work_guard(*eng->loop);
        eng->loop->run();
    });

    if (auto err = e->configureInterface()) {
        e->Close();
        return err;
    }
    e->monitor_ = std::thread([eng = e.get()] { eng->monitorWiFi(); });
    return e;
}

Engine::~Engine() { Close(); }

base::Error Engine::configureInterface() {
    std::uint32_t index = dev->Index();
    if (index == 0) return base::errorf("adapter %s not found: %w", cfg.Name, base::Error::New("no interface index"));
    if (auto err = platform::ReplaceAddress(index, kAdapterPrefix4)) return base::errorf("set IPv4 address: %w", err);
    (void)platform::ReplaceAddress(index, kAdapterPrefix6);
    // Linux has no interface metric: the routes themselves carry metric 1.
    (void)platform::SetDNS(index, cfg.Name, {});
    luid = index;
    return {};
}

base::Error Engine::setRoutes(bool on) {
    if (on) {
        auto redirect = platform::RedirectDNS(luid, cfg.Name, kDNSServer,
                                              [this](const platform::DNSTakeover& t) { onDNSTakeover(t); });
        // Coded for the screen: the usual cause is the account, not the network.
        if (!redirect) return base::errorf("set DNS: %w", base::makeCodeError(kDNSErrorCode, redirect.error()));
        dnsRedirect_ = std::move(*redirect);
    }
    base::Error result;
    for (const char* r : kRoutes) {
        bool v6 = std::string_view(r).find(':') != std::string_view::npos;
        if (on) {
            auto err = platform::AddRoute(luid, r, kRouteMetric);
            if (!err || err.sysCode() == std::errc::file_exists) continue;
            if (v6) continue;
            result = base::errorf("add route %s: %w", r, err);
            break;
        }
        (void)platform::DeleteRoute(luid, r, kRouteMetric);
    }
    if (!on) {
        dnsRedirect_.reset();
        dnsAddrs.set({});
        // The next attach says again what stays outside.
        std::lock_guard lock(dnsLogMu_);
        dnsProblem_.clear();
    }
    // Routing that could not be completed is taken back whole: half of it would send the PC's
    // traffic into an adapter that nothing reads, and an unrouted engine never withdraws.
    if (on && result) (void)setRoutes(false);
    return result;
}

void Engine::onDNSTakeover(const platform::DNSTakeover& t) {
    dnsAddrs.set(t.Servers);
    std::lock_guard lock(dnsLogMu_);
    if (t.Problem == dnsProblem_) return;
    dnsProblem_ = t.Problem;
    if (!cfg.Log) return;
    if (t.Problem.empty())
        cfg.Log("DNS: every query goes through the phone");
    else
        cfg.Log("DNS: not every query goes through the phone: " + t.Problem);
}

base::Error Engine::applyRoutesLocked() {
    bool want = client.load() != nullptr && !(mode == "wifi-first" && wifiOK.load());
    if (want == routed) return {};
    auto err = setRoutes(want);
    if (err && want) return err;
    routed = want;
    return {};
}

base::Error Engine::Attach(std::shared_ptr<Client> c) {
    std::lock_guard lock(mu);
    auto old = client.exchange(c);
    if (old && old != c) {
        old->Close();
        endFlowsOf(std::move(old));
    }
    return applyRoutesLocked();
}

base::Error Engine::Detach(const std::shared_ptr<Client>& c) {
    if (!c) return {};
    base::Error err;
    {
        std::lock_guard lock(mu);
        auto cur = client.load();
        if (cur == c) {
            client.store(nullptr);
            err = applyRoutesLocked();
        }
    }
    c->Close();
    endFlowsOf(c);
    return err;
}

void Engine::endFlowsOf(std::shared_ptr<Client> c) {
    if (!loop) return;
    // The client rides along so that its address, the flows' key, cannot be reused by another
    // client before the loop has got to this.
    asio::post(*loop, [h = handler_.get(), c = std::move(c)] { h->endFlowsOf(c.get()); });
}

void Engine::SetMode(const std::string& m) {
    std::lock_guard lock(mu);
    mode = m;
    (void)applyRoutesLocked();
}

bool Engine::UsingPhone() {
    std::lock_guard lock(mu);
    return routed;
}

std::string Engine::StackStats() { return stackStatsLine(stack::Stack::counters()); }

void Engine::watchMemory() {
    memoryTimer_->expires_after(kMemoryTick);
    memoryTimer_->async_wait([this](std::error_code ec) {
        if (ec) return;
        if (memoryRelease_.shouldRelease(handler_->flowsRunning(), handler_->takeFlowsHighest()))
            asio::post(workers, [] { platform::ReleaseFreeMemory(); });
        watchMemory();
    });
}

void Engine::monitorWiFi() {
    int good = 0, bad = 0;
    for (;;) {
        {
            std::unique_lock lock(monMu_);
            if (monCv_.wait_for(lock, kMonitorTick, [this] { return stopMon_; })) return;
        }
        if (probePhysical(probe_, cfg.Name, monStop_.get_token())) {
            ++good;
            bad = 0;
        } else {
            ++bad;
            good = 0;
        }
        bool changed = false;
        if (wifiOK.load() && bad >= 2) {
            wifiOK.store(false);
            changed = true;
        } else if (!wifiOK.load() && good >= 3) {
            wifiOK.store(true);
            changed = true;
        }
        if (changed) {
            std::lock_guard lock(mu);
            (void)applyRoutesLocked();
        }
    }
}

void Engine::Close() {
    if (closed_) return;
    closed_ = true;
    {
        std::lock_guard lock(monMu_);
        stopMon_ = true;
    }
    monStop_.request_stop();
    monCv_.notify_all();
    if (monitor_.joinable()) monitor_.join();
    if (luid != 0) (void)Attach(nullptr);
    if (loopThread_.joinable()) {
        // The stack is closed on its own thread: every connection is reset and every flow ends.
        std::promise<void> done;
        asio::post(*loop, [&] {
            if (stk) stk->Close();
            done.set_value();
        });
        done.get_future().wait();
        loop->stop();
        loopThread_.join();
    }
    workers.join();
    memoryTimer_.reset();
    stk.reset();
    loop.reset();
    dev.reset();
}

}  // namespace nuvani::engine

// The PC end of the data path: the adapter (a TUN device), the user-space stack on it, the routes
// and DNS server that send the PC's traffic into it while a phone is attached, the flows' handler
// and the monitor of the physical network that drives the "wifi-first" mode.
//
// Threading: one loop thread runs an io_context that owns the TUN device, lwIP and every flow.
// Attribution and interface lookups, and giving free memory back after a pile-up of flows, run on
// a small worker pool. The monitor has a thread of its own. Attach, SetMode, UsingPhone, Stats
// and the setters may be called from any thread.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "base/result.h"
#include "engine/traffic/adapteraddr.h"
#include "engine/traffic/dnsaddrs.h"
#include "engine/traffic/engine_api.h"
#include "engine/traffic/memrelease.h"
#include "engine/traffic/netprobe.h"
#include "engine/policy/policy.h"
#include "engine/stack/stack.h"
#include "engine/traffic/stats.h"
#include "engine/link/tunnel.h"
#include "platform/dnsredirect.h"
#include "platform/tun.h"

namespace nuvani::engine {

inline constexpr const char* kDefaultAdapterName = "Nuvani";
inline constexpr std::uint32_t kDefaultMTU = 9000;
inline constexpr const char* kDNSServer = "198.18.0.53";
inline constexpr std::uint32_t kRouteMetric = 1;
inline constexpr const char* kRoutes[] = {"0.0.0.0/1", "128.0.0.0/1", "::/1", "8000::/1"};
inline constexpr std::chrono::seconds kMonitorTick{3};

class handler;

class Engine : public EngineAPI {
public:
    // Creates the adapter, the stack and the monitor. `probe` are the monitor's targets.
    static base::Result<std::unique_ptr<Engine>> Start(Config cfg, ProbeTargets probe = defaultProbeTargets());
    ~Engine() override;

    base::Error Attach(std::shared_ptr<Client> client) override;
    base::Error Detach(const std::shared_ptr<Client>& client) override;
    void SetMode(const std::string& mode) override;
    bool UsingPhone() override;
    void Close() override;

    StatsReading Stats() override { return stats.read(); }
    std::string StackStats() override;

    void SetBlockedApps(const std::vector<std::string>& names) override { pol->SetBlockedApps(names); }
    void SetDirectApps(const std::vector<std::string>& names) override { pol->SetDirectApps(names); }
    void SetOwnerLimits(const std::map<std::string, std::int64_t>& bps) override { pol->SetOwnerLimits(bps); }
    void SetDataSaver(const std::vector<std::string>& categories) override { pol->SetDataSaver(categories); }
    void SetRateLimit(std::int64_t bps) override { pol->SetRateLimit(bps); }
    std::vector<engine::AppUsage> AppUsage() override { return pol->AppUsage(); }

    // The interface index of the adapter (0 until configured).
    std::uint32_t adapterIndex() const { return luid; }
    const Config& config() const { return cfg; }

    Config cfg;
    std::unique_ptr<platform::TunDevice> dev;
    std::unique_ptr<stack::Stack> stk;
    std::atomic<std::shared_ptr<Client>> client;
    std::shared_ptr<engine::policy> pol;
    std::uint32_t luid = 0;
    engine::Stats stats;
    // Where the flows send DNS queries through the phone (the handler asks it for each open).
    dnsAddresses dnsAddrs{kDNSServer};

    std::mutex mu;
    bool routed = false;
    std::string mode = "phone";
    std::atomic<bool> wifiOK{false};

    // The loop and the workers the handler runs on. Close destroys the loop with whatever flows
    // it still holds, so nothing of theirs (a tunnel client, a socket) outlives the engine.
    std::unique_ptr<asio::io_context> loop = std::make_unique<asio::io_context>();
    asio::thread_pool workers{2};

private:
    Engine() = default;
    base::Error applyRoutesLocked();
    // Ends, on the loop, every flow that runs over `c`; `c` is no longer attached.
    void endFlowsOf(std::shared_ptr<Client> c);
    base::Error setRoutes(bool on);
    // From the DNS redirect, on its thread or (the first time) under mu.
    void onDNSTakeover(const platform::DNSTakeover& t);
    base::Error configureInterface();
    void monitorWiFi();
    // Every kMemoryTick on the loop: gives free memory back, on a worker, once a pile-up has passed.
    void watchMemory();

    ProbeTargets probe_;
    std::unique_ptr<handler> handler_;
    std::thread loopThread_;
    std::thread monitor_;
    std::unique_ptr<asio::steady_timer> memoryTimer_;
    memoryRelease memoryRelease_;
    std::mutex monMu_;
    std::condition_variable monCv_;
    bool stopMon_ = false;
    std::stop_source monStop_;
    bool closed_ = false;
    std::mutex dnsLogMu_;
    std::string dnsProblem_;  // the last one logged
    // While routed; under mu. Last, so that its thread stops before what it calls goes.
    std::unique_ptr<platform::DNSRedirect> dnsRedirect_;
};

}  // namespace nuvani::engine

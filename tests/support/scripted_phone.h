// A phone behind adb, scripted by the test: the device list, the installed app version, whether
// an install or a start command works, and whether the app answers on its control channel. It
// implements the session's adb, tunnel client, control channel and engine interfaces, keeps the
// state a real phone and engine would (forwards open, app running, client attached), and records
// every operation in order so tests can check what happened and in which order.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "engine/link/adb_api.h"
#include "engine/link/control_api.h"
#include "engine/traffic/engine_api.h"
#include "engine/link/session.h"

namespace nuvani::testsupport {

class ScriptedClient : public engine::Client {
public:
    explicit ScriptedClient(std::string addr, base::Token token) : addr(std::move(addr)), token(token) {}
    asio::awaitable<base::Result<asio::ip::tcp::socket>> Open(engine::FlowKind, asio::ip::tcp::endpoint) override {
        co_return base::Error::New("tunnel closed");
    }
    bool FramedTCP() const override { return true; }
    void Close() override { closed = true; }

    const std::string addr;
    const base::Token token;
    std::atomic<bool> closed{false};
};

class ScriptedControl : public engine::ControlAPI {
public:
    engine::PhoneStatus Status() override { return {}; }
    std::chrono::nanoseconds LinkRTT() override { return {}; }
    void SendTune(std::int64_t) override {}
    void Close() override { done.fire(); }
    base::Signal& Done() override { return done; }

    base::Signal done;
};

class ScriptedPhone;

// The agent a ScriptedPhone runs: its end stops it and takes its forward down, as the real run's.
class ScriptedAgent : public engine::AgentRun {
public:
    ScriptedAgent(ScriptedPhone& phone, int port) : phone_(phone), port_(port) {}
    ~ScriptedAgent() override;
    int Port() const override { return port_; }
    bool Ended(std::chrono::milliseconds) override { return false; }
    std::vector<std::string> LastLines() const override { return {}; }

private:
    ScriptedPhone& phone_;
    int port_;
};

class ScriptedPhone : public engine::ADBAPI, public engine::EngineAPI {
public:
    // --- The script.
    void setDevices(std::vector<engine::Device> d) {
        std::lock_guard l(mu);
        devices = std::move(d);
    }
    void setListError(std::string text) {
        std::lock_guard l(mu);
        listError = std::move(text);
    }

    std::mutex mu;
    std::vector<engine::Device> devices;
    std::string listError;           // DevicesFast fails with this when set
    std::string installed = "0.2.1"; // the app's version on the phone; "" when absent
    base::Error attachError;          // what Attach of a client answers; nothing attaches meanwhile
    std::string installError;        // Install fails with this when set...
    bool installWorksAnyway = false; // ...while still putting the new version in place
    std::string newVersion = "0.2.1";
    std::map<bool, std::string> startError;  // by the activity flag
    bool appAnswers = true;                  // the started app opens its control channel
    bool installHangs = false;               // Install runs until its command is killed
    bool takesStandIn = false;               // the phone runs the stand-in package (a simulator)
    bool holdNextForward = false;            // the next Forward waits for releaseForward()
    bool forwardReleased = false;
    std::string agentError;                  // StartAgent fails with this when set

    // --- What happened.
    std::vector<std::string> ops;  // "forward 7", "remove 7", "attach", "detach", "install", ...
    std::set<int> forwards;        // ports forwarded and not yet removed
    std::shared_ptr<engine::Client> attached;
    std::vector<std::shared_ptr<ScriptedClient>> clients;
    std::vector<std::shared_ptr<ScriptedControl>> controls;
    int nextPort = 40000;
    bool appRunning = false;

    std::vector<std::string> opsCopy() {
        std::lock_guard l(mu);
        return ops;
    }
    std::size_t count(const std::string& prefix) {
        std::lock_guard l(mu);
        return std::count_if(ops.begin(), ops.end(), [&](const std::string& o) { return o.rfind(prefix, 0) == 0; });
    }

    // --- adb
    std::string Path() const override { return "/usr/bin/adb"; }
    // One phone, so the stoppable wrapper is the phone itself with the latest stop remembered:
    // a hanging install ends when it is requested, as the real adb command is killed.
    std::shared_ptr<engine::ADBAPI> WithStop(std::stop_token st) override {
        std::lock_guard l(mu);
        stop = st;
        return std::shared_ptr<engine::ADBAPI>(std::shared_ptr<void>{}, this);
    }
    std::stop_token stop;
    std::condition_variable_any changed;
    base::Result<std::vector<engine::Device>> Devices() override { return DevicesFast(); }
    base::Result<std::vector<engine::Device>> DevicesFast() override {
        std::lock_guard l(mu);
        ops.push_back("list");
        if (!listError.empty()) return base::Error::New(listError);
        return devices;
    }
    std::string InstalledVersion(const std::string&) override {
        std::lock_guard l(mu);
        ops.push_back("version");
        return installed;
    }
    base::Error Install(const std::string& serial, const std::string& apk) override {
        std::unique_lock l(mu);
        ops.push_back("install " + serial + " " + apk);
        if (installHangs) {
            changed.wait(l, stop, [] { return false; });
            ops.push_back("install-killed");
            return base::Error::New("adb install: cancelled");
        }
        if (installError.empty() || installWorksAnyway) installed = newVersion;
        if (!installError.empty()) return base::Error::New(installError);
        return {};
    }
    bool TakesStandIn(const std::string&) override {
        std::lock_guard l(mu);
        ops.push_back("getprop");
        return takesStandIn;
    }
    void releaseForward() {
        std::lock_guard l(mu);
        forwardReleased = true;
        changed.notify_all();
    }
    base::Result<int> Forward(const std::string&) override {
        std::unique_lock l(mu);
        if (std::exchange(holdNextForward, false)) {
            // A slow adb server: the command is not cancellable from here, like a reply in flight.
            ops.push_back("forward-held");
            changed.wait(l, [this] { return forwardReleased; });
        }
        int port = nextPort++;
        forwards.insert(port);
        ops.push_back("forward " + std::to_string(port));
        return port;
    }
    void RemoveForward(const std::string&, int port) override {
        std::lock_guard l(mu);
        forwards.erase(port);
        ops.push_back("remove " + std::to_string(port));
    }
    base::Error StartApp(const std::string&, const std::string& tokenHex, bool activity) override {
        std::lock_guard l(mu);
        ops.push_back(std::string(activity ? "start-activity " : "start-service ") + tokenHex);
        if (auto it = startError.find(activity); it != startError.end() && !it->second.empty())
            return base::Error::New(it->second);
        appRunning = true;
        return {};
    }
    void StopApp(const std::string&) override {
        std::lock_guard l(mu);
        appRunning = false;
    }
    // The agent answers the control channel as the app does; agentRunning counts live agents.
    base::Result<std::shared_ptr<engine::AgentRun>> StartAgent(const std::string&, const std::string& agentDir,
                                                               const std::string& version,
                                                               const std::string& tokenHex) override {
        std::lock_guard l(mu);
        ops.push_back("agent " + agentDir + " " + version + " " + tokenHex);
        if (!agentError.empty()) return base::Error::New(agentError);
        int port = nextPort++;
        forwards.insert(port);
        appRunning = true;
        ++agentsRunning;
        return std::shared_ptr<engine::AgentRun>(std::make_shared<ScriptedAgent>(*this, port));
    }
    int agentsRunning = 0;
    void agentEnded(int port) {
        std::lock_guard l(mu);
        forwards.erase(port);
        appRunning = false;
        --agentsRunning;
        ops.push_back("agent-end " + std::to_string(port));
    }

    // --- tunnel client and control channel
    engine::NewClientFunc clientFactory() {
        return [this](asio::any_io_executor, const std::string& addr, const base::Token& token) {
            auto c = std::make_shared<ScriptedClient>(addr, token);
            std::lock_guard l(mu);
            clients.push_back(c);
            ops.push_back("client " + addr);
            return c;
        };
    }
    engine::OpenControlFunc openControl() {
        return [this](std::shared_ptr<engine::Client> c, engine::OnStatusFunc)
                   -> asio::awaitable<base::Result<std::shared_ptr<engine::ControlAPI>>> {
            std::lock_guard l(mu);
            if (static_cast<ScriptedClient*>(c.get())->closed) co_return base::Error::New("tunnel closed");
            if (!appRunning || !appAnswers) co_return base::Error::New("open control: connection reset by peer");
            auto ctl = std::make_shared<ScriptedControl>();
            controls.push_back(ctl);
            ops.push_back("control");
            co_return std::shared_ptr<engine::ControlAPI>(ctl);
        };
    }

    // --- engine
    base::Error Attach(std::shared_ptr<engine::Client> client) override {
        std::shared_ptr<engine::Client> old;
        {
            std::lock_guard l(mu);
            ops.push_back(client ? "attach" : "detach");
            if (client && attachError) return attachError;
            old = std::exchange(attached, client);
        }
        if (old && old != client) old->Close();
        return {};
    }
    base::Error Detach(const std::shared_ptr<engine::Client>& client) override {
        {
            std::lock_guard l(mu);
            ops.push_back("detach");
            if (client && attached == client) attached.reset();
        }
        if (client) client->Close();
        return {};
    }
    void SetMode(const std::string& m) override {
        std::lock_guard l(mu);
        mode = m;
    }
    bool UsingPhone() override {
        std::lock_guard l(mu);
        return attached != nullptr;
    }
    void Close() override {
        (void)Attach(nullptr);
        std::lock_guard l(mu);
        ops.push_back("engine-close");
    }
    engine::StatsReading Stats() override { return {}; }
    std::string StackStats() override { return ""; }
    void SetBlockedApps(const std::vector<std::string>& n) override {
        std::lock_guard l(mu);
        blocked = n;
        ops.push_back("set-blocked");
    }
    void SetDirectApps(const std::vector<std::string>& n) override {
        std::lock_guard l(mu);
        direct = n;
    }
    void SetOwnerLimits(const std::map<std::string, std::int64_t>& b) override {
        std::lock_guard l(mu);
        limits = b;
    }
    void SetDataSaver(const std::vector<std::string>& c) override {
        std::lock_guard l(mu);
        saver = c;
    }
    void SetRateLimit(std::int64_t) override {}
    std::vector<engine::AppUsage> AppUsage() override { return {}; }

    std::string mode;
    std::vector<std::string> blocked, direct, saver;
    std::map<std::string, std::int64_t> limits;
};

inline ScriptedAgent::~ScriptedAgent() { phone_.agentEnded(port_); }

// A phone that is plugged in, authorised and runs the right app version.
inline engine::Device readyPhone(std::string serial = "R58M1234") { return {serial, "device", "Galaxy S21"}; }

}  // namespace nuvani::testsupport

// The application object: the one object the front end calls. It owns the settings, the usage
// store, the engine, the adb wrapper and, while the user is connected, the phone session; it runs
// the start-up sequence, the window's close and quit behaviour, and shutdown.
//
// Other parts of the program plug in through AppHooks (engine, adb, tunnel, usage store, tray,
// status and probe loops, preview). Each hook has a default that lets the App run without it.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/shell.h"
#include "app/store.h"
#include "app/tray_api.h"
#include "app/usage_api.h"
#include "base/error.h"
#include "base/result.h"
#include "base/signal.h"
#include "engine/link/adb_api.h"
#include "engine/link/autofix.h"
#include "engine/link/control_api.h"
#include "engine/traffic/engine_api.h"
#include "engine/link/session.h"
#include "app/connection.h"
#include "app/monitors.h"
#include "app/notify_memory.h"
#include "platform/hotspot.h"
#include "platform/secretstore.h"

namespace nuvani::app {

inline constexpr const char* AppVersion = "0.2.1";
// The companion app's package file, looked for beside the executable.
inline constexpr const char* APKName = "nuvani.apk";
inline constexpr const char* InstanceID = "com.nuvani.desktop";
inline constexpr const char* PreviewInstanceID = "com.nuvani.desktop.preview";

struct AppHooks {
    // Starts the traffic engine. The default fails, and the App runs on without an engine.
    std::function<base::Result<std::shared_ptr<engine::EngineAPI>>(engine::Config)> StartEngine;
    // Finds the adb tool. The default finds none.
    std::function<base::Result<std::string>()> FindADB;
    // The adb wrapper for a path (empty when none was found). Without it sessions cannot list
    // devices and say so.
    std::function<std::shared_ptr<engine::ADBAPI>(const std::string& path)> NewADB;
    // The phone link's tunnel client and control channel, handed to each session.
    engine::NewClientFunc NewClient;
    engine::OpenControlFunc OpenControl;
    // The companion app's package file for each session; the default is companionAPK().
    std::function<std::string()> FindAPK;
    // The folder of the phone agent's builds for each session; the default is agentDir().
    std::function<std::string()> FindAgentDir;
    // Loads the daily usage store once, when the App is made.
    std::function<std::shared_ptr<UsageStore>()> LoadUsage;
    std::shared_ptr<app::Tray> Tray;
    // Creates or removes the autostart entry.
    std::function<base::Error(bool on)> SetAutostart;
    // Whether the `theme` setting means a dark window background.
    std::function<bool(const std::string& theme)> DarkTheme;
    // Start the status loop (always), the link-quality probe loop (engine running) and the
    // preview loop (preview mode) on the App's loop or threads of their own; return at once.
    std::function<void(class App&)> StartStatusLoop;
    std::function<void(class App&)> StartProbeLoop;
    std::function<void(class App&)> StartPreviewLoop;
    // The PC's Wi-Fi hotspot; the default is this system's (platform::NewHotspot).
    std::shared_ptr<platform::Hotspot> Hotspot;
    // Where the hotspot passphrase's sealing key lives; the default is the platform's store.
    std::function<std::shared_ptr<platform::SecretStore>(const std::string& dataDir)> Secrets;

    // The session's pauses and the fallback before the window shows itself; tests shorten them.
    engine::SessionTimings SessionTimings;
    std::chrono::milliseconds UIReadyFallback{4000};
};

class App {
public:
    using Clock = std::chrono::steady_clock;

    // --- The record. Fields marked (mu) are read and written under mu.
    // The shell, given to startup; set before any task that uses it starts.
    Shell* ctx = nullptr;
    bool preview = false;
    std::mutex mu;
    // Saves run one at a time, from taking the record to writing the file, so the file always
    // ends up holding the settings in force and the per-application changes (read, edit, save)
    // lose nothing to another thread in between. Taken before mu, never under it.
    std::mutex saveMu;
    Settings settings;                                   // (mu)
    std::shared_ptr<UsageStore> usage;                   // may be null when no store is plugged in
    std::shared_ptr<engine::ADBAPI> adb;                 // (mu) written once at engine start
    std::atomic<std::shared_ptr<engine::EngineAPI>> eng; // written once; readers without mu see null or a started engine
    std::string engErr;                                  // (mu)
    bool notifyOK = false;                               // written once at startup
    std::atomic<TrayItem*> trayToggle{nullptr};          // written once by the tray
    std::once_flag readyOnce;
    bool startMinimized = false;

    // --- The parts with owners of their own, each behind its own lock (taken inside mu, never
    // around it).
    Connection connection;  // the session, its cancellation, its last event
    NotifyMemory notes;     // what the notifications remember between ticks
    HeatGuard heat;
    Tuner tuner;
    PingWindow pings;

    // --- The machinery around the record.
    AppHooks hooks;
    // Set by QuitApp; a window close asked for by the system then really closes.
    std::atomic<bool> quitting{false};
    std::atomic<bool> trayRemoved{false};
    std::shared_ptr<platform::SecretStore> secrets;
    // Fires once the start task has looked for adb (found or not), so AutoFix can tell "not yet
    // known" from "missing".
    base::Signal adbLooked;
    // The App's own loop (sessions, timers, the status and probe loops) on one thread, and the
    // workers where blocking calls run.
    asio::io_context io;
    asio::thread_pool workers{4};
    // Requested when the App closes: blocking calls on the workers that can be cut short (the
    // link probe) give up, so the workers are free to be joined.
    std::stop_source stopping;

    explicit App(AppHooks h);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // --- Operations the front end calls (any shell thread, possibly at once).
    void Connect();
    void Disconnect();
    void UIReady();
    std::string Version() const { return AppVersion; }
    void OpenURL(const std::string& url);
    void ShowWindow();
    void HideWindow();
    void QuitApp();
    Settings GetSettings();
    base::Error SaveSettings(const Settings& next);

    // The hotspot page's operations, on the virtual adapter's connection. Each returns the
    // hotspot's record, with a failure as its code inside.
    platform::HotspotStatus HotspotStatus();
    // Makes up the network name and password the first time and saves them, then starts.
    platform::HotspotStatus HotspotStart();
    platform::HotspotStatus HotspotStop();
    base::Error SetSpeedLimit(const std::string& name, std::int64_t mbps);
    base::Error SetAppRoute(const std::string& name, const std::string& route);
    base::Error SetAppBlocked(const std::string& name, bool blocked);
    // The one-button repair; failures are reported inside the steps.
    std::vector<engine::FixStep> AutoFix();

    // --- The shell's hooks and internal operations.
    void startup(Shell& shell);
    void shutdown(Shell& shell);
    // Everything shutdown does, once: the session ended (its running adb command killed, its
    // forward removed, within a bound), the usage saved, the engine closed, and the App's loop
    // stopped so nothing reaches the shell afterwards. The entry calls it again after the shell
    // returns, in case the shell never ran its hook.
    void close();
    // Sends an event to the page; nothing once the App is closed.
    void emitEvent(const std::string& name, const nlohmann::json& record);
    // True prevents the close.
    bool beforeClose(Shell& shell);
    void secondInstance();
    void initEngine();
    bool sessionActive();
    void applySettings();
    // Records a session's event. With `from` set, only while that session is the current one: a
    // session the user already let go of must not overwrite its successor's state.
    void onSessionEvent(const engine::Event& ev, const engine::Session* from = nullptr);
    // The window and shell options for this App, hooks bound to it.
    WindowOptions windowOptions();

    // Disconnect's work: cancels the current session and returns the signal of the latest
    // session's end (null when none ever ran).
    std::shared_ptr<base::Signal> stopSession();

private:
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread ioThread_;
    std::mutex emitMu_;
    bool closed_ = false;  // (emitMu_)
    std::once_flag closeOnce_;
};

// How long quitting waits for a session to take its link down before the engine is closed.
inline constexpr std::chrono::milliseconds SessionEndWait{2000};
// How long AutoFix waits for the start task to have looked for adb.
inline constexpr std::chrono::milliseconds ADBLookWait{10000};

// Makes the App: default settings overlaid by "settings.json", the usage store loaded, and in
// preview mode the first-run flag set from NUVANI_PREVIEW.
std::shared_ptr<App> NewApp(bool preview, AppHooks hooks = {});

// The companion app's package file: $NUVANI_APK when set (as given), else the file beside the
// executable, or "" when it is not there.
std::string companionAPK();

// The folder of the phone agent's builds: $NUVANI_AGENT_DIR when set (set and empty: none, so
// phones are served by the app only), else the executable's folder when it holds one, else "".
std::string agentDir();

}  // namespace nuvani::app

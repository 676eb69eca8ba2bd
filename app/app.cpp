#include "app/app.h"

#include <cstdlib>

#include "app/logfile.h"
#include "engine/link/adb.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace nuvani::app {

namespace {

// The hooks nobody filled in: the App runs, and says what is missing where it shows.
void fillDefaults(AppHooks& h) {
    if (!h.StartEngine)
        h.StartEngine = [](engine::Config) -> base::Result<std::shared_ptr<engine::EngineAPI>> {
            return base::Error::New("no traffic engine in this build");
        };
    if (!h.FindADB) h.FindADB = []() -> base::Result<std::string> { return base::Error::New("adb not found"); };
    if (!h.FindAPK) h.FindAPK = companionAPK;
    if (!h.FindAgentDir) h.FindAgentDir = agentDir;
    if (!h.Hotspot) h.Hotspot = platform::NewHotspot();
    if (!h.Secrets) h.Secrets = [](const std::string& dir) { return platform::newSecretStore(dir); };
}

}  // namespace

App::App(AppHooks h) : hooks(std::move(h)), work_(asio::make_work_guard(io)) {
    fillDefaults(hooks);
    ioThread_ = std::thread([this] { io.run(); });
}

App::~App() {
    // Blocking calls in flight finish first (a session's adb commands were killed by close);
    // queued ones are dropped, and the loop's pending coroutines are destroyed with it.
    workers.stop();
    workers.join();
    work_.reset();
    io.stop();
    if (ioThread_.joinable()) ioThread_.join();
}

std::shared_ptr<App> NewApp(bool preview, AppHooks hooks) {
    auto app = std::make_shared<App>(std::move(hooks));
    app->preview = preview;
    if (app->hooks.LoadUsage) app->usage = app->hooks.LoadUsage();
    app->secrets = app->hooks.Secrets(dataDir());
    app->settings = loadSettingsFile(*app->secrets);
    if (preview) {
        const char* mode = std::getenv("NUVANI_PREVIEW");
        app->settings.Agreed = !(mode && std::string(mode) == "onboarding");
    }
    return app;
}

std::string companionAPK() {
    // A package the user names is taken as named, even when it is not there: the session then
    // says so, where a silent fallback would hide the typo.
    if (const char* named = std::getenv("NUVANI_APK"); named && *named) return named;
    auto exe = platform::executablePath();
    if (!exe) return "";
    // Windows names the executable with backslashes; both separators end a folder there.
    auto slash = exe->find_last_of("/\\");
    std::string path = (slash == std::string::npos ? std::string(".") : exe->substr(0, slash)) + "/" + APKName;
    return platform::fileExists(path) ? path : "";
}

std::string agentDir() {
    if (const char* named = std::getenv("NUVANI_AGENT_DIR")) return named;
    auto exe = platform::executablePath();
    if (!exe) return "";
    auto slash = exe->find_last_of("/\\");
    std::string dir = slash == std::string::npos ? std::string(".") : exe->substr(0, slash);
    for (const char* abi : {"arm64-v8a", "armeabi-v7a", "x86_64"})
        if (platform::fileExists(dir + "/" + engine::AgentFilePrefix + abi)) return dir;
    return "";
}

WindowOptions App::windowOptions() {
    WindowOptions o;
    std::string theme;
    {
        std::lock_guard lock(mu);
        theme = settings.Theme;
    }
    bool dark = hooks.DarkTheme ? hooks.DarkTheme(theme) : theme == "dark";
    o.Background = dark ? DarkBackground : LightBackground;
    o.SingleInstanceID = preview ? PreviewInstanceID : InstanceID;
    o.OnStartup = [this](Shell& s) { startup(s); };
    o.OnShutdown = [this](Shell& s) { shutdown(s); };
    o.OnBeforeClose = [this](Shell& s) { return beforeClose(s); };
    o.OnSecondInstance = [this] { secondInstance(); };
    return o;
}

void App::startup(Shell& shell) {
    ctx = &shell;
    if (hooks.Tray) hooks.Tray->startTray(*this);
    notifyOK = !shell.InitNotifications();
    if (preview) {
        // No engine and no fallback timer: the front end's own UIReady shows the window.
        if (hooks.StartPreviewLoop) hooks.StartPreviewLoop(*this);
        return;
    }
    asio::post(workers, [this] { initEngine(); });
    auto timer = std::make_shared<asio::steady_timer>(io, hooks.UIReadyFallback);
    timer->async_wait([this, timer](const asio::error_code& ec) {
        if (!ec) UIReady();
    });
}

void App::initEngine() {
    auto adbPath = hooks.FindADB();
    {
        std::lock_guard lock(mu);
        std::string path = adbPath ? *adbPath : std::string();
        adb = hooks.NewADB ? hooks.NewADB(path) : nullptr;
        if (!adbPath) engErr = adbPath.error().text();
    }
    adbLooked.fire();
    auto started = hooks.StartEngine(engine::Config{});
    bool autoConnect = false;
    {
        std::lock_guard lock(mu);
        if (!started) {
            engErr = started.error().text();
            logf("engine start failed: %v", started.error());
        } else {
            eng.store(*started);
            logf("engine started, version %s", AppVersion);
        }
        autoConnect = settings.AutoConnect && settings.Agreed;
    }
    if (!started) {
        // The status loop then reports "idle" with the error; Connect stays without effect.
        if (hooks.StartStatusLoop) hooks.StartStatusLoop(*this);
        return;
    }
    applySettings();
    if (autoConnect) Connect();
    std::shared_ptr<engine::ADBAPI> warm;
    {
        std::lock_guard lock(mu);
        warm = adb;
    }
    // Brings the ADB server up early, so the first cycle of a session does not wait for it.
    if (warm) asio::post(workers, [warm] { (void)warm->DevicesFast(); });
    if (hooks.StartStatusLoop) hooks.StartStatusLoop(*this);
    if (hooks.StartProbeLoop) hooks.StartProbeLoop(*this);
}

void App::UIReady() {
    std::call_once(readyOnce, [this] {
        if (!startMinimized && ctx) ctx->WindowShow();
    });
}

void App::Connect() {
    std::lock_guard lock(mu);
    auto engine = eng.load();
    if (connection.active() || !engine) return;
    {
        std::lock_guard elock(emitMu_);
        if (closed_) return;
    }
    auto ctxSignal = std::make_shared<base::Signal>();
    auto s = std::make_shared<engine::Session>();
    s->ADB = adb;
    s->Engine = engine;
    s->APK = hooks.FindAPK();
    s->AgentDir = hooks.FindAgentDir();
    s->AgentVersion = AppVersion;
    s->Serial = "";
    s->OnEvent = [this, id = s.get()](const engine::Event& ev) { onSessionEvent(ev, id); };
    s->NewClient = hooks.NewClient;
    s->OpenControl = hooks.OpenControl;
    s->Blocking = workers.get_executor();
    s->Timings = hooks.SessionTimings;
    auto ended = std::make_shared<base::Signal>();
    if (!connection.begin(s, [ctxSignal] { ctxSignal->fire(); }, ended)) return;
    asio::co_spawn(
        io, [s, ctxSignal]() -> asio::awaitable<void> { co_await s->Run(ctxSignal); },
        [ended](std::exception_ptr) { ended->fire(); });
}

void App::onSessionEvent(const engine::Event& ev, const engine::Session* from) {
    // Logged before the lock: the log lock is the innermost one.
    logf("state=%s device=%s err=%v", engine::stateName(ev.State), ev.Device.Model, ev.Err);
    connection.record(ev, from, Clock::now());
}

std::shared_ptr<base::Signal> App::stopSession() { return connection.stop(); }

void App::Disconnect() { (void)stopSession(); }

bool App::sessionActive() { return connection.active(); }

void App::OpenURL(const std::string& url) {
    // The page may only send the user to web addresses; a file: or other scheme handed to the
    // system's opener could start a program.
    if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
    if (ctx) ctx->BrowserOpenURL(url);
}

void App::ShowWindow() {
    if (!ctx) return;
    ctx->WindowShow();
    ctx->WindowUnminimise();
}

void App::HideWindow() {
    if (ctx) ctx->WindowHide();
}

void App::QuitApp() {
    {
        std::lock_guard lock(emitMu_);
        if (closed_) return;
    }
    quitting.store(true);
    if (!trayRemoved.exchange(true) && hooks.Tray) hooks.Tray->quit();
    if (ctx) ctx->Quit();
}

bool App::beforeClose(Shell& shell) {
    if (quitting.load() || preview) return false;
    shell.WindowHide();
    return true;
}

void App::secondInstance() {
    if (!ctx) return;
    ctx->WindowUnminimise();
    ctx->WindowShow();
}

void App::shutdown(Shell&) { close(); }

void App::close() {
    std::call_once(closeOnce_, [this] {
        quitting.store(true);
        stopping.request_stop();
        // The cancelled session kills its running adb command, withdraws its routes and removes
        // its forward on the App's loop; wait for that, but never longer than a user would.
        if (auto ended = stopSession(); ended && !ended->waitFor(SessionEndWait)) logf("quit: session still ending");
        if (usage) usage->save();
        // Closing the engine withdraws routes and DNS whatever a session left.
        if (auto e = eng.load()) e->Close();
        {
            std::lock_guard lock(emitMu_);
            closed_ = true;
        }
        work_.reset();
        io.stop();
        if (ioThread_.joinable() && ioThread_.get_id() != std::this_thread::get_id()) ioThread_.join();
    });
}

void App::emitEvent(const std::string& name, const nlohmann::json& record) {
    std::lock_guard lock(emitMu_);
    if (closed_ || !ctx) return;
    ctx->EmitEvent(name, record);
}

}  // namespace nuvani::app

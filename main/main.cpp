// The process entry: read the command line and the environment, make the App, and run the shell
// with the App as its one bound object.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/bindings.h"
#include "app/cmdline.h"
#include "app/features.h"
#include "app/logfile.h"
#include "app/shell.h"
#include "engine/link/adb.h"
#include "engine/link/control.h"
#include "engine/traffic/engine.h"
#include "platform/privileges.h"
#include "platform/signals.h"
#include "shell/desktop_shell.h"

using namespace nuvani;

int main(int argc, char** argv) {
    // Help, the version and a mistyped option answer before anything starts: no adapter, no log.
    std::vector<std::string_view> args(argv + (argc > 0 ? 1 : argc), argv + argc);
    const char* program = argc > 0 ? argv[0] : "nuvani";
    auto cl = app::parseCommandLine(args);
    if (!cl) {
        std::fprintf(stderr, "nuvani: %s\n%s", cl.error().text().c_str(), app::usageText(program).c_str());
        return app::kUsageExit;
    }
    if (cl->help || cl->version) {
        std::fputs((cl->help ? app::usageText(program) : app::versionText()).c_str(), stdout);
        return 0;
    }
    // The engine's capabilities stay with this process: adb and every other program it starts run
    // without them. First of all, while this is the only thread, as later threads copy its sets.
    if (auto err = platform::keepCapabilitiesFromChildren()) {
        std::fprintf(stderr, "nuvani: %s\n", err.text().c_str());
        return 1;
    }
    const char* previewEnv = std::getenv("NUVANI_PREVIEW");
    bool preview = previewEnv && previewEnv[0] != '\0';
    bool minimized = cl->minimized;

    // Ctrl-C and a service manager's stop quit the way the tray's quit does, so the session's
    // forward and the engine's routes are taken down. Set before any thread starts.
    std::atomic<std::shared_ptr<app::App>> theApp;
    std::atomic<app::Shell*> shellPtr{nullptr};
    (void)platform::onTermination([&theApp, &shellPtr] {
        if (auto a = theApp.load())
            a->QuitApp();
        else if (app::Shell* s = shellPtr.load())
            s->Quit();
    });
    // The desktop shell's bridge starts serving threads: only after the signals are arranged.
    std::unique_ptr<app::Shell> shell = nuvani::shell::newShell(cl->headless);
    shellPtr = shell.get();

    app::AppHooks hooks;
    // The phone link: adb, the tunnel client and the control channel.
    hooks.FindADB = []() -> base::Result<std::string> {
        auto found = engine::FindADB();
        if (!found) return base::errorf("%w (install the adb package: sudo apt install adb)", found.error());
        return found;
    };
    hooks.NewADB = [](const std::string& path) { return std::make_shared<engine::ADB>(path); };
    hooks.NewClient = engine::NewClient;
    hooks.OpenControl = engine::OpenControl;
    // The traffic engine: the adapter, the stack and the relays.
    hooks.StartEngine = [](engine::Config cfg) -> base::Result<std::shared_ptr<engine::EngineAPI>> {
        cfg.Log = [](const std::string& line) { app::logf("%s", line); };
        auto started = engine::Engine::Start(std::move(cfg));
        if (!started && !platform::hasNetworkCapabilities())
            return base::errorf(
                "this program file lacks the capabilities CAP_NET_ADMIN and CAP_NET_RAW (installed package: "
                "sudo dpkg-reconfigure nuvani gives them back; source checkout: start it with scripts/run): %w",
                started.error());
        if (!started) return started.error();
        return std::shared_ptr<engine::EngineAPI>(std::move(*started));
    };
    nuvani::shell::installDesktopHooks(hooks, *shell);
    app::installFeatureHooks(hooks);
    auto made = app::NewApp(preview, std::move(hooks));
    made->startMinimized = minimized;
    theApp.store(made);

    app::WindowOptions opts = made->windowOptions();
    opts.Bound.merge(app::boundOperations(made));
    auto err = shell->Run(opts);
    // The App is closed before the shell goes: its loops emit to the shell, and a shell that
    // failed or never ran its shutdown hook still leaves no forward, route or DNS change behind.
    made->close();
    shellPtr = nullptr;
    if (err) std::fprintf(stderr, "%s\n", err.text().c_str());
    // Everything that outlives the process is undone by close(): forward, routes, DNS, saved
    // usage. What is left are the App's workers, and one may be inside a blocking call that ends
    // only at its own limit (a probe, an adb listing: up to 4 s seen after a quit); a user who
    // quit should not wait for it.
    std::fflush(nullptr);
    std::_Exit(err ? 1 : 0);
}

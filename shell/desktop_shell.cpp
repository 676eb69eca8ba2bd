/*
 * Adapts the App's shell interface to a Desktop. Run translates the App's options and callbacks
 * into the desktop's own types, and the other overrides pass straight to the desktop or its
 * bridge. newShell picks the implementation, then installDesktopHooks gives the App the parts that
 * depend on it. The shell owns the Desktop; the tray made here only borrows it.
 */
#include "shell/desktop_shell.h"

#include "app/bindings.h"
#include "app/logfile.h"
#include "shell/autostart.h"
#include "shell/desktop.h"
#include "shell/desktop_tray.h"

namespace nuvani::shell {

namespace {

using nlohmann::json;

class DesktopShell final : public app::Shell {
public:
    explicit DesktopShell(std::unique_ptr<Desktop> d) : d_(std::move(d)) {}

    base::Error Run(const app::WindowOptions& opts) override {
        // Bound before run() because the page is loaded from inside it and may call an operation
        // at once.
        for (const auto& [name, op] : opts.Bound) d_->bridge().bind(name, op);
        WindowOptions w;
        w.title = opts.Title;
        w.width = opts.Width;
        w.height = opts.Height;
        w.minWidth = opts.MinWidth;
        w.minHeight = opts.MinHeight;
        w.frameless = opts.Frameless;
        w.startHidden = opts.StartHidden;
        w.background = {opts.Background.R, opts.Background.G, opts.Background.B, opts.Background.A};
        w.id = opts.SingleInstanceID;
        Hooks h;
        // Wrapped only when set: a lambda around an empty function would look set to the desktop
        // and throw std::bad_function_call when called. The lambdas hold copies, so they do not
        // depend on opts.
        if (opts.OnStartup) h.startup = [this, f = opts.OnStartup] { f(*this); };
        if (opts.OnShutdown) h.shutdown = [this, f = opts.OnShutdown] { f(*this); };
        if (opts.OnBeforeClose) h.beforeClose = [this, f = opts.OnBeforeClose] { return f(*this); };
        h.secondInstance = opts.OnSecondInstance;
        return d_->run(w, std::move(h));
    }

    void EmitEvent(const std::string& name, const json& record) override { d_->bridge().emit(name, record); }
    void WindowShow() override { d_->show(); }
    void WindowHide() override { d_->hide(); }
    void WindowUnminimise() override { d_->unminimise(); }
    void Quit() override { d_->quit(); }
    void BrowserOpenURL(const std::string& url) override {
        if (auto err = d_->openURL(url)) app::logf("%s", err.text());
    }
    base::Error InitNotifications() override { return d_->notifyInit(); }
    base::Error SendNotification(const std::string& id, const std::string& title, const std::string& body) override {
        return d_->notify(id, title, body);
    }

    Desktop& desktop() { return *d_; }

private:
    std::unique_ptr<Desktop> d_;
};

}  // namespace

std::unique_ptr<app::Shell> newShell(bool headless) {
    auto d = newDesktop(headless);
    if (!d) {
        // A missing display does not lead here: the GTK desktop then runs headless itself, with
        // its bridge.
        app::logf("desktop: %s; running headless", d.error().text());
        return std::make_unique<app::HeadlessShell>();
    }
    return std::make_unique<DesktopShell>(std::move(*d));
}

void installDesktopHooks(app::AppHooks& hooks, app::Shell& shell) {
    hooks.SetAutostart = [](bool on) { return setAutostart(on); };
    hooks.DarkTheme = [](const std::string& theme) { return darkTheme(theme); };
    // The App's own headless shell has no desktop and so no tray.
    if (auto* ds = dynamic_cast<DesktopShell*>(&shell)) hooks.Tray = std::make_shared<DesktopTray>(ds->desktop());
}

}  // namespace nuvani::shell

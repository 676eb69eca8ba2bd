#include "app/shell.h"

#include "app/logfile.h"

namespace nuvani::app {

base::Error HeadlessShell::Run(const WindowOptions& opts) {
    logf("headless: no window; %d operations bound", static_cast<std::int64_t>(opts.Bound.size()));
    if (opts.OnStartup) opts.OnStartup(*this);
    {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return quit_; });
    }
    if (opts.OnShutdown) opts.OnShutdown(*this);
    return {};
}

void HeadlessShell::EmitEvent(const std::string& name, const nlohmann::json& record) {
    {
        std::lock_guard lock(mu_);
        if (!seen_.insert(name).second) return;
    }
    logf("headless: first event %s: %s", name, record.dump());
}

void HeadlessShell::WindowShow() { logf("headless: show window"); }
void HeadlessShell::WindowHide() { logf("headless: hide window"); }
void HeadlessShell::WindowUnminimise() {}

void HeadlessShell::Quit() {
    std::lock_guard lock(mu_);
    quit_ = true;
    cv_.notify_all();
}

void HeadlessShell::BrowserOpenURL(const std::string& url) { logf("headless: open %s", url); }

base::Error HeadlessShell::InitNotifications() { return {}; }

base::Error HeadlessShell::SendNotification(const std::string& id, const std::string& title, const std::string& body) {
    logf("headless: notification %s: %s: %s", id, title, body);
    return {};
}

}  // namespace nuvani::app

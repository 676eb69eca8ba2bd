/*
 * Builds the tray menu once and then, on each status update, sends the desktop only the texts that
 * changed. startTray records what it showed and publishes the toggle last; updateTray does nothing
 * until then, and compares new texts with those records.
 */
#include "shell/desktop_tray.h"

#include "app/app.h"
#include "app/i18n.h"
#include "app/status.h"
#include "base/format.h"

namespace nuvani::shell {

namespace {
constexpr const char* kInitialTooltip = "Nuvani";
// Index into the list startTray builds: open 0, connect 1, separator 2, quit 3. Reordering those
// entries means changing this.
constexpr std::size_t kToggleItem = 1;
constexpr const char* kConnectedState = "connected";
}  // namespace

// A rate of 12340000 bit/s prints as 12.3. A state that is neither idle nor connected gets the
// waiting text.
std::string trayTooltip(const std::string& state, double downBps, double upBps) {
    if (state == app::IdleState) return app::tr("tray.off");
    if (state == kConnectedState)
        return base::strprintf("%s\n↓ %.1f Mbps  ↑ %.1f Mbps", app::tr("tray.on"), downBps / 1e6, upBps / 1e6);
    return app::tr("tray.wait");
}

void DesktopTray::Toggle::SetTitle(const std::string& title) { d_.traySetTitle(kToggleItem, title); }

void DesktopTray::startTray(app::App& a) {
    app_ = &a;
    std::vector<TrayItem> items;
    items.push_back({app::tr("tray.open"), [&a] { a.ShowWindow(); }});
    shownToggle_ = app::tr("tray.connect");
    // Asks the App at click time, so a label that lags behind the state does not decide the
    // action.
    items.push_back({shownToggle_, [&a] {
                         if (a.sessionActive())
                             a.Disconnect();
                         else
                             a.Connect();
                     }});
    items.push_back({"", nullptr, true});
    items.push_back({app::tr("tray.quit"), [&a] { a.QuitApp(); }});
    shownTooltip_ = kInitialTooltip;
    d_.trayStart(shownTooltip_, std::move(items));
    a.trayToggle.store(&toggle_);
}

void DesktopTray::updateTray(const app::Snapshot& s) {
    if (!app_ || !app_->trayToggle.load()) return;
    if (auto text = trayTooltip(s.State, s.DownBps, s.UpBps); text != shownTooltip_) {
        shownTooltip_ = text;
        d_.traySetTooltip(std::move(text));
    }
    if (auto title = app::tr(s.State == app::IdleState ? "tray.connect" : "tray.disconnect"); title != shownToggle_) {
        shownToggle_ = title;
        toggle_.SetTitle(title);
    }
}

void DesktopTray::quit() { d_.trayRemove(); }

}  // namespace nuvani::shell

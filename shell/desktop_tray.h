// The App's tray on the desktop's tray facility: open, connect/disconnect, quit, and the state
// text that follows each tick.
#pragma once

#include <string>

#include "app/tray_api.h"
#include "shell/desktop.h"

namespace nuvani::shell {

// The state text of the tray for a state and the rates in bit/s.
std::string trayTooltip(const std::string& state, double downBps, double upBps);

class DesktopTray final : public app::Tray {
public:
    explicit DesktopTray(Desktop& d) : d_(d), toggle_(d) {}

    void startTray(app::App& app) override;
    void updateTray(const app::Snapshot& snapshot) override;
    void quit() override;

private:
    // The connect/disconnect entry, the second of the menu.
    class Toggle final : public app::TrayItem {
    public:
        explicit Toggle(Desktop& d) : d_(d) {}
        void SetTitle(const std::string& title) override;

    private:
        Desktop& d_;
    };

    Desktop& d_;
    Toggle toggle_;
    app::App* app_ = nullptr;
    // What the desktop shows now; the status loop is the only writer after the start, and an
    // unchanged text is not sent again, so a tray host is not told of a change every second.
    std::string shownTooltip_, shownToggle_;
};

}  // namespace nuvani::shell

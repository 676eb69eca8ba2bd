// The desktop around the page: one window showing the bridge's page in the system web view,
// one process per user (a second launch is handed to the first), the tray icon and the
// notifications. Without a display the same runs headless: no window, no tray, the bridge's
// address printed once on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/bridge.h"

namespace nuvani::shell {

struct Colour {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowOptions {
    std::string title = "Nuvani";
    int width = 1000, height = 720;
    int minWidth = 920, minHeight = 620;
    bool frameless = true;
    bool startHidden = true;
    Colour background{243, 245, 249, 255};
    // The single-instance id ("com.nuvani.desktop").
    std::string id = "com.nuvani.desktop";
};

struct Hooks {
    // After the bridge listens and the window exists, before the page loads.
    std::function<void()> startup;
    // After the main loop ended, before the bridge stops.
    std::function<void()> shutdown;
    // The system asked to close the window; true keeps it open (the hook hides it).
    std::function<bool()> beforeClose;
    // Another launch was handed to this process.
    std::function<void()> secondInstance;
};

// One menu entry of the tray; click runs on a thread of its own so it may call anything.
struct TrayItem {
    std::string title;
    std::function<void()> click;
    bool separator = false;
};

class Desktop {
public:
    virtual ~Desktop() = default;

    // Runs until quit; the error says why it could not start.
    virtual base::Error run(const WindowOptions& opts, Hooks hooks) = 0;
    virtual Bridge& bridge() = 0;
    virtual bool headless() const = 0;

    // Window control; callable from any thread, carried out on the desktop's own thread.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual void unminimise() = 0;
    virtual void minimise() = 0;
    virtual void setTitle(std::string title) = 0;
    virtual void quit() = 0;
    virtual base::Error openURL(const std::string& url) = 0;

    // The tray: built once with its items; later calls change the state text and titles.
    virtual void trayStart(std::string tooltip, std::vector<TrayItem> items) = 0;
    virtual void traySetTooltip(std::string text) = 0;
    virtual void traySetTitle(std::size_t item, std::string title) = 0;
    virtual void trayRemove() = 0;

    // Notifications: start the service (false when none answers), then send; the same id
    // replaces the notification shown before with that id.
    virtual base::Error notifyInit() = 0;
    virtual base::Error notify(const std::string& id, const std::string& title, const std::string& body) = 0;
};

// The GTK/WebKitGTK desktop, or its headless form when there is no display or `headless` asks for
// it (Windows has no headless form). The bridge starts here, so operations can be bound before
// run().
base::Result<std::unique_ptr<Desktop>> newDesktop(bool headless = false);

// Only http and https addresses leave for the browser: the page may pass on links from the
// banner feed, and a file: or custom-scheme address would start a local program.
bool browsable(const std::string& url);

// The colour scheme the desktop prefers: true for dark; false when it cannot be read.
bool systemPrefersDark();
// "dark" → true, "light" → false, anything else → the desktop's preference.
bool darkTheme(const std::string& theme);

}  // namespace nuvani::shell

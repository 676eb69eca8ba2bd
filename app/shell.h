// What the App needs of the desktop-application shell: run with window options and lifecycle
// hooks, carry named events to the front end, control the window, quit, open a browser, and send
// notifications. The desktop shell (shell/) implements it with a window and a web bridge; the
// headless shell below has no window and serves nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace nuvani::app {

class Shell;

struct RGBA {
    std::uint8_t R = 0, G = 0, B = 0, A = 255;
    bool operator==(const RGBA&) const = default;
};

inline constexpr RGBA LightBackground{243, 245, 249, 255};
inline constexpr RGBA DarkBackground{26, 31, 43, 255};

// One operation the front end may call: JSON arguments (an array) in, a JSON result or an error
// out. The bridge calls these from its own threads, possibly several at once.
using BoundOp = std::function<base::Result<nlohmann::json>(const nlohmann::json& args)>;
using BoundOps = std::map<std::string, BoundOp>;

// Put in a bound operation's error chain when the caller sent arguments the operation cannot
// take: the bridge answers that as the page's mistake (400), not as the operation failing (500).
struct BadArguments : base::ErrorNode {
    explicit BadArguments(std::string why) : Why(std::move(why)) {}
    std::string text() const override { return "bad arguments: " + Why; }
    std::string Why;
};
inline base::Error badArguments(std::string why) { return base::Error(std::make_shared<BadArguments>(std::move(why))); }

struct WindowOptions {
    std::string Title = "Nuvani";
    int Width = 1000;
    int Height = 720;
    int MinWidth = 920;
    int MinHeight = 620;
    // The front end draws its own title bar.
    bool Frameless = true;
    // The window appears when the App asks (UIReady), not before.
    bool StartHidden = true;
    RGBA Background = LightBackground;
    // One process per id; a second launch is handed to the first (OnSecondInstance) and ends.
    std::string SingleInstanceID = "com.nuvani.desktop";

    // Lifecycle hooks. OnStartup runs once before the front end can call anything; OnShutdown
    // once when the application ends; OnBeforeClose when the window's close was asked for by the
    // system, and a true result prevents the close.
    std::function<void(Shell&)> OnStartup;
    std::function<void(Shell&)> OnShutdown;
    std::function<bool(Shell&)> OnBeforeClose;
    std::function<void()> OnSecondInstance;

    // The bound object's operations, by name.
    BoundOps Bound;
};

class Shell {
public:
    virtual ~Shell() = default;

    // Runs the application until it quits; returns an error when it could not run at all.
    virtual base::Error Run(const WindowOptions& opts) = 0;

    // Sends the event `name` with one record to the front end.
    virtual void EmitEvent(const std::string& name, const nlohmann::json& record) = 0;
    virtual void WindowShow() = 0;
    virtual void WindowHide() = 0;
    virtual void WindowUnminimise() = 0;
    // Ends Run (after OnShutdown).
    virtual void Quit() = 0;
    virtual void BrowserOpenURL(const std::string& url) = 0;

    // Starts the notification service; an error means notifications cannot be shown.
    virtual base::Error InitNotifications() = 0;
    // Shows a notification; `id` replaces an earlier one with the same id.
    virtual base::Error SendNotification(const std::string& id, const std::string& title, const std::string& body) = 0;
};

// No window, no bridge: runs the lifecycle hooks, logs what would have gone to the front end,
// and waits for Quit. It lets the process run where no desktop shell is built in.
class HeadlessShell : public Shell {
public:
    base::Error Run(const WindowOptions& opts) override;
    void EmitEvent(const std::string& name, const nlohmann::json& record) override;
    void WindowShow() override;
    void WindowHide() override;
    void WindowUnminimise() override;
    void Quit() override;
    void BrowserOpenURL(const std::string& url) override;
    base::Error InitNotifications() override;
    base::Error SendNotification(const std::string& id, const std::string& title, const std::string& body) override;

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool quit_ = false;
    // Event names already logged; a once-a-second event would otherwise fill the log.
    std::set<std::string> seen_;
};

}  // namespace nuvani::app

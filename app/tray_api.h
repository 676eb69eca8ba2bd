// What the App and its status loop need of the tray (tray.h implements it).
#pragma once

#include <string>

namespace nuvani::app {

class App;
struct Snapshot;

// A tray menu item whose title can change (the connect/disconnect toggle).
class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual void SetTitle(const std::string& title) = 0;
};

class Tray {
public:
    virtual ~Tray() = default;
    // Starts the tray in a task of its own and returns at once. The tray calls the App's
    // operations on clicks and stores its toggle item in the App's trayToggle.
    virtual void startTray(App& app) = 0;
    // Tooltip and toggle title from the once-a-second status.
    virtual void updateTray(const Snapshot& snapshot) = 0;
    // Removes the icon and ends the tray's loop.
    virtual void quit() = 0;
};

}  // namespace nuvani::app

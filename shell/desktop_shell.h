// The application's shell on a desktop: the App's bound operations served by the bridge, its
// events streamed to the page, its window, tray and notifications on the Linux desktop.
#pragma once

#include <memory>

#include "app/app.h"
#include "app/shell.h"

namespace nuvani::shell {

// The desktop shell, or the App's headless shell when the bridge cannot listen.
std::unique_ptr<app::Shell> newShell(bool headless = false);

// The desktop's parts of the App: tray, autostart, colour scheme. `shell` must come from
// newShell() and outlive the App.
void installDesktopHooks(app::AppHooks& hooks, app::Shell& shell);

}  // namespace nuvani::shell

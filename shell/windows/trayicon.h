// The tray icon's picture per state: the application's icon with a dot in the corner (green while
// connected, amber while waiting for the phone, grey when off). The state is read from the
// tooltip's first line, which is the state text the tray is given.
#pragma once

#include <string>

#include "platform/windows/win.h"

namespace nuvani::shell::win {

enum class TrayState { Off, Waiting, Connected };

TrayState trayStateOf(const std::string& tooltip);

// The dot's colour for a state, as 0xRRGGBB.
unsigned trayDotColour(TrayState s);

// A new small icon: `base` with the state's dot; null when it cannot be drawn. The caller
// destroys it (DestroyIcon).
HICON trayIcon(HICON base, TrayState s);

}  // namespace nuvani::shell::win

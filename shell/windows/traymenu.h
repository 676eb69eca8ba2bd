// The tray's Win32 pieces that need no running desktop: the menu built from the tray's items and
// the texts cut to what the notification area holds.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "platform/windows/win.h"
#include "shell/desktop.h"

namespace nuvani::shell::win {

// Entry i of the menu answers with command kFirstTrayCommand + i.
inline constexpr UINT kFirstTrayCommand = 100;
// The notification area's limits, in UTF-16 units with the terminating zero.
inline constexpr std::size_t kTipChars = 128;
inline constexpr std::size_t kBalloonTitleChars = 64;
inline constexpr std::size_t kBalloonTextChars = 256;

// A popup menu with the items in order (separators as separators); the caller destroys it.
base::Result<HMENU> buildTrayMenu(const std::vector<TrayItem>& items);

// `text` in UTF-16, cut to fit `chars` units with the terminating zero, never inside a surrogate
// pair.
std::wstring fitText(const std::string& text, std::size_t chars);

}  // namespace nuvani::shell::win

// The Windows desktop: the window with the system web view, the tray and the toast notifications
// come later; until then the application runs with the App's headless shell. Theme and autostart
// are the system's own settings.
#include "platform/windows/desktop.h"
#include "shell/autostart.h"
#include "shell/desktop.h"

namespace nuvani::shell {

base::Result<std::unique_ptr<Desktop>> newDesktop() {
    return base::Error::New("the Windows window, tray and notifications: not available on this platform yet");
}

bool systemPrefersDark() { return platform::win::appsUseDarkTheme(); }

bool darkTheme(const std::string& theme) {
    if (theme == "dark") return true;
    if (theme == "light") return false;
    return systemPrefersDark();
}

base::Error setAutostart(bool on) { return platform::win::setAutostart(on); }

}  // namespace nuvani::shell

#include "platform/windows/desktop.h"

#include "base/format.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/windows/registry.h"

namespace nuvani::platform::win {

namespace {

constexpr auto kSchtasksLimit = std::chrono::seconds(30);

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

// The action is one argument: the path in quotes, so a path with spaces stays one program name
// when the task runs, then the option.
std::vector<std::string> autostartArgs(bool on, const std::string& exe) {
    if (!on) return {"schtasks", "/delete", "/tn", kTaskName, "/f"};
    return {"schtasks", "/create", "/tn", kTaskName, "/tr", "\"" + exe + "\" --minimized",
            "/sc", "onlogon", "/rl", "highest", "/f"};
}

base::Error setAutostart(bool on) {
    auto exe = executablePath();
    if (!exe) return base::errorf("autostart: %w", exe.error());
    RunOptions o;
    o.timeout = kSchtasksLimit;
    auto r = runProcess(autostartArgs(on, *exe), o);
    if (!on) return {};  // a missing task is what was wanted
    if (!r) return base::errorf("autostart: %w", r.error());
    if (r->exitStatus != 0) return base::errorf("autostart: %s", trimmed(r->output));
    return {};
}

bool appsUseDarkTheme() {
    auto v = readDWORD(HKEY_CURRENT_USER, kThemeKey, kThemeValue);
    return v && *v == 0;
}

}  // namespace nuvani::platform::win

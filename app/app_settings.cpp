// The App's settings operations: read, replace, the three per-application changes, and pushing
// the traffic-related settings into the engine.
#include <algorithm>

#include "app/app.h"

namespace nuvani::app {

Settings App::GetSettings() {
    std::lock_guard lock(mu);
    return settings;
}

base::Error App::SaveSettings(const Settings& next) {
    bool wasAutostart;
    {
        std::lock_guard lock(mu);
        wasAutostart = settings.StartWithWindows;
        settings = next;
    }
    applySettings();
    if (next.StartWithWindows != wasAutostart) {
        // The new settings stay in force; only the file keeps the old state, so the next start
        // does not claim an autostart entry that is not there.
        if (!hooks.SetAutostart) return base::Error::New("autostart: not available on this system");
        if (auto err = hooks.SetAutostart(next.StartWithWindows)) return err;
    }
    return saveSettingsFile(next, *secrets);
}

base::Error App::SetSpeedLimit(const std::string& name, std::int64_t mbps) {
    Settings s = GetSettings();
    if (mbps <= 0)
        s.SpeedLimits.erase(name);
    else
        s.SpeedLimits[name] = mbps;
    return SaveSettings(s);
}

namespace {

std::vector<std::string> without(const std::vector<std::string>& list, const std::string& name) {
    std::vector<std::string> out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out), [&](const std::string& x) { return x != name; });
    return out;
}

}  // namespace

base::Error App::SetAppRoute(const std::string& name, const std::string& route) {
    Settings s = GetSettings();
    s.BlockedApps = without(s.BlockedApps, name);
    s.DirectApps = without(s.DirectApps, name);
    if (route == "block") s.BlockedApps.push_back(name);
    if (route == "direct") s.DirectApps.push_back(name);
    return SaveSettings(s);
}

base::Error App::SetAppBlocked(const std::string& name, bool blocked) {
    Settings s = GetSettings();
    s.BlockedApps = without(s.BlockedApps, name);
    if (blocked) s.BlockedApps.push_back(name);
    return SaveSettings(s);
}

void App::applySettings() {
    auto engine = eng.load();
    if (!engine) return;
    Settings s;
    bool forced;
    {
        std::lock_guard lock(mu);
        s = settings;
        forced = capSaver;
    }
    engine->SetMode(s.Mode);
    std::map<std::string, std::int64_t> limits;
    for (const auto& [name, mbps] : s.SpeedLimits) limits[name] = mbps * BitsPerMbit;
    engine->SetOwnerLimits(limits);
    engine->SetBlockedApps(s.BlockedApps);
    engine->SetDirectApps(s.DirectApps);
    engine->SetDataSaver(s.GameMode || forced ? AllSaverCategories : s.DataSaver);
}

}  // namespace nuvani::app

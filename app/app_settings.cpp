// The App's settings operations: read, replace, the three per-application changes, and pushing
// the traffic-related settings into the engine.
#include <algorithm>
#include <limits>
#include <mutex>

#include "app/app.h"

namespace nuvani::app {

Settings App::GetSettings() {
    std::lock_guard lock(mu);
    return settings;
}

namespace {

base::Error saveLocked(App& app, const Settings& next) {
    bool wasAutostart;
    {
        std::lock_guard lock(app.mu);
        wasAutostart = app.settings.StartWithWindows;
        app.settings = next;
    }
    app.applySettings();
    if (next.StartWithWindows != wasAutostart) {
        // The new settings stay in force; only the file keeps the old state, so the next start
        // does not claim an autostart entry that is not there.
        if (!app.hooks.SetAutostart) return base::Error::New("autostart: not available on this system");
        if (auto err = app.hooks.SetAutostart(next.StartWithWindows)) return err;
    }
    return saveSettingsFile(next, *app.secrets);
}

// Reads the settings, lets `change` edit the copy and saves it, with no other save in between.
template <class F>
base::Error change(App& app, F&& edit) {
    std::lock_guard save(app.saveMu);
    Settings s = app.GetSettings();
    edit(s);
    return saveLocked(app, s);
}

}  // namespace

base::Error App::SaveSettings(const Settings& next) {
    std::lock_guard save(saveMu);
    return saveLocked(*this, next);
}

base::Error App::SetSpeedLimit(const std::string& name, std::int64_t mbps) {
    return change(*this, [&](Settings& s) {
        if (mbps <= 0)
            s.SpeedLimits.erase(name);
        else
            s.SpeedLimits[name] = mbps;
    });
}

namespace {

std::vector<std::string> without(const std::vector<std::string>& list, const std::string& name) {
    std::vector<std::string> out;
    std::copy_if(list.begin(), list.end(), std::back_inserter(out), [&](const std::string& x) { return x != name; });
    return out;
}

}  // namespace

base::Error App::SetAppRoute(const std::string& name, const std::string& route) {
    return change(*this, [&](Settings& s) {
        s.BlockedApps = without(s.BlockedApps, name);
        s.DirectApps = without(s.DirectApps, name);
        if (route == "block") s.BlockedApps.push_back(name);
        if (route == "direct") s.DirectApps.push_back(name);
    });
}

base::Error App::SetAppBlocked(const std::string& name, bool blocked) {
    return change(*this, [&](Settings& s) {
        s.BlockedApps = without(s.BlockedApps, name);
        if (blocked) s.BlockedApps.push_back(name);
    });
}

void App::applySettings() {
    auto engine = eng.load();
    if (!engine) return;
    Settings s;
    bool forced;
    {
        std::lock_guard lock(mu);
        s = settings;
        forced = notes.forcedSaver();
    }
    engine->SetMode(s.Mode);
    std::map<std::string, std::int64_t> limits;
    // A limit too large to count in bits per second is as good as none, and must not overflow.
    constexpr std::int64_t maxMbps = std::numeric_limits<std::int64_t>::max() / BitsPerMbit;
    for (const auto& [name, mbps] : s.SpeedLimits) limits[name] = std::min(mbps, maxMbps) * BitsPerMbit;
    engine->SetOwnerLimits(limits);
    engine->SetBlockedApps(s.BlockedApps);
    engine->SetDirectApps(s.DirectApps);
    engine->SetDataSaver(s.GameMode || forced ? AllSaverCategories : s.DataSaver);
}

}  // namespace nuvani::app

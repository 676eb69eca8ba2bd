// The hotspot page's operations: the platform's hotspot on the virtual adapter's connection, with
// the network name and password kept in the settings.
#include "app/app.h"
#include "app/logfile.h"
#include "engine/traffic/engine.h"

namespace nuvani::app {

platform::HotspotStatus App::HotspotStatus() { return hooks.Hotspot->HotspotGet(engine::kDefaultAdapterName); }

platform::HotspotStatus App::HotspotStart() {
    Settings s = GetSettings();
    if (s.HotspotSsid.empty()) {
        auto c = platform::NewHotspotCredentials();
        if (!c) {
            logf("hotspot: %v", c.error());
            platform::HotspotStatus failed;
            failed.Error = "failed";
            return failed;
        }
        s.HotspotSsid = c->Ssid;
        s.HotspotPass = c->Passphrase;
        // Kept even when the start fails, so that the next attempt uses the same ones; a save
        // that fails still lets this start go ahead with them.
        if (auto err = SaveSettings(s)) logf("hotspot: saving its name and password: %v", err);
    }
    return hooks.Hotspot->HotspotStart(engine::kDefaultAdapterName, s.HotspotSsid, s.HotspotPass);
}

platform::HotspotStatus App::HotspotStop() { return hooks.Hotspot->HotspotStop(engine::kDefaultAdapterName); }

}  // namespace nuvani::app

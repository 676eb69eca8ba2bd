#include "app/diagnostics.h"

#include "app/status.h"
#include "base/format.h"
#include "platform/localtime.h"
#include "platform/osversion.h"

namespace nuvani::app {

using namespace std::chrono;

std::string rfc3339Local(system_clock::time_point t) {
    auto secs = floor<seconds>(t);
    auto lt = platform::localTime(secs);
    // The zone offset is what separates the local reading from UTC.
    auto asUTC = sys_days{year{lt.Year} / month{static_cast<unsigned>(lt.Month)} / day{static_cast<unsigned>(lt.Day)}} +
                 hours{lt.Hour} + minutes{lt.Minute} + seconds{lt.Second};
    auto offMin = duration_cast<minutes>(asUTC - secs).count();
    std::string zone = "Z";
    if (offMin != 0) {
        auto a = offMin < 0 ? -offMin : offMin;
        zone = base::strprintf("%s%02d:%02d", offMin < 0 ? "-" : "+", a / 60, a % 60);
    }
    return base::strprintf("%04d-%02d-%02dT%02d:%02d:%02d%s", lt.Year, lt.Month, lt.Day, lt.Hour, lt.Minute, lt.Second,
                           zone);
}

std::string Diagnostics(App& app, const Env& envIn) {
    Env env = envFor(app, envIn);
    Settings settings;
    engine::Event last;
    std::string engErr, adbPath;
    {
        std::lock_guard lock(app.mu);
        settings = app.settings;
        last = app.connection.view().last;
        engErr = app.engErr;
        if (app.adb) adbPath = app.adb->Path();
    }
    // The passphrase never leaves the machine in a report.
    settings.HotspotPass.clear();

    Snapshot snap;  // all zero: "state" stays empty when the engine is not running
    if (app.eng.load()) snap = snapshot(app, 0, 0, env);
    auto os = platform::osVersion();

    nlohmann::ordered_json r;
    r["adb"] = adbPath;
    r["app"] = AppVersion;
    r["device"] = snap.Device;
    r["engineError"] = engErr;
    r["lastError"] = last.Err ? last.Err.text() : "";
    r["phone"] = snap.Phone;
    r["quality"] = snap.Quality;
    r["settings"] = settings;
    r["state"] = snap.State;
    r["time"] = rfc3339Local(system_clock::now());
    r["usingPhone"] = snap.UsingPhone;
    // The key keeps its name on every system; the report's readers expect it.
    r["windows"] = base::strprintf("%d.%d.%d", os.major, os.minor, os.build);
    // Texts from adb or the phone may hold bytes that are not UTF-8; the report must still come out.
    return r.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace nuvani::app

/*
 * Runs a fixed sequence of adb commands and a DNS flush, collecting one FixStep per reported stage
 * for the front end to read as JSON. The device listing decides the path: its first entry yields
 * the serial that the phone-specific steps need, and without one control goes straight to the DNS
 * flush.
 */
#include "engine/link/autofix.h"

#include "engine/link/adb.h"
#include "platform/dnscache.h"

namespace nuvani::engine {
namespace {

// One body for both JSON types keeps their keys the same; ordered_json also keeps this insertion
// order, while json sorts by key.
template <class J>
void encode(J& j, const FixStep& s) {
    j = J{{"name", s.Name}, {"ok", s.OK}, {"detail", s.Detail}};
    if (!s.Param.empty()) j["param"] = s.Param;
}

}  // namespace

void to_json(nlohmann::json& j, const FixStep& s) { encode(j, s); }
void to_json(nlohmann::ordered_json& j, const FixStep& s) { encode(j, s); }

std::vector<FixStep> AutoFix(const std::string& adbPath, const std::function<base::Error()>& flushDNS) {
    ADB adb(adbPath);
    std::vector<FixStep> steps;

    (void)adb.run(ADB::KillServerLimit, {"kill-server"});
    // Only this result decides the step: kill-server also fails when no server was running, so its
    // outcome is dropped.
    bool started = adb.run(ADB::StartServerLimit, {"start-server"}).err.ok();
    steps.push_back({"adb", started, started ? "ok" : "adbFailed", ""});

    // The tool, not the server protocol: the server was just restarted and the listing should
    // say what the tool itself sees. Only the first device counts, as for a session.
    auto listed = adb.Devices();
    // Stays empty unless the first device's state is "device"; an "offline" one gives badState
    // with Param "offline" and skips the phone steps.
    std::string serial;
    if (!listed) {
        steps.push_back({"find", false, "adbNoReply", ""});
    } else if (listed->empty()) {
        steps.push_back({"find", false, "noDevice", ""});
    } else {
        const Device& d = listed->front();
        if (d.State == "unauthorized") {
            steps.push_back({"find", false, "unauthorized", ""});
        } else if (d.State == "device") {
            steps.push_back({"find", true, "found", d.Model});
            serial = d.Serial;
        } else {
            steps.push_back({"find", false, "badState", d.State});
        }
    }

    if (!serial.empty()) {
        (void)adb.run(ADB::ForwardLimit, {"-s", serial, "forward", "--remove-all"});
        steps.push_back({"cleanup", true, "ok", ""});
        std::string version = adb.InstalledVersion(serial);
        if (!version.empty())
            steps.push_back({"app", true, "appVersion", version});
        else
            steps.push_back({"app", false, "appMissing", ""});
    }

    // An empty `flushDNS` selects the platform's flush; this runs with or without a phone.
    base::Error dns = flushDNS ? flushDNS() : platform::flushDNSCache();
    steps.push_back({"dns", dns.ok(), dns.ok() ? "ok" : "dnsFailed", ""});
    return steps;
}

}  // namespace nuvani::engine

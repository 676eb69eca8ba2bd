/*
 * Turns a phone status into JSON and folds a received JSON object back into one. Writing goes
 * through one template shared by both JSON types, while reading goes member by member through the
 * take overloads, picked by the type of the field. The merge works on a copy, so the caller's
 * status changes only once every member has been accepted.
 */
#include "engine/link/control_api.h"

#include "base/format.h"

namespace nuvani::engine {

namespace {

// A template because the two JSON types differ in key order: ordered_json keeps the order written
// here, while plain json sorts its keys, so "android" comes out first there.
template <class J>
void encode(J& j, const PhoneStatus& s) {
    j = J{
        {"model", s.Model},
        {"android", s.Android},
        {"appVersion", s.AppVersion},
        {"battery", s.Battery},
        {"charging", s.Charging},
        {"tempC", s.TempC},
        {"net", s.Net},
        {"signalLevel", s.SignalLevel},
        {"signalDbm", s.SignalDbm},
        {"carrier", s.Carrier},
    };
}

// Reads member `key` of `j` into `out` when present. A present member of another type is an
// error; JSON numbers are accepted for reals and whole numbers for integers.
base::Error take(const nlohmann::json& j, const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_string()) return base::errorf("%s: not a string", key);
    out = it->get<std::string>();
    return {};
}
base::Error take(const nlohmann::json& j, const char* key, std::int64_t& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    // A number written with a fraction is refused even when it is whole: 85 passes, 85.0 does not.
    if (it->is_number_integer()) {
        out = it->get<std::int64_t>();
        return {};
    }
    return base::errorf("%s: not an integer", key);
}
base::Error take(const nlohmann::json& j, const char* key, double& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_number()) return base::errorf("%s: not a number", key);
    out = it->get<double>();
    return {};
}
base::Error take(const nlohmann::json& j, const char* key, bool& out) {
    auto it = j.find(key);
    if (it == j.end()) return {};
    if (!it->is_boolean()) return base::errorf("%s: not a boolean", key);
    out = it->get<bool>();
    return {};
}

}  // namespace

void to_json(nlohmann::json& j, const PhoneStatus& s) { encode(j, s); }
void to_json(nlohmann::ordered_json& j, const PhoneStatus& s) { encode(j, s); }

base::Error mergePhoneStatus(const nlohmann::json& j, PhoneStatus& s) {
    if (!j.is_object()) return base::Error::New("phone status: not an object");
    PhoneStatus next = s;
    // The braced list runs all ten reads before the loop looks at the first result, so with
    // several bad members the error names the earliest in this order.
    for (auto err : {take(j, "model", next.Model), take(j, "android", next.Android),
                     take(j, "appVersion", next.AppVersion), take(j, "battery", next.Battery),
                     take(j, "charging", next.Charging), take(j, "tempC", next.TempC), take(j, "net", next.Net),
                     take(j, "signalLevel", next.SignalLevel), take(j, "signalDbm", next.SignalDbm),
                     take(j, "carrier", next.Carrier)}) {
        if (err) return base::errorf("phone status: %w", err);
    }
    s = std::move(next);
    return {};
}

}  // namespace nuvani::engine

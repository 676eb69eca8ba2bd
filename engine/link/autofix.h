// The one-button repair: restart the ADB server, look for the phone, clear stale forwards, check
// the companion app, flush the DNS cache. Every step reports itself; none stops the routine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace nuvani::engine {

// One step's outcome. Detail is a code the front end translates ("fix.d." + Detail); Param fills
// its placeholder (a model, a version, a state word).
struct FixStep {
    std::string Name;
    bool OK = false;
    std::string Detail;
    std::string Param;

    bool operator==(const FixStep&) const = default;
};

// Keys "name", "ok", "detail" and "param" (left out when empty).
void to_json(nlohmann::json& j, const FixStep& s);
void to_json(nlohmann::ordered_json& j, const FixStep& s);

// Runs the steps with the adb at `adbPath`; `flushDNS` empties the resolver cache (the platform's
// by default). Three steps when no ready phone was found, five otherwise.
std::vector<FixStep> AutoFix(const std::string& adbPath, const std::function<base::Error()>& flushDNS = {});

}  // namespace nuvani::engine

// The diagnostics report the user copies for support: one JSON text with the version, the
// operating system, the time, the connection, the phone, the link quality, the errors, the adb
// path and the settings (never the hotspot passphrase).
#pragma once

#include <chrono>
#include <string>

#include "app/app.h"
#include "app/insights.h"

namespace nuvani::app {

// "2024-03-05T07:08:09+09:00"; "Z" when local time is UTC.
std::string rfc3339Local(std::chrono::system_clock::time_point t);

// The report, keys in byte order, indented by two spaces.
std::string Diagnostics(App& app, const Env& env = {});

}  // namespace nuvani::app

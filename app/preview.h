// Preview mode: the whole interface without a phone, an engine or administrator rights, fed
// with made-up but lively snapshots ("NUVANI_PREVIEW"), opening on a chosen page
// ("NUVANI_PAGE").
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "app/app.h"
#include "app/speedtest.h"
#include "app/status.h"

namespace nuvani::app {

constexpr std::uint64_t kPreviewStartBytes = 1400000000;
constexpr std::int64_t kPreviewConnectedBase = 4520;

// The made-up status, tick by tick.
class PreviewFeed {
public:
    // Tick k: grows the running total by one second's bytes, then gives the snapshot for
    // `mode` (the value of NUVANI_PREVIEW) with `elapsed` since the loop started.
    Snapshot next(const std::string& mode, std::chrono::nanoseconds elapsed);
    std::uint64_t total() const { return total_; }

private:
    std::int64_t k_ = 0;
    std::uint64_t total_ = kPreviewStartBytes;
};

Snapshot previewSetupSnapshot();

// Emits the preview's ticks on the App's loop, once a second, for the life of the App.
void startPreviewLoop(App& app);

// NUVANI_PAGE in preview mode, else empty.
std::string PreviewPage(const App& app);

// In preview mode, the origin ("http://host:port", nothing after it) of a server that plays
// all the speed test's endpoints, so a demonstration or a browser test can run the whole test
// without reaching the internet. Outside preview mode it is never read.
constexpr const char* kPreviewSpeedEnv = "NUVANI_PREVIEW_SPEEDTEST";

// True for "http://" or "https://" followed by a host and an optional port, and nothing else.
bool isSpeedOrigin(const std::string& s);

// The endpoints the App's speed test uses: the public ones, unless preview mode names a valid
// origin in kPreviewSpeedEnv. An invalid value is logged and ignored.
SpeedEndpoints speedEndpointsFor(const App& app);

}  // namespace nuvani::app

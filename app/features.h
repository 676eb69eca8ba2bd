// Plugs the status features into the App: the usage store, the status, probe and preview loops
// as start-up hooks, and the front end's operations GetUsage, SetUILanguage, Diagnostics,
// PreviewPage and RunSpeedTest.
#pragma once

#include <memory>

#include "app/app.h"
#include "app/shell.h"
#include "app/usage.h"

namespace nuvani::app {

void installFeatureHooks(AppHooks& hooks);
void bindFeatures(const std::shared_ptr<App>& app, BoundOps& ops);

// The usage page's report: the last seven days, the month, and the engine's per-application
// rows (the preview's sample rows in preview mode, none without an engine).
UsageReport GetUsage(App& app);

}  // namespace nuvani::app

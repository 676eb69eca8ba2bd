#include "app/features.h"

#include "app/bindings.h"
#include "app/diagnostics.h"
#include "app/i18n.h"
#include "app/insights.h"
#include "app/preview.h"
#include "app/speedtest.h"
#include "app/status.h"

namespace nuvani::app {

void installFeatureHooks(AppHooks& hooks) {
    hooks.LoadUsage = [] { return loadUsage(); };
    hooks.StartStatusLoop = [](App& app) { startStatusLoop(app); };
    hooks.StartProbeLoop = [](App& app) { startProbeLoop(app); };
    hooks.StartPreviewLoop = [](App& app) { startPreviewLoop(app); };
}

UsageReport GetUsage(App& app) {
    UsageReport r;
    if (app.usage) {
        r.Days = app.usage->last(kReportDays);
        r.Month = app.usage->month();
    }
    if (auto eng = app.eng.load())
        r.Apps = eng->AppUsage();
    else if (app.preview)
        r.Apps = previewApps();
    return r;
}

void bindFeatures(const std::shared_ptr<App>& app, BoundOps& ops) {
    addFunction(ops, "GetUsage", std::function<nlohmann::json()>([app] {
                    return nlohmann::json(nlohmann::ordered_json(GetUsage(*app)));
                }));
    addFunction(ops, "SetUILanguage", std::function<void(std::string)>([](std::string code) { setUILanguage(code); }));
    addFunction(ops, "Diagnostics", std::function<std::string()>([app] { return Diagnostics(*app); }));
    addFunction(ops, "PreviewPage", std::function<std::string()>([app] { return PreviewPage(*app); }));
    // The test outlives any one call; it belongs to the bound operation, and so to the process.
    std::weak_ptr<App> weak = app;
    auto test = std::make_shared<SpeedTest>(
        [weak](const SpeedProgress& p) {
            if (auto a = weak.lock()) a->emitEvent(kSpeedTestEvent, nlohmann::json(nlohmann::ordered_json(p)));
        },
        speedEndpointsFor(*app));
    addFunction(ops, "RunSpeedTest", std::function<void()>([test] { test->Run(); }));
}

}  // namespace nuvani::app

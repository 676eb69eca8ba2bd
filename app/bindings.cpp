#include "app/bindings.h"

#include "app/features.h"

namespace nuvani::app {

void bindApp(const std::shared_ptr<App>& app, BoundOps& ops) {
    addMethod(ops, app, "Connect", &App::Connect);
    addMethod(ops, app, "Disconnect", &App::Disconnect);
    addMethod(ops, app, "UIReady", &App::UIReady);
    addMethod(ops, app, "Version", &App::Version);
    addMethod(ops, app, "OpenURL", &App::OpenURL);
    addMethod(ops, app, "ShowWindow", &App::ShowWindow);
    addMethod(ops, app, "HideWindow", &App::HideWindow);
    addMethod(ops, app, "QuitApp", &App::QuitApp);
    addMethod(ops, app, "GetSettings", &App::GetSettings);
    // The record is checked member by member before anything changes: a member missing or of
    // the wrong type refuses the whole save instead of falling back to its default (which would,
    // among others, take back the user's consent).
    addFunction(ops, "SaveSettings", std::function<base::Error(const nlohmann::json&)>([app](const nlohmann::json& record) {
                    auto next = decodeSettings(record);
                    if (!next) return base::errorf("SaveSettings: %w", next.error());
                    return app->SaveSettings(*next);
                }));
    addMethod(ops, app, "SetSpeedLimit", &App::SetSpeedLimit);
    addMethod(ops, app, "SetAppRoute", &App::SetAppRoute);
    addMethod(ops, app, "SetAppBlocked", &App::SetAppBlocked);
    addMethod(ops, app, "AutoFix", &App::AutoFix);
    addMethod(ops, app, "HotspotStatus", &App::HotspotStatus);
    addMethod(ops, app, "HotspotStart", &App::HotspotStart);
    addMethod(ops, app, "HotspotStop", &App::HotspotStop);
}

BoundOps boundOperations(const std::shared_ptr<App>& app) {
    BoundOps ops;
    bindApp(app, ops);
    bindFeatures(app, ops);
    return ops;
}

}  // namespace nuvani::app

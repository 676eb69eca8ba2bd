#include "app/bindings.h"

namespace nuvani::app {

void bindApp(const std::shared_ptr<App>& app, BoundOps& ops) {
    ops["Connect"] = bindMethod(app, "Connect", &App::Connect);
    ops["Disconnect"] = bindMethod(app, "Disconnect", &App::Disconnect);
    ops["UIReady"] = bindMethod(app, "UIReady", &App::UIReady);
    ops["Version"] = bindMethod(app, "Version", &App::Version);
    ops["OpenURL"] = bindMethod(app, "OpenURL", &App::OpenURL);
    ops["ShowWindow"] = bindMethod(app, "ShowWindow", &App::ShowWindow);
    ops["HideWindow"] = bindMethod(app, "HideWindow", &App::HideWindow);
    ops["QuitApp"] = bindMethod(app, "QuitApp", &App::QuitApp);
    ops["GetSettings"] = bindMethod(app, "GetSettings", &App::GetSettings);
    // The record is checked member by member before anything changes: a member missing or of
    // the wrong type refuses the whole save instead of falling back to its default (which would,
    // among others, take back the user's consent).
    ops["SaveSettings"] = bindFunction<base::Error, const nlohmann::json&>(
        "SaveSettings", std::function<base::Error(const nlohmann::json&)>([app](const nlohmann::json& record) {
            auto next = decodeSettings(record);
            if (!next) return base::errorf("SaveSettings: %w", next.error());
            return app->SaveSettings(*next);
        }));
    ops["SetSpeedLimit"] = bindMethod(app, "SetSpeedLimit", &App::SetSpeedLimit);
    ops["SetAppRoute"] = bindMethod(app, "SetAppRoute", &App::SetAppRoute);
    ops["SetAppBlocked"] = bindMethod(app, "SetAppBlocked", &App::SetAppBlocked);
    ops["AutoFix"] = bindMethod(app, "AutoFix", &App::AutoFix);
    ops["HotspotStatus"] = bindMethod(app, "HotspotStatus", &App::HotspotStatus);
    ops["HotspotStart"] = bindMethod(app, "HotspotStart", &App::HotspotStart);
    ops["HotspotStop"] = bindMethod(app, "HotspotStop", &App::HotspotStop);
}

}  // namespace nuvani::app

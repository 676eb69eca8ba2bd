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
    ops["SaveSettings"] = bindMethod(app, "SaveSettings", &App::SaveSettings);
    ops["SetSpeedLimit"] = bindMethod(app, "SetSpeedLimit", &App::SetSpeedLimit);
    ops["SetAppRoute"] = bindMethod(app, "SetAppRoute", &App::SetAppRoute);
    ops["SetAppBlocked"] = bindMethod(app, "SetAppBlocked", &App::SetAppBlocked);
    ops["AutoFix"] = bindMethod(app, "AutoFix", &App::AutoFix);
}

}  // namespace nuvani::app

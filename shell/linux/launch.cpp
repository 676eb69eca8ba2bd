#include "shell/linux/launch.h"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <vector>

namespace nuvani::shell {
namespace {

std::mutex mu;
std::vector<std::string>& added() {
    static std::vector<std::string> names;
    return names;
}

}  // namespace

void setForWebKit(const char* name, const char* value) {
    if (std::getenv(name)) return;
    ::setenv(name, value, 0);
    std::lock_guard lk(mu);
    added().emplace_back(name);
}

base::Error openInBrowser(const std::string& url) {
    GAppLaunchContext* ctx = g_app_launch_context_new();
    {
        std::lock_guard lk(mu);
        for (const auto& name : added()) g_app_launch_context_unsetenv(ctx, name.c_str());
    }
    GError* err = nullptr;
    const bool ok = g_app_info_launch_default_for_uri(url.c_str(), ctx, &err);
    g_object_unref(ctx);
    if (ok) return {};
    base::Error e = base::errorf("open %q: %s", url, err ? err->message : "no program for it");
    if (err) g_error_free(err);
    return e;
}

}  // namespace nuvani::shell

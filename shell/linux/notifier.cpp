#include "shell/linux/notifier.h"

#include <libnotify/notify.h>

#include "base/format.h"

namespace nuvani::shell {

Notifier::~Notifier() {
    std::lock_guard lock(mu_);
    for (auto& [id, n] : shown_) g_object_unref(n);
    shown_.clear();
    if (ready_) notify_uninit();
}

base::Error Notifier::init(std::string iconPath) {
    std::lock_guard lock(mu_);
    if (ready_) return {};
    if (!notify_init("Nuvani")) return base::Error::New("notifications: cannot initialise libnotify");
    // notify_init does not talk to the server; asking for its identity does.
    char *name = nullptr, *vendor = nullptr, *version = nullptr, *spec = nullptr;
    if (!notify_get_server_info(&name, &vendor, &version, &spec)) {
        notify_uninit();
        return base::Error::New("notifications: no notification server on the session bus");
    }
    g_free(name);
    g_free(vendor);
    g_free(version);
    g_free(spec);
    icon_ = std::move(iconPath);
    ready_ = true;
    return {};
}

base::Error Notifier::send(const std::string& id, const std::string& title, const std::string& body) {
    std::lock_guard lock(mu_);
    if (!ready_) return base::Error::New("notifications: not started");
    NotifyNotification* n = nullptr;
    if (auto it = shown_.find(id); it != shown_.end()) {
        n = it->second;
        notify_notification_update(n, title.c_str(), body.c_str(), icon_.empty() ? nullptr : icon_.c_str());
    } else {
        n = notify_notification_new(title.c_str(), body.c_str(), icon_.empty() ? nullptr : icon_.c_str());
        notify_notification_set_app_name(n, "Nuvani");
        shown_.emplace(id, n);
    }
    GError* err = nullptr;
    if (!notify_notification_show(n, &err)) {
        std::string why = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        return base::errorf("notification %q: %s", id, why);
    }
    return {};
}

}  // namespace nuvani::shell

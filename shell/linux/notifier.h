// Desktop notifications through libnotify. A notification sent again with the same id replaces
// the one shown before (the server keeps one entry per id instead of piling them up).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "base/error.h"

typedef struct _NotifyNotification NotifyNotification;

namespace nuvani::shell {

class Notifier {
public:
    Notifier() = default;
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // Succeeds only when a notification server answers on the session bus.
    base::Error init(std::string iconPath);
    base::Error send(const std::string& id, const std::string& title, const std::string& body);

private:
    std::mutex mu_;  // libnotify is not thread-safe; sends come from short tasks of the App
    bool ready_ = false;
    std::string icon_;
    std::map<std::string, NotifyNotification*> shown_;
};

}  // namespace nuvani::shell

// A shell without a window: records the events and notifications the App sends.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/shell.h"

namespace nuvani::testing {

class FakeShell : public app::Shell {
public:
    struct Note {
        std::string id, title, body;
    };

    base::Error Run(const app::WindowOptions&) override { return {}; }
    void EmitEvent(const std::string& name, const nlohmann::json& record) override {
        std::lock_guard lk(mu);
        events.emplace_back(name, record);
    }
    void WindowShow() override {}
    void WindowHide() override {}
    void WindowUnminimise() override {}
    void Quit() override {}
    void BrowserOpenURL(const std::string&) override {}
    base::Error InitNotifications() override { return {}; }
    base::Error SendNotification(const std::string& id, const std::string& title, const std::string& body) override {
        std::lock_guard lk(mu);
        notes.push_back({id, title, body});
        return {};
    }

    std::vector<Note> takeNotes() {
        std::lock_guard lk(mu);
        auto out = std::move(notes);
        notes.clear();
        return out;
    }

    std::mutex mu;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<Note> notes;
};

}  // namespace nuvani::testing

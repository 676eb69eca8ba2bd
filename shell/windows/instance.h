// One desktop process per user and id: a named mutex in the user's session says who came first,
// and a hidden window of a class named after the id is where a later launch knocks. A second
// launch asks the first to show its window and then ends.
// Threading: claim and listen on the desktop's own thread (the window belongs to it); handOver
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "platform/windows/win.h"

namespace nuvani::shell::win {

// The message a later launch posts to the first's window.
UINT handOverMessage();

class Instance {
public:
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    // Claims `id` for this process: nullptr (no error) when another process holds it. Otherwise
    // the hidden window exists on the calling thread, and `onHandOver` runs there (through the
    // thread's message loop) whenever a later launch knocks. The window also hears the taskbar
    // being made anew (Explorer restarted), for which `onTaskbar` runs.
    static base::Result<std::unique_ptr<Instance>> claim(const std::string& id, std::function<void()> onHandOver,
                                                         std::function<void()> onTaskbar = {});
    HWND window() const { return hwnd_; }
    // Other messages of the window (the tray icon's): true when handled. Set before any arrive.
    std::function<bool(UINT, WPARAM, LPARAM)> extra;

private:
    Instance() = default;
    static LRESULT CALLBACK proc(HWND, UINT, WPARAM, LPARAM);

    HANDLE mutex_ = nullptr;
    HWND hwnd_ = nullptr;
    std::wstring class_;
    std::function<void()> onHandOver_, onTaskbar_;
};

// Asks the process holding `id` to show its window; false when none answers within a few seconds.
bool handOver(const std::string& id);

}  // namespace nuvani::shell::win

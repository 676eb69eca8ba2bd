#include "shell/windows/instance.h"

#include <chrono>
#include <thread>

namespace nuvani::shell::win {

namespace pw = platform::win;

namespace {

// Per user session: another user on the same machine runs an instance of their own.
std::wstring mutexName(const std::string& id) { return L"Local\\" + pw::widen(id); }
std::wstring className(const std::string& id) { return L"NuvaniDesktop:" + pw::widen(id); }

// A first instance that is still starting may not have its window yet.
constexpr int kFindAttempts = 50;
constexpr auto kFindPause = std::chrono::milliseconds(100);

}  // namespace

UINT handOverMessage() {
    static const UINT m = ::RegisterWindowMessageW(L"com.nuvani.desktop.show");
    return m;
}

LRESULT CALLBACK Instance::proc(HWND h, UINT msg, WPARAM w, LPARAM l) {
    auto* self = reinterpret_cast<Instance*>(::GetWindowLongPtrW(h, GWLP_USERDATA));
    static const UINT taskbarCreated = ::RegisterWindowMessageW(L"TaskbarCreated");
    if (self) {
        if (msg == handOverMessage()) {
            if (self->onHandOver_) self->onHandOver_();
            return 0;
        }
        if (msg == taskbarCreated && self->onTaskbar_) {
            self->onTaskbar_();
            return 0;
        }
        if (self->extra && self->extra(msg, w, l)) return 0;
    }
    return ::DefWindowProcW(h, msg, w, l);
}

base::Result<std::unique_ptr<Instance>> Instance::claim(const std::string& id, std::function<void()> onHandOver,
                                                        std::function<void()> onTaskbar) {
    std::unique_ptr<Instance> in(new Instance());
    in->mutex_ = ::CreateMutexW(nullptr, FALSE, mutexName(id).c_str());
    if (!in->mutex_) return pw::lastError("single-instance lock " + id);
    if (::GetLastError() == ERROR_ALREADY_EXISTS) return std::unique_ptr<Instance>();
    in->onHandOver_ = std::move(onHandOver);
    in->onTaskbar_ = std::move(onTaskbar);
    in->class_ = className(id);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Instance::proc;
    wc.hInstance = ::GetModuleHandleW(nullptr);
    wc.lpszClassName = in->class_.c_str();
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
        return pw::lastError("register the window class");
    // A hidden top-level window, not a message-only one: only top-level windows hear broadcasts
    // such as TaskbarCreated.
    in->hwnd_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, in->class_.c_str(), L"Nuvani", WS_POPUP, 0, 0, 0, 0, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    if (!in->hwnd_) return pw::lastError("create the desktop's window");
    ::SetWindowLongPtrW(in->hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(in.get()));
    // Lets a later launch's message through even from a process of lower integrity.
    ::ChangeWindowMessageFilterEx(in->hwnd_, handOverMessage(), MSGFLT_ALLOW, nullptr);
    return in;
}

Instance::~Instance() {
    if (hwnd_) ::DestroyWindow(hwnd_);
    if (mutex_) ::CloseHandle(mutex_);
}

bool handOver(const std::string& id) {
    std::wstring cls = className(id);
    for (int i = 0; i < kFindAttempts; ++i) {
        if (HWND h = ::FindWindowW(cls.c_str(), nullptr)) {
            // The first instance may then bring its window to the front.
            DWORD pid = 0;
            ::GetWindowThreadProcessId(h, &pid);
            ::AllowSetForegroundWindow(pid);
            return ::PostMessageW(h, handOverMessage(), 0, 0) != 0;
        }
        std::this_thread::sleep_for(kFindPause);
    }
    return false;
}

}  // namespace nuvani::shell::win

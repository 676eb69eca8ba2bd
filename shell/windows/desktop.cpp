// The Windows desktop. The page shows in Microsoft Edge in app mode (a window without browser
// controls, with a profile of our own under the data directory), which every Windows 10 and 11
// has, over the same loopback bridge as on Linux; hiding the window ends that Edge process and
// showing starts it again. One thread owns a hidden window that receives the tray icon's
// messages, a later launch's knock (instance.h) and the work other threads post; the tray menu,
// the tooltip and the balloon notifications (shown as toasts on Windows 10 and 11) live there.
// Theme and autostart are the system's own settings.
#include "platform/windows/win.h"

#include <shellapi.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "app/logfile.h"
#include "app/store.h"
#include "platform/process.h"
#include "platform/windows/desktop.h"
#include "platform/windows/registry.h"
#include "shell/assets.h"
#include "shell/autostart.h"
#include "shell/desktop.h"
#include "shell/windows/edge.h"
#include "shell/windows/instance.h"
#include "shell/windows/trayicon.h"
#include "shell/windows/traymenu.h"

namespace nuvani::shell {

namespace {

namespace pw = platform::win;

constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
constexpr UINT kTrayId = 1;
// The icon resource of nuvani.exe (nuvani.rc).
constexpr int kIconResource = 1;

class WinDesktop final : public Desktop {
public:
    explicit WinDesktop(std::unique_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
    ~WinDesktop() override {
        closeEdge();
        if (icon_) ::DestroyIcon(icon_);
    }

    Bridge& bridge() override { return *bridge_; }
    bool headless() const override { return false; }

    base::Error run(const WindowOptions& opts, Hooks hooks) override {
        opts_ = opts;
        hooks_ = std::move(hooks);
        auto inst = win::Instance::claim(
            opts.id, [this] { secondLaunch(); }, [this] { addIcon(); });
        if (!inst) return inst.error();
        if (!*inst) {
            // Another instance runs: it shows its window, and this process has nothing to do.
            bool told = win::handOver(opts.id);
            app::logf("desktop: another instance runs%s", told ? "; it was asked to show its window" : "");
            return {};
        }
        instance_ = std::move(*inst);
        instance_->extra = [this](UINT m, WPARAM w, LPARAM l) { return message(m, w, l); };
        {
            std::lock_guard lk(mu_);
            hwnd_ = instance_->window();
        }
        title_ = opts.title;
        bridge_->setWindow({
            .setTitle = [this](std::string t) { setTitle(std::move(t)); },
            .minimise = [this] { minimise(); },
            .drag = [] {},
            .state = [this] { return state(); },
        });
        if (hooks_.startup) hooks_.startup();
        runPosted();  // what was asked before the loop ran
        if (!opts.startHidden) show();
        MSG msg;
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
        shutdownOnce();
        removeIcon();
        closeEdge();
        {
            std::lock_guard lk(mu_);
            hwnd_ = nullptr;
        }
        instance_.reset();
        return {};
    }

    void show() override {
        post([this] {
            std::lock_guard lk(edgeMu_);
            if (edge_.joinable() && !edgeDone_) return;  // already showing
            if (edge_.joinable()) edge_.join();
            // Any program of the user's can read Edge's command line: the address there lets
            // one page in, once, and not the bridge's secret.
            auto url = bridge_->oneTimeLaunchUrl();
            if (!url) {
                app::logf("desktop: %s", url.error().text());
                return;
            }
            auto exe = win::findEdge();
            if (!exe) {
                app::logf("desktop: %s; the page is at the address the bridge printed", exe.error().text());
                std::fprintf(stderr, "nuvani: ui at %s\n", url->c_str());
                return;
            }
            auto argv = win::edgeArgs(*exe, *url, app::dataDir());
            edgeStop_ = std::stop_source();
            edgeDone_ = false;
            visible_ = true;
            edge_ = std::thread([this, argv, stop = edgeStop_.get_token()] {
                platform::RunOptions o;
                o.stop = stop;
                auto r = platform::runProcess(argv, o);
                if (!r && !r.error().find<platform::ProcessCancelled>())
                    app::logf("desktop: the window ended: %s", r.error().text());
                std::lock_guard lk(edgeMu_);
                edgeDone_ = true;
                visible_ = false;
            });
        });
    }
    void hide() override {
        post([this] { closeEdge(); });
    }
    void unminimise() override { show(); }
    void minimise() override {}
    void setTitle(std::string title) override {
        std::lock_guard lk(mu_);
        title_ = std::move(title);
    }
    void quit() override {
        post([] { ::PostQuitMessage(0); });
    }
    base::Error openURL(const std::string& url) override {
        if (!browsable(url)) return base::Error::New("open " + url + ": not an http or https address");
        auto r = reinterpret_cast<std::intptr_t>(
            ::ShellExecuteW(nullptr, L"open", pw::widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        // ShellExecute reports success as a value above 32.
        if (r <= 32) return pw::error("open " + url, static_cast<DWORD>(r));
        return {};
    }

    void trayStart(std::string tooltip, std::vector<TrayItem> items) override {
        post([this, tooltip = std::move(tooltip), items = std::move(items)]() mutable {
            items_ = std::move(items);
            tip_ = std::move(tooltip);
            trayWanted_ = true;
            addIcon();
        });
    }
    void traySetTooltip(std::string text) override {
        post([this, text = std::move(text)]() mutable {
            tip_ = std::move(text);
            if (!iconShown_) return;
            NOTIFYICONDATAW d = iconData();
            d.uFlags = NIF_TIP | NIF_SHOWTIP;
            HICON old = nullptr;
            if (auto st = win::trayStateOf(tip_); st != state_ || !icon_) {
                state_ = st;
                old = icon_;
                icon_ = win::trayIcon(baseIcon(), state_);
                d.uFlags |= NIF_ICON;
                d.hIcon = icon_ ? icon_ : baseIcon();
            }
            ::Shell_NotifyIconW(NIM_MODIFY, &d);
            if (old) ::DestroyIcon(old);
        });
    }
    void traySetTitle(std::size_t item, std::string title) override {
        // The menu is built each time it opens, from these titles.
        post([this, item, title = std::move(title)]() mutable {
            if (item < items_.size()) items_[item].title = std::move(title);
        });
    }
    void trayRemove() override {
        post([this] {
            trayWanted_ = false;
            removeIcon();
        });
    }

    // Balloons need the tray icon; Windows 10 and 11 show them as toasts.
    base::Error notifyInit() override { return {}; }
    base::Error notify(const std::string&, const std::string& title, const std::string& body) override {
        post([this, title, body] {
            if (!iconShown_) return;
            NOTIFYICONDATAW d = iconData();
            d.uFlags = NIF_INFO;
            d.dwInfoFlags = NIIF_INFO;
            copyText(d.szInfoTitle, win::fitText(title, win::kBalloonTitleChars));
            copyText(d.szInfo, win::fitText(body, win::kBalloonTextChars));
            ::Shell_NotifyIconW(NIM_MODIFY, &d);
        });
        return {};
    }

private:
    template <std::size_t N>
    static void copyText(wchar_t (&dst)[N], const std::wstring& src) {
        std::size_t n = std::min(src.size(), N - 1);
        std::copy(src.begin(), src.begin() + n, dst);
        dst[n] = L'\0';
    }

    // Runs `fn` on the desktop's thread (now, if the loop has not started, it runs first thing).
    void post(std::function<void()> fn) {
        HWND h;
        {
            std::lock_guard lk(mu_);
            posted_.push_back(std::move(fn));
            h = hwnd_;
        }
        if (h) ::PostMessageW(h, kRunPosted, 0, 0);
    }
    void runPosted() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lk(mu_);
                if (posted_.empty()) return;
                fn = std::move(posted_.front());
                posted_.pop_front();
            }
            fn();
        }
    }

    bool message(UINT m, WPARAM w, LPARAM l) {
        if (m == kRunPosted) {
            runPosted();
            return true;
        }
        // Windows is logging off or shutting down, and ends the process once this returns: the
        // routes and the DNS server are withdrawn now, as on quitting.
        if (m == WM_ENDSESSION && w) {
            shutdownOnce();
            removeIcon();
            closeEdge();
            return true;
        }
        if (m != kTrayMessage) return false;
        // NOTIFYICON_VERSION_4: the event in the low word, the anchor point in wParam.
        switch (LOWORD(l)) {
        case WM_CONTEXTMENU: openMenu(static_cast<short>(LOWORD(w)), static_cast<short>(HIWORD(w))); break;
        case NIN_SELECT:
        case NIN_KEYSELECT: click(0); break;  // the first entry opens the window
        default: break;
        }
        return true;
    }

    void openMenu(int x, int y) {
        auto menu = win::buildTrayMenu(items_);
        if (!menu) {
            app::logf("desktop: %s", menu.error().text());
            return;
        }
        // Without the foreground the menu would not close when the user clicks elsewhere.
        ::SetForegroundWindow(hwnd_);
        UINT cmd = ::TrackPopupMenu(*menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, x, y, 0, hwnd_, nullptr);
        ::DestroyMenu(*menu);
        if (cmd >= win::kFirstTrayCommand) click(cmd - win::kFirstTrayCommand);
    }

    // A menu action may call anything (quit included), so it runs on a thread of its own.
    void click(std::size_t i) {
        if (i >= items_.size() || items_[i].separator || !items_[i].click) return;
        std::thread(items_[i].click).detach();
    }

    NOTIFYICONDATAW iconData() {
        NOTIFYICONDATAW d{};
        d.cbSize = sizeof d;
        d.hWnd = hwnd_;
        d.uID = kTrayId;
        d.uCallbackMessage = kTrayMessage;
        copyText(d.szTip, win::fitText(tip_, win::kTipChars));
        return d;
    }

    void addIcon() {
        if (!trayWanted_) return;
        NOTIFYICONDATAW d = iconData();
        d.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
        // After Explorer restarts the old icon is gone; adding again is the documented answer.
        ::Shell_NotifyIconW(NIM_DELETE, &d);
        if (auto st = win::trayStateOf(tip_); !icon_ || st != state_) {
            if (icon_) ::DestroyIcon(icon_);
            state_ = st;
            icon_ = win::trayIcon(baseIcon(), state_);
        }
        d.hIcon = icon_ ? icon_ : baseIcon();
        iconShown_ = ::Shell_NotifyIconW(NIM_ADD, &d) != FALSE;
        if (!iconShown_) {
            app::logf("desktop: the notification area took no icon");
            return;
        }
        d.uVersion = NOTIFYICON_VERSION_4;
        ::Shell_NotifyIconW(NIM_SETVERSION, &d);
    }
    // The application's own icon (shared, never destroyed), else Windows' generic one.
    static HICON baseIcon() {
        HICON h = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconResource));
        return h ? h : ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));  // IDI_APPLICATION
    }

    void removeIcon() {
        if (!iconShown_) return;
        NOTIFYICONDATAW d = iconData();
        ::Shell_NotifyIconW(NIM_DELETE, &d);
        iconShown_ = false;
    }

    void shutdownOnce() {
        if (shutDown_) return;
        shutDown_ = true;
        if (hooks_.shutdown) hooks_.shutdown();
    }

    void secondLaunch() {
        if (hooks_.secondInstance) hooks_.secondInstance();
    }

    // The thread is joined outside the lock: it takes the lock itself on its way out.
    void closeEdge() {
        std::thread t;
        {
            std::lock_guard lk(edgeMu_);
            edgeStop_.request_stop();
            t = std::move(edge_);
        }
        if (t.joinable()) t.join();
        std::lock_guard lk(edgeMu_);
        visible_ = false;
    }

    nlohmann::json state() {
        std::lock_guard lk(mu_);
        std::lock_guard ek(edgeMu_);
        return {{"visible", visible_}, {"title", title_}};
    }

    std::unique_ptr<Bridge> bridge_;
    WindowOptions opts_;
    Hooks hooks_;
    std::unique_ptr<win::Instance> instance_;

    std::mutex mu_;  // hwnd_, posted_, title_
    HWND hwnd_ = nullptr;
    std::deque<std::function<void()>> posted_;
    std::string title_;

    // The desktop thread's own: the tray.
    std::vector<TrayItem> items_;
    std::string tip_;
    bool trayWanted_ = false, iconShown_ = false, shutDown_ = false;
    win::TrayState state_ = win::TrayState::Off;
    HICON icon_ = nullptr;  // the picture for state_, ours to destroy

    std::mutex edgeMu_;  // the Edge process's thread and whether its window shows
    std::thread edge_;
    std::stop_source edgeStop_;
    bool edgeDone_ = true, visible_ = false;
};

}  // namespace

base::Result<std::unique_ptr<Desktop>> newDesktop(bool) {
    auto bridge = Bridge::start({.assets = embeddedAssets(), .maxBody = 1 << 20, .threads = 16});
    if (!bridge) return bridge.error();
    // Two minutes of ticks: as many as the page's longest history holds.
    (*bridge)->keepRecent({"tick"}, 120);
    return std::unique_ptr<Desktop>(new WinDesktop(std::move(*bridge)));
}

bool systemPrefersDark() { return platform::win::appsUseDarkTheme(); }

bool darkTheme(const std::string& theme) {
    if (theme == "dark") return true;
    if (theme == "light") return false;
    return systemPrefersDark();
}

base::Error setAutostart(bool on) { return platform::win::setAutostart(on); }

}  // namespace nuvani::shell

// The Linux desktop: GtkApplication (one instance per id over the session bus), a frameless GTK
// window holding a WebKitGTK view of the bridge's page, an Ayatana AppIndicator tray and libnotify.
// GTK is single-threaded: every call from another thread is posted to the main context.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "app/logfile.h"
#include "base/format.h"
#include "shell/desktop.h"
#include "shell/linux/launch.h"
#include "shell/linux/notifier.h"

namespace nuvani::shell {

std::span<const Asset> embeddedIcons();

namespace {

using nlohmann::json;

// Runs `fn` on the main context: at once when called there, else at its next iteration.
void post(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool haveDisplay() {
    auto set = [](const char* v) { return v && *v; };
    return set(std::getenv("DISPLAY")) || set(std::getenv("WAYLAND_DISPLAY"));
}

std::string errorText(GError* err) {
    std::string t = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return t;
}

class GtkDesktop final : public Desktop {
public:
    GtkDesktop(std::unique_ptr<Bridge> bridge, bool headless)
        : bridge_(std::move(bridge)), headless_(headless || !haveDisplay()) {}

    ~GtkDesktop() override {
        bridge_->stop();
        if (app_) g_object_unref(app_);
    }

    Bridge& bridge() override { return *bridge_; }
    bool headless() const override { return headless_; }

    base::Error run(const WindowOptions& opts, Hooks hooks) override {
        opts_ = opts;
        hooks_ = std::move(hooks);
        // The window draws nothing with GL itself (the page arrives as pictures), but GDK opens
        // a GL display at start to choose its visuals, and with it Mesa's software driver and
        // LLVM: tens of MiB of this process for the whole day. A setting of the user's own wins.
        if (!headless_) g_setenv("GDK_GL", "disable", FALSE);
        const auto flags = static_cast<GApplicationFlags>(0);
        app_ = headless_ ? g_application_new(opts_.id.c_str(), flags)
                         : G_APPLICATION(gtk_application_new(opts_.id.c_str(), flags));
        connectActivate();
        GError* err = nullptr;
        if (!g_application_register(app_, nullptr, &err)) {
            // No session bus: one process per id cannot be arranged, so this one runs alone
            // rather than not at all.
            app::logf("desktop: no session bus (%s); running without the single-instance lock", errorText(err));
            g_object_unref(app_);
            const auto alone = static_cast<GApplicationFlags>(G_APPLICATION_NON_UNIQUE);
            app_ = headless_ ? g_application_new(opts_.id.c_str(), alone)
                             : G_APPLICATION(gtk_application_new(opts_.id.c_str(), alone));
            connectActivate();
        }
        // Our own options (--minimized) are read by the entry point; GApplication sees none.
        int status = g_application_run(app_, 0, nullptr);
        if (started_) {
            if (hooks_.shutdown) hooks_.shutdown();
            trayRemove();
        }
        bridge_->stop();
        if (status != 0) return base::errorf("desktop: application ended with status %d", status);
        return {};
    }

    void show() override {
        post([this] {
            if (window_) {
                adoptView();
                cancelRelease();
                // The page comes back before the window maps, so the first frames shown are its.
                if (released_) {
                    released_ = false;
                    // The launch address again: the page's own address needs the session
                    // cookie, which a load from here does not send (SameSite).
                    webkit_web_view_load_uri(view_, bridge_->launchUrl().c_str());
                }
                gtk_widget_show_all(window_);
                gtk_window_present(GTK_WINDOW(window_));
            }
        });
    }
    void hide() override {
        post([this] {
            if (!window_) return;
            gtk_widget_hide(window_);
            scheduleRelease();
        });
    }
    void unminimise() override {
        post([this] {
            if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
        });
    }
    void minimise() override {
        post([this] {
            if (window_) gtk_window_iconify(GTK_WINDOW(window_));
        });
    }
    void setTitle(std::string title) override {
        post([this, title = std::move(title)] {
            if (window_) gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
        });
    }
    void quit() override {
        post([this] {
            if (app_) g_application_quit(app_);
        });
    }

    base::Error openURL(const std::string& url) override {
        if (!browsable(url)) return base::errorf("open %q: only http and https addresses are opened", url);
        return openInBrowser(url);
    }

    void trayStart(std::string tooltip, std::vector<TrayItem> items) override {
        post([this, tooltip = std::move(tooltip), items = std::move(items)]() mutable {
            buildTray(std::move(tooltip), std::move(items));
        });
    }
    void traySetTooltip(std::string text) override {
        post([this, text = std::move(text)] {
            // AppIndicator has no tooltip; its title is what tray hosts show when asked
            // (KDE's tooltip, GNOME's accessible name).
            if (indicator_) app_indicator_set_title(indicator_, text.c_str());
        });
    }
    void traySetTitle(std::size_t item, std::string title) override {
        post([this, item, title = std::move(title)] {
            if (indicator_ && item < trayItems_.size() && trayItems_[item])
                gtk_menu_item_set_label(GTK_MENU_ITEM(trayItems_[item]), title.c_str());
        });
    }
    void trayRemove() override {
        post([this] {
            if (!indicator_) return;
            app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
            g_object_unref(indicator_);
            indicator_ = nullptr;
            trayItems_.clear();
        });
    }

    base::Error notifyInit() override { return notifier_.init(iconFile()); }
    base::Error notify(const std::string& id, const std::string& title, const std::string& body) override {
        return notifier_.send(id, title, body);
    }

private:
    void connectActivate() {
        g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                             static_cast<GtkDesktop*>(self)->activate();
                         }), this);
    }

    void activate() {
        if (started_) {
            if (hooks_.secondInstance) hooks_.secondInstance();
            return;
        }
        started_ = true;
        // Keep running while the window is hidden: the tray is the way back.
        g_application_hold(app_);
        if (!headless_) makeWindow();
        bridge_->setWindow(windowCalls());
        if (hooks_.startup) hooks_.startup();
        const std::string url = bridge_->launchUrl();
        if (const char* f = std::getenv("NUVANI_UI_ADDRESS_FILE"); f && *f) writeAddressFile(f, url);
        if (headless_) {
            // The address carries the secret: it goes to the user's terminal, never to the log.
            std::fprintf(stderr, "nuvani: ui at %s\n", url.c_str());
            std::fflush(stderr);
        } else {
            webkit_web_view_load_uri(view_, url.c_str());
        }
    }

    // For test drivers that need the bridge while a window shows the page: the address goes
    // to a file only the user can read.
    static void writeAddressFile(const char* path, const std::string& url) {
        std::string tmp = std::string(path) + ".tmp";
        mode_t old = ::umask(077);
        {
            std::ofstream out(tmp, std::ios::trunc);
            out << url << "\n";
        }
        ::umask(old);
        std::rename(tmp.c_str(), path);
    }

    // The web context, made without a GL display in this process. WebKit opens one here when the
    // context is made, which loads Mesa's software driver and LLVM with it, some 30 MiB of this
    // process for the whole day, though with compositing off this process only copies the
    // pictures the page's process paints. With no EGL vendor to find, WebKit goes on without.
    // The page's process needs its display (WebKit ends it without one): WebKit 2.50 opens it as
    // the page is made, from the defaults, before the page's own settings (no compositing) apply,
    // so Mesa and LLVM cost that process about 20 MiB whatever the view asks. It starts later,
    // when the page loads, with the environment as it was: the variable is set only while the
    // context is made, at start, before the App's own work begins.
    WebKitWebContext* newWebContext(WebKitWebsiteDataManager* data) {
        static constexpr const char* kVendors = "__EGL_VENDOR_LIBRARY_FILENAMES";
        const char* was = std::getenv(kVendors);
        const std::string before = was ? was : "";
        const bool hadVendors = was != nullptr;
        ::setenv(kVendors, "/dev/null/none.json", 1);
        // The web process drops its caches early: the page is small, and every MiB it keeps is
        // kept all day. WebKit weighs its anonymous memory, about 25 MiB for this page, against a
        // third of the limit twice a minute and, above it, drops the caches it can rebuild (fonts,
        // glyphs, styles): about 5 MiB of the page's process. Above half the limit it would also
        // throw away the script's compiled code and collect, which costs CPU each time.
        WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
        webkit_memory_pressure_settings_set_memory_limit(pressure, kWebMemoryLimitMiB);
        auto* ctx = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
        webkit_memory_pressure_settings_free(pressure);
        if (hadVendors)
            ::setenv(kVendors, before.c_str(), 1);
        else
            ::unsetenv(kVendors);
        return ctx;
    }

    void makeWindow() {
        window_ = gtk_application_window_new(GTK_APPLICATION(app_));
        GtkWindow* w = GTK_WINDOW(window_);
        gtk_window_set_title(w, opts_.title.c_str());
        gtk_window_set_default_size(w, opts_.width, opts_.height);
        GdkGeometry geo{};
        geo.min_width = opts_.minWidth;
        geo.min_height = opts_.minHeight;
        gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
        gtk_window_set_decorated(w, !opts_.frameless);
        if (auto icon = iconFile(); !icon.empty()) gtk_window_set_icon_from_file(w, icon.c_str(), nullptr);

        // Cookies and caches live in memory only: the session cookie carries the secret.
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
        WebKitWebContext* ctx = newWebContext(data);
        g_object_unref(data);
        // One page from the bridge, never navigated away from: nothing to cache for later.
        webkit_web_context_set_cache_model(ctx, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(ctx));
        g_object_unref(ctx);
        configureView();
        GdkRGBA bg{opts_.background.r / 255.0, opts_.background.g / 255.0, opts_.background.b / 255.0,
                   opts_.background.a / 255.0};
        webkit_web_view_set_background_color(view_, &bg);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d,
                                                                 WebKitPolicyDecisionType type, gpointer self) {
                             return static_cast<GtkDesktop*>(self)->decide(d, type);
                         }), this);
        gtk_widget_show(GTK_WIDGET(view_));
        if (opts_.startHidden) {
            // A view in a hidden window counts as hidden: the page's animation frames never
            // come, and a page that reports its first drawing from one would wait for ever.
            // It lives in an off-screen window until the window is first shown.
            offscreen_ = gtk_offscreen_window_new();
            gtk_window_set_default_size(GTK_WINDOW(offscreen_), opts_.width, opts_.height);
            gtk_widget_set_size_request(GTK_WIDGET(view_), opts_.width, opts_.height);
            gtk_container_add(GTK_CONTAINER(offscreen_), GTK_WIDGET(view_));
            gtk_widget_show(offscreen_);
        } else {
            gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        }

        g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                             return static_cast<GtkDesktop*>(self)->closeAsked();
                         }), this);
        g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) -> gboolean {
                             static_cast<GtkDesktop*>(self)->minimised_ = (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
                             return FALSE;
                         }), this);
        if (!opts_.startHidden) gtk_widget_show_all(window_);

    }

    // A page in a hidden window still holds its web process, over a hundred MiB for a window no
    // one sees; after a while in the tray the process ends, and showing the window loads the
    // page anew (the page keeps what it must across that: its place in sessionStorage, its
    // histories from the bridge's replay). A window hidden for a quick look elsewhere and shown
    // again within half a minute keeps its page and comes back at once.
    static constexpr guint kReleaseAfterMs = 30'000;

    void scheduleRelease() {
        if (offscreen_ || released_ || releaseTimer_) return;
        releaseTimer_ = g_timeout_add(kReleaseAfterMs, +[](gpointer self) -> gboolean {
            auto* d = static_cast<GtkDesktop*>(self);
            d->releaseTimer_ = 0;
            if (d->window_ && !gtk_widget_get_visible(d->window_) && d->view_) {
                d->released_ = true;
                webkit_web_view_terminate_web_process(d->view_);
                // The pictures of the page this process copied to the screen were freed, but
                // malloc keeps freed memory for later unless asked to give it back.
                ::malloc_trim(0);
            }
            return G_SOURCE_REMOVE;
        }, this);
    }

    void cancelRelease() {
        if (releaseTimer_) g_source_remove(releaseTimer_);
        releaseTimer_ = 0;
    }

    static constexpr guint kWebMemoryLimitMiB = 70;

    void configureView() {
        WebKitSettings* s = webkit_web_view_get_settings(view_);
        // Composited drawing keeps GL buffers for every layer and, without a GPU, draws them in
        // software each frame; a page of cards and two small charts repaints cheaper without.
        webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_webgl(s, FALSE);
        webkit_settings_set_enable_webaudio(s, FALSE);
        webkit_settings_set_enable_media(s, FALSE);
        webkit_settings_set_enable_page_cache(s, FALSE);
        webkit_settings_set_enable_smooth_scrolling(s, FALSE);
    }

    // Moves the view from its off-screen window into the real one, once.
    void adoptView() {
        if (!offscreen_) return;
        GtkWidget* v = GTK_WIDGET(view_);
        g_object_ref(v);
        gtk_container_remove(GTK_CONTAINER(offscreen_), v);
        gtk_widget_set_size_request(v, -1, -1);
        gtk_container_add(GTK_CONTAINER(window_), v);
        g_object_unref(v);
        gtk_widget_destroy(offscreen_);
        offscreen_ = nullptr;
    }

    gboolean closeAsked() {
        if (hooks_.beforeClose && hooks_.beforeClose()) return TRUE;
        g_application_quit(app_);
        return FALSE;
    }

    // The view stays on the bridge's page; links elsewhere open in the user's browser.
    gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        std::string u = uri ? uri : "";
        const std::string mine = bridge_->origin() + "/";
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && u.rfind(mine, 0) == 0) return FALSE;
        webkit_policy_decision_ignore(d);
        if (browsable(u)) (void)openURL(u);
        return TRUE;
    }

    WindowCalls windowCalls() {
        if (headless_) return {};
        return {
            .setTitle = [this](std::string t) { setTitle(std::move(t)); },
            .minimise = [this] { minimise(); },
            .drag = [this] { post([this] { drag(); }); },
            .state = [this] { return state(); },
        };
    }

    // A move that follows the pointer from where it is now, as a press on a title bar starts.
    void drag() {
        if (!window_ || !gtk_widget_get_visible(window_)) return;
        GdkDisplay* display = gtk_widget_get_display(window_);
        GdkSeat* seat = gdk_display_get_default_seat(display);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, GDK_CURRENT_TIME);
    }

    json state() {
        // Read on the main thread; the bridge's thread waits briefly for the answer.
        auto done = std::make_shared<std::promise<json>>();
        auto result = done->get_future();
        post([this, done] {
            json s = {{"visible", false}};
            if (window_) {
                int w = 0, h = 0;
                gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
                s = {{"visible", gtk_widget_get_visible(window_) != 0},
                     {"minimised", minimised_.load()},
                     {"title", gtk_window_get_title(GTK_WINDOW(window_)) ?: ""},
                     {"decorated", gtk_window_get_decorated(GTK_WINDOW(window_)) != 0},
                     {"width", w},
                     {"height", h},
                     {"tray", indicator_ != nullptr}};
            }
            done->set_value(s);
        });
        if (result.wait_for(std::chrono::seconds(2)) != std::future_status::ready) return json{{"busy", true}};
        return result.get();
    }

    void buildTray(std::string tooltip, std::vector<TrayItem> items) {
        if (headless_ || indicator_) return;
        std::string icon = iconFile();
        std::string dir = icon.empty() ? "" : icon.substr(0, icon.rfind('/'));
        indicator_ = app_indicator_new("nuvani", "nuvani", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
        if (!dir.empty()) app_indicator_set_icon_theme_path(indicator_, dir.c_str());
        app_indicator_set_icon_full(indicator_, "nuvani", "Nuvani");
        app_indicator_set_title(indicator_, tooltip.c_str());
        GtkWidget* menu = gtk_menu_new();
        trayClicks_.clear();
        for (auto& item : items) {
            GtkWidget* mi = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.title.c_str());
            trayItems_.push_back(item.separator ? nullptr : mi);
            trayClicks_.push_back(std::move(item.click));
            if (!item.separator)
                g_signal_connect(mi, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                                     static_cast<GtkDesktop*>(self)->clicked(GTK_WIDGET(mi));
                                 }), this);
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
        }
        gtk_widget_show_all(menu);
        app_indicator_set_menu(indicator_, GTK_MENU(menu));
        app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
    }

    void clicked(GtkWidget* mi) {
        for (std::size_t i = 0; i < trayItems_.size(); ++i) {
            if (trayItems_[i] == mi && trayClicks_[i]) {
                // Clicks call the App, which may take its lock or wait on the desktop: never on
                // the thread that draws.
                std::thread(trayClicks_[i]).detach();
                return;
            }
        }
    }

    // The icon, written once per process where the tray host and the notification server can
    // read it by path.
    std::string iconFile() {
        std::call_once(iconOnce_, [this] {
            std::string dir = std::string(g_get_user_runtime_dir()) + "/nuvani-icons";
            if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return;
            for (const auto& a : embeddedIcons()) {
                if (a.path != "/nuvani-64.png") continue;
                std::string path = dir + "/nuvani.png";
                std::ofstream out(path, std::ios::binary | std::ios::trunc);
                out.write(a.bytes.data(), static_cast<std::streamsize>(a.bytes.size()));
                if (out) icon_ = path;
            }
        });
        return icon_;
    }

    std::unique_ptr<Bridge> bridge_;
    const bool headless_;
    WindowOptions opts_;
    Hooks hooks_;
    GApplication* app_ = nullptr;
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GtkWidget* offscreen_ = nullptr;
    bool started_ = false;
    std::atomic<bool> minimised_ = false;
    guint releaseTimer_ = 0;
    bool released_ = false;

    AppIndicator* indicator_ = nullptr;
    std::vector<GtkWidget*> trayItems_;
    std::vector<std::function<void()>> trayClicks_;

    std::once_flag iconOnce_;
    std::string icon_;
    Notifier notifier_;
};

// glibc gives a thread that finds the allocator busy an arena of its own, up to eight per core,
// and an arena keeps the memory freed into it. The application's threads and WebKit's dozens of
// threads in each of its processes (which inherit the variable) so hold tens of MiB in arenas,
// for an allocation rate that two serve as well. A setting of the user's own wins.
void limitMallocArenas() {
    if (std::getenv("MALLOC_ARENA_MAX")) return;
    ::mallopt(M_ARENA_MAX, 2);
    setForWebKit("MALLOC_ARENA_MAX", "2");
}

// The page's script runs for a few milliseconds each second. JavaScriptCore's optimizing tiers
// (DFG, and FTL above it) compile its busiest functions again on a thread of their own, and the
// page's process keeps their code, their compilers' working memory and the compilers' own pages
// of the library for the whole day: about 7 MiB of it, for a script whose baseline code is fast
// enough (the page's CPU shown stays the same). The variable reaches WebKit's processes, which
// inherit the environment, and not the user's browser when a help link opens it; a setting of the
// user's own wins.
void limitScriptTiers() {
    setForWebKit("JSC_useDFGJIT", "false");
}

}  // namespace

base::Result<std::unique_ptr<Desktop>> newDesktop(bool headless) {
    // Before the bridge's threads start, and before WebKit starts its processes.
    limitMallocArenas();
    limitScriptTiers();
    auto bridge = Bridge::start({.assets = embeddedAssets(), .maxBody = 1 << 20, .threads = 16});
    if (!bridge) return bridge.error();
    // Two minutes of ticks: as many as the page's longest history holds.
    (*bridge)->keepRecent({"tick"}, 120);
    return std::unique_ptr<Desktop>(new GtkDesktop(std::move(*bridge), headless));
}

}  // namespace nuvani::shell

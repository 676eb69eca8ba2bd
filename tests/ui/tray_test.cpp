// The App's tray: the menu it builds, and the state text and toggle title it keeps up to date,
// seen through a desktop that records what it is asked to show.
#include <gtest/gtest.h>

#include <mutex>

#include "app/app.h"
#include "app/i18n.h"
#include "app/status.h"
#include "base/format.h"
#include "shell/desktop_tray.h"

namespace nuvani::shell {
namespace {

// Only the tray's part of a desktop: what the tray host would be showing now, and every change
// it was sent.
class TrayHost final : public Desktop {
public:
    base::Error run(const WindowOptions&, Hooks) override { return base::errorf("not a window host"); }
    Bridge& bridge() override { std::abort(); }
    bool headless() const override { return false; }
    void show() override {}
    void hide() override {}
    void unminimise() override {}
    void minimise() override {}
    void setTitle(std::string) override {}
    void quit() override {}
    base::Error openURL(const std::string&) override { return {}; }
    base::Error notifyInit() override { return {}; }
    base::Error notify(const std::string&, const std::string&, const std::string&) override { return {}; }

    void trayStart(std::string tooltip, std::vector<TrayItem> items) override {
        ++starts;
        this->tooltip = std::move(tooltip);
        this->items = std::move(items);
    }
    void traySetTooltip(std::string text) override {
        ++changes;
        tooltip = std::move(text);
    }
    void traySetTitle(std::size_t item, std::string title) override {
        ++changes;
        ASSERT_LT(item, items.size());
        items[item].title = std::move(title);
    }
    void trayRemove() override { ++removes; }

    std::vector<std::string> menu() const {
        std::vector<std::string> out;
        for (const auto& i : items) out.push_back(i.separator ? "-" : i.title);
        return out;
    }

    std::string tooltip;
    std::vector<TrayItem> items;
    int starts = 0, changes = 0, removes = 0;
};

class Language {
public:
    explicit Language(const char* code) : before_(app::uiLanguage()) { app::setUILanguage(code); }
    ~Language() { app::setUILanguage(before_); }

private:
    std::string before_;
};

app::Snapshot tick(const std::string& state, double down = 0, double up = 0) {
    app::Snapshot s;
    s.State = state;
    s.DownBps = down;
    s.UpBps = up;
    return s;
}

TEST(TrayTooltip, ByStateInTheUILanguage) {
    struct Case {
        const char* lang;
        const char* state;
        double down, up;
        const char* want;
    } cases[] = {
        {"en", "connected", 12345678, 1000000, "Nuvani · Connected\n↓ 12.3 Mbps  ↑ 1.0 Mbps"},
        {"en", "connected", 0, 0, "Nuvani · Connected\n↓ 0.0 Mbps  ↑ 0.0 Mbps"},
        {"ko", "connected", 99960000, 49000, "Nuvani · 연결됨\n↓ 100.0 Mbps  ↑ 0.0 Mbps"},
        {"en", "idle", 5000000, 0, "Nuvani · Off"},
        {"ko", "idle", 0, 0, "Nuvani · 꺼짐"},
        {"en", "waiting", 0, 0, "Nuvani · Waiting for phone"},
        {"ja", "reconnecting", 0, 0, "Nuvani · スマホ待機中"},
        {"zh", "", 0, 0, "Nuvani · 等待手机"},
    };
    for (const auto& c : cases) {
        Language lang(c.lang);
        EXPECT_EQ(trayTooltip(c.state, c.down, c.up), c.want) << c.lang << " " << c.state;
    }
}

TEST(DesktopTray, BuildsTheMenuThenFollowsStateAndLanguage) {
    Language ko("ko");
    TrayHost host;
    app::App a{app::AppHooks{}};
    DesktopTray tray(host);

    tray.updateTray(tick("connected"));
    EXPECT_EQ(host.changes, 0) << "a tick before the tray started changes nothing";

    tray.startTray(a);
    ASSERT_EQ(host.starts, 1);
    EXPECT_EQ(host.menu(), (std::vector<std::string>{"Nuvani 열기", "연결", "-", "종료"}));
    EXPECT_EQ(host.tooltip, "Nuvani");
    ASSERT_NE(a.trayToggle.load(), nullptr) << "the App holds the toggle item";
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_TRUE(host.items[i].click) << "item " << i << " answers clicks";

    tray.updateTray(tick("idle"));
    EXPECT_EQ(host.tooltip, "Nuvani · 꺼짐");
    EXPECT_EQ(host.items[1].title, "연결");

    tray.updateTray(tick("connecting"));
    EXPECT_EQ(host.tooltip, "Nuvani · 폰 대기 중");
    EXPECT_EQ(host.items[1].title, "연결 끊기");

    tray.updateTray(tick("connected", 12345678, 1000000));
    EXPECT_EQ(host.tooltip, "Nuvani · 연결됨\n↓ 12.3 Mbps  ↑ 1.0 Mbps");
    EXPECT_EQ(host.items[1].title, "연결 끊기");

    // The same state again is not news for the tray host.
    int before = host.changes;
    tray.updateTray(tick("connected", 12345678, 1000000));
    EXPECT_EQ(host.changes, before);

    // The tooltip and the toggle follow the UI language from the next tick; open and quit keep
    // the language the menu was built in.
    {
        Language en("en");
        tray.updateTray(tick("connected", 2000000, 500000));
        EXPECT_EQ(host.tooltip, "Nuvani · Connected\n↓ 2.0 Mbps  ↑ 0.5 Mbps");
        EXPECT_EQ(host.menu(), (std::vector<std::string>{"Nuvani 열기", "Disconnect", "-", "종료"}));
        tray.updateTray(tick("idle"));
        EXPECT_EQ(host.items[1].title, "Connect");
    }

    // The App's toggle item is the menu's second entry.
    a.trayToggle.load()->SetTitle("x");
    EXPECT_EQ(host.items[1].title, "x");

    tray.quit();
    EXPECT_EQ(host.removes, 1);
}

}  // namespace
}  // namespace nuvani::shell

// The Windows desktop's parts that run under Wine: the tray menu as Win32 builds it from the
// tray's items, the state texts as the notification area holds them, and the single-instance
// hand-over between two real processes (instance_child.exe).
#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "app/i18n.h"
#include "base/token.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/random.h"
#include "shell/desktop_tray.h"
#include "shell/windows/edge.h"
#include "shell/windows/trayicon.h"
#include "shell/windows/traymenu.h"

namespace nuvani::shell {
namespace {

namespace pw = platform::win;

std::wstring menuText(HMENU m, UINT pos) {
    wchar_t buf[256] = {};
    ::GetMenuStringW(m, pos, buf, 256, MF_BYPOSITION);
    return buf;
}

// The menu the App's tray asks for, in each language: entries in order, the separator a
// separator, each entry answering with its own command.
TEST(WindowsTray, MenuAndStateTextsInEachLanguage) {
    for (const char* lang : {"ko", "en", "ja", "zh"}) {
        SCOPED_TRACE(lang);
        app::setUILanguage(lang);
        std::vector<TrayItem> items = {{app::tr("tray.open"), [] {}},
                                       {app::tr("tray.connect"), [] {}},
                                       {"", nullptr, true},
                                       {app::tr("tray.quit"), [] {}}};
        auto menu = win::buildTrayMenu(items);
        ASSERT_TRUE(menu.ok()) << menu.error().text();
        ASSERT_EQ(::GetMenuItemCount(*menu), 4);
        for (UINT i = 0; i < 4; ++i) {
            if (items[i].separator) {
                EXPECT_TRUE(::GetMenuState(*menu, i, MF_BYPOSITION) & MF_SEPARATOR);
                continue;
            }
            EXPECT_EQ(menuText(*menu, i), pw::widen(items[i].title));
            EXPECT_EQ(::GetMenuItemID(*menu, static_cast<int>(i)), win::kFirstTrayCommand + i);
        }
        ::DestroyMenu(*menu);

        // The tooltip: the state line, and while connected the live speeds on a second line.
        std::wstring on = win::fitText(trayTooltip("connected", 12.34e6, 1.5e6), win::kTipChars);
        EXPECT_EQ(on, pw::widen(app::tr("tray.on")) + L"\n↓ 12.3 Mbps  ↑ 1.5 Mbps");
        EXPECT_EQ(win::fitText(trayTooltip("idle", 0, 0), win::kTipChars), pw::widen(app::tr("tray.off")));
        EXPECT_EQ(win::fitText(trayTooltip("connecting", 0, 0), win::kTipChars), pw::widen(app::tr("tray.wait")));
    }
    app::setUILanguage("en");
}

TEST(WindowsTray, TextsCutToWhatTheNotificationAreaHolds) {
    struct Case {
        std::string text;
        std::size_t chars;
        std::size_t want;  // UTF-16 units kept
    };
    const std::string emoji = "\xF0\x9F\x93\xB1";  // a phone: two UTF-16 units
    const Case cases[] = {
        {"short", win::kTipChars, 5},
        {std::string(127, 'a'), win::kTipChars, 127},
        {std::string(200, 'a'), win::kTipChars, 127},
        {std::string(126, 'a') + emoji, win::kTipChars, 126},  // the pair would not fit whole
        {std::string(125, 'a') + emoji, win::kTipChars, 127},
        {std::string(300, 'b'), win::kBalloonTextChars, 255},
        {"", win::kBalloonTitleChars, 0},
    };
    for (const auto& c : cases) {
        auto w = win::fitText(c.text, c.chars);
        EXPECT_EQ(w.size(), c.want) << c.text.size();
        EXPECT_LT(w.size(), c.chars);
        if (!w.empty()) {
            EXPECT_FALSE(w.back() >= 0xD800 && w.back() <= 0xDBFF) << "a surrogate left alone";
        }
    }
}

TEST(WindowsEdge, AppModeWithAProfileOfItsOwn) {
    auto args = win::edgeArgs("C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
                              "http://127.0.0.1:5000/?s=abc", "C:\\Users\\김\\AppData\\Roaming\\Nuvani");
    ASSERT_GE(args.size(), 3u);
    EXPECT_EQ(args[1], "--app=http://127.0.0.1:5000/?s=abc");
    EXPECT_EQ(args[2], "--user-data-dir=C:\\Users\\김\\AppData\\Roaming\\Nuvani\\ui");
    // Wine has no Edge: the answer says so rather than starting something else.
    auto edge = win::findEdge();
    if (!edge) {
        EXPECT_NE(edge.error().text().find("Microsoft Edge is not installed"), std::string::npos);
    }
}

// The child's output without the carriage returns its C runtime writes.
std::string plain(std::string s) {
    std::erase(s, '\r');
    return s;
}

std::string child() {
    auto exe = platform::executablePath();
    return (std::filesystem::path(pw::widen(*exe)).parent_path() / L"instance_child.exe").string();
}

// Two real processes: the first claims the id and waits; the second finds it, knocks and ends;
// the first hears the knock. Once the first has ended, the next launch is a first again.
TEST(WindowsInstance, SecondLaunchIsHandedToTheFirst) {
    base::Token t;
    ASSERT_FALSE(platform::secureRandom(t.bytes));
    const std::string id = "com.nuvani.test." + t.hex().substr(0, 8);
    platform::RunOptions o;
    o.timeout = std::chrono::seconds(60);
    auto first = std::async(std::launch::async, [&] { return platform::runProcess({child(), id}, o); });
    // The first holds the id once its lock exists.
    std::wstring lock = L"Local\\" + pw::widen(id);
    HANDLE m = nullptr;
    for (int i = 0; i < 300 && !m; ++i) {
        m = ::OpenMutexW(SYNCHRONIZE, FALSE, lock.c_str());
        if (!m) ::Sleep(100);
    }
    ASSERT_NE(m, nullptr) << "the first launch never claimed the id";
    ::CloseHandle(m);

    auto second = platform::runProcess({child(), id}, o);
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_EQ(plain(second->output), "second\n");
    EXPECT_EQ(second->exitStatus, 0) << "the second launch found the first";

    auto r = first.get();
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(plain(r->output), "first\nshown\n");
    EXPECT_EQ(r->exitStatus, 0);

    // The first has ended and its lock with it.
    auto again = std::async(std::launch::async, [&] { return platform::runProcess({child(), id}, o); });
    m = nullptr;
    for (int i = 0; i < 300 && !m; ++i) {
        m = ::OpenMutexW(SYNCHRONIZE, FALSE, lock.c_str());
        if (!m) ::Sleep(100);
    }
    ASSERT_NE(m, nullptr);
    ::CloseHandle(m);
    auto knock = platform::runProcess({child(), id}, o);
    ASSERT_TRUE(knock.ok());
    EXPECT_EQ(plain(knock->output), "second\n");
    auto r2 = again.get();
    ASSERT_TRUE(r2.ok());
    EXPECT_EQ(plain(r2->output), "first\nshown\n");
}


// The icon's picture follows the state the tooltip names, in every language.
TEST(WindowsTray, IconPerState) {
    for (const char* lang : {"ko", "en", "ja", "zh"}) {
        SCOPED_TRACE(lang);
        app::setUILanguage(lang);
        EXPECT_EQ(win::trayStateOf(trayTooltip("connected", 1e6, 1e6)), win::TrayState::Connected);
        EXPECT_EQ(win::trayStateOf(trayTooltip("connecting", 0, 0)), win::TrayState::Waiting);
        EXPECT_EQ(win::trayStateOf(trayTooltip("idle", 0, 0)), win::TrayState::Off);
        EXPECT_EQ(win::trayStateOf("Nuvani"), win::TrayState::Off) << "the text before the first tick";
    }
    app::setUILanguage("en");

    HICON base = ::LoadIconW(nullptr, MAKEINTRESOURCEW(32512));
    std::vector<std::uint32_t> corners;
    for (auto st : {win::TrayState::Off, win::TrayState::Waiting, win::TrayState::Connected}) {
        HICON icon = win::trayIcon(base, st);
        ASSERT_NE(icon, nullptr);
        ICONINFO ii{};
        ASSERT_TRUE(::GetIconInfo(icon, &ii));
        BITMAP bm{};
        ::GetObjectW(ii.hbmColor, sizeof bm, &bm);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof bi.bmiHeader;
        bi.bmiHeader.biWidth = bm.bmWidth;
        bi.bmiHeader.biHeight = -bm.bmHeight;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        std::vector<std::uint32_t> px(static_cast<std::size_t>(bm.bmWidth) * bm.bmHeight);
        HDC dc = ::GetDC(nullptr);
        ASSERT_EQ(::GetDIBits(dc, ii.hbmColor, 0, bm.bmHeight, px.data(), &bi, DIB_RGB_COLORS), bm.bmHeight);
        ::ReleaseDC(nullptr, dc);
        // The dot's middle, near the lower right corner, and the icon's own upper left.
        std::uint32_t dot = px[static_cast<std::size_t>(bm.bmHeight - 4) * bm.bmWidth + (bm.bmWidth - 4)];
        EXPECT_EQ(dot & 0xFFFFFF, win::trayDotColour(st));
        corners.push_back(dot);
        ::DeleteObject(ii.hbmColor);
        ::DeleteObject(ii.hbmMask);
        ::DestroyIcon(icon);
    }
    EXPECT_NE(corners[0], corners[1]);
    EXPECT_NE(corners[1], corners[2]);
}

}  // namespace
}  // namespace nuvani::shell

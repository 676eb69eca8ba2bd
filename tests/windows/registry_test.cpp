// Registry reads and the desktop settings built on them (the apps' theme, the logon task's
// arguments), against Wine's registry.
#include <gtest/gtest.h>

#include "platform/windows/win.h"

#include <shellapi.h>

#include "platform/windows/desktop.h"
#include "platform/windows/process.h"
#include "platform/windows/registry.h"

namespace nuvani::platform::win {
namespace {

constexpr const char* kScratch = "Software\\Nuvani tests\\레지스트리";

class WindowsRegistry : public ::testing::Test {
protected:
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Nuvani tests"); }
    static void setDWORD(const char* key, const char* name, DWORD v) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, widen(key).c_str(), widen(name).c_str(), REG_DWORD, &v, sizeof v),
                  ERROR_SUCCESS);
    }
    static void setString(const char* key, const char* name, const std::wstring& v, DWORD type = REG_SZ) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, widen(key).c_str(), widen(name).c_str(), type, v.c_str(),
                                    static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
};

TEST_F(WindowsRegistry, ReadsValuesOfTheirOwnType) {
    setDWORD(kScratch, "Count", 0xfffffffe);
    setString(kScratch, "Name", L"값 ✓");
    setString(kScratch, "Path", L"%LOCALAPPDATA%\\Android", REG_EXPAND_SZ);
    EXPECT_EQ(readDWORD(HKEY_CURRENT_USER, kScratch, "Count").valueOr(0), 0xfffffffeu);
    EXPECT_EQ(readString(HKEY_CURRENT_USER, kScratch, "Name").valueOr(""), "값 ✓");
    EXPECT_EQ(readString(HKEY_CURRENT_USER, kScratch, "Path").valueOr(""), "%LOCALAPPDATA%\\Android");

    struct Bad {
        const char* key;
        const char* name;
        bool dword;
    };
    for (const Bad& b : {Bad{kScratch, "Name", true}, Bad{kScratch, "Count", false}, Bad{kScratch, "Missing", true},
                         Bad{"Software\\Nuvani tests\\no such key", "Count", true}}) {
        auto err = b.dword ? readDWORD(HKEY_CURRENT_USER, b.key, b.name).error()
                           : readString(HKEY_CURRENT_USER, b.key, b.name).error();
        EXPECT_TRUE(err) << b.key << " " << b.name;
        EXPECT_NE(err.text().find("registry"), std::string::npos) << err.text();
    }
}

// The apps' theme: 0 means dark; 1, no value or no key means light.
TEST_F(WindowsRegistry, AppsTheme) {
    auto restore = readDWORD(HKEY_CURRENT_USER, kThemeKey, kThemeValue);
    struct Case {
        int value;  // -1: no value
        bool dark;
    };
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{-1, false}, Case{2, false}}) {
        if (c.value < 0) ::RegDeleteKeyValueW(HKEY_CURRENT_USER, widen(kThemeKey).c_str(), widen(kThemeValue).c_str());
        else setDWORD(kThemeKey, kThemeValue, static_cast<DWORD>(c.value));
        EXPECT_EQ(appsUseDarkTheme(), c.dark) << "AppsUseLightTheme = " << c.value;
    }
    if (restore) setDWORD(kThemeKey, kThemeValue, *restore);
    else ::RegDeleteKeyValueW(HKEY_CURRENT_USER, widen(kThemeKey).c_str(), widen(kThemeValue).c_str());
}

// The logon task's action keeps a path with spaces as one program name: schtasks receives the
// quoted path and the option as one argument once Windows has split the command line.
TEST(WindowsAutostart, TaskArgumentsSurviveTheCommandLine) {
    const std::string exe = "C:\\Program Files\\Nuvani 앱\\nuvani.exe";
    struct Case {
        bool on;
        std::vector<std::string> want;
    };
    for (const Case& c : {Case{true, {"schtasks", "/create", "/tn", "Nuvani", "/tr", "\"" + exe + "\" --minimized", "/sc",
                                      "onlogon", "/rl", "highest", "/f"}},
                          Case{false, {"schtasks", "/delete", "/tn", "Nuvani", "/f"}}}) {
        auto args = autostartArgs(c.on, exe);
        EXPECT_EQ(args, c.want);
        std::vector<std::wstring> wide;
        for (const auto& a : args) wide.push_back(widen(a));
        int n = 0;
        wchar_t** split = ::CommandLineToArgvW(commandLine(wide).c_str(), &n);
        ASSERT_NE(split, nullptr);
        std::vector<std::string> back;
        for (int i = 0; i < n; ++i) back.push_back(narrow(split[i]));
        ::LocalFree(split);
        EXPECT_EQ(back, c.want);
    }
}

}  // namespace
}  // namespace nuvani::platform::win

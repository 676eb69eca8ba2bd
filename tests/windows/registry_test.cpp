// Registry reads and the desktop settings built on them (the apps' theme), against Wine's
// registry; and the logon task's definition, read back through Windows' own XML parser (MSXML).
#include <gtest/gtest.h>

#include <optional>

#include "platform/windows/win.h"

#include <shellapi.h>
#include <objbase.h>
#include <msxml2.h>
#include <oleauto.h>

#include "platform/windows/desktop.h"
#include "platform/windows/process.h"
#include "platform/windows/registry.h"

namespace nuvani::platform::win {
namespace {

// The Korean part of the key makes each read and write here depend on the UTF-8 to UTF-16
// conversion of key names. It lies under the tree that TearDown deletes.
constexpr const char* kScratch = "Software\\Nuvani tests\\레지스트리";

// Values are written with the plain Windows call rather than the project's own code, so the
// reading functions are checked against data they had no part in making.
class WindowsRegistry : public ::testing::Test {
protected:
    // Runs after a failed assertion as well, and its result is ignored because a test may not have
    // created the tree. The theme value lies outside this tree, so the theme test has to restore
    // it itself.
    void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Nuvani tests"); }
    // RegSetKeyValueW creates a missing key, so no test needs a separate step for that. A failing
    // ASSERT in this helper marks the test as failed but returns only from the helper.
    static void setDWORD(const char* key, const char* name, DWORD v) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, widen(key).c_str(), widen(name).c_str(), REG_DWORD, &v, sizeof v),
                  ERROR_SUCCESS);
    }
    // The size is in bytes and includes the terminating null: "값 ✓" is three UTF-16 units, so (3 +
    // 1) * 2 = 8 bytes are stored.
    static void setString(const char* key, const char* name, const std::wstring& v, DWORD type = REG_SZ) {
        ASSERT_EQ(::RegSetKeyValueW(HKEY_CURRENT_USER, widen(key).c_str(), widen(name).c_str(), type, v.c_str(),
                                    static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    }
};

TEST_F(WindowsRegistry, ReadsValuesOfTheirOwnType) {
    // 0xfffffffe does not fit a signed 32-bit integer, so a read that went through one would show.
    // The fallbacks given to valueOr below differ from the stored values, so a failed read cannot
    // pass.
    setDWORD(kScratch, "Count", 0xfffffffe);
    setString(kScratch, "Name", L"값 ✓");
    setString(kScratch, "Path", L"%LOCALAPPDATA%\\Android", REG_EXPAND_SZ);
    EXPECT_EQ(readDWORD(HKEY_CURRENT_USER, kScratch, "Count").valueOr(0), 0xfffffffeu);
    EXPECT_EQ(readString(HKEY_CURRENT_USER, kScratch, "Name").valueOr(""), "값 ✓");
    // An expandable string is accepted as a string and comes back as stored, with %LOCALAPPDATA%
    // left in place.
    EXPECT_EQ(readString(HKEY_CURRENT_USER, kScratch, "Path").valueOr(""), "%LOCALAPPDATA%\\Android");

    struct Bad {
        const char* key;
        const char* name;
        bool dword;
    };
    // Each type is asked for where the other is stored, then a missing value and a missing key.
    // All four must give an error that mentions the registry, not a default value.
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
    // This is the user's real setting, not a scratch key, so its present value is kept first. An
    // error here stands for "no value" and is used that way at the end.
    auto restore = readDWORD(HKEY_CURRENT_USER, kThemeKey, kThemeValue);
    struct Case {
        int value;  // -1: no value
        bool dark;
    };
    // The order matters little, as each round sets or deletes the value itself. The 2 shows that
    // only 0 counts as dark, not every number other than 1.
    for (const Case& c : {Case{0, true}, Case{1, false}, Case{-1, false}, Case{2, false}}) {
        if (c.value < 0) ::RegDeleteKeyValueW(HKEY_CURRENT_USER, widen(kThemeKey).c_str(), widen(kThemeValue).c_str());
        else setDWORD(kThemeKey, kThemeValue, static_cast<DWORD>(c.value));
        EXPECT_EQ(appsUseDarkTheme(), c.dark) << "AppsUseLightTheme = " << c.value;
    }
    // Without an earlier value, the 2 left by the last round is deleted rather than overwritten.
    if (restore) setDWORD(kThemeKey, kThemeValue, *restore);
    else ::RegDeleteKeyValueW(HKEY_CURRENT_USER, widen(kThemeKey).c_str(), widen(kThemeValue).c_str());
}

// The definition's file keeps a path with spaces as one argument once Windows has split
// schtasks' command line.
TEST(WindowsAutostart, TaskArgumentsSurviveTheCommandLine) {
    // The space in the user name is the point: unquoted, the path would split into "C:\Users\Ana"
    // and a second argument starting with "Sá". The accented letter also has to survive both
    // conversions.
    const std::string xml = "C:\\Users\\Ana Sá\\AppData\\Local\\Temp\\nuvani-task-12.xml";
    struct Case {
        bool on;
        std::vector<std::string> want;
    };
    for (const Case& c : {Case{true, {"schtasks", "/create", "/tn", "Nuvani", "/xml", xml, "/f"}},
                          Case{false, {"schtasks", "/delete", "/tn", "Nuvani", "/f"}}}) {
        auto args = autostartArgs(c.on, xml);
        EXPECT_EQ(args, c.want);
        std::vector<std::wstring> wide;
        for (const auto& a : args) wide.push_back(widen(a));
        int n = 0;
        // The array and its strings are one block, released by a single LocalFree, so the strings
        // are copied into back before that call.
        wchar_t** split = ::CommandLineToArgvW(commandLine(wide).c_str(), &n);
        ASSERT_NE(split, nullptr);
        std::vector<std::string> back;
        for (int i = 0; i < n; ++i) back.push_back(narrow(split[i]));
        ::LocalFree(split);
        EXPECT_EQ(back, c.want);
    }
}

// A parsed XML document and XPath look-ups in the Task Scheduler namespace, through MSXML.
class TaskXml {
public:
    // Needs COM to be initialised on the calling thread. A constructor cannot return a result, so
    // failure is left in error, and callers must see it empty before calling text(), which uses
    // doc_ unchecked. The || chain stops at the first failing step.
    explicit TaskXml(const std::string& xml) {
        CLSID clsid;
        IID iid;
        if (FAILED(::CLSIDFromProgID(L"Msxml2.DOMDocument.3.0", &clsid)) ||
            FAILED(::IIDFromString(L"{2933BF95-7B36-11d2-B20E-00C04F983E60}", &iid)) ||  // IXMLDOMDocument2
            FAILED(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, reinterpret_cast<void**>(&doc_)))) {
            error = "MSXML is not available";
            return;
        }
        BSTR text = ::SysAllocString(widen(xml).c_str());
        VARIANT_BOOL ok = VARIANT_FALSE;
        doc_->loadXML(text, &ok);
        ::SysFreeString(text);
        if (ok != VARIANT_TRUE) {
            error = "not well-formed XML";
            return;
        }
        // MSXML 3.0 uses an older pattern language unless told otherwise. The task's elements are
        // in a namespace, and in XPath a name without a prefix matches only elements outside any
        // namespace, so t is bound here and used in each element step.
        property(L"SelectionLanguage", L"XPath");
        property(L"SelectionNamespaces", L"xmlns:t='http://schemas.microsoft.com/windows/2004/02/mit/task'");
    }
    // The release has to come before CoUninitialize. The test ensures this by creating the
    // document inside its loop.
    ~TaskXml() {
        if (doc_) doc_->Release();
    }
    // The text of the one node at `path`; nullopt when there is none.
    std::optional<std::string> text(const std::string& path) {
        BSTR query = ::SysAllocString(widen(path).c_str());
        IXMLDOMNode* node = nullptr;
        HRESULT hr = doc_->selectSingleNode(query, &node);
        ::SysFreeString(query);
        // No match is reported as S_FALSE, which is a success code, so a FAILED check would let it
        // through with a null node.
        if (hr != S_OK || !node) return std::nullopt;
        BSTR value = nullptr;
        node->get_text(&value);
        node->Release();
        // A null BSTR is a valid way to say empty text, so an existing but empty node gives "" and
        // stays distinct from nullopt.
        std::string out = value ? narrow(value) : std::string();
        ::SysFreeString(value);
        return out;
    }
    std::string error;

private:
    // VariantClear frees the value string because the variant owns it; only the name has to be
    // freed on its own.
    void property(const wchar_t* name, const wchar_t* value) {
        BSTR n = ::SysAllocString(name);
        VARIANT v;
        ::VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = ::SysAllocString(value);
        doc_->setProperty(n, v);
        ::VariantClear(&v);
        ::SysFreeString(n);
    }
    IXMLDOMDocument2* doc_ = nullptr;
};

// The definition as Task Scheduler reads it: started at logon with the highest rights, on battery
// and staying on battery, never ended for running long, at normal priority, with the program's
// path (characters XML escapes in it) as the action.
TEST(WindowsAutostart, TaskDefinitionReadsBackWithItsSettings) {
    ASSERT_TRUE(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
    // The ampersand must be escaped in the XML, while the space, apostrophe and Korean letter must
    // come back unchanged.
    const std::string exe = "C:\\Program Files\\Nuvani & Co's 앱\\nuvani.exe";
    struct Case {
        const char* user;
        std::vector<std::pair<std::string, std::optional<std::string>>> want;
    };
    const std::vector<std::pair<std::string, std::optional<std::string>>> always = {
        {"/t:Task/t:Settings/t:DisallowStartIfOnBatteries", "false"},
        {"/t:Task/t:Settings/t:StopIfGoingOnBatteries", "false"},
        {"/t:Task/t:Settings/t:ExecutionTimeLimit", "PT0S"},
        {"/t:Task/t:Settings/t:Priority", "4"},
        {"/t:Task/t:Settings/t:Enabled", "true"},
        {"/t:Task/t:Settings/t:MultipleInstancesPolicy", "IgnoreNew"},
        {"/t:Task/t:Principals/t:Principal/t:RunLevel", "HighestAvailable"},
        {"/t:Task/t:Principals/t:Principal/t:LogonType", "InteractiveToken"},
        {"/t:Task/t:Triggers/t:LogonTrigger/t:Enabled", "true"},
        {"/t:Task/t:Actions/t:Exec/t:Command", exe},
        {"/t:Task/t:Actions/t:Exec/t:Arguments", "--minimized"},
        {"/t:Task/@version", "1.2"},
    };
    const Case cases[] = {
        {"PC-7\\Ana & Bo",
         {{"/t:Task/t:Triggers/t:LogonTrigger/t:UserId", "PC-7\\Ana & Bo"},
          {"/t:Task/t:Principals/t:Principal/t:UserId", "PC-7\\Ana & Bo"}}},
        // No user known: any user's logon.
        {"", {{"/t:Task/t:Triggers/t:LogonTrigger/t:UserId", std::nullopt}}},
    };
    for (const Case& c : cases) {
        TaskXml doc(autostartTaskXml(exe, c.user));
        ASSERT_EQ(doc.error, "") << "user \"" << c.user << "\"";
        // The twelve shared settings are joined by those of the case, giving 14 checks with a user
        // and 13 without. A nullopt demands that the node be absent, which an empty element would
        // not satisfy.
        auto want = always;
        want.insert(want.end(), c.want.begin(), c.want.end());
        for (const auto& [path, value] : want) EXPECT_EQ(doc.text(path), value) << path << ", user \"" << c.user << "\"";
    }
    ::CoUninitialize();
}

}  // namespace
}  // namespace nuvani::platform::win

// The smaller facilities on Windows' own calls under Wine: random bytes, the OS version from
// RtlGetVersion, the interface list from GetAdaptersAddresses, PATH look-up with ".exe".
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "platform/adbpaths.h"
#include "platform/files.h"
#include "platform/lookpath.h"
#include "platform/netcfg.h"
#include "platform/osversion.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/tun.h"
#include "platform/windows/win.h"

namespace nuvani::platform {
namespace {

// The set drops duplicates, so 64 entries at the end mean that no two tokens were alike.
TEST(WindowsSystem, RandomTokensDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        auto t = newToken();
        ASSERT_TRUE(t.ok()) << t.error().text();
        seen.insert(t->hex());
    }
    EXPECT_EQ(seen.size(), 64u);
    std::vector<std::uint8_t> none;
    // secureRandom returns an error value, so false means success: a request for zero bytes is not
    // a failure.
    EXPECT_FALSE(secureRandom(none));
}

// Wine answers RtlGetVersion with the Windows version its prefix imitates (10 by default).
TEST(WindowsSystem, VersionFromTheSystem) {
    OSVersion v = osVersion();
    // Major version 6 covers Windows Vista to 8.1, so the bound also holds for a prefix set to
    // imitate one of those.
    EXPECT_GE(v.major, 6);
    EXPECT_GT(v.build, 0);
}

// Index 0 is never a real interface in Windows. Comparing the set of indexes with the list size
// catches an adapter listed twice, for example once for each of its addresses.
TEST(WindowsSystem, InterfacesFromGetAdaptersAddresses) {
    auto list = ListInterfaces();
    ASSERT_TRUE(list.ok()) << list.error().text();
    ASSERT_FALSE(list->empty());
    std::set<std::uint32_t> indexes;
    for (const auto& ni : *list) {
        EXPECT_FALSE(ni.Name.empty());
        EXPECT_NE(ni.Index, 0u) << ni.Name;
        indexes.insert(ni.Index);
    }
    EXPECT_EQ(indexes.size(), list->size()) << "each interface once";
    // Here true means an error: index 0 with an unknown name must be refused.
    EXPECT_TRUE(BindToInterface(0, "no such interface here"));
}

// The first folder holds only decoys, a "tool" without extension and a directory called adb.exe,
// and the second holds the real files. A look-up that accepts either decoy therefore returns the
// wrong folder.
TEST(WindowsSystem, LookPathAddsExe) {
    namespace fs = std::filesystem;
    base::Token t;
    ASSERT_FALSE(secureRandom(t.bytes));
    // Eight random hex digits keep runs from sharing a folder, and the space in the name is
    // carried into every path searched.
    std::string root = tempDir() + "\\look " + t.hex().substr(0, 8);
    ASSERT_FALSE(makeDirs(root + "\\first"));
    ASSERT_FALSE(makeDirs(root + "\\second dir"));
    ASSERT_FALSE(writeFile(root + "\\second dir\\tool.exe", "MZ"));
    ASSERT_FALSE(writeFile(root + "\\first\\tool", "not a program"));
    ASSERT_FALSE(makeDirs(root + "\\first\\adb.exe"));  // a folder of that name is no program
    ASSERT_FALSE(writeFile(root + "\\second dir\\adb.exe", "MZ"));

    std::wstring saved = ::_wgetenv(L"PATH") ? ::_wgetenv(L"PATH") : L"";
    // The list starts with an empty entry and has its last folder in quotes; the search must get
    // past the first and strip the second.
    std::string path = ";" + root + "\\first;\"" + root + "\\second dir\"";
    ASSERT_EQ(::_wputenv_s(L"PATH", win::widen(path).c_str()), 0);
    struct Case {
        std::string name;
        std::string want;  // empty: not found
    };
    // Bare names are searched on PATH with or without the extension. Names with a folder are taken
    // as they are, with .exe added where it is missing.
    for (const Case& c : {Case{"tool", root + "\\second dir\\tool.exe"}, Case{"tool.exe", root + "\\second dir\\tool.exe"},
                          Case{adbExecutableName(), root + "\\second dir\\adb.exe"}, Case{"absent", ""},
                          Case{root + "\\second dir\\tool", root + "\\second dir\\tool.exe"},
                          Case{root + "/second dir/adb.exe", root + "/second dir/adb.exe"},
                          Case{root + "\\first\\missing", ""}}) {
        auto r = lookPath(c.name);
        if (c.want.empty()) {
            EXPECT_FALSE(r.ok()) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text();
            // Compared as paths, so a different slash direction is not a mismatch.
            EXPECT_EQ(fs::path(win::widen(*r)), fs::path(win::widen(c.want))) << c.name;
        }
    }
    ::_wputenv_s(L"PATH", saved.c_str());
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing and failing the test.
    fs::remove_all(fs::path(win::widen(root)), ec);
}

TEST(WindowsSystem, AdbSdkFolderUnderLocalAppData) {
    // Copied into a string because the pointer from _wgetenv may not outlive the next change to
    // the environment.
    std::wstring saved = ::_wgetenv(L"LOCALAPPDATA") ? ::_wgetenv(L"LOCALAPPDATA") : L"";
    ::_wputenv_s(L"LOCALAPPDATA", L"C:\\Users\\이름\\AppData\\Local");
    EXPECT_EQ(adbSdkDirs(), std::vector<std::string>{"C:\\Users\\이름\\AppData\\Local\\Android\\Sdk\\platform-tools"});
    ::_wputenv_s(L"LOCALAPPDATA", L"");
    // Setting an empty value removes the variable on Windows, so this is the case without
    // LOCALAPPDATA: no folder is offered, rather than a path built on nothing.
    EXPECT_TRUE(adbSdkDirs().empty());
    ::_wputenv_s(L"LOCALAPPDATA", saved.c_str());
}

}  // namespace
}  // namespace nuvani::platform

// Files written whole, directories and the append-only log file, on Windows' own file API, with
// a non-ASCII user name in the data path.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/files.h"
#include "platform/paths.h"
#include "platform/random.h"
#include "platform/windows/win.h"

namespace nuvani::platform {
namespace {

namespace fs = std::filesystem;

// A fresh folder under the temporary directory whose name holds Hangul, Greek and a space, as a
// user profile may.
class WindowsFiles : public ::testing::Test {
protected:
    void SetUp() override {
        base::Token t;
        ASSERT_FALSE(secureRandom(t.bytes));
        root_ = tempDir() + "\\nuvani 사용자 Ωμέγα " + t.hex().substr(0, 8);
        ASSERT_FALSE(makeDirs(root_)) << root_;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(fs::path(win::widen(root_)), ec);
    }
    std::string at(const std::string& name) const { return root_ + "\\" + name; }
    // Everything in the folder, so a leftover temporary file shows.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(fs::path(win::widen(root_)))) out.push_back(win::narrow(e.path().filename().wstring()));
        std::sort(out.begin(), out.end());
        return out;
    }
    std::string root_;
};

TEST_F(WindowsFiles, ReplaceLandsWholeAndLeavesNothingBehind) {
    const std::string path = at("settings.json");
    ASSERT_FALSE(replaceFile(path, "first"));
    std::string big(3 << 20, 'b');
    ASSERT_FALSE(replaceFile(path, big));
    auto r = readFile(path);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(*r, big);
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});

    // A reader holding the file open (the diagnostics report reading the log): the replacement
    // lands whole or not at all, and leaves no temporary file either way.
    win::Handle reader(::CreateFileW(win::widen(path).c_str(), GENERIC_READ,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
    ASSERT_TRUE(reader);
    bool replaced = !replaceFile(path, "third");
    reader.reset();
    EXPECT_EQ(readFile(path).valueOr(""), replaced ? std::string("third") : big);
    EXPECT_EQ(entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(WindowsFiles, FailuresLoseNothing) {
    const std::string path = at("usage.json");
    ASSERT_FALSE(replaceFile(path, "kept"));
    // Into a folder that is not there: an error that says so, and nothing made.
    auto err = replaceFile(at("missing\\usage.json"), "lost");
    ASSERT_TRUE(err);
    EXPECT_TRUE(isNotFound(err)) << err.text();
    // Over a read-only file: Windows refuses, Wine replaces; either way the file holds one whole
    // content and no temporary file is left.
    ASSERT_FALSE(setMode(path, 0444));
    bool replaced = !replaceFile(path, "new");
    EXPECT_EQ(readFile(path).valueOr(""), replaced ? "new" : "kept");
    EXPECT_EQ(entries(), std::vector<std::string>{"usage.json"});
    ASSERT_FALSE(setMode(path, 0644));
    EXPECT_FALSE(replaceFile(path, "newer"));
    EXPECT_EQ(readFile(path).valueOr(""), "newer");
}

TEST_F(WindowsFiles, CreateReadAndRemove) {
    const std::string path = at("once.key");
    ASSERT_FALSE(createFile(path, "secret"));
    auto again = createFile(path, "other");
    ASSERT_TRUE(again);
    EXPECT_TRUE(isAlreadyExists(again)) << again.text();
    EXPECT_FALSE(isNotFound(again));
    EXPECT_EQ(readFile(path).valueOr(""), "secret") << "a refused create leaves the file alone";
    EXPECT_EQ(fileSize(path).valueOr(0), 6u);
    EXPECT_TRUE(fileExists(path));
    ASSERT_FALSE(removeFile(path));
    EXPECT_FALSE(fileExists(path));
    auto missing = readFile(path);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(isNotFound(missing.error())) << missing.error().text();
    EXPECT_FALSE(isAlreadyExists(missing.error()));
    EXPECT_TRUE(isNotFound(removeFile(path)));
}

TEST_F(WindowsFiles, DirectoriesAndRenames) {
    // Either separator, as the application joins with '/' and Windows paths come with '\'.
    const std::string deep = root_ + "/a\\b/데이터";
    ASSERT_FALSE(makeDirs(deep));
    ASSERT_FALSE(makeDirs(deep)) << "an existing directory is fine";
    ASSERT_FALSE(writeFile(deep + "/x.txt", "x"));
    EXPECT_TRUE(makeDirs(deep + "/x.txt")) << "a file where a directory should be";
    ASSERT_FALSE(writeFile(at("from"), "moved"));
    ASSERT_FALSE(writeFile(at("to"), "old"));
    ASSERT_FALSE(renameFile(at("from"), at("to")));
    EXPECT_EQ(readFile(at("to")).valueOr(""), "moved");
    EXPECT_FALSE(fileExists(at("from")));
    EXPECT_FALSE(syncDir(root_));
}

TEST_F(WindowsFiles, AppendFromTwoWriters) {
    const std::string path = at("nuvani.log");
    auto a = AppendFile::open(path);
    auto b = AppendFile::open(path);
    ASSERT_TRUE(a.ok()) << a.error().text();
    ASSERT_TRUE(b.ok()) << b.error().text();
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(a->write("a-line\n"));
        ASSERT_FALSE(b->write("b-line\n"));
    }
    AppendFile moved = std::move(*a);
    EXPECT_FALSE(a->isOpen());
    EXPECT_TRUE(a->write("x"));
    ASSERT_FALSE(moved.write("last\n"));
    auto text = readFile(path);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text->size(), 100 * 7 + 5) << "no writer overwrote the other's lines";
    EXPECT_TRUE(text->ends_with("last\n"));
}

// The data directory follows %APPDATA%, whatever characters the user's name has.
TEST(WindowsPaths, DataDirectoryWithNonAsciiUserName) {
    const wchar_t* saved = ::_wgetenv(L"APPDATA");
    std::wstring keep = saved ? saved : L"";
    std::string appdata = tempDir() + "\\Users\\김철수 Müller\\AppData\\Roaming";
    ASSERT_EQ(::_wputenv_s(L"APPDATA", win::widen(appdata).c_str()), 0);
    auto dir = userConfigDir();
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(*dir, appdata);
    ASSERT_FALSE(makeDirs(*dir + "\\Nuvani"));
    EXPECT_FALSE(replaceFile(*dir + "\\Nuvani\\settings.json", "{}"));
    EXPECT_EQ(readFile(*dir + "\\Nuvani\\settings.json").valueOr(""), "{}");
    std::error_code ec;
    fs::remove_all(fs::path(win::widen(tempDir() + "\\Users\\김철수 Müller")), ec);
    ::_wputenv_s(L"APPDATA", keep.c_str());

    auto exe = executablePath();
    ASSERT_TRUE(exe.ok());
    EXPECT_TRUE(exe->ends_with("win_platform_test.exe")) << *exe;
    EXPECT_TRUE(fileExists(*exe));
    std::string tmp = tempDir();
    EXPECT_FALSE(tmp.ends_with("\\")) << tmp;
    EXPECT_TRUE(fileExists(tmp));
}

}  // namespace
}  // namespace nuvani::platform

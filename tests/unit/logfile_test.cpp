// The log file: rotation at open, whole lines from several threads, lines that cannot be written.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "app/logfile.h"
#include "support/temp_home.h"

using namespace nuvani;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

TEST(LogFile, RotatesOnlyWhenOverTwoMebibytesAtOpen) {
    struct Case {
        std::uint64_t size;
        bool rotated;
    };
    for (auto c : {Case{2097152, false}, Case{2097153, true}, Case{0, false}}) {
        SCOPED_TRACE(c.size);
        testsupport::TempHome home;
        home.write("nuvani.log", std::string(c.size, 'x'));
        home.write("nuvani.log.1", "older generation\n");
        app::LogFile log([&] { return home.path("nuvani.log"); });
        log.write("first");
        if (c.rotated) {
            EXPECT_EQ(fs::file_size(home.path("nuvani.log.1")), c.size);
            EXPECT_EQ(lines(home.read("nuvani.log")).size(), 1u);
        } else {
            EXPECT_EQ(home.read("nuvani.log.1"), "older generation\n");
            EXPECT_GT(fs::file_size(home.path("nuvani.log")), c.size);
        }
        // Once open, the file is kept: growing past the limit does not rotate within the run.
        log.write(std::string(2100000, 'y'));
        log.write("after");
        EXPECT_EQ(lines(home.read("nuvani.log")).back().substr(24), "after");
    }
}

TEST(LogFile, LineFormat) {
    testsupport::TempHome home;
    app::LogFile log([&] { return home.path("nuvani.log"); });
    log.write("state=connected device=Pixel 7 err=<nil>");
    log.write("two\nlines kept as one message");
    auto text = home.read("nuvani.log");
    std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    auto ls = lines(text);
    ASSERT_EQ(ls.size(), 3u);
    EXPECT_TRUE(std::regex_search(ls[0], stamp)) << ls[0];
    EXPECT_EQ(ls[0].substr(24), "state=connected device=Pixel 7 err=<nil>");
    EXPECT_EQ(text.substr(text.size() - 30), "two\nlines kept as one message\n");
    if (testsupport::kPermissionBits) {
        EXPECT_EQ((fs::status(home.path("nuvani.log")).permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
    }
}

TEST(LogFile, TimestampIsZeroPaddedLocalTime) {
    // 2024-03-05 07:08:09.042 in the zone the test sets.
    testsupport::setTimeZone("UTC");
    auto t = std::chrono::system_clock::time_point{} + std::chrono::seconds(1709622489) + std::chrono::milliseconds(42);
    EXPECT_EQ(app::logTimestamp(t), "2024-03-05 07:08:09.042");
}

TEST(LogFile, TwoThreadsWriteWholeLines) {
    testsupport::TempHome home;
    app::LogFile log([&] { return home.path("nuvani.log"); });
    const std::string a(5000, 'a'), b(5000, 'b');
    std::thread t1([&] {
        for (int i = 0; i < 200; ++i) log.write(a);
    });
    std::thread t2([&] {
        for (int i = 0; i < 200; ++i) log.write(b);
    });
    t1.join();
    t2.join();
    auto ls = lines(home.read("nuvani.log"));
    ASSERT_EQ(ls.size(), 400u);
    for (auto& l : ls) {
        auto msg = l.substr(24);
        EXPECT_TRUE(msg == a || msg == b);
    }
}

TEST(LogFile, UnwritablePlaceDropsLinesAndTriesAgain) {
    testsupport::TempHome home;
    // A directory where the file should be: opening fails even for root.
    fs::create_directories(home.path("nuvani.log"));
    app::LogFile log([&] { return home.path("nuvani.log"); });
    log.write("lost");
    fs::remove(home.path("nuvani.log"));
    log.write("kept");
    auto ls = lines(home.read("nuvani.log"));
    ASSERT_EQ(ls.size(), 1u);
    EXPECT_EQ(ls[0].substr(24), "kept");
}

}  // namespace

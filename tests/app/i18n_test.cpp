#include "app/i18n.h"

#include <gtest/gtest.h>

namespace nuvani::app {
namespace {

struct I18n : ::testing::Test {
    void SetUp() override { setUILanguage("en"); }
    void TearDown() override { setUILanguage("ko"); }
};

TEST_F(I18n, FormatsAndTrims) {
    EXPECT_EQ(tr("n.connected.b", "KT", "5G"), "KT 5G · You're online.");
    EXPECT_EQ(tr("n.connected.b", "", "5G"), "5G · You're online.");
    EXPECT_EQ(tr("n.battery.b", 15), "15% left. Check that the cable charges the phone.");
    // English names today's use first, the others the allowance first.
    EXPECT_EQ(tr("n.cap80.b", 2.0, 1.7), "1.7 GB of 2.0 GB used");
    setUILanguage("ko");
    EXPECT_EQ(tr("n.cap80.b", 2.0, 1.7), "2.0GB 중 1.7GB 사용");
}

TEST_F(I18n, TextsWithoutArgumentsAreShownAsWritten) {
    EXPECT_EQ(tr("n.cap80.t"), "80% of today's allowance used");
    setUILanguage("zh");
    EXPECT_EQ(tr("tray.on"), "Nuvani · 已连接");
}

TEST_F(I18n, MissingKeyComesBackAsItself) { EXPECT_EQ(tr("no.such.key", 5), "no.such.key"); }

TEST_F(I18n, UnknownLanguageIsIgnored) {
    setUILanguage("ja");
    setUILanguage("fr");
    setUILanguage("EN");
    EXPECT_EQ(uiLanguage(), "ja");
    EXPECT_EQ(tr("tray.quit"), "終了");
}

TEST_F(I18n, Durations) {
    struct Case {
        double secs;
        const char* want;
    } cases[] = {{0, "0s"}, {59.9, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h 0m"}, {3900, "1h 5m"}, {90061, "25h 1m"}};
    for (const auto& c : cases) EXPECT_EQ(fmtSecs(std::chrono::duration<double>(c.secs)), c.want) << c.secs;
    setUILanguage("ko");
    EXPECT_EQ(fmtSecs(std::chrono::seconds(3900)), "1시간 5분");
}

TEST(FmtGB, SwitchesUnitAtOneGiB) {
    EXPECT_EQ(fmtGB(0), "0 MB");
    EXPECT_EQ(fmtGB(1073741823), "1024 MB");
    EXPECT_EQ(fmtGB(1073741824), "1.00 GB");
    EXPECT_EQ(fmtGB(2684354560), "2.50 GB");
}

}  // namespace
}  // namespace nuvani::app

#include <gtest/gtest.h>

#include "app/insights.h"

namespace nuvani::app {
namespace {

// `failed` failed probes among `total`, the others 10 ms.
std::vector<double> withLoss(int failed, int total) {
    std::vector<double> d(static_cast<size_t>(total - failed), 10.0);
    for (int i = 0; i < failed; ++i) d.push_back(-1);
    return d;
}

TEST(Quality, DeductionTable) {
    struct Case {
        const char* name;
        std::vector<double> pings;
        QualityInputs in;
        int score;
        const char* label;
        const char* advice;
    };
    const QualityInputs lte0{true, false, "LTE", 0};
    const Case cases[] = {
        {"no samples", {}, {}, 100, "excellent", ""},
        {"loss counts failures, jitter skips them", {20, 25, -1, 30}, {}, 75, "good", "loss"},
        {"wifi phone has no signal deduction", {}, {true, false, "Wi-Fi", 0}, 100, "excellent", ""},
        {"lte signal 0", {}, lte0, 55, "fair", "signal0"},
        {"signal ignored when not using the phone", {}, {false, false, "LTE", 0}, 100, "excellent", ""},
        {"signal 3 takes 5 without advice", {}, {true, false, "LTE", 3}, 95, "excellent", ""},
        {"signal 4 takes none", {}, {true, false, "LTE", 4}, 100, "excellent", ""},
        {"negative signal takes none", {}, {true, false, "LTE", -1}, 100, "excellent", ""},
        {"ping 150 is the middle band", {150}, {}, 88, "excellent", ""},
        {"ping above 150", {151}, {}, 75, "good", "ping"},
        {"ping 80", {80}, {}, 95, "excellent", ""},
        {"ping 50 takes none", {50}, {}, 100, "excellent", ""},
        {"loss 5 percent is the small band", withLoss(1, 20), {}, 90, "excellent", ""},
        {"loss 1 percent takes none", withLoss(1, 100), {}, 100, "excellent", ""},
        {"jitter above 30", {10, 50}, {}, 85, "excellent", "jitter"},
        {"jitter 15 to 30", {10, 30}, {}, 93, "excellent", ""},
        {"hot", {}, {false, true, "", 4}, 90, "excellent", "hot"},
        {"signal1 beats loss", {-1, 10}, {true, false, "5G", 1}, 45, "poor", "signal1"},
        {"ping beats signal2", {200}, {true, false, "5G", 2}, 60, "fair", "ping"},
        {"loss ties ping and comes first", {-1, 200}, {}, 50, "fair", "loss"},
        {"score floors at 0", {-1, 10, 200}, {true, true, "LTE", 0}, 0, "poor", "signal0"},
    };
    for (const auto& c : cases) {
        Quality q = quality(c.pings, c.in);
        EXPECT_EQ(q.Score, c.score) << c.name;
        EXPECT_EQ(q.Label, c.label) << c.name;
        EXPECT_EQ(q.Advice, c.advice) << c.name;
    }
}

TEST(Quality, Measurements) {
    Quality q = quality({20, 25, -1, 30}, {});
    EXPECT_DOUBLE_EQ(q.LossPct, 25);
    EXPECT_DOUBLE_EQ(q.PingMs, 30);
    EXPECT_DOUBLE_EQ(q.JitterMs, 5);
    q = quality({-1, -1}, {});
    EXPECT_DOUBLE_EQ(q.LossPct, 100);
    EXPECT_DOUBLE_EQ(q.PingMs, 0);
    EXPECT_DOUBLE_EQ(q.JitterMs, 0);
}

TEST(Quality, LabelCutOffs) {
    struct Case {
        int score;
        const char* label;
    } cases[] = {{100, "excellent"}, {85, "excellent"}, {84, "good"}, {70, "good"},
                 {69, "fair"},       {50, "fair"},      {49, "poor"}, {0, "poor"}};
    for (const auto& c : cases) EXPECT_EQ(qualityLabel(c.score), c.label) << c.score;
}

TEST(Quality, SamplesKeepTheLastThirty) {
    PingWindow window;
    for (int i = 1; i <= 31; ++i) window.add(i);
    auto pings = window.samples();
    ASSERT_EQ(pings.size(), 30u);
    EXPECT_EQ(pings.front(), 2);
    EXPECT_EQ(pings.back(), 31);
}

}  // namespace
}  // namespace nuvani::app

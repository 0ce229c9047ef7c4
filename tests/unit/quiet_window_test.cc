#include "main/quiet_window.h"

#include <gtest/gtest.h>

#include "platform/time_of_day.h"

namespace agent {
namespace {

std::tm broken_down(int hour, int minute, int second, long gmtoff = 0) {
    std::tm t{};
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_gmtoff = gmtoff;
    return t;
}

struct window_case {
    int hour, minute, second;
    long nanoseconds;
    bool quiet;
};

TEST(QuietWindow, BoundsAreExcludedAndCompareToTheNanosecond) {
    const window_case cases[] = {
        {0, 0, 0, 0, false},
        {0, 58, 59, 999'999'999, false},
        {0, 59, 0, 0, false},  // the start bound itself
        {0, 59, 0, 1, true},
        {0, 59, 59, 999'999'999, true},
        {0, 59, 60, 0, true},  // leap second
        {1, 2, 0, 0, true},
        {1, 4, 59, 999'999'999, true},
        {1, 4, 60, 500, true},  // a leap second just before the end bound
        {1, 5, 0, 0, false},    // the end bound itself
        {1, 5, 0, 1, false},
        {12, 0, 0, 0, false},
        {23, 59, 60, 999'999'999, false},
    };
    for (const auto& c : cases) {
        auto t = time_of_day_from(broken_down(c.hour, c.minute, c.second), c.nanoseconds);
        ASSERT_TRUE(t) << c.hour << ":" << c.minute << ":" << c.second;
        EXPECT_EQ(in_quiet_window(t), c.quiet)
            << c.hour << ":" << c.minute << ":" << c.second << "." << c.nanoseconds;
    }
}

TEST(QuietWindow, NoTimeOfDayCountsAsOutside) { EXPECT_FALSE(in_quiet_window(std::nullopt)); }

TEST(TimeOfDay, LeapSecondFoldsIntoSecondFiftyNine) {
    auto leap = time_of_day_from(broken_down(0, 59, 60), 250);
    ASSERT_TRUE(leap);
    EXPECT_EQ(leap->seconds, 59 * 60 + 59);
    EXPECT_EQ(leap->nanoseconds, 1'000'000'250);

    auto double_leap = time_of_day_from(broken_down(23, 59, 61), 0);
    ASSERT_TRUE(double_leap);
    EXPECT_EQ(double_leap->seconds, 86'399);
    EXPECT_EQ(double_leap->nanoseconds, 2'000'000'000);

    auto last_ordinary = time_of_day_from(broken_down(0, 59, 59), 999'999'999);
    EXPECT_TRUE(*last_ordinary < *leap);
    EXPECT_FALSE(*leap < *leap);
}

TEST(TimeOfDay, FieldsOutsideADayGiveNoTime) {
    struct bad_case {
        const char* what;
        std::tm local;
        long nanoseconds;
    };
    const bad_case cases[] = {
        {"hour 24", broken_down(24, 0, 0), 0},
        {"negative hour", broken_down(-1, 0, 0), 0},
        {"minute 60", broken_down(1, 60, 0), 0},
        {"negative minute", broken_down(1, -1, 0), 0},
        {"second 62", broken_down(1, 1, 62), 0},
        {"negative second", broken_down(1, 1, -1), 0},
        {"offset of a day ahead", broken_down(1, 1, 1, 86'400), 0},
        {"offset of a day behind", broken_down(1, 1, 1, -86'400), 0},
        {"negative nanoseconds", broken_down(1, 1, 1), -1},
        {"a whole second of nanoseconds", broken_down(1, 1, 1), 1'000'000'000},
    };
    for (const auto& c : cases) EXPECT_FALSE(time_of_day_from(c.local, c.nanoseconds)) << c.what;

    EXPECT_TRUE(time_of_day_from(broken_down(23, 59, 59, 86'399), 999'999'999));
    EXPECT_TRUE(time_of_day_from(broken_down(0, 0, 0, -86'399), 0));
}

}  // namespace
}  // namespace agent

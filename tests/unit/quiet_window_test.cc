/*
 * Checks that a time of day is quiet only strictly between 00:59:00 and 01:05:00, and that the
 * values leading to that answer are right. A clock reading or a broken-down local time becomes an
 * optional time of day, which in_quiet_window then judges; an empty one counts as outside. The
 * last test sets TZ for the whole process and puts it back at its end, so nothing else may depend
 * on the zone while it runs.
 */
#include "main/quiet_window.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "platform/local_time.h"
#include "platform/time_of_day.h"

namespace agent {
namespace {

// Sets just the clock fields and the offset from UTC in seconds, and leaves the date zero. Nothing
// is normalised, so hour 24 or second 62 reaches the tested code as written.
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

// A leap second must not roll into the next minute. 01:04:60 plus 500 ns becomes second 3899 with
// 1,000,000,500 ns, still below the end bound at second 3900; rolled over, it would be 01:05:00
// and outside.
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

// Seconds past 59 move into the nanoseconds, which may therefore exceed a whole second, while the
// seconds stay below 86,400 even at 23:59:61.
TEST(TimeOfDay, LeapSecondFoldsIntoSecondFiftyNine) {
    auto leap = time_of_day_from(broken_down(0, 59, 60), 250);
    ASSERT_TRUE(leap);
    EXPECT_EQ(leap->seconds, 59 * 60 + 59);
    EXPECT_EQ(leap->nanoseconds, 1'000'000'250);

    auto double_leap = time_of_day_from(broken_down(23, 59, 61), 0);
    ASSERT_TRUE(double_leap);
    EXPECT_EQ(double_leap->seconds, 86'399);
    EXPECT_EQ(double_leap->nanoseconds, 2'000'000'000);

    // Both times have second 3599, so the nanoseconds decide: 999,999,999 is less than
    // 1,000,000,250. The order is strict, so a time is not less than itself.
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

    // The widest offsets still accepted, one second short of a day either way.
    EXPECT_TRUE(time_of_day_from(broken_down(23, 59, 59, 86'399), 999'999'999));
    EXPECT_TRUE(time_of_day_from(broken_down(0, 0, 0, -86'399), 0));
}

// Readings of the wall clock, through the C library's local zone, give the
// time of day; past January 2038 too, where a 32-bit time_t would overflow
// (armhf builds with 64-bit time, and this runs there under qemu).
TEST(LocalTimeOfDay, ReadingsBeforeAndAfter2038) {
    struct reading_case {
        std::int64_t seconds;  // since 1970, UTC
        long nanoseconds;
        // POSIX zone strings count hours west of UTC as positive, so "QAT-2" lies two hours east:
        // 3630 + 7200 = 10,830 seconds, or 03:00:30.
        const char* zone;
        std::int64_t expected_seconds;  // since local midnight
    };
    const reading_case cases[] = {
        {1'797'292'800, 5, "UTC0", 0},  // 2026-12-15 00:00:00
        {2'147'483'647, 0, "UTC0",
         3 * 3600 + 14 * 60 + 7},  // 2038-01-19 03:14:07, the last 32-bit second
        {2'147'483'648, 0, "UTC0", 3 * 3600 + 14 * 60 + 8},
        {2'208'988'800 + 3630, 999'999'999, "UTC0", 3630},  // 2040-01-01 01:00:30
        {2'208'988'800 + 3630, 1, "QAT-2", 3 * 3600 + 30},  // the same, two hours east
        {4'102'444'800, 0, "UTC0", 0},                      // 2100-01-01
    };
    const char* saved = getenv("TZ");
    // Copied before the first setenv, which may invalidate the pointer from getenv. After that the
    // pointer serves only to tell an unset TZ from an empty one.
    std::string saved_zone = saved ? saved : "";
    for (const auto& c : cases) {
        setenv("TZ", c.zone, 1);
        // localtime_r need not look at TZ again by itself, so each change is followed by tzset.
        tzset();
        timespec now{};
        now.tv_sec = static_cast<time_t>(c.seconds);
        now.tv_nsec = c.nanoseconds;
        auto t = local_time_of_day_at(now);
        ASSERT_TRUE(t) << c.seconds;
        EXPECT_EQ(t->seconds, c.expected_seconds) << c.seconds << " in " << c.zone;
        EXPECT_EQ(t->nanoseconds, c.nanoseconds) << c.seconds;
    }
    // 2040-01-01 01:00:30 lies in the quiet window.
    setenv("TZ", "UTC0", 1);
    tzset();
    timespec in_window{};
    in_window.tv_sec = static_cast<time_t>(2'208'988'800 + 3630);
    // Second 3630 lies between the bounds at 3540 and 3900.
    EXPECT_TRUE(in_quiet_window(local_time_of_day_at(in_window)));
    if (saved)
        setenv("TZ", saved_zone.c_str(), 1);
    else
        unsetenv("TZ");
    // Puts the restored zone into effect before the real clock is read.
    tzset();
    // And the clock itself can be read on this build.
    EXPECT_TRUE(read_local_time_of_day());
}

}  // namespace
}  // namespace agent

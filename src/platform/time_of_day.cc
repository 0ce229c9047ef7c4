/*
 * Range-checks the broken-down fields before any arithmetic, then folds them into seconds since
 * midnight and a fraction, so the seconds of a result never pass 86,399.
 */
#include "platform/time_of_day.h"

namespace agent {

namespace {
constexpr long nanoseconds_per_second = 1'000'000'000;
constexpr long seconds_per_day = 86'400;
// C89 allowed two leap seconds in a minute (tm_sec up to 61); accept both.
constexpr int last_leap_second = 61;
}  // namespace

std::optional<time_of_day> time_of_day_from(const std::tm& local, long nanoseconds) {
    if (local.tm_hour < 0 || local.tm_hour > 23 || local.tm_min < 0 || local.tm_min > 59 ||
        local.tm_sec < 0 || local.tm_sec > last_leap_second)
        return std::nullopt;
    if (local.tm_gmtoff <= -seconds_per_day || local.tm_gmtoff >= seconds_per_day)
        return std::nullopt;
    if (nanoseconds < 0 || nanoseconds >= nanoseconds_per_second) return std::nullopt;

    std::int64_t second = local.tm_sec;
    std::int64_t fraction = nanoseconds;
    if (second >= 60) {
        // Second 61 with 5 ns becomes second 59 with (61 - 59) * 1e9 + 5 = 2,000,000,005, which
        // sorts after second 60, whose fraction stays below 2e9.
        fraction += (second - 59) * nanoseconds_per_second;
        second = 59;
    }
    return time_of_day{local.tm_hour * 3600 + local.tm_min * 60 + second, fraction};
}

}  // namespace agent

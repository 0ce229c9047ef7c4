// A local wall-clock time of day, and how it is formed from a broken-down
// time. Pure: no clock is read here.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>

namespace agent {

struct time_of_day {
    std::int64_t seconds;      // since local midnight, 0 to 86,399
    std::int64_t nanoseconds;  // below 1e9, or 1e9 plus the nanoseconds within a leap second
};

// Seconds decide first; the fraction only when the seconds are equal.
constexpr bool operator<(const time_of_day& a, const time_of_day& b) {
    return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanoseconds < b.nanoseconds;
}

// Forms the time of day from `localtime_r`'s result and the clock's
// nanoseconds. A leap second (tm_sec 60 or 61) is folded into second 59 with a
// fraction of a second or more, so 00:59:60 sorts after 00:59:59.999999999.
// Returns nothing when the fields can't describe a time of a day: hour,
// minute or second out of range, a zone offset of a day or more, or
// nanoseconds outside [0, 1e9).
std::optional<time_of_day> time_of_day_from(const std::tm& local, long nanoseconds);

}  // namespace agent

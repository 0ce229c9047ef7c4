// The local time of day, from the wall clock and the C library's local zone.
#pragma once

#include <time.h>

#include <optional>

#include "platform/time_of_day.h"

namespace agent {

// Reads CLOCK_REALTIME and converts it with localtime_r. The zone is whatever
// the C library has loaded (TZ, else the system's zone file); nothing here
// asks it to reload. Returns nothing when no time of day can be formed: the
// clock can't be read or lies before 1970, or localtime_r fails or reports
// fields outside a day.
std::optional<time_of_day> read_local_time_of_day();

// The same for a given reading of the wall clock.
std::optional<time_of_day> local_time_of_day_at(const timespec& now);

}  // namespace agent

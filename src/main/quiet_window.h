// Whether a cycle falls in the nightly quiet window.
#pragma once

#include <optional>

#include "platform/time_of_day.h"

namespace agent {

// True strictly between the window's bounds, at nanosecond resolution.
//
// A cycle for which no time of day could be formed (a clock before 1970, a
// failing localtime_r, fields outside a day) counts as outside the window:
// a broken clock must never stop supervision, and at worst it costs a check
// during the night.
bool in_quiet_window(const std::optional<time_of_day>& now);

}  // namespace agent

/*
 * Compares an optional time with two exclusive bounds; 00:59:00 itself is outside.
 */
#include "main/quiet_window.h"

#include "main/agent_constants.h"

namespace agent {

bool in_quiet_window(const std::optional<time_of_day>& now) {
    return now && quiet_window_start < *now && *now < quiet_window_end;
}

}  // namespace agent

// The player check: one look at the process table per cycle.
#pragma once

#include <string_view>

#include "platform/process_table.h"

namespace agent {

enum class player_status {
    missing,      // no process's name holds the pattern
    not_running,  // some do, none in state R
    running,      // at least one of them is in state R
};

// True when `name` holds `pattern` as a contiguous run of bytes.
bool name_matches(std::string_view name, std::string_view pattern);

// What the snapshot says about the player. Only the state letter R counts
// as running; every match is looked at, and one running match is enough.
player_status assess_player(const process_snapshot& snapshot);

// Takes a fresh snapshot, writes one status line and, when the player is
// missing or not running, launches it once. Reports nothing.
void check_player();

}  // namespace agent

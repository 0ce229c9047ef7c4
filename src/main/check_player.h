// The player check: one look at the process table per cycle.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/process_table.h"

namespace agent {

enum class player_status {
    missing,      // no process of the agent's user has a name holding the pattern
    not_running,  // some do, none in state R
    running,      // at least one of them is in state R
};

// True when `name` holds `pattern` as a contiguous run of bytes.
bool name_matches(std::string_view name, std::string_view pattern);

// True when the check looks up the owner of a process of this name: only
// then can the process count as the player.
bool owner_wanted(std::string_view name);

// What the snapshot says about the player. A process counts only when its
// name matches and its real and effective uids are both `own_uid`: another
// user's busy process named like the player must not pass for it, and one
// whose owner is unknown counts for nobody. Only the state letter R counts
// as running; every match is looked at, and one running match is enough.
player_status assess_player(const process_snapshot& snapshot, std::uint32_t own_uid);

// Takes a fresh snapshot, writes one status line and, when the player is
// missing or not running, launches it once. Reports nothing.
void check_player();

}  // namespace agent

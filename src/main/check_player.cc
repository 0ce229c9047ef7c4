/*
 * Decides from one process snapshot whether the player runs, reports the verdict as a status line
 * and launches the player unless it runs. The name test serves twice, as the filter handed to the
 * snapshot and again in the decision, so both must agree on which names need an owner.
 */
#include "main/check_player.h"

#include <unistd.h>

#include "main/agent_constants.h"
#include "main/start_process.h"
#include "main/status_line.h"

namespace agent {

bool name_matches(std::string_view name, std::string_view pattern) {
    return name.find(pattern) != std::string_view::npos;
}

bool owner_wanted(std::string_view name) { return name_matches(name, player_name_pattern); }

namespace {
bool owned_by(const process_entry& entry, std::uint32_t uid) {
    // An unknown owner fails here, before either id is read.
    return entry.owner && entry.owner->real == uid && entry.owner->effective == uid;
}
}  // namespace

player_status assess_player(const process_snapshot& snapshot, std::uint32_t own_uid) {
    bool found = false;
    for (const process_entry& entry : snapshot) {
        if (!name_matches(entry.name, player_name_pattern)) continue;
        if (!owned_by(entry, own_uid)) continue;
        // A running match settles it at once, whatever state earlier matches had; the others only
        // rule out missing.
        if (entry.state == 'R') return player_status::running;
        found = true;
    }
    return found ? player_status::not_running : player_status::missing;
}

void check_player() {
    // The agent never changes its uids, so asking once is enough.
    static const std::uint32_t own_uid = geteuid();
    const process_snapshot snapshot = take_snapshot(owner_wanted);
    switch (assess_player(snapshot, own_uid)) {
        case player_status::running:
            write_status_line(line_player_running);
            break;
        case player_status::not_running:
            write_status_line(line_player_not_running);
            start_process();
            break;
        case player_status::missing:
            write_status_line(line_player_missing);
            start_process();
            break;
    }
    // The snapshot is released here, after any launch has returned.
}

}  // namespace agent

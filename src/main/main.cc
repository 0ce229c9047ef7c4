// QuorvellaAgent: keeps the player running. Every cycle reads the local
// time; inside the nightly quiet window it only says so, otherwise it checks
// the process table and launches the player when needed; then it pauses.
// It never ends on its own: a signal from outside, or a status line that
// can't be written, ends it.

#include "main/agent_constants.h"
#include "main/check_player.h"
#include "main/quiet_window.h"
#include "main/start_process.h"
#include "main/startup.h"
#include "main/status_line.h"
#include "platform/local_time.h"
#include "platform/pause.h"

// Arguments and standard input are ignored.
int main() {
    agent::ensure_standard_descriptors();
    agent::keep_inherited_descriptors_from_launches();
    agent::ignore_broken_pipe();
    for (;;) {
        // The shell of the last launch has long exited by now.
        agent::reap_finished_children();
        if (agent::in_quiet_window(agent::read_local_time_of_day()))
            agent::write_status_line(agent::line_not_checking);
        else
            agent::check_player();
        agent::sleep_full(agent::check_pause_seconds);
    }
}

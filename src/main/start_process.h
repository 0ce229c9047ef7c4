// Launching the player through the shell, and collecting finished shells.
#pragma once

namespace agent {

// Writes "Start the process", then starts `bash -c "<player> &"` with its
// standard output and error on /dev/null, an empty signal mask and SIGPIPE
// at its default. Returns once the shell has been executed or has failed to
// be; any failure is dropped, and the next cycle is the retry.
void start_process();

// Starts the launch command and returns 0 or the error number of the step
// that failed. Every descriptor it opens is closed again before it returns.
int launch_player();

// Collects the exit status of every child that has already ended, without
// waiting for one that hasn't. The shells exit as soon as the player is in
// the background; without this each launch would leave a zombie behind.
void reap_finished_children();

}  // namespace agent

#!/usr/bin/env bash
# What one player check sees and does, against real processes in a private
# process table. The stand-in "bash" on PATH records launches instead of
# starting anything, so a case sees exactly one check's decision.
. "$(dirname "$0")/lib.sh" "$@"

# Runs the agent for one check and compares its status lines and the number
# of launches it attempted.
expect_one_check() {  # expected-lines expected-launches
    PATH=$RECORDER:$PATH start_agent
    local want_lines
    want_lines=$(tr '|' '\n' <<<"$1" | wc -l)
    wait_for_lines "$want_lines"
    wait_for_launches "$2"
    stop_agent
    expect_eq "status lines" "$1" "$(first_lines 10)"
    expect_eq "launches" "$2" "$(launch_records)"
}

player_absent() {
    expect_one_check "Progress is not running|Start the process" 1
}

player_running() {
    make_player busy
    "$PLAYER" &
    wait_for_state $! R
    expect_one_check "Process is running" 0
}

player_sleeping_gets_a_second_instance() {
    make_player sleeping
    "$PLAYER" &
    local first=$!
    wait_for_state "$first" S
    expect_one_check "Process not in running modes|Start the process" 1
    expect_eq "first instance untouched" S "$(state_of "$first")"
}

player_stopped_is_left_stopped() {
    make_player sleeping
    "$PLAYER" &
    local first=$!
    wait_for_state "$first" S
    kill -STOP "$first"
    wait_for_state "$first" T
    expect_one_check "Process not in running modes|Start the process" 1
    expect_eq "stopped instance untouched" T "$(state_of "$first")"
}

player_zombie() {
    make_player exiting /opt/dead/quorvellaplayer
    # The parent becomes sleep and never collects its child.
    sh -c '/opt/dead/quorvellaplayer & exec sleep 100000' &
    local zombie="" i
    for ((i = 0; i < 200; i++)); do
        zombie=$(pids_named quorvellaplayer)
        [ -n "$zombie" ] && break
        sleep 0.05
    done
    [ -n "$zombie" ] || fail "no zombie player appeared"
    wait_for_state "$zombie" Z
    expect_one_check "Process not in running modes|Start the process" 1
}

one_running_among_several_means_running() {
    make_player sleeping /opt/a/quorvellaplayer
    make_player busy
    /opt/a/quorvellaplayer &
    wait_for_state $! S
    /opt/a/quorvellaplayer &
    wait_for_state $! S
    "$PLAYER" &
    wait_for_state $! R
    expect_one_check "Process is running" 0
}

several_asleep_means_one_launch() {
    make_player sleeping
    local i
    for i in 1 2 3; do
        "$PLAYER" &
        wait_for_state $! S
    done
    expect_one_check "Process not in running modes|Start the process" 1
}

# The kernel cuts command names to 15 bytes, the pattern's length: a longer
# executable name that starts with the pattern still matches.
longer_executable_name_matches() {
    make_player busy /opt/v2/quorvellaplayer-v2
    /opt/v2/quorvellaplayer-v2 &
    wait_for_state $! R
    expect_one_check "Process is running" 0
}

only_the_kernel_command_name_counts() {
    # Same letters in another case; the pattern later in a longer name (cut
    # away by the kernel); the pattern only in argv[0]; a shell whose command
    # line names the player's path.
    make_player busy /opt/x/QuorvellaPlayer
    make_player busy /opt/x/my-quorvellaplayer
    local pid
    for pid in /opt/x/QuorvellaPlayer /opt/x/my-quorvellaplayer; do
        "$pid" &
        wait_for_state $! R
    done
    (exec -a quorvellaplayer sleep 100000) &
    bash -c "sleep 100000; : $PLAYER" &
    sleep 0.2
    expect_one_check "Progress is not running|Start the process" 1
}

hostile_names_beside_a_sleeping_player() {
    make_player sleeping
    "$PLAYER" &
    wait_for_state $! S
    # Busy processes whose names try to pass for a running player's stat line.
    local name
    for name in 'a) R (b' 'x (quorvella' ') R 1 1 1' $'new\nline R' $'\xff\xfe) R'; do
        bash -c 'printf "%s" "$1" >/proc/$$/comm; while :; do :; done' _ "$name" &
        wait_for_state $! R
    done
    expect_one_check "Process not in running modes|Start the process" 1
}

# Only processes whose real and effective uids are both the agent's own
# count. Each of these, running and named like the player, would be taken
# for it by a check that trusted names, the owner the kernel shows for the
# files of /proc/<pid> (root for a non-dumpable process), or the effective
# uid alone. The last is the helper: a shell would drop the effective uid.
# setpriv is itself in state R before its exec: wait for the player's name too.
wait_for_busy_player() {  # pid
    local i
    for ((i = 0; i < WAIT_SECONDS * 20; i++)); do
        [ "$(cat "/proc/$1/comm" 2>/dev/null)" = quorvellaplayer ] && break
        sleep 0.05
    done
    wait_for_state "$1" R
}

other_users_busy_players_do_not_count() {
    command -v setpriv >/dev/null || skip_unless_ci "setpriv missing (apt-get install util-linux)"
    make_player busy
    cp "$HELPER" "$WORK/helper"  # where user nobody can run it
    local pid
    setpriv --reuid=65534 --regid=65534 --clear-groups "$PLAYER" &
    wait_for_busy_player $!
    setpriv --reuid=65534 --regid=65534 --clear-groups "$WORK/helper" busy-undumpable quorvellaplayer &
    pid=$!
    wait_for_busy_player "$pid"
    expect_eq "owner shown for the non-dumpable process" 0 "$(stat -c %u "/proc/$pid/stat")"
    setpriv --ruid=65534 --euid=0 --regid=65534 --clear-groups "$WORK/helper" busy-undumpable quorvellaplayer &
    pid=$!
    wait_for_busy_player "$pid"
    expect_eq "real and effective uid" "65534 0" "$(awk '/^Uid:/ { print $2, $3 }' "/proc/$pid/status")"
    expect_one_check "Progress is not running|Start the process" 1
}

# The agent's own, non-dumpable, still counts: its status says whose it is.
own_undumpable_player_counts() {
    "$HELPER" busy-undumpable quorvellaplayer &
    wait_for_state $! R
    expect_one_check "Process is running" 0
}

arguments_are_ignored() {
    make_player busy
    "$PLAYER" &
    wait_for_state $! R
    PATH=$RECORDER:$PATH start_agent --help -x "Not checking" /dev/null
    wait_for_lines 1
    stop_agent
    expect_eq "status lines" "Process is running" "$(first_lines 10)"
    expect_eq "launches" 0 "$(launch_records)"
}

cases player_absent player_running player_sleeping_gets_a_second_instance \
    player_stopped_is_left_stopped player_zombie one_running_among_several_means_running \
    several_asleep_means_one_launch longer_executable_name_matches \
    only_the_kernel_command_name_counts hostile_names_beside_a_sleeping_player \
    other_users_busy_players_do_not_count own_undumpable_player_counts arguments_are_ignored

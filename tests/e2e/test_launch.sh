#!/usr/bin/env bash
# What the shell receives from a launch, what the agent keeps afterwards, and
# a real launch through bash. The agent is started with only descriptors 0, 1
# and 2 open, SIGUSR1 blocked, SIGUSR2 ignored and a lowered soft open-file
# limit (see e2e_helper), so each of these shows whether it was passed on.
. "$(dirname "$0")/lib.sh" "$@"

# A field of the stand-in shell's record of the (single) launch.
recorded() { sed -n "s/^$1 //p" "$QA_RECORD_DIR"/launch.*.txt 2>/dev/null | paste -sd'|'; }

shell_receives_the_launch_contract() {
    echo "input for the player" >"$WORK/stdin"
    mkdir "$WORK/cwd"
    cd "$WORK/cwd" || return
    export QA_MARK="two words; and \$symbols"
    PATH=$RECORDER:$PATH "$HELPER" start "$AGENT" >"$WORK/out" 2>"$WORK/err" <"$WORK/stdin" &
    AGENT_PID=$!
    wait_for_lines 2
    wait_for_launches 1

    expect_eq "status lines" "Progress is not running|Start the process" "$(first_lines 5)"
    expect_eq "argv" "0 bash|1 -c|2 /opt/QuorvellaPlayer/quorvellaplayer &" "$(recorded arg)"
    expect_eq "descriptors" "0 $WORK/stdin r|1 /dev/null w|2 /dev/null w" "$(recorded fd)"
    expect_eq "signal mask" 0000000000000000 "$(recorded sigblk)"
    # SIGUSR2 (bit 11) stays ignored as exec passes it on; SIGPIPE (bit 12),
    # ignored in the agent, is back at its default. Signals 32 and 33 (bits
    # 31 and 32) are the C library's own: glibc's posix_spawn leaves them
    # ignored in every child, and programs that use them install handlers.
    expect_eq "ignored signals" 800 "$(printf '%x' $((0x$(recorded sigign) & ~0x180000000)))"
    local hard
    hard=$(ulimit -Hn)
    expect_eq "open-file limit raised to the hard limit" "$hard $hard" "$(recorded nofile)"
    expect_eq "working directory" "$WORK/cwd" "$(recorded cwd)"
    expect_eq "parent" "$AGENT_PID" "$(recorded ppid)"
    local agent_pgid agent_sid
    read -r agent_pgid agent_sid < <(ps -o pgid=,sid= -p "$AGENT_PID")
    expect_eq "process group and session" "$agent_pgid sid $agent_sid" "$(recorded pgid)"
    # Not cmp -s: it trusts the size that /proc reports, which is 0.
    cmp "/proc/$AGENT_PID/environ" "$QA_RECORD_DIR"/launch.*.env >/dev/null ||
        fail "environment differs from the agent's: $(diff <(tr '\0' '\n' <"/proc/$AGENT_PID/environ") <(tr '\0' '\n' <"$QA_RECORD_DIR"/launch.*.env))"
    grep -qz '^QA_MARK=two words; and \$symbols$' "$QA_RECORD_DIR"/launch.*.env ||
        fail "QA_MARK did not reach the shell"
    stop_agent
}

# Descriptors that the agent's parent left open without close-on-exec (a
# file, a pipe, sockets) stay with the agent but never reach the shell.
inherited_descriptors_stay_out_of_the_shell() {
    PATH=$RECORDER:$PATH "$HELPER" start-inheriting "$AGENT" >"$WORK/out" 2>"$WORK/err" </dev/null &
    AGENT_PID=$!
    wait_for_lines 2
    wait_for_launches 1
    expect_eq "shell's descriptors" "0 /dev/null r|1 /dev/null w|2 /dev/null w" "$(recorded fd)"
    expect_eq "agent's descriptors" "0 1 2 3 4 5 6 7 100" "$(open_descriptors_of "$AGENT_PID")"
    expect_eq "standard error" "" "$(cat "$WORK/err")"
    stop_agent
}

# A shell that stays alive long after its launch (a slow bash, a player run
# in the foreground by mistake) holds nothing up: later cycles go on and
# their lines appear, and the agent does not wait for the shell.
long_lived_shell_does_not_hold_the_cycle() {
    mkdir "$WORK/slow"
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec sleep 100000\n' >"$WORK/slow/bash"
    chmod +x "$WORK/slow/bash"
    PATH=$WORK/slow:$PATH start_agent_fast "2026-12-15 14:00:00"
    wait_for_lines 6
    expect_eq "status lines" \
        "Progress is not running|Start the process|Progress is not running|Start the process|Progress is not running|Start the process" \
        "$(first_lines 6)"
    local children
    children=$(between_checks children_by_state "$AGENT_PID")
    [[ $children == "0 "[3-9] ]] || fail "expected 3 or more shells still running, none collected early: $children"
    stop_agent
}

closed_stdin_reaches_the_shell_as_dev_null() {
    PATH=$RECORDER:$PATH "$HELPER" start "$AGENT" >"$WORK/out" 2>"$WORK/err" <&- &
    AGENT_PID=$!
    wait_for_lines 2
    wait_for_launches 1
    expect_eq "descriptors" "0 /dev/null rw|1 /dev/null w|2 /dev/null w" "$(recorded fd)"
    stop_agent
}

closed_stdout_runs_normally() {
    PATH=$RECORDER:$PATH "$HELPER" start "$AGENT" >&- 2>"$WORK/err" </dev/null &
    AGENT_PID=$!
    wait_for_launches 1
    expect_eq "launches" 1 "$(launch_records)"
    expect_eq "agent's standard output" /dev/null "$(readlink "/proc/$AGENT_PID/fd/1")"
    kill -0 "$AGENT_PID" 2>/dev/null || fail "agent ended"
    expect_eq "standard error" "" "$(cat "$WORK/err")"
    stop_agent
}

# When /dev/null can't be opened (here a read-only file is mounted over it),
# a closed standard descriptor stays closed and the agent runs on: lines to
# a closed output are dropped, launches fail without a word.
unopenable_dev_null_leaves_descriptors_closed() {
    mkdir "$WORK/ro"
    mount -t tmpfs tmpfs "$WORK/ro"
    touch "$WORK/ro/null"
    mount -o remount,ro "$WORK/ro"
    # Only the agent sees it: a mount namespace of its own, in the same
    # process, which execs the agent (not through PATH: "bash" there records).
    local with_unopenable_null=(unshare --mount --propagation private
        /bin/bash -c 'mount --bind "$0" /dev/null && exec "$@"' "$WORK/ro/null")

    PATH=$RECORDER:$PATH "${with_unopenable_null[@]}" "$HELPER" start "$AGENT" <&- 2>"$WORK/err" >"$WORK/out" &
    AGENT_PID=$!
    wait_for_lines 2
    expect_eq "status lines with standard input closed" "Progress is not running|Start the process" \
        "$(first_lines 10)"
    expect_eq "descriptors" "1 2" "$(open_descriptors_of "$AGENT_PID")"
    stop_agent

    PATH=$RECORDER:$PATH "${with_unopenable_null[@]}" "$HELPER" start "$AGENT" >&- 2>"$WORK/err" </dev/zero &
    AGENT_PID=$!
    local i call=""
    for ((i = 0; i < 200; i++)); do
        read -r call _ <"/proc/$AGENT_PID/syscall" 2>/dev/null
        [ "$call" = "$CLOCK_NANOSLEEP" ] && break
        sleep 0.05
    done
    expect_eq "in its pause after the first cycle" "$CLOCK_NANOSLEEP" "$call"
    expect_eq "descriptors with standard output closed" "0 2" "$(open_descriptors_of "$AGENT_PID")"
    stop_agent
    expect_eq "standard error" "" "$(cat "$WORK/err")"
    expect_eq "launches (the shell's output can't be opened)" 0 "$(launch_records)"
}

# Over many accelerated cycles with a shell that exits at once: every launch
# still happens, the agent's descriptors stay 0, 1 and 2, and at most the
# latest shell is waiting to be collected.
repeated_launches_leave_nothing_behind() {
    PATH=$RECORDER:$PATH start_agent_fast "2026-12-15 14:00:00"
    local cycle
    for cycle in 2 4 6 8 10; do
        wait_for_lines $((cycle * 2)) || break
        expect_eq "descriptors after $cycle launches" "0 1 2" \
            "$(between_checks open_descriptors_of "$AGENT_PID")"
        local children
        children=$(between_checks children_of "$AGENT_PID")
        [[ $children == [01] ]] || fail "$children children left after $cycle launches"
    done
    stop_agent
    [ "$(launch_records)" -ge 10 ] || fail "only $(launch_records) launches recorded"
    expect_eq "standard error" "" "$(cat "$WORK/err")"
}

# Many cycles with no bash to be found: each one tries again, and failed
# attempts leave no descriptor and no process behind.
bash_missing_from_path() {
    PATH=/nonexistent FAKE_SPEED=1200 start_agent_fast "2026-12-15 14:00:00"
    wait_for_lines 60
    expect_eq "descriptors" "0 1 2" "$(between_checks open_descriptors_of "$AGENT_PID")"
    expect_eq "children" 0 "$(between_checks children_of "$AGENT_PID")"
    stop_agent
    local pairs
    pairs=$(head -n 60 "$WORK/out" | paste -d'|' - - | sort | uniq -c | awk '{$1=$1}1')
    expect_eq "every cycle tries again" "30 Progress is not running|Start the process" "$pairs"
    expect_eq "standard error" "" "$(cat "$WORK/err")"
}

# With the real bash, the launched player is detached: once the shell has
# gone, the player's parent is the namespace's init, not the agent, and the
# next check finds it running.
real_launch_through_bash() {
    make_player busy
    start_agent_fast "2026-12-15 14:00:00"
    wait_for_lines 4
    stop_agent
    expect_eq "status lines" \
        "Progress is not running|Start the process|Process is running|Process is running" \
        "$(first_lines 4)"
    local players
    players=$(pids_named quorvellaplayer)
    expect_eq "one player" 1 "$(wc -w <<<"$players")"
    local parent
    parent=$(awk '{print $4}' "/proc/$players/stat" 2>/dev/null)
    expect_eq "player's parent after the agent has gone" 1 "$parent"
    kill -0 "$players" 2>/dev/null || fail "player did not survive the agent"
}

missing_player_executable_is_launched_every_cycle() {
    start_agent_fast "2026-12-15 14:00:00"
    wait_for_lines 6
    stop_agent
    expect_eq "status lines" \
        "Progress is not running|Start the process|Progress is not running|Start the process|Progress is not running|Start the process" \
        "$(first_lines 6)"
}

cases shell_receives_the_launch_contract inherited_descriptors_stay_out_of_the_shell \
    long_lived_shell_does_not_hold_the_cycle closed_stdin_reaches_the_shell_as_dev_null \
    closed_stdout_runs_normally unopenable_dev_null_leaves_descriptors_closed \
    repeated_launches_leave_nothing_behind bash_missing_from_path \
    real_launch_through_bash missing_player_executable_is_launched_every_cycle

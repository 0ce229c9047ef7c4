#!/usr/bin/env bash
# The supervision cycle seen from outside: the quiet window in the local
# zone, a night's sequence of cycles, how status lines reach their reader,
# what ends the agent.
. "$(dirname "$0")/lib.sh" "$@"

# A POSIX TZ value under which the local time of day is now hh:mm:ss.
zone_with_local_time() {  # hh:mm:ss
    local h m s target now offset sign=+
    IFS=: read -r h m s <<<"$1"
    target=$((10#$h * 3600 + 10#$m * 60 + 10#$s))
    now=$(($(date +%s) % 86400))
    # POSIX offsets are west of UTC: local = UTC - offset.
    offset=$(((now - target + 86400) % 86400))
    ((offset > 43200)) && offset=$((offset - 86400))
    ((offset < 0)) && sign=- offset=$((-offset))
    printf 'QAT%s%d:%02d:%02d' "$sign" $((offset / 3600)) $((offset % 3600 / 60)) $((offset % 60))
}

# The window's bounds are tested to the nanosecond on the pure logic; here
# the real clock and zone must put a cycle on the right side of it.
quiet_window_in_the_local_zone() {
    local local_time expected launches=1 row=0
    while read -r local_time expected; do
        # Each row's launches in a directory of its own: a player started
        # by the row before may record itself late, on a loaded machine.
        row=$((row + 1))
        export QA_RECORD_DIR=$WORK/records-quiet-$row
        mkdir -p "$QA_RECORD_DIR"
        TZ=$(zone_with_local_time "$local_time") PATH=$RECORDER:$PATH start_agent
        wait_for_lines 1
        if [ "$expected" = Not_checking ]; then launches=0; else launches=1 && wait_for_launches 1; fi
        stop_agent
        expect_eq "first line at $local_time" "$expected" "$(first_lines 1 | tr ' ' _)"
        expect_eq "launches at $local_time" "$launches" "$(launch_records)"
    done <<'ROWS'
00:57:30 Progress_is_not_running
00:59:40 Not_checking
01:02:00 Not_checking
01:04:20 Not_checking
01:06:00 Progress_is_not_running
13:02:00 Progress_is_not_running
ROWS
    export QA_RECORD_DIR=$WORK/records
}

# A cycle at 00:58 checks; those at 01:00, 01:02 and 01:04 fall in the
# window; the one at 01:06 checks again. Each lies a faked minute (two real
# seconds at this speed) from the nearest bound, so a slow start-up on a
# loaded machine can't move a cycle across one.
a_night_of_cycles() {
    PATH=$RECORDER:$PATH FAKE_SPEED=30 start_agent_fast "2026-12-15 00:58:00"
    wait_for_lines 7
    wait_for_launches 2
    stop_agent
    expect_eq "status lines" \
        "Progress is not running|Start the process|Not checking|Not checking|Not checking|Progress is not running|Start the process" \
        "$(first_lines 7)"
    expect_eq "launches" 2 "$(launch_records)"
}

# A clock before 1970 gives no time of day; such a cycle counts as outside
# the window, though the wall clock reads 01:02 there.
clock_before_1970_still_checks() {
    PATH=$RECORDER:$PATH start_agent_fast "1969-12-31 01:02:00"
    wait_for_lines 2
    stop_agent
    expect_eq "status lines" "Progress is not running|Start the process" "$(first_lines 2)"
    # The same wall-clock time in 2026 is quiet.
    PATH=$RECORDER:$PATH start_agent_fast "2026-12-31 01:02:00"
    wait_for_lines 1
    stop_agent
    expect_eq "status lines" "Not checking" "$(first_lines 1)"
}

# A line must reach a pipe while the agent pauses, not when a buffer fills.
lines_reach_a_pipe_at_once() {
    PATH=$RECORDER:$PATH "$HELPER" start "$AGENT" 2>"$WORK/err" </dev/null | cat >"$WORK/out" &
    local i
    for ((i = 0; i < 200; i++)); do
        AGENT_PID=$(pgrep -x quorvellaagent) && break
        sleep 0.05
    done
    wait_for_lines 2
    expect_eq "status lines" "Progress is not running|Start the process" "$(first_lines 2)"
    stop_agent
}

# Each status line is one write: a socket that keeps write boundaries
# receives every line as one message, line feed included.
each_line_is_one_write() {
    PATH=$RECORDER:$PATH start_agent_fast "2026-12-15 14:00:00" start-on-seqpacket
    wait_for_lines 6
    stop_agent
    expect_eq "messages" \
        'Progress is not running\n|Start the process\n|Progress is not running\n|Start the process\n|Progress is not running\n|Start the process\n' \
        "$(first_lines 6)"
}

# A shared pipe someone made non-blocking, full when the first line comes:
# the agent waits for room instead of ending, and every line arrives whole.
full_non_blocking_output_waits_for_room() {
    PATH=$RECORDER:$PATH start_agent_fast "2026-12-15 14:00:00" start-on-full-pipe
    wait_for_lines 4
    kill -0 "$AGENT_PID" 2>/dev/null || fail "the agent ended"
    stop_agent
    expect_eq "status lines" \
        "Progress is not running|Start the process|Progress is not running|Start the process" \
        "$(first_lines 4)"
    expect_eq "standard error" "" "$(cat "$WORK/err")"
}

# Standard output that can't be written: one message on standard error,
# exit status 101.
failed_output_ends_with_101() {
    "$HELPER" start "$AGENT" >/dev/full 2>"$WORK/err" </dev/null
    expect_eq "exit status on a full device" 101 $?
    expect_eq "message" "quorvellaagent: printing to standard output failed: No space left on device" \
        "$(cat "$WORK/err")"

    # A pipe whose reader has gone: a write fails with EPIPE, which the agent
    # must see instead of being killed by SIGPIPE.
    mkfifo "$WORK/fifo"
    exec 4<>"$WORK/fifo" 5>"$WORK/fifo" 4<&-
    "$HELPER" start "$AGENT" >&5 2>"$WORK/err" </dev/null
    expect_eq "exit status on a broken pipe" 101 $?
    exec 5>&-
    expect_eq "message" "quorvellaagent: printing to standard output failed: Broken pipe" \
        "$(cat "$WORK/err")"
}

# Signals that don't end the agent neither end its pause nor break its
# loop: after a stop and continue, and signals whose default is to be
# ignored, it is still in the same pause with no new line.
signals_during_the_pause_change_nothing() {
    PATH=$RECORDER:$PATH start_agent
    wait_for_lines 2
    kill -STOP "$AGENT_PID"
    wait_for_state "$AGENT_PID" T
    kill -CONT "$AGENT_PID"
    kill -WINCH "$AGENT_PID"
    kill -URG "$AGENT_PID"
    kill -CHLD "$AGENT_PID"
    sleep 1
    wait_for_state "$AGENT_PID" S
    # After a stop the kernel resumes the sleep for its remaining time through
    # restart_syscall; otherwise it is clock_nanosleep.
    local call
    read -r call _ <"/proc/$AGENT_PID/syscall"
    [[ $call == "$RESTART_SYSCALL" || $call == "$CLOCK_NANOSLEEP" ]] ||
        fail "not in its pause: in system call $call"
    expect_eq "no new line" "Progress is not running|Start the process" "$(first_lines 10)"
    stop_agent
}

termination_signals_end_it_without_a_final_line() {
    local signal number
    for signal in TERM INT HUP; do
        PATH=$RECORDER:$PATH start_agent
        wait_for_lines 2
        kill -s "$signal" "$AGENT_PID"
        wait "$AGENT_PID"
        local status=$?
        number=$(kill -l "$signal")
        expect_eq "exit status after SIG$signal" $((128 + number)) "$status"
        expect_eq "lines after SIG$signal" "Progress is not running|Start the process" \
            "$(first_lines 10)"
    done
}

cases quiet_window_in_the_local_zone a_night_of_cycles clock_before_1970_still_checks \
    lines_reach_a_pipe_at_once each_line_is_one_write full_non_blocking_output_waits_for_room \
    failed_output_ends_with_101 signals_during_the_pause_change_nothing \
    termination_signals_end_it_without_a_final_line

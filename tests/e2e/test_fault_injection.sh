#!/usr/bin/env bash
# System calls that fail as they can on a real machine, injected with strace
# into the running agent: interrupted calls, process creation refused, opens
# refused, writes that fail. Each case attaches strace during a quiet-window
# pause (the clock is faked to 01:04 and sped up), so start-up is over and
# the first check it sees is a whole one; then it reads the lines of the
# checks that follow, and after strace has let go, that the agent goes on.
. "$(dirname "$0")/lib.sh" "$@"

# In the sanitizer build: LeakSanitizer can't run its check at exit under a
# tracer and fails the exit; the other tests of that build look for leaks.
[ -n "${ASAN_OPTIONS:-}" ] && export ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0

require_strace() {
    command -v strace >/dev/null || skip_unless_ci "strace missing (apt-get install strace)"
}

# Starts the agent and attaches strace with the given options.
start_traced() {  # strace options...
    require_strace
    start_agent_fast "2026-12-15 01:04:00"
    wait_for_lines 1 || return 1
    expect_eq "first line, before tracing" "Not checking" "$(first_lines 1)"
    strace -p "$AGENT_PID" -o "$WORK/strace" "$@" 2>"$WORK/strace.err" &
    STRACE_PID=$!
    local i
    for ((i = 0; i < WAIT_SECONDS * 20; i++)); do
        grep -q attached "$WORK/strace.err" && return 0
        sleep 0.05
    done
    fail "strace did not attach: $(cat "$WORK/strace.err")"
    return 1
}

# Lets the agent go: strace detaches when it is told to end.
stop_tracing() {
    kill "$STRACE_PID" 2>/dev/null
    wait "$STRACE_PID" 2>/dev/null
}

# Lines from the second on, that is those of the traced checks, joined by "|".
traced_lines() {  # count
    sed -n "2,$(($1 + 1))p" "$WORK/out" | paste -sd'|'
}

injected() {  # syscall
    grep -c "^$1(.*(INJECTED)" "$WORK/strace"
}

repeat_lines() {  # times line...
    local times=$1 out=()
    shift
    for ((; times > 0; times--)); do out+=("$@"); done
    local IFS='|'
    echo "${out[*]}"
}

# Every other call of each kind fails with EINTR. Close is left out: Linux
# releases the descriptor even when close reports EINTR, so it must never
# be repeated, while strace's injection skips the call and would leak it.
# So is process creation: the kernel restarts an interrupted clone itself.
interrupted_calls_are_repeated_with_a_player_running() {
    make_player busy
    "$PLAYER" &
    start_traced -e inject=openat,read,getdents64,write,wait4,clock_nanosleep,nanosleep:error=EINTR:when=1+2 ||
        return
    wait_for_lines 4
    stop_tracing
    expect_eq "lines of traced checks" "$(repeat_lines 3 "Process is running")" "$(traced_lines 3)"
    local call
    for call in openat read getdents64 write wait4 clock_nanosleep; do
        [ "$(injected "$call")" -ge 1 ] || fail "no EINTR was injected into $call"
    done
}

interrupted_calls_are_repeated_around_launches() {
    PATH=$RECORDER:$PATH start_traced \
        -e inject=openat,read,getdents64,write,wait4,clock_nanosleep,nanosleep:error=EINTR:when=1+2 ||
        return
    wait_for_lines 7
    stop_tracing
    expect_eq "lines of traced checks" \
        "$(repeat_lines 3 "Progress is not running" "Start the process")" "$(traced_lines 6)"
    wait_for_launches 3
    [ "$(launch_records)" -ge 3 ] || fail "only $(launch_records) of 3 launches reached the shell"
    grep -q '^openat(AT_FDCWD, "/dev/null".*EINTR.*(INJECTED)' "$WORK/strace" ||
        fail "no EINTR on an open of /dev/null"
    expect_eq "descriptors" "0 1 2" "$(between_checks open_descriptors_of "$AGENT_PID")"
}

# No process can be made: each launch fails without a word and leaves
# nothing behind; once creation works again, so do launches.
refused_process_creation_is_retried_next_cycle() {
    local error
    for error in EAGAIN ENOMEM; do
        rm -f "$QA_RECORD_DIR"/*
        PATH=$RECORDER:$PATH start_traced -e inject=clone,clone3,fork,vfork:error=$error || return
        wait_for_lines 5
        expect_eq "$error: launches while refused" 0 "$(launch_records)"
        # Held in its pause with a stop signal, which a tracer would see first.
        stop_tracing
        expect_eq "$error: descriptors" "0 1 2" "$(between_checks open_descriptors_of "$AGENT_PID")"
        [ "$(injected clone3)" -ge 2 ] || [ "$(injected clone)" -ge 2 ] ||
            fail "$error: injected into no process creation: $(head -c 300 "$WORK/strace")"
        local before
        before=$(line_count)
        wait_for_lines $((before + 2))
        wait_for_launches 1
        [ "$(launch_records)" -ge 1 ] || fail "$error: no launch after creation works again"
        expect_eq "$error: lines" "$(repeat_lines 3 "Progress is not running" "Start the process")" \
            "$(traced_lines 6)"
        stop_agent
    done
}

# Stat files that can't be opened leave their processes out: a running
# player unseen is a missing one. The first open under /proc in the trace is
# the check's listing, which is let through; every stat open after it is
# refused (and later listings too).
refused_stat_opens_count_as_no_player() {
    make_player busy
    "$PLAYER" &
    local error
    for error in EMFILE EACCES; do
        PATH=$RECORDER:$PATH start_traced -P /proc -e trace=openat \
            -e inject=openat:error=$error:when=2+ || return
        wait_for_lines 3
        stop_tracing
        expect_eq "$error: lines" "Progress is not running|Start the process" "$(traced_lines 2)"
        grep -q '^openat(AT_FDCWD, "/proc".* = [0-9]' "$WORK/strace" ||
            fail "$error: the listing itself was refused"
        grep -q "^openat([0-9]*, \"[0-9]*/stat\".*$error.*(INJECTED)" "$WORK/strace" ||
            fail "$error: no stat open refused"
        local before
        before=$(line_count)
        wait_for_lines $((before + 1))
        expect_eq "$error: once opens work again" "Process is running" "$(sed -n "$((before + 1))p" "$WORK/out")"
        stop_agent
    done
}

# A listing of /proc that breaks off is no listing: with a busy player among
# the entries already read, a directory read that fails after them (EIO on
# the read that would report the end) still counts as no player, and the
# agent launches. In this namespace one read holds every entry and a
# second one ends the listing, so every second read of the trace fails.
broken_off_listing_counts_as_no_player() {
    make_player busy
    "$PLAYER" &
    local player=$!
    PATH=$RECORDER:$PATH start_traced -v -e trace=getdents64 -e inject=getdents64:error=EIO:when=2+2 ||
        return
    wait_for_lines 5
    stop_tracing
    expect_eq "lines" "$(repeat_lines 2 "Progress is not running" "Start the process")" \
        "$(traced_lines 4)"
    # The read before each failure listed the player.
    grep -q '^getdents64([0-9]*, .*d_name="'"$player"'".* = [1-9][0-9]*$' "$WORK/strace" ||
        fail "no read listed the player: $(head -c 400 "$WORK/strace")"
    [ "$(injected getdents64)" -ge 2 ] || fail "EIO was injected $(injected getdents64) times"
    wait_for_launches 2
    [ "$(launch_records)" -ge 2 ] || fail "only $(launch_records) launches"
    local before
    before=$(line_count)
    wait_for_lines $((before + 1))
    expect_eq "once listings work again" "Process is running" "$(sed -n "$((before + 1))p" "$WORK/out")"
}

# /dev/null can't be opened for the shell: the launch is dropped, its first
# descriptor closed again; the next cycle tries again.
refused_dev_null_drops_the_launch() {
    local error
    for error in EMFILE EACCES; do
        rm -f "$QA_RECORD_DIR"/*
        PATH=$RECORDER:$PATH start_traced -P /dev/null -e trace=openat \
            -e inject=openat:error=$error:when=2+2 || return
        wait_for_lines 5
        expect_eq "$error: launches" 0 "$(launch_records)"
        stop_tracing
        expect_eq "$error: descriptors" "0 1 2" "$(between_checks open_descriptors_of "$AGENT_PID")"
        expect_eq "$error: lines" "$(repeat_lines 2 "Progress is not running" "Start the process")" \
            "$(traced_lines 4)"
        local before
        before=$(line_count)
        wait_for_lines $((before + 2))
        wait_for_launches 1
        [ "$(launch_records)" -ge 1 ] || fail "$error: no launch once /dev/null opens again"
        stop_agent
    done
}

# What a failed write of a status line means, by its error: a full
# non-blocking output waits, a closed one drops the line, anything else
# ends the agent with 101 and one message.
write_errors_follow_the_rule() {
    local error outcome message
    while IFS=';' read -r error outcome message; do
        PATH=$RECORDER:$PATH start_traced -e trace=write -e inject=write:error=$error:when=1 || return
        if [ "$outcome" = 101 ]; then
            wait_for_exit
            expect_eq "$error: exit status" 101 "$EXIT_STATUS"
            expect_eq "$error: message" "quorvellaagent: printing to standard output failed: $message" \
                "$(cat "$WORK/err")"
            stop_tracing
        else
            wait_for_lines 3
            stop_tracing
            expect_eq "$error: lines" "$outcome" "$(traced_lines 2)"
            kill -0 "$AGENT_PID" 2>/dev/null || fail "$error: the agent ended"
            expect_eq "$error: standard error" "" "$(cat "$WORK/err")"
            stop_agent
        fi
    done <<'ROWS'
EAGAIN;Progress is not running|Start the process
EBADF;Start the process|Progress is not running
EIO;101;Input/output error
ENOSPC;101;No space left on device
EPIPE;101;Broken pipe
ROWS
}

# A stdout that takes only part of each write (as a socket or a signal can
# make it do): a shim preloaded into the agent hands the kernel at most 7
# bytes per write, which strace can't (it fakes results, it doesn't shorten
# transfers). Every byte still arrives, in order.
short_writes_are_completed() {
    [ -r "${SHORT_WRITES:-}" ] || skip_unless_ci "the short-write shim is not built (SHORT_WRITES)"
    EXTRA_PRELOAD=$SHORT_WRITES PATH=$RECORDER:$PATH \
        start_agent_fast "2026-12-15 14:00:00" start-on-seqpacket
    # Each cycle's two lines arrive as 4 and 3 pieces.
    wait_for_lines 21
    stop_agent
    local pieces
    pieces=$(head -n 21 "$WORK/out" | tr -d '\n')
    expect_eq "bytes received" \
        "$(repeat_lines 3 'Progress is not running\n' 'Start the process\n' | tr -d '|')" \
        "${pieces:0:$((3 * (25 + 19)))}"
    expect_eq "largest piece" 7 "$(head -n 21 "$WORK/out" | sed 's/\\n/N/g' | awk '{ if (length > m) m = length } END { print m }')"
}

# On a kernel without close_range (before 5.11) the agent marks what it
# inherited through /proc/self/fd instead: the shell still gets 0, 1, 2 only.
inherited_descriptors_stay_out_without_close_range() {
    require_strace
    PATH=$RECORDER:$PATH strace -o "$WORK/strace" -e trace=close_range \
        -e inject=close_range:error=ENOSYS "$HELPER" start-inheriting "$AGENT" \
        >"$WORK/out" 2>"$WORK/err" </dev/null &
    local strace_pid=$!
    wait_for_launches 1
    read -r AGENT_PID _ <"/proc/$strace_pid/task/$strace_pid/children"
    expect_eq "shell's descriptors" "0 /dev/null r|1 /dev/null w|2 /dev/null w" \
        "$(sed -n 's/^fd //p' "$QA_RECORD_DIR"/launch.*.txt | paste -sd'|')"
    grep -q '^close_range(3, .*ENOSYS.*(INJECTED)' "$WORK/strace" || fail "close_range was not refused"
    expect_eq "agent's descriptors" "0 1 2 3 4 5 6 7 100" "$(open_descriptors_of "$AGENT_PID")"
    stop_agent
    wait "$strace_pid"
}

cases inherited_descriptors_stay_out_without_close_range interrupted_calls_are_repeated_with_a_player_running \
    interrupted_calls_are_repeated_around_launches refused_process_creation_is_retried_next_cycle \
    refused_stat_opens_count_as_no_player broken_off_listing_counts_as_no_player \
    refused_dev_null_drops_the_launch \
    write_errors_follow_the_rule short_writes_are_completed

# Shared by the end-to-end tests. Each test script defines case functions
# and ends with `run_cases NAME...`; every case runs in a private PID and
# mount namespace, with a tmpfs over /opt holding the stand-in player, so no
# other process on the machine can change the result and the machine's own
# /opt is never touched.
#
# Inside a case: $WORK is a private scratch directory, $RECORDER a directory
# holding the stand-in "bash" that records each launch into $QA_RECORD_DIR.

set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
: "${AGENT:=$here/../../build/quorvellaagent}"
: "${HELPER:=$here/../../build/tests/e2e_helper}"
AGENT=$(realpath "$AGENT")
# The agent as linked against the machine's C library, for cases that
# preload libfaketime or a shim: the shipped agent is static and ignores
# LD_PRELOAD.
AGENT_PRELOADABLE=$(realpath "${AGENT_PRELOADABLE:-$AGENT}")
HELPER=$(realpath "$HELPER")
# libfaketime lives in the machine's multiarch directory.
multiarch=$(gcc -print-multiarch 2>/dev/null || dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null)
LIBFAKETIME=${LIBFAKETIME:-/usr/lib/$multiarch/faketime/libfaketime.so.1}
PLAYER=/opt/QuorvellaPlayer/quorvellaplayer
# Generous bound on how long the agent may take to print what a case waits
# for; it only decides when a case gives up, never what passes.
WAIT_SECONDS=${WAIT_SECONDS:-30}

# --- outside the namespace -------------------------------------------------

require_sandbox() {
    local why=""
    if [ "$(id -u)" != 0 ]; then
        why="needs root for PID and mount namespaces"
    elif ! unshare --pid --fork --mount-proc --mount true 2>/dev/null; then
        why="unshare --pid --mount is not permitted here"
    elif [ ! -d /opt ]; then
        why="no /opt to mount a private tmpfs over"
    elif [ ! -x "$AGENT" ] || [ ! -x "$HELPER" ]; then
        why="build the agent and tests first ($AGENT, $HELPER)"
    fi
    [ -z "$why" ] || skip_unless_ci "$why"
}

require_faketime() {
    [ -r "$LIBFAKETIME" ] || skip_unless_ci "libfaketime missing at $LIBFAKETIME (apt-get install faketime)"
}

. "$here/../skip_unless_ci.sh"

# CASE_JOBS cases run at once (default 1, one after another): a script
# whose cases each boot a machine of their own and mostly wait on it sets
# more. Each case has its own namespaces, scratch directory and machine,
# whatever runs beside it. A line per case as it ends, with its time.
run_cases() {
    require_sandbox
    local passed=0 failed=0 skipped=0 name pid status jobs=${CASE_JOBS:-1}
    local -A scratch_of=() name_of=() started_of=()
    local -a waiting=("$@")
    while [ "${#waiting[@]}" -gt 0 ] || [ "${#name_of[@]}" -gt 0 ]; do
        while [ "${#waiting[@]}" -gt 0 ] && [ "${#name_of[@]}" -lt "$jobs" ]; do
            name=${waiting[0]}
            waiting=("${waiting[@]:1}")
            local scratch
            scratch=$(mktemp -d /tmp/qa-e2e.XXXXXX)
            # In the background, as in the foreground: bash would have a
            # job it starts with & ignore SIGINT and SIGQUIT.
            env --default-signal=INT,QUIT unshare --pid --fork --mount-proc --mount --propagation private \
                bash "$0" --inside "$scratch" "$name" >"$scratch.log" 2>&1 &
            pid=$!
            name_of[$pid]=$name scratch_of[$pid]=$scratch started_of[$pid]=$(date +%s)
        done
        # The first of them to end (wait -n forgets a job that ended
        # before it was called; wait PID does not).
        until pid=$(first_ended "${!name_of[@]}"); do sleep 0.2; done
        status=0
        wait "$pid" || status=$?
        name=${name_of[$pid]} scratch=${scratch_of[$pid]}
        local took="($(($(date +%s) - started_of[$pid])) s)"
        unset "name_of[$pid]" "scratch_of[$pid]" "started_of[$pid]"
        if [ "$status" = 0 ]; then
            echo "ok   $name $took"
            passed=$((passed + 1))
        elif [ "$status" = 77 ]; then
            echo "skip $name: $(tail -n 1 "$scratch.log")"
            skipped=$((skipped + 1))
        else
            echo "FAIL $name $took"
            sed 's/^/     /' "$scratch.log"
            failed=$((failed + 1))
        fi
        rm -rf "$scratch" "$scratch.log"
    done
    echo "$passed passed, $failed failed, $skipped skipped"
    [ "$failed" -eq 0 ] || return 1
    # All skipped: the whole script skips.
    [ "$passed" -eq 0 ] && [ "$skipped" -gt 0 ] && exit 77
    return 0
}

first_ended() {  # pid...
    local pid
    for pid in "$@"; do
        kill -0 "$pid" 2>/dev/null || { echo "$pid"; return 0; }
    done
    return 1
}

# --- inside the namespace --------------------------------------------------

if [ "${1:-}" = --inside ]; then
    WORK=$2
    mount -t tmpfs -o mode=755 tmpfs /opt || exit 1
    mount -t tmpfs -o mode=755 tmpfs "$WORK" || exit 1
    # libfaketime keeps a segment named after the pid in /dev/shm; pids
    # repeat from one namespace to the next, and a stale segment breaks it.
    mount -t tmpfs -o mode=1777 tmpfs /dev/shm || exit 1
    mkdir -p /opt/QuorvellaPlayer "$WORK/records" "$WORK/recorder"
    ln -s "$HELPER" "$WORK/recorder/bash"
    RECORDER=$WORK/recorder
    export QA_RECORD_DIR=$WORK/records
    # A case on the real clock must not land in the nightly quiet window when
    # the suite happens to run around 01:00: unless a case sets TZ itself,
    # the agent runs in a zone where it is now at least two hours from it.
    utc_hour=$(date -u +%-H)
    if ((utc_hour >= 22 || utc_hour < 4)); then
        export TZ=QAT-12
    else
        export TZ=UTC0
    fi
    CASE_FAILED=0
    CASE_FINISHED=0
    trap 'end_case $?' EXIT
    case_name=$3
fi

# Runs on every way out of a case. A case that stops before its end (an
# unset variable under set -u, say) fails, and a skip keeps its status 77.
end_case() {  # exit-status
    local status=$1
    if [ "$status" = 0 ] && [ "$CASE_FINISHED" != 1 ]; then
        echo "  the case stopped before its end"
        status=1
    fi
    [ "$status" = 0 ] && status=$CASE_FAILED
    exit "$status"
}

# The last line of every test script: outside the namespace it runs each
# named case in a namespace of its own; inside, the one case it was given.
# QA_CASES="name..." runs only those of them, for a developer who needs
# one case of a slow script; a name the script does not have is an error.
cases() {
    if [ -n "${case_name:-}" ]; then
        "$case_name"
        CASE_FINISHED=1
        exit "$CASE_FAILED"
    fi
    if [ -n "${QA_CASES:-}" ]; then
        local name
        for name in $QA_CASES; do
            [[ " $* " == *" $name "* ]] || { echo "FAIL: no case named $name in $0"; exit 1; }
        done
        set -- $QA_CASES
    fi
    run_cases "$@"
}

fail() {
    echo "  $*"
    CASE_FAILED=1
}

expect_eq() {  # what expected actual
    [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"
}

# Stand-in players. A shebang script keeps its own file name as the kernel
# command name, so each of these is named "quorvellaplayer".
make_player() {  # kind [path]: busy (state R), sleeping (state S), exiting
    local path=${2:-$PLAYER}
    mkdir -p "$(dirname "$path")"
    case $1 in
        busy) printf '#!/bin/sh\nwhile :; do :; done\n' >"$path" ;;
        sleeping) printf '#!/bin/sh\nsleep 100000\n' >"$path" ;;
        exiting) printf '#!/bin/sh\nexit 0\n' >"$path" ;;
    esac
    chmod +x "$path"
}

state_of() {
    local text
    text=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
    text=${text##*) }
    echo "${text:0:1}"
}

wait_for_state() {  # pid letter
    local i
    for ((i = 0; i < WAIT_SECONDS * 20; i++)); do
        [ "$(state_of "$1")" = "$2" ] && return 0
        sleep 0.05
    done
    fail "process $1 never reached state $2 (it is in [$(state_of "$1")])"
    return 1
}

# Pids of processes whose command name is exactly $1.
pids_named() {
    local stat
    for stat in /proc/[0-9]*/stat; do
        local text
        text=$(cat "$stat" 2>/dev/null) || continue
        text=${text#* (}
        [ "${text%) *}" = "$1" ] && basename "$(dirname "$stat")"
    done
}

# Empties the agent's output files before a start. The redirections of a
# background command happen in the child, later than the caller's next line,
# so without this a case that starts the agent twice could read the lines of
# the run before.
clear_output() { : >"$WORK/out" && : >"$WORK/err"; }

# Starts the agent through the helper: only descriptors 0, 1 and 2 open,
# SIGUSR1 blocked, SIGUSR2 ignored, a lowered soft open-file limit. Extra
# arguments go to the agent. Standard output goes to $WORK/out unless the
# caller redirects.
start_agent() {
    clear_output
    "$HELPER" start "$AGENT" "$@" >"$WORK/out" 2>"$WORK/err" </dev/null &
    AGENT_PID=$!
}

# The same with the clock faked: it starts at the given UTC wall-clock time
# and runs FAKE_SPEED times as fast, so by default the 120-second pause
# lasts two seconds.
# A second argument picks another way to start it (see e2e_helper);
# EXTRA_PRELOAD names a library preloaded beside libfaketime.
start_agent_fast() {  # start-time [start role]
    local start=$1 role=${2:-start}
    require_faketime
    clear_output
    LD_PRELOAD=$LIBFAKETIME${EXTRA_PRELOAD:+:$EXTRA_PRELOAD} FAKETIME="@$start x${FAKE_SPEED:-60}" TZ=UTC \
        "$HELPER" "$role" "$AGENT_PRELOADABLE" >"$WORK/out" 2>"$WORK/err" </dev/null &
    AGENT_PID=$!
}

line_count() { wc -l <"${1:-$WORK/out}"; }

wait_for_lines() {  # count [file]
    local i
    for ((i = 0; i < WAIT_SECONDS * 20; i++)); do
        [ "$(line_count "${2:-}")" -ge "$1" ] && return 0
        kill -0 "$AGENT_PID" 2>/dev/null || break
        sleep 0.05
    done
    fail "expected $1 lines, got: $(tr '\n' '|' <"${2:-$WORK/out}")"
    return 1
}

# Waits for the agent to end by itself; sets EXIT_STATUS to its exit
# status, or to "still running".
wait_for_exit() {
    local i
    for ((i = 0; i < WAIT_SECONDS * 20; i++)); do
        kill -0 "$AGENT_PID" 2>/dev/null || break
        sleep 0.05
    done
    EXIT_STATUS="still running"
    kill -0 "$AGENT_PID" 2>/dev/null && return
    wait "$AGENT_PID"
    EXIT_STATUS=$?
}

stop_agent() {
    kill -KILL "$AGENT_PID" 2>/dev/null
    wait "$AGENT_PID" 2>/dev/null
}

# The first N status lines, joined with "|".
first_lines() { head -n "$1" "${2:-$WORK/out}" | paste -sd'|'; }

launch_records() { ls "$QA_RECORD_DIR"/launch.*.txt 2>/dev/null | wc -l; }

# The stand-in shell records a launch just after the agent's line for it.
wait_for_launches() {  # count
    local i
    for ((i = 0; i < WAIT_SECONDS * 20 && $(launch_records) < $1; i++)); do sleep 0.05; done
}

# The numbers /proc/<pid>/syscall reports for the pause: clock_nanosleep,
# nanosleep, and restart_syscall, through which the kernel resumes a sleep
# after a stop. They differ by architecture.
case $(uname -m) in
    aarch64) PAUSE_CALLS="115 101 128" ;;
    arm*) PAUSE_CALLS="265 162 0" ;;
    *) PAUSE_CALLS="230 35 219" ;;
esac
read -r CLOCK_NANOSLEEP _ RESTART_SYSCALL <<<"$PAUSE_CALLS"

# Whether process $1 is blocked in its pause.
in_pause() {
    local call
    read -r call _ <"/proc/$1/syscall" 2>/dev/null
    [ -n "$call" ] && [[ " $PAUSE_CALLS " == *" $call "* ]]
}

# Runs a command in this shell while the agent is held stopped inside its
# pause, so what it sees lies between two checks: mid-check the agent
# legitimately holds a stat file, /dev/null or a shell being spawned. Fails
# if the agent was not caught in its pause this time. The pause goes on for
# its remaining time after the stop.
with_agent_held_in_pause() {  # command...
    in_pause "$AGENT_PID" || return 1
    kill -STOP "$AGENT_PID" 2>/dev/null || return 1
    local caught=1
    if wait_for_state "$AGENT_PID" T && in_pause "$AGENT_PID"; then
        "$@"
        caught=0
    fi
    kill -CONT "$AGENT_PID" 2>/dev/null
    return "$caught"
}

# Prints what a command prints between two checks of the agent.
between_checks() {  # command...
    local i
    for ((i = 0; i < WAIT_SECONDS * 100; i++)); do
        with_agent_held_in_pause take_sample "$@" && { echo "$SAMPLE"; return 0; }
        sleep 0.01
    done
    echo "(no sample between checks)"
}

take_sample() { SAMPLE=$("$@"); }

# The children of process $1: "<ended, not yet collected> <still running>".
children_by_state() {  # pid
    local stat text zombies=0 running=0
    for stat in /proc/[0-9]*/stat; do
        { read -r text <"$stat"; } 2>/dev/null || continue
        text=${text##*) }
        [[ $text == ?" $1 "* ]] || continue
        if [[ $text == Z* ]]; then zombies=$((zombies + 1)); else running=$((running + 1)); fi
    done
    echo "$zombies $running"
}

children_of() {  # pid
    local zombies running
    read -r zombies running < <(children_by_state "$1")
    echo $((zombies + running))
}

# The agent's open descriptors in ascending order, less the one libfaketime
# keeps for itself in processes it is preloaded into. Shell builtins but for
# readlink of descriptors above 2, so the soak can sample within one pause.
open_descriptors_of() {
    local fd number list=()
    for fd in "/proc/$1/fd/"*; do
        number=${fd##*/}
        [[ $number -gt 2 && $(readlink "$fd") == /dev/shm/faketime_shm_* ]] && continue
        list[number]=$number  # an indexed array lists its indices in order
    done
    echo "${list[*]}"
}

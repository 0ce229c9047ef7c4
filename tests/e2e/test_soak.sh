#!/usr/bin/env bash
# Hundreds of cycles in well under a minute: libfaketime makes the
# 120-second pause last 50 ms. The player is missing, so every cycle
# launches a real bash.
. "$(dirname "$0")/lib.sh" "$@"
require_faketime

CYCLES=${SOAK_CYCLES:-500}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$AGENT_PID/status"; }

# One sample, taken while the agent is held in its pause; at most one per
# pause, so the agent spends most of its time running its cycles.
#
# Each check collects every shell that has ended. Between checks only the
# shell just launched, and those still running at the check before, can be
# waiting to be collected. With a 120-second pause that is at most one; here
# the pause lasts 50 ms, and on a loaded machine a shell may outlive it.
sample() {
    lines=$(line_count)
    samples=$((samples + 1))
    fds=$(open_descriptors_of "$AGENT_PID")
    [ "$fds" = "0 1 2" ] || fail "descriptors between checks at line $lines: $fds"
    local zombies running
    read -r zombies running < <(children_by_state "$AGENT_PID")
    ((zombies > max_zombies)) && max_zombies=$zombies
    # Consecutive pauses: at most two lines (one check) apart.
    if ((lines - prev_lines <= 2)) && ((zombies > prev_running + 1)); then
        fail "$zombies shells waiting to be collected at line $lines;" \
            "$prev_running were running in the pause before"
    fi
    prev_lines=$lines prev_running=$running
    [ -z "$early_rss" ] && [ "$lines" -ge 100 ] && early_rss=$(rss_kb)
}

five_hundred_cycles_with_launches() {
    clear_output
    LD_PRELOAD=$LIBFAKETIME FAKETIME="@2026-12-15 01:10:00 x2400" TZ=UTC \
        "$HELPER" start "$AGENT_PRELOADABLE" >"$WORK/out" 2>"$WORK/err" </dev/null &
    AGENT_PID=$!
    # Each quiet window adds at most three one-line cycles.
    local want=$((CYCLES * 2 + 6)) lines sampled_at=-1 samples=0 early_rss="" fds max_zombies=0
    local prev_lines=-100 prev_running=0
    while :; do
        lines=$(line_count)
        [ "$lines" -ge "$want" ] && break
        kill -0 "$AGENT_PID" 2>/dev/null || { fail "agent ended after $lines lines"; break; }
        if [ "$lines" != "$sampled_at" ] && with_agent_held_in_pause sample; then
            sampled_at=$lines
        else
            sleep 0.01
        fi
    done
    local late_rss
    late_rss=$(rss_kb)
    stop_agent
    echo "  $samples samples; RSS ${early_rss} kB after 50 cycles, ${late_rss} kB after $CYCLES;" \
        "at most $max_zombies unreaped shell(s)"

    [ "$samples" -ge 20 ] || fail "only $samples samples between checks"
    [ -n "$early_rss" ] && ((late_rss <= early_rss + 64)) ||
        fail "resident memory grew from ${early_rss} kB to ${late_rss} kB"
    # Every check printed its pair of lines, in order, and nothing else. The
    # faked clock runs on while the agent is held, so on a slow run it can
    # reach the next night's window: its cycles print "Not checking", only
    # ever between two pairs.
    expect_eq "status lines" "$CYCLES pairs, 0 out of order" "$(awk -v cycles="$CYCLES" '
        pairs == cycles { exit }
        $0 == "Progress is not running" && !open { open = 1; next }
        $0 == "Start the process" && open { open = 0; pairs++; next }
        $0 == "Not checking" && !open { next }
        { bad++ }
        END { printf "%d pairs, %d out of order\n", pairs, bad }' "$WORK/out")"
    expect_eq "standard error" "" "$(cat "$WORK/err")"
}

cases five_hundred_cycles_with_launches

#!/usr/bin/env bash
# Hundreds of cycles in well under a minute: libfaketime makes the
# 120-second pause last 50 ms. The player is missing, so every cycle
# launches a real bash.
. "$(dirname "$0")/lib.sh" "$@"
require_faketime

CYCLES=${SOAK_CYCLES:-500}

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$AGENT_PID/status"; }

# The samples must fit in one pause, so they use shell builtins only.
zombie_children() {
    local stat text count=0
    for stat in /proc/[0-9]*/stat; do
        { read -r text <"$stat"; } 2>/dev/null || continue
        text=${text##*) }
        [[ $text == "Z $AGENT_PID "* ]] && count=$((count + 1))
    done
    echo "$count"
}


five_hundred_cycles_with_launches() {
    LD_PRELOAD=$LIBFAKETIME FAKETIME="@2026-12-15 01:10:00 x2400" TZ=UTC \
        "$HELPER" start "$AGENT" >"$WORK/out" 2>"$WORK/err" </dev/null &
    AGENT_PID=$!
    local want=$((CYCLES * 2)) lines samples=0 early_rss="" fds zombies max_zombies=0 before
    while :; do
        lines=$(line_count)
        # On a loaded machine few samples fit in the 50 ms pauses: go on past
        # the planned cycles until there are enough, within a bound.
        [ "$lines" -ge "$want" ] && { [ "$samples" -ge 20 ] || [ "$lines" -ge $((want * 4)) ]; } && break
        kill -0 "$AGENT_PID" 2>/dev/null || { fail "agent ended after $lines lines"; break; }
        # Sample between checks only: in the pause, and still in the same
        # pause (no new line) once the sample has been taken.
        before=$lines
        if in_pause "$AGENT_PID"; then
            fds=$(open_descriptors_of "$AGENT_PID")
            zombies=$(zombie_children)
            if in_pause "$AGENT_PID" && [ "$(line_count)" = "$before" ]; then
                samples=$((samples + 1))
                [ "$fds" = "0 1 2" ] || fail "descriptors between checks at line $before: $fds"
                ((zombies > max_zombies)) && max_zombies=$zombies
                [ -z "$early_rss" ] && [ "$before" -ge 100 ] && early_rss=$(rss_kb)
            fi
        fi
    done
    local late_rss
    late_rss=$(rss_kb)
    stop_agent
    echo "  $samples samples; RSS ${early_rss} kB after 50 cycles, ${late_rss} kB after $CYCLES;" \
        "at most $max_zombies unreaped shell(s)"

    [ "$samples" -ge 20 ] || fail "only $samples samples between checks"
    ((max_zombies <= 1)) || fail "$max_zombies shells waiting to be collected at once"
    [ -n "$early_rss" ] && ((late_rss <= early_rss + 64)) ||
        fail "resident memory grew from ${early_rss} kB to ${late_rss} kB"
    # Every cycle printed its pair of lines, in order, and nothing else.
    local odd even
    odd=$(head -n "$want" "$WORK/out" | awk 'NR % 2 == 1' | sort | uniq -c | awk '{$1=$1}1')
    even=$(head -n "$want" "$WORK/out" | awk 'NR % 2 == 0' | sort | uniq -c | awk '{$1=$1}1')
    expect_eq "check lines" "$CYCLES Progress is not running" "$odd"
    expect_eq "launch lines" "$CYCLES Start the process" "$even"
    expect_eq "standard error" "" "$(cat "$WORK/err")"
}

cases five_hundred_cycles_with_launches

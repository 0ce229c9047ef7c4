#!/usr/bin/env bash
# The server side of the fleet (deploy/prometheus/) and what a screen's
# exporter reports to it: the rules pass promtool's check and their unit
# tests (rules_test.yml), also with every "for:" shortened as a test of the
# whole fleet does; prometheus.yml with its rule and target files passes
# promtool; alertmanager.yml passes amtool and routes as it says;
# targets-from-inventory turns inventories into targets and refuses bad
# lines; and prometheus-process-exporter, with the screen's configuration and
# arguments from deploy/screen/, groups stand-in processes (copies of sleep
# and bash under the player's and the agent's names, never the agent) as the
# rules expect, unprivileged as the Debian unit runs it.
set -u
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
deploy=$project/deploy

. "$here/../skip_unless_ci.sh"
. "$here/../plain_cases.sh"
for tool in promtool amtool prometheus-process-exporter curl; do
    command -v "$tool" >/dev/null || skip_unless_ci "$tool is missing (scripts/install-deps fleet)"
done

WORK=$(mktemp -d /tmp/qa-rules.XXXXXX)
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "  $*"; }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"; }

rules_pass_check_and_unit_tests() {
    promtool check rules "$deploy/prometheus/quorvella-rules.yml" "$here/rules_target_versions.yml" \
        >"$WORK/check.log" 2>&1 || fail "promtool check rules: $(cat "$WORK/check.log")"
    (cd "$here" && promtool test rules rules_test.yml) >"$WORK/test.log" 2>&1 ||
        fail "promtool test rules: $(cat "$WORK/test.log")"
}

# One sed shortens every hold; the rules stay valid and every alert has one.
holds_shorten_with_one_sed() {
    local short=$WORK/short-rules.yml alerts holds
    sed -E 's/^( +for: ).*/\130s/' "$deploy/prometheus/quorvella-rules.yml" >"$short"
    alerts=$(grep -c '^ *- alert:' "$short")
    holds=$(grep -c '^ *for: 30s$' "$short")
    expect_eq "alerts with a shortened hold" "$alerts" "$holds"
    [ "$alerts" -ge 6 ] || fail "only $alerts alerts"
    grep -E '^ +for: ' "$short" | grep -v 'for: 30s$' && fail "a hold the sed missed"
    promtool check rules "$short" >"$WORK/check.log" 2>&1 || fail "shortened rules: $(cat "$WORK/check.log")"
}

prometheus_config_with_its_files() {
    local etc=$WORK/etc-prometheus
    mkdir -p "$etc"
    cp "$deploy/prometheus/prometheus.yml" "$deploy/prometheus/quorvella-rules.yml" "$etc/"
    cp "$here/rules_target_versions.yml" "$etc/quorvella-target-versions.yml"
    printf 'screen-1.lan:9256 canary 12\nscreen-2.lan:9256 stable 11\n' |
        "$deploy/prometheus/targets-from-inventory" -o "$etc/quorvella-targets.json" ||
        fail "targets-from-inventory failed"
    promtool check config "$etc/prometheus.yml" >"$WORK/check.log" 2>&1 ||
        fail "promtool check config: $(cat "$WORK/check.log")"
    grep -q 'SUCCESS: 2 rule files found' "$WORK/check.log" || fail "the rule files were not read: $(cat "$WORK/check.log")"
}

alertmanager_config_and_routes() {
    local config=$deploy/prometheus/alertmanager.yml labels expected got
    amtool check-config "$config" >"$WORK/check.log" 2>&1 || fail "amtool check-config: $(cat "$WORK/check.log")"
    while read -r expected labels; do
        # shellcheck disable=SC2086
        got=$(amtool config routes test --config.file="$config" $labels 2>/dev/null)
        expect_eq "receiver for $labels" "$expected" "$got"
    done <<'EOF'
fleet-canary alertname=QuorvellaScreenDark severity=page ring=canary
fleet-pager alertname=QuorvellaScreenDark severity=page ring=stable
fleet-tickets alertname=QuorvellaScreenBehind severity=ticket ring=canary
fleet-tickets alertname=QuorvellaPlayersPilingUp severity=ticket ring=stable
EOF
}

targets_from_inventories() {
    local tool=$deploy/prometheus/targets-from-inventory got
    got=$("$tool" <<'EOF'
# the lab
screen-1.lan:9256 canary 12
screen-2.lan:9256 stable 11   # by the door
screen-3:9300 canary 12

[::1]:9256 stable 13
EOF
    )
    expect_eq "targets" '[
  {"targets": ["screen-1.lan:9256", "screen-3:9300"], "labels": {"ring": "canary", "release": "12"}},
  {"targets": ["screen-2.lan:9256"], "labels": {"ring": "stable", "release": "11"}},
  {"targets": ["[::1]:9256"], "labels": {"ring": "stable", "release": "13"}}
]' "$got"
    python3 -c 'import json, sys; json.load(sys.stdin)' <<<"$got" 2>/dev/null || fail "not JSON: $got"
    expect_eq "no screens" '[
]' "$(printf '# none yet\n' | "$tool")"

    # Each bad inventory fails, names its line, and leaves the old targets.
    echo '[]' >"$WORK/targets.json"
    local line why
    while IFS='|' read -r line why; do
        printf 'good:9256 canary 12\n%s\n' "$line" | "$tool" -o "$WORK/targets.json" 2>"$WORK/err" &&
            fail "accepted: $line"
        grep -q "line 2: $why" "$WORK/err" || fail "for [$line]: expected [line 2: $why], got [$(cat "$WORK/err")]"
    done <<'EOF'
screen-1.lan canary 12|not host:port
screen-1.lan:9256 testing 12|ring is canary or stable
screen-1.lan:9256 canary bookworm|release is a Debian release number
screen-1.lan:9256 canary|want "host:port ring release"
"x":9256 canary 12|not host:port
good:9256 stable 12|screen listed twice
EOF
    expect_eq "targets after refused inventories" '[]' "$(cat "$WORK/targets.json")"
}

# --- the exporter, as a screen runs it --------------------------------------

metric() {  # name groupname
    curl -fsS "http://127.0.0.1:$PORT/metrics" 2>/dev/null |
        awk -v want="$1{groupname=\"$2\"} " 'index($0, want) == 1 { print $NF }'
}
wait_for_metric() {  # name groupname value
    local i got
    for ((i = 0; i < 300; i++)); do
        got=$(metric "$1" "$2")
        [ "$got" = "$3" ] && return 0
        sleep 0.1
    done
    fail "$1 of \"$2\": expected [$3], got [$got]"
    return 1
}

# Processes a case starts, ended by their pids when the case ends.
started=()
stop_started() {
    local pid
    for pid in "${started[@]}"; do kill "$pid" 2>/dev/null; done
    wait 2>/dev/null
}
start() {  # command...; its pid in $STARTED
    "$@" >/dev/null 2>&1 &
    STARTED=$!
    started+=("$STARTED")
}

wait_for_cmdline() {  # pid start-of-command-line
    local i
    for ((i = 0; i < 300; i++)); do
        [[ "$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null)" == *"$2"* ]] && return 0
        sleep 0.1
    done
    fail "process $1 never ran [$2]"
    return 1
}

start_exporter() {  # arguments (@LISTEN@ for the address)
    local i tries
    for ((i = 0; i < 20; i++)); do
        PORT=$((20000 + RANDOM % 30000))
        start "${user[@]}" prometheus-process-exporter "${@//@LISTEN@/127.0.0.1:$PORT}"
        for ((tries = 0; tries < 100; tries++)); do
            curl -fsS "http://127.0.0.1:$PORT/metrics" >/dev/null 2>&1 && return 0
            kill -0 "$STARTED" 2>/dev/null || break
            sleep 0.1
        done
        kill "$STARTED" 2>/dev/null
    done
    return 1
}

exporter_groups_player_and_agent_as_the_rules_expect() {
    trap stop_started EXIT
    local bin=$WORK/bin config=$WORK/process-exporter.yml args user=()
    mkdir -p "$bin"
    cp /bin/sleep "$bin/quorvellaplayer"
    cp /bin/sleep "$bin/quorvellaagent"
    cp /bin/bash "$bin/quorvellaplayer-shell"
    install -m 644 "$deploy/screen/process-exporter.yml" "$config"
    # The arguments the screen's defaults file gives the exporter.
    args=$(sed -n 's/^ARGS="\(.*\)"$/\1/p' "$deploy/screen/prometheus-process-exporter.default.in")
    [ -n "$args" ] || { fail "no ARGS in prometheus-process-exporter.default.in"; return; }
    args=${args//@CONFIG@/$config}
    # As the Debian unit runs it: as the user prometheus, while the
    # screen's processes are root's.
    if [ "$(id -u)" = 0 ] && id prometheus >/dev/null 2>&1; then
        user=(setpriv --reuid=prometheus --regid=prometheus --clear-groups)
    fi

    start "$bin/quorvellaplayer" 1000
    local player=$STARTED
    # A player (the shell's command name is its file name cut to 15
    # characters) with a child of its own, a sleep, which is no player
    # (-children=false).
    start "$bin/quorvellaplayer-shell" -c "sleep 1000; :"
    local player_with_child=$STARTED
    start bash -c "exec -a quorvellaagent-1.1.0 $bin/quorvellaagent 1000"
    local labelled_agent=$STARTED
    start "$bin/quorvellaagent" 1001
    # The exporter names a process once, when it first sees it: each must
    # have become what it stands for before the exporter starts.
    wait_for_cmdline "$labelled_agent" "quorvellaagent-1.1.0 1000" || return
    wait_for_cmdline "$player_with_child" "quorvellaplayer-shell" || return

    # shellcheck disable=SC2086
    start_exporter $args || { fail "the exporter did not start"; return; }
    wait_for_metric namedprocess_namegroup_num_procs quorvellaplayer 2
    wait_for_metric namedprocess_namegroup_num_procs "quorvellaagent 1.1.0" 1
    wait_for_metric namedprocess_namegroup_num_procs quorvellaagent 1
    [ "$(metric namedprocess_namegroup_oldest_start_time_seconds quorvellaplayer | awk '{ print ($1 > 1e9) }')" = 1 ] ||
        fail "no start time of the player: $(metric namedprocess_namegroup_oldest_start_time_seconds quorvellaplayer)"
    curl -fsS "http://127.0.0.1:$PORT/metrics" | grep -q '^namedprocess_namegroup_thread_' &&
        fail "per-thread series are reported (-threads=false is missing)"

    # The players end: the group stays, at 0, with a start time of year 1,
    # which quorvella:player_start_time_seconds leaves out.
    # The shell's child first: the shell then reaps it and ends.
    local child
    child=$(ps -o pid= --ppid "$player_with_child" | tr -d ' ')
    [ -n "$child" ] && kill $child
    kill "$player"
    wait "$player" "$player_with_child" 2>/dev/null
    wait_for_metric namedprocess_namegroup_num_procs quorvellaplayer 0
    [ "$(metric namedprocess_namegroup_oldest_start_time_seconds quorvellaplayer | awk '{ print ($1 < 0) }')" = 1 ] ||
        fail "start time with no player: $(metric namedprocess_namegroup_oldest_start_time_seconds quorvellaplayer)"
    kill "$labelled_agent"
    wait "$labelled_agent" 2>/dev/null
    wait_for_metric namedprocess_namegroup_num_procs "quorvellaagent 1.1.0" 0
}

run_plain_cases rules_pass_check_and_unit_tests holds_shorten_with_one_sed prometheus_config_with_its_files \
    alertmanager_config_and_routes targets_from_inventories exporter_groups_player_and_agent_as_the_rules_expect

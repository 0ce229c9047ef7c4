#!/usr/bin/env bash
# The server side of the fleet (deploy/prometheus/) and what a screen's
# exporter reports to it: the rules pass promtool's check and their unit
# tests (rules_test.yml), also with every "for:" shortened as a test of the
# whole fleet does; prometheus.yml with its rule and target files passes
# promtool; alertmanager.yml passes amtool and routes as it says;
# quorvella-fleet inventory turns inventories into targets and refuses bad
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

# The exporter counts every process of the machine it reads: as root, the
# cases run with a /proc of their own, so that players of other tests
# running on this machine are not counted as the stand-ins.
if [ "$(id -u)" = 0 ] && [ -z "${QA_RULES_OWN_PROC:-}" ] && unshare --pid --fork --mount-proc true 2>/dev/null; then
    QA_RULES_OWN_PROC=1 exec unshare --pid --fork --mount-proc bash "$0" "$@"
fi
for tool in promtool amtool prometheus-alertmanager prometheus-process-exporter curl python3; do
    command -v "$tool" >/dev/null || skip_unless_ci "$tool is missing (scripts/install-deps fleet)"
done

WORK=$(mktemp -d /tmp/qa-rules.XXXXXX)
chmod 755 "$WORK"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "  $*"; }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"; }

rules_pass_check_and_unit_tests() {
    promtool check rules "$deploy/prometheus/quorvella-rules.yml" >"$WORK/check.log" 2>&1 ||
        fail "promtool check rules: $(cat "$WORK/check.log")"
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
    [ "$alerts" -ge 9 ] || fail "only $alerts alerts"
    grep -E '^ +for: ' "$short" | grep -v 'for: 30s$' && fail "a hold the sed missed"
    grep -q '^ *keep_firing_for: 15m$' "$short" || fail "the sed changed keep_firing_for"
    promtool check rules "$short" >"$WORK/check.log" 2>&1 || fail "shortened rules: $(cat "$WORK/check.log")"
}

prometheus_config_with_its_files() {
    local etc=$WORK/etc-prometheus
    mkdir -p "$etc"
    cp "$deploy/prometheus/prometheus.yml" "$deploy/prometheus/quorvella-rules.yml" "$etc/"
    printf 'screen-1.lan:9256 canary 12\nscreen-2 stable 11 shop-1 push\n' |
        "$deploy/quorvella-fleet" inventory -o "$etc/quorvella-targets.json" -r "$etc/quorvella-inventory.yml" ||
        fail "quorvella-fleet inventory failed"
    promtool check config "$etc/prometheus.yml" >"$WORK/check.log" 2>&1 ||
        fail "promtool check config: $(cat "$WORK/check.log")"
    grep -q 'SUCCESS: 2 rule files found' "$WORK/check.log" || fail "the rule files were not read: $(cat "$WORK/check.log")"
    # The repository's address is the operator's to give: the shipped one
    # must not resolve.
    grep -A8 'job_name: quorvella-repository' "$etc/prometheus.yml" | grep -q 'targets: \["[^"]*\.invalid"\]' ||
        fail "the repository's target in prometheus.yml is not a .invalid placeholder"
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
fleet-pager alertname=QuorvellaScreenSilent severity=page ring=stable
fleet-canary alertname=QuorvellaPlayersPilingUp severity=page ring=canary
fleet-tickets alertname=QuorvellaScreenBehind severity=ticket ring=canary
fleet-tickets alertname=QuorvellaStray severity=ticket ring=none
fleet-tickets alertname=QuorvellaRepositoryUnread severity=ticket
fleet-deadman alertname=QuorvellaWatchdog severity=watchdog
EOF
    # Until the operator's edit, every receiver posts to a name that cannot
    # resolve, and none is left out.
    local receivers placeholders
    receivers=$(grep -c '^  - name: ' "$config")
    placeholders=$(grep -cE '^      - url: https://replace-me\.invalid/[a-z-]+$' "$config")
    expect_eq "receivers with a placeholder URL" "$receivers" "$placeholders"
    grep -nE 'url: ' "$config" | grep -v 'replace-me\.invalid' && fail "a receiver URL that is not a placeholder"
}

# Alerts as the rules raise them, posted to a real Alertmanager with the
# project's configuration: what it holds back, and what it lets through.
alertmanager_inhibits_what_a_page_explains() {
    local etc=$WORK/alertmanager port i tries got am=""
    mkdir -p "$etc"
    for ((i = 0; i < 20; i++)); do
        port=$((20000 + RANDOM % 30000))
        prometheus-alertmanager --config.file="$deploy/prometheus/alertmanager.yml" --storage.path="$etc" \
            --web.listen-address="127.0.0.1:$port" --cluster.listen-address= --log.level=error \
            >"$etc/log" 2>&1 &
        am=$!
        for ((tries = 0; tries < 100; tries++)); do
            curl -fso /dev/null "http://127.0.0.1:$port/-/ready" && break 2
            kill -0 "$am" 2>/dev/null || break
            sleep 0.1
        done
        kill "$am" 2>/dev/null
        wait "$am" 2>/dev/null
        am=""
    done
    [ -n "$am" ] || { fail "Alertmanager did not start: $(cat "$etc/log")"; return; }
    # shellcheck disable=SC2064
    trap "kill $am; wait $am" EXIT

    # s1: silent, and dark, agentless, crash-looping and piling up as it
    # was last seen. s2: without its agent, and dark. s3: crash-looping and
    # dark. s4: dark alone. The watchdog, with no instance.
    local alert alerts=""
    while read -r alert; do
        alerts+="${alerts:+,}{\"labels\": {$alert, \"ring\": \"stable\"}}"
    done <<'EOF'
"alertname": "QuorvellaScreenSilent", "severity": "page", "instance": "s1"
"alertname": "QuorvellaScreenDark", "severity": "page", "instance": "s1"
"alertname": "QuorvellaAgentNotRunning", "severity": "page", "instance": "s1"
"alertname": "QuorvellaPlayerCrashLoop", "severity": "page", "instance": "s1"
"alertname": "QuorvellaPlayersPilingUp", "severity": "page", "instance": "s1"
"alertname": "QuorvellaAgentNotRunning", "severity": "page", "instance": "s2"
"alertname": "QuorvellaScreenDark", "severity": "page", "instance": "s2"
"alertname": "QuorvellaPlayerCrashLoop", "severity": "page", "instance": "s3"
"alertname": "QuorvellaScreenDark", "severity": "page", "instance": "s3"
"alertname": "QuorvellaScreenDark", "severity": "page", "instance": "s4"
"alertname": "QuorvellaWatchdog", "severity": "watchdog"
EOF
    curl -fsS -H 'Content-Type: application/json' -d "[$alerts]" \
        "http://127.0.0.1:$port/api/v2/alerts" >/dev/null || { fail "Alertmanager refused the alerts"; return; }
    local expected='QuorvellaAgentNotRunning s1 suppressed
QuorvellaAgentNotRunning s2 active
QuorvellaPlayerCrashLoop s1 suppressed
QuorvellaPlayerCrashLoop s3 active
QuorvellaPlayersPilingUp s1 suppressed
QuorvellaScreenDark s1 suppressed
QuorvellaScreenDark s2 suppressed
QuorvellaScreenDark s3 suppressed
QuorvellaScreenDark s4 active
QuorvellaScreenSilent s1 active
QuorvellaWatchdog - active'
    # Alertmanager marks an alert suppressed once it has looked at it: wait
    # for every one to be marked so.
    for ((i = 0; i < 100; i++)); do
        got=$(curl -fsS "http://127.0.0.1:$port/api/v2/alerts" |
            python3 -c 'import json, sys
for a in json.load(sys.stdin):
    print(a["labels"]["alertname"], a["labels"].get("instance", "-"), a["status"]["state"])' | sort)
        [ "$got" = "$expected" ] && break
        sleep 0.1
    done
    expect_eq "alerts held back" "$expected" "$got"
}

targets_from_inventories() {
    local tool=$deploy/quorvella-fleet got
    got=$("$tool" inventory -r "$WORK/inventory.yml" <<'EOF'
# the lab
screen-1.lan:9256 canary 12
screen-2.lan:9256 stable 11   # by the door
screen-3:9300 canary 12 - pull
screen-0042 canary 12 shop-7 push
screen-4:9256 canary 12 shop-7

[::1]:9256 stable 13
screen-5:9256 lab-2 12
EOF
    ) || fail "quorvella-fleet inventory failed"
    expect_eq "targets" '[
  {"targets": ["screen-1.lan:9256", "screen-3:9300"], "labels": {"ring": "canary", "release": "12", "site": "-"}},
  {"targets": ["screen-2.lan:9256"], "labels": {"ring": "stable", "release": "11", "site": "-"}},
  {"targets": ["screen-4:9256"], "labels": {"ring": "canary", "release": "12", "site": "shop-7"}},
  {"targets": ["[::1]:9256"], "labels": {"ring": "stable", "release": "13", "site": "-"}},
  {"targets": ["screen-5:9256"], "labels": {"ring": "lab-2", "release": "12", "site": "-"}}
]' "$got"
    python3 -c 'import json, sys; json.load(sys.stdin)' <<<"$got" 2>/dev/null || fail "not JSON: $got"
    expect_eq "no screens" '[
]' "$(printf '# none yet\n' | "$tool" inventory)"

    # Every screen, pushed or pulled, as the rules read the inventory: the
    # rules made, with quorvella-rules.yml, where one pushed screen sends and
    # one screen in no line does.
    promtool check rules "$WORK/inventory.yml" >"$WORK/check.log" 2>&1 ||
        fail "inventory rules: $(cat "$WORK/check.log")"
    cp "$deploy/prometheus/quorvella-rules.yml" "$WORK/"
    cat >"$WORK/inventory_test.yml" <<'EOF'
rule_files: [quorvella-rules.yml, inventory.yml]
evaluation_interval: 1m
tests:
  - interval: 1m
    input_series:
      - series: 'up{job="quorvella-screens", instance="screen-0042", ring="stable"}'
        values: '1x10'
      - series: 'up{job="quorvella-screens", instance="screen-9:9256"}'
        values: '1x10'
    promql_expr_test:
      - expr: quorvella:inventory_screen:info
        eval_time: 0m
        exp_samples:
          - {labels: 'quorvella:inventory_screen:info{instance="screen-1.lan:9256", ring="canary", release="12", site="-"}', value: 1}
          - {labels: 'quorvella:inventory_screen:info{instance="screen-2.lan:9256", ring="stable", release="11", site="-"}', value: 1}
          - {labels: 'quorvella:inventory_screen:info{instance="screen-3:9300", ring="canary", release="12", site="-"}', value: 1}
          - {labels: 'quorvella:inventory_screen:info{instance="screen-0042", ring="canary", release="12", site="shop-7"}', value: 1}
          - {labels: 'quorvella:inventory_screen:info{instance="screen-4:9256", ring="canary", release="12", site="shop-7"}', value: 1}
          - {labels: 'quorvella:inventory_screen:info{instance="[::1]:9256", ring="stable", release="13", site="-"}', value: 1}
          - {labels: 'quorvella:inventory_screen:info{instance="screen-5:9256", ring="lab-2", release="12", site="-"}', value: 1}
      - expr: count(quorvella:screen_silent)
        eval_time: 5m
        exp_samples: [{value: 6}]
      - expr: quorvella:screen_dark
        eval_time: 5m
        exp_samples:
          - {labels: 'quorvella:screen_dark{instance="screen-0042", ring="canary", release="12", site="shop-7"}', value: 1}
      - expr: quorvella:screen_stray
        eval_time: 5m
        exp_samples:
          - {labels: 'quorvella:screen_stray{instance="screen-9:9256"}', value: 1}
EOF
    (cd "$WORK" && promtool test rules inventory_test.yml) >"$WORK/test.log" 2>&1 ||
        fail "the inventory's rules with quorvella-rules.yml: $(cat "$WORK/test.log")"

    # Each bad inventory fails, names its line, and leaves the old files.
    echo '[]' >"$WORK/targets.json"
    echo 'groups: []' >"$WORK/old-inventory.yml"
    local line why
    while IFS='|' read -r line why; do
        printf 'good:9256 canary 12\n%s\n' "$line" |
            "$tool" inventory -o "$WORK/targets.json" -r "$WORK/old-inventory.yml" 2>"$WORK/err" && fail "accepted: $line"
        grep -qF "line 2: $why" "$WORK/err" || fail "for [$line]: expected [line 2: $why], got [$(cat "$WORK/err")]"
    done <<'EOF'
screen-1.lan canary 12|not host:port
screen-1.lan:9256 Canary 12|ring is a lower-case letter, then letters, digits and -
screen-1.lan:9256 canary bookworm|release is a Debian release number
screen-1.lan:9256 canary|want "INSTANCE RING RELEASE [SITE [MODE]]"
screen-1.lan:9256 canary 12 shop-1 push extra|want "INSTANCE RING RELEASE [SITE [MODE]]"
"x":9256 canary 12|not host:port
good:9256 stable 12|screen listed twice
screen-1 canary 12 - pull|not host:port
screen-1:9256 canary 12 - push|not a screen name
screen_1 canary 12 - push|not a screen name
screen-1 canary 12 - pushed|mode is pull or push
screen-1 canary 12 shop/1 push|site is letters, digits, . _ -
EOF
    expect_eq "targets after refused inventories" '[]' "$(cat "$WORK/targets.json")"
    expect_eq "inventory rules after refused inventories" 'groups: []' "$(cat "$WORK/old-inventory.yml")"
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
    else
        # As the caller it would read what the Debian unit's exporter cannot.
        skip_case "the exporter runs unprivileged only as root, with the user prometheus" || return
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
    local metrics
    if ! metrics=$(curl -fsS "http://127.0.0.1:$PORT/metrics" 2>&1); then
        fail "the exporter did not answer: $metrics"
    elif grep -q '^namedprocess_namegroup_thread_' <<<"$metrics"; then
        fail "per-thread series are reported (-threads=false is missing)"
    fi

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
    alertmanager_config_and_routes alertmanager_inhibits_what_a_page_explains targets_from_inventories \
    exporter_groups_player_and_agent_as_the_rules_expect

#!/usr/bin/env bash
# The fleet's wall (deploy/wall/) in headless Chromium, served by a real
# Prometheus (--web.user-assets) that evaluates the fleet's recording rules
# (deploy/prometheus) over a small fleet's series, served by a static
# exporter as pushed screens' series arrive (tests/fleet/wall_fleet.py):
#   - the page names nothing from elsewhere;
#   - it shows exactly the dark, silent and behind screens, the counts per
#     ring and the newest version's rollout, read from its DOM, and each tile
#     says its state in words; its screenshot is kept in SHOTS;
#   - when Prometheus hangs or is gone the page says so and no pixel of it is
#     green, and it comes back when Prometheus answers again;
#   - when the rules stop running it says the figures are stale;
#   - with no inventory, or no Prometheus API behind it, it never says ok.
#
#   wall_check.sh             the test (ctest fleet.wall)
#   wall_check.sh bench [N]   N synthetic screens (default 5000), the page
#                             loaded RUNS times (default 5): its own marks,
#                             for bench/fleet.md
#
# Every address is 127.0.0.27, ports in 19000-19999.
set -u
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
ADDR=127.0.0.27
SHOTS=${SHOTS:-/tmp/qa-wall-shots}

. "$here/../skip_unless_ci.sh"
. "$here/../plain_cases.sh"
for tool in prometheus promtool python3 curl; do
    command -v "$tool" >/dev/null || skip_unless_ci "$tool is missing (scripts/install-deps wall)"
done
command -v chromium >/dev/null || skip_unless_ci "chromium is missing (scripts/install-deps wall)"

WORK=$(mktemp -d /tmp/qa-wall.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$SHOTS"
fail() { echo "  $*"; }
browser() { python3 "$here/wall_browser.py" "$@"; }
fleet() { python3 "$here/wall_fleet.py" "$@"; }

# Processes a case starts, ended by their pids when the case ends.
started=()
stop_started() {
    local pid
    for pid in "${started[@]}"; do
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
    done
    wait 2>/dev/null
}

# Starts a server on a free port of $ADDR: @PORT@ in its arguments becomes
# the port, in $PORT after, its pid in $STARTED. A port another test holds
# makes the server end at once: another is tried.
start_server() {  # path-to-poll command...
    local poll=$1 tries i
    shift
    for ((tries = 0; tries < 20; tries++)); do
        PORT=$((19000 + RANDOM % 1000))
        "${@//@PORT@/$PORT}" >>"$WORK/servers.log" 2>&1 &
        STARTED=$!
        started+=("$STARTED")
        for ((i = 0; i < 150; i++)); do
            curl -fsS -o /dev/null "http://$ADDR:$PORT$poll" 2>/dev/null && return 0
            kill -0 "$STARTED" 2>/dev/null || break
            sleep 0.1
        done
        kill "$STARTED" 2>/dev/null
    done
    return 1
}

prometheus_values() {  # expression...: the value of each one's one result
    local expression values=()
    for expression in "$@"; do
        values+=("$(curl -fsS "$PROM/api/v1/query" --data-urlencode "query=$expression" 2>/dev/null |
            python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else "")')")
    done
    echo "${values[*]}"
}

# A fleet's series on a static exporter, scraped by a Prometheus that serves
# the wall, with the fleet's rules (deploy/prometheus/quorvella-rules.yml)
# and the inventory's (quorvella-fleet inventory), or with no rules at all
# ("none"). Sets PROM (its URL), PROM_PID and FLEET_DIR.
start_fleet() {  # table [none]
    FLEET_DIR=$(mktemp -d "$WORK/fleet.XXXXXX")
    mkdir -p "$FLEET_DIR/exporter"
    fleet series "$1" >"$FLEET_DIR/exporter/metrics" || { fail "no series for $1"; return 1; }
    start_server /metrics python3 -m http.server --bind "$ADDR" --directory "$FLEET_DIR/exporter" @PORT@ ||
        { fail "the static exporter did not start"; return 1; }
    local rules="rule_files: [quorvella-rules.yml, quorvella-inventory.yml]"
    cp "$project/deploy/prometheus/quorvella-rules.yml" "$FLEET_DIR/"
    fleet inventory "$1" | "$project/deploy/quorvella-fleet" inventory \
        -o "$FLEET_DIR/targets.json" -r "$FLEET_DIR/quorvella-inventory.yml" ||
        { fail "quorvella-fleet inventory refused the inventory"; return 1; }
    [ "${2:-}" != none ] || rules=""
    # As pushed screens' series arrive: with the labels they were sent with.
    cat >"$FLEET_DIR/prometheus.yml" <<EOF
global:
  scrape_interval: 1s
  evaluation_interval: 1s
$rules
scrape_configs:
  - job_name: wall-feed
    honor_labels: true
    static_configs:
      - targets: ["$ADDR:$PORT"]
EOF
    start_server /-/ready prometheus --config.file="$FLEET_DIR/prometheus.yml" \
        --storage.tsdb.path="$FLEET_DIR/data" --web.listen-address="$ADDR:@PORT@" \
        --web.user-assets="$project/deploy/wall" || { fail "prometheus did not start: $(tail -3 "$WORK/servers.log")"; return 1; }
    PROM=http://$ADDR:$PORT
    PROM_PID=$STARTED
    # The page is shown what the rules decide once they have settled: a
    # screen counts as silent until it has been reached at half of the
    # evaluations so far.
    local i want expressions
    if [ -n "$rules" ]; then
        want="$(wc -l <"$1") $(grep -c '|silent|' "$1") $(grep -c '|dark|' "$1") $(awk -F'|' '$6 == 1' "$1" | wc -l)"
        expressions=('count(quorvella:inventory_screen:info)' 'count(quorvella:screen_silent)'
            'count(quorvella:screen_dark)' 'count(quorvella:screen_behind)')
    else
        want=1 expressions=('up{job="wall-feed"}')
    fi
    for ((i = 0; i < 120; i++)); do
        [ "$(prometheus_values "${expressions[@]}")" = "$want" ] && return 0
        sleep 0.5
    done
    fail "Prometheus never had [${expressions[*]}] at [$want]: [$(prometheus_values "${expressions[@]}")]"
    return 1
}

# --- cases --------------------------------------------------------------------

page_names_nothing_from_elsewhere() {
    local wall=$project/deploy/wall ref
    for ref in $(grep -ohE '(src|href)="[^"]*"' "$wall/index.html"); do
        [[ "$ref" =~ ^(src|href)=\"[a-z]+\.(js|css)\"$ ]] || fail "index.html loads $ref"
    done
    grep -nE 'url\(|@import|https?:' "$wall/wall.css" && fail "wall.css reaches out"
    grep -nE 'https?:|XMLHttpRequest|import\(|WebSocket|EventSource' "$wall/wall.js" && fail "wall.js reaches out"
    grep -c 'fetch(' "$wall/wall.js" | grep -qx 1 || fail "wall.js fetches other than its one query function"
}

wall_shows_the_fleet_as_the_rules_say() {
    trap stop_started EXIT
    fleet small >"$WORK/small" || { fail "no fleet"; return; }
    start_fleet "$WORK/small" || return
    local tiles
    tiles=$(wc -l <"$WORK/small")
    browser --size 1600x1000 open "$PROM/user/?refresh=1" \
        wait "document.body.dataset.state === 'ok' && document.querySelectorAll('#rings .tile').length === $tiles" \
        dom "$WORK/wall.html" shot "$SHOTS/wall.png" >"$WORK/browser.log" 2>&1 ||
        { fail "the wall did not show the fleet: $(cat "$WORK/browser.log")"; return; }
    local problems
    problems=$(fleet check "$WORK/wall.html" "$WORK/small" 2>&1) || fail "the wall: $problems"
    [ "$(fleet greens "$SHOTS/wall.png")" -gt 10000 ] || fail "the lit screens are not green in $SHOTS/wall.png"
}

# Shown while Prometheus answers; then it hangs (stopped), answers again,
# and is gone.
wall_turns_grey_while_prometheus_does_not_answer() {
    trap stop_started EXIT
    fleet small >"$WORK/small" || { fail "no fleet"; return; }
    start_fleet "$WORK/small" || return
    local state='document.body.dataset.state' status='document.getElementById("status").textContent'
    local tiles='document.querySelectorAll("#rings .tile").length'
    browser --size 1000x700 open "$PROM/user/?refresh=1&timeout=2" \
        wait "$state === 'ok'" shot "$WORK/ok.png" \
        run "kill -STOP $PROM_PID" \
        wait "$state === 'error' && $status.includes('no answer within 2 s')" \
        eval "$tiles" "$WORK/hung-tiles" dom "$WORK/hung.html" shot "$WORK/hung.png" \
        run "kill -CONT $PROM_PID" \
        wait "$state === 'ok'" \
        run "kill $PROM_PID" \
        wait "$state === 'error' && $status.includes('Prometheus does not answer')" \
        eval "$status" "$WORK/gone-status" shot "$SHOTS/wall-prometheus-gone.png" \
        >"$WORK/browser.log" 2>&1 || { fail "$(cat "$WORK/browser.log")"; return; }
    local shot greens
    greens=$(fleet greens "$WORK/ok.png")
    [ "$greens" -gt 1000 ] || fail "no green while Prometheus answers: $greens pixels"
    for shot in "$WORK/hung.png" "$SHOTS/wall-prometheus-gone.png"; do
        greens=$(fleet greens "$shot")
        [ "$greens" = 0 ] || fail "$greens green pixels in $shot, while Prometheus does not answer"
    done
    # What it showed last stays, greyed, with the time it is from: every
    # tile still says what it said, the page and its status in error.
    [ "$(cat "$WORK/hung-tiles")" = 24 ] || fail "tiles while hung: $(cat "$WORK/hung-tiles")"
    local problems
    problems=$(fleet check "$WORK/hung.html" "$WORK/small" 1.10.0-1 error 2>&1) ||
        fail "the wall while Prometheus hangs: $problems"
    grep -q 'what is shown is from [0-9:]*' "$WORK/gone-status" || fail "status: $(cat "$WORK/gone-status")"
}

# The rules' groups given a day between evaluations: Prometheus replaces
# each, keeps its series without marking them stale, and evaluates it next
# at its slot in the day (it is unlikely to be in this minute); meanwhile,
# within its five minutes of lookback, it answers with the last results.
wall_says_stale_when_the_rules_stop() {
    trap stop_started EXIT
    fleet small >"$WORK/small" || { fail "no fleet"; return; }
    start_fleet "$WORK/small" || return
    local state='document.body.dataset.state' status='document.getElementById("status").textContent'
    local file
    for file in quorvella-rules.yml quorvella-inventory.yml; do
        sed -E '/^ +interval: /d; s/^( *)- name: .*/&\n\1  interval: 1d/' "$FLEET_DIR/$file" >"$WORK/$file"
        grep -q '^    interval: 1d$' "$WORK/$file" &&
            promtool check rules "$WORK/$file" >/dev/null || { fail "paused rules: $(cat "$WORK/$file")"; return; }
    done
    browser --size 1000x700 open "$PROM/user/?refresh=1&stale=4" \
        wait "$state === 'ok'" \
        run "cp '$WORK/quorvella-rules.yml' '$WORK/quorvella-inventory.yml' '$FLEET_DIR/' && kill -HUP $PROM_PID" \
        wait "$state === 'stale' && $status.startsWith('STALE')" 30 \
        shot "$WORK/stale.png" >"$WORK/browser.log" 2>&1 || { fail "$(cat "$WORK/browser.log")"; return; }
    local greens
    greens=$(fleet greens "$WORK/stale.png")
    [ "$greens" = 0 ] || fail "$greens green pixels while stale"
}

# No rules loaded: Prometheus answers, with no inventory. And the page from a
# plain web server that does not pass /api/ on to Prometheus.
wall_never_says_ok_without_a_fleet() {
    trap stop_started EXIT
    fleet small >"$WORK/small" || { fail "no fleet"; return; }
    start_fleet "$WORK/small" none || return
    local state='document.body.dataset.state'
    start_server /wall.js python3 -m http.server --bind "$ADDR" --directory "$project/deploy/wall" @PORT@ ||
        { fail "the plain web server did not start"; return; }
    browser --size 1000x700 open "$PROM/user/?refresh=1" \
        wait "$state === 'empty'" eval 'document.getElementById("status").textContent' "$WORK/empty" \
        open "http://$ADDR:$PORT/index.html?refresh=1" \
        wait "$state === 'error'" eval 'document.getElementById("status").textContent' "$WORK/no-api" \
        >"$WORK/browser.log" 2>&1 || { fail "$(cat "$WORK/browser.log")"; return; }
    grep -q 'No screen in the inventory' "$WORK/empty" || fail "no inventory: $(cat "$WORK/empty")"
    grep -q 'HTTP 404 .*not Prometheus' "$WORK/no-api" || fail "no API: $(cat "$WORK/no-api")"
}

# --- the benchmark ------------------------------------------------------------

# RUNS loads of the page in one browser, each rendering the fleet once; the
# median and range of each of the page's marks.
bench() {  # screens
    trap stop_started EXIT
    local runs=${RUNS:-5} run steps=()
    fleet synthetic "$1" >"$WORK/synthetic" || exit 1
    start_fleet "$WORK/synthetic" || exit 1
    for ((run = 1; run <= runs; run++)); do
        steps+=(open "$PROM/user/?refresh=3600&run=$run"
            wait "location.search.endsWith('run=$run') && document.getElementById('timing').dataset.screens === '$1'" 120
            eval 'Object.assign({}, document.getElementById("timing").dataset)' "$WORK/timing-$run.json")
    done
    browser --size 1920x1080 "${steps[@]}" shot "$SHOTS/wall-$1.png" || exit 1
    python3 - "$1" "$WORK"/timing-*.json <<'EOF'
import json, statistics, sys
runs = [json.load(open(path)) for path in sys.argv[2:]]
def figure(key):
    values = sorted(float(r[key]) for r in runs)
    return f"{statistics.median(values):.0f} ms ({values[0]:.0f} to {values[-1]:.0f})"
print(f"wall: {sys.argv[1]} screens, {len(runs)} loads, median (range): queries {figure('fetchMs')},"
      f" render {figure('renderMs')}, to the next frame {figure('frameMs')}")
EOF
    echo "screenshot: $SHOTS/wall-$1.png"
}

if [ "${1:-}" = bench ]; then
    bench "${2:-5000}"
    exit
fi
run_plain_cases page_names_nothing_from_elsewhere wall_shows_the_fleet_as_the_rules_say \
    wall_turns_grey_while_prometheus_does_not_answer wall_says_stale_when_the_rules_stop \
    wall_never_says_ok_without_a_fleet

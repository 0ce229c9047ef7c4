#!/usr/bin/env bash
# Figures of push mode (bench/fleet.md, "Push mode"), on the loopback with
# the real engines as plain processes:
#
#   bench/push.sh screen [MINUTES]   one screen as join-screen sets it up
#                                    (scraped once a minute), pushing through
#                                    nginx with TLS for MINUTES (default 15):
#                                    RSS and CPU of its vmagent and of its
#                                    exporter, with and without smaps, and
#                                    the bytes it sent
#   bench/push.sh server SCREENS [MINUTES]  SCREENS screens' series written
#                                    to the receiver, each screen once a
#                                    minute, for MINUTES (default 5): RSS
#                                    and CPU of the receiver and Prometheus;
#                                    then nginx's CPU for a write with a
#                                    password file of SCREENS lines
#
# Needs scripts/install-deps push. Prints one line per figure.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
deploy=$project/deploy
. "$project/tests/fleet/push_server.sh"
ADDR=${BENCH_ADDR:-127.0.0.24}
PROM=$ADDR:18290
RECEIVER=$ADDR:18230
NGINX=$ADDR:18243
EXPORTER=$ADDR:18256
WORK=$(mktemp -d /tmp/qa-push-bench.XXXXXX)
chmod 755 "$WORK"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
trap "exit 1" INT TERM
run() {  # name command...; its pid in $STARTED
    local name=$1
    shift
    "$@" >"$WORK/$name.log" 2>&1 &
    STARTED=$!
    pids+=("$STARTED")
}
wait_ready() {  # url
    local i
    for ((i = 0; i < 60; i++)); do curl -fsS -o /dev/null "$@" 2>/dev/null && return 0; sleep 0.5; done
    echo "push.sh: no answer from $*" >&2
    return 1
}
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
hz=$(getconf CLK_TCK)
args_of() { sed -n 's/^ARGS="\(.*\)"$/\1/p' "$1"; }

start_server() {
    local args
    printf 'global:\n  scrape_interval: 1m\n' >"$WORK/prometheus.yml"
    sed -n '/^storage:/,/^[^ ]/{/^storage:/p;/^ /p}' "$deploy/prometheus/prometheus.yml" >>"$WORK/prometheus.yml"
    run prometheus prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/tsdb" \
        --web.listen-address="$PROM" --web.enable-remote-write-receiver
    PROMETHEUS_PID=$STARTED
    wait_ready "http://$PROM/-/ready"
    args=$(receiver_args "$RECEIVER" "$PROM" "$WORK/receiver-queue")
    # shellcheck disable=SC2086
    run receiver vmagent $args
    RECEIVER_PID=$STARTED
    wait_ready "http://$RECEIVER/health"
}

start_nginx() {
    local tls=$WORK/tls
    mkdir -p "$tls" "$WORK/nginx/tmp"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" \
        -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -subj "/CN=fleet.bench" -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial -days 2 \
        -extfile <(printf 'subjectAltName=IP:%s\n' "$ADDR") -out "$tls/server.crt" 2>/dev/null
    write_push_nginx "$WORK/nginx" "$NGINX" "$tls" "$WORK/credentials" "$RECEIVER" 4096 \
        "log_format sizes '\$remote_user \$status \$request_length \$bytes_sent'; access_log $WORK/nginx/access.log sizes;"
    run nginx nginx -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" -g 'daemon off;'
    local i
    for ((i = 0; i < 60; i++)); do
        [ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$tls/ca.crt" "https://$NGINX/")" = 404 ] && break
        sleep 0.5
    done
    NGINX_WORKER=$(pgrep -P "$STARTED" | head -n 1)
}

# The exporter as a screen runs it, with a stand-in player and agent:
# copies of sleep under names of the bench's own, which the exporter groups
# under the screen's group names (a copy of the screen's configuration, the
# names changed), so that other tests' exporters on this machine never
# count them as players. Its pid in $STARTED.
start_exporter() {  # name address extra-args...
    local name=$1 listen=$2 args
    shift 2
    mkdir -p "$WORK/bin"
    if [ ! -e "$WORK/bin/qpbench-player" ]; then
        cp /bin/sleep "$WORK/bin/qpbench-player"
        cp /bin/sleep "$WORK/bin/qpbench-agent"
        run player "$WORK/bin/qpbench-player" 100000
        run agent bash -c "exec -a qpbench-agent-1.1.0 $WORK/bin/qpbench-agent 100000"
        sleep 0.5
    fi
    sed -e 's/^\( *\)- quorvellaagent$/\1- qpbench-agent/' -e 's/^\( *\)- quorvellaplayer$/\1- qpbench-player/' \
        -e "s/'\^quorvellaagent-/'^qpbench-agent-/" "$deploy/screen/process-exporter.yml" >"$WORK/process-exporter.yml"
    args=$(args_of "$deploy/screen/prometheus-process-exporter.default.in")
    args=${args//@CONFIG@/$WORK/process-exporter.yml}
    args=${args//@LISTEN@/$listen}
    # shellcheck disable=SC2086
    run "$name" prometheus-process-exporter $args "$@"
    wait_ready "http://$listen/metrics"
}

screen() {
    local minutes=${1:-15} root=$WORK/screen args fixed
    start_server
    QUORVELLA_CREDENTIALS=$WORK/credentials "$deploy/quorvella-fleet" screens add screen-bench -o "$WORK/password" >/dev/null
    start_nginx
    start_exporter exporter "$EXPORTER"
    local exporter=$STARTED
    # The same exporter with smaps, for comparison.
    start_exporter exporter-smaps "$ADDR:18257" -gather-smaps=true
    local exporter_smaps=$STARTED
    printf 'x' >"$WORK/keyring.gpg"
    mkdir -p "$root"
    "$deploy/join-screen" --repo http://repo.bench/ --ring canary --keyring "$WORK/keyring.gpg" --root "$root" \
        --listen "$EXPORTER" --push "https://$NGINX/api/v1/write" --user screen-bench \
        --password-file "$WORK/password" --ca "$WORK/tls/ca.crt" >/dev/null
    args=$(args_of "$root/etc/default/quorvella-push")
    fixed=$(sed -n 's|^ExecStart=/usr/bin/vmagent \(.*\) \$ARGS$|\1|p' "$root/etc/systemd/system/quorvella-push.service")
    args="${fixed//%d/$WORK} $args"
    args=${args//\/etc\/quorvella\//$root/etc/quorvella/}
    args=${args//\/var\/lib\/quorvella-push/$root/queue}
    # shellcheck disable=SC2086
    run screen vmagent $args
    local vmagent=$STARTED
    local t0 v0 e0 s0
    sleep 70 # past start-up and the first write
    t0=$(date +%s) v0=$(ticks "$vmagent") e0=$(ticks "$exporter") s0=$(ticks "$exporter_smaps")
    : >"$WORK/nginx/access.log"
    local seconds=$((minutes * 60)) i
    for ((i = 0; i < seconds; i += 60)); do
        sleep 60
        # The exporter with smaps, scraped as often as the screen's.
        curl -fsS -o /dev/null "http://$ADDR:18257/metrics"
    done
    local elapsed=$(($(date +%s) - t0)) tcp
    echo "screen: $elapsed s measured, $(wc -l <"$WORK/nginx/access.log") writes"
    echo "screen vmagent: RSS $(rss_kb "$vmagent") kB, CPU $(((($(ticks "$vmagent") - v0) * 86400 * 1000 / hz) / elapsed)) ms a day"
    echo "exporter, -gather-smaps=false: RSS $(rss_kb "$exporter") kB, CPU $(((($(ticks "$exporter") - e0) * 86400 * 1000 / hz) / elapsed)) ms a day"
    echo "exporter, -gather-smaps=true: RSS $(rss_kb "$exporter_smaps") kB, CPU $(((($(ticks "$exporter_smaps") - s0) * 86400 * 1000 / hz) / elapsed)) ms a day"
    awk -v elapsed="$elapsed" '$2 == 204 { n++; up += $3; down += $4 }
        END { printf "HTTP: %d writes, %d bytes up (request with headers), %d bytes down, %.0f bytes a day\n", n, up, down, (up + down) * 86400 / elapsed }' \
        "$WORK/nginx/access.log"
    # TCP payload (TLS records included) of the screen's connection, and
    # its segments, which each carry some 52 bytes of TCP/IP headers.
    tcp=$(ss -tinH state established "( dport = :${NGINX##*:} )" | tr ' ' '\n' |
        awk -F: '$1 == "bytes_sent" || $1 == "bytes_received" || $1 == "segs_out" || $1 == "segs_in" { v[$1] += $2 }
            END { printf "%d %d %d %d", v["bytes_sent"], v["bytes_received"], v["segs_out"], v["segs_in"] }')
    echo "TCP since the connection opened (its first write included): sent, received, segments out, in: $tcp"
    echo "series on the server: $(curl -fsS "http://$PROM/api/v1/query" --data-urlencode 'query=count({instance="screen-bench"})' |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["result"][0]["value"][1])')"
}

server() {
    local screens=$1 minutes=${2:-5}
    start_server
    start_exporter exporter "$EXPORTER"
    # One screen's series as its vmagent sends them: the names its
    # relabelling keeps.
    local keep
    keep=$(sed -n 's/^  regex: "\(.*up|namedprocess_.*\)"$/\1/p' "$deploy/screen/push-relabel.yml")
    curl -fsS "http://$EXPORTER/metrics" | grep -E "^($keep)\{" >"$WORK/series.txt"
    echo 'up 1' >>"$WORK/series.txt"
    echo "server: $screens screens of $(wc -l <"$WORK/series.txt") series each, for $minutes minutes"
    local r0 p0 t0 rss0
    rss0=$(rss_kb "$PROMETHEUS_PID")
    sleep 5
    r0=$(ticks "$RECEIVER_PID") p0=$(ticks "$PROMETHEUS_PID") t0=$(date +%s)
    python3 - "$RECEIVER" "$screens" "$minutes" "$WORK/series.txt" <<'EOF'
import sys, time, urllib.request
receiver, screens, minutes, series = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), open(sys.argv[4]).read()
start = time.time()
for minute in range(minutes):
    for i in range(screens):
        # Each screen at its own second of the minute.
        due = start + minute * 60 + i * 60.0 / screens
        delay = due - time.time()
        if delay > 0:
            time.sleep(delay)
        stamp = int(time.time() * 1000)
        body = "".join(f"{line} {stamp}\n" for line in series.splitlines())
        request = urllib.request.Request(
            f"http://{receiver}/api/v1/import/prometheus?extra_label=instance=screen-{i:05d}",
            data=body.encode(), method="POST")
        urllib.request.urlopen(request).read()
EOF
    sleep 10
    local elapsed=$(($(date +%s) - t0)) head
    head=$(curl -fsS "http://$PROM/api/v1/query" --data-urlencode 'query=prometheus_tsdb_head_series' |
        python3 -c 'import json, sys; print(json.load(sys.stdin)["data"]["result"][0]["value"][1])' 2>/dev/null || echo "?")
    echo "receiver: RSS $(rss_kb "$RECEIVER_PID") kB, CPU $(((($(ticks "$RECEIVER_PID") - r0) * 1000 / hz) / (elapsed / 60))) ms a minute"
    echo "Prometheus: RSS $(rss_kb "$PROMETHEUS_PID") kB ($rss0 kB before), head series $head, CPU $(((($(ticks "$PROMETHEUS_PID") - p0) * 1000 / hz) / (elapsed / 60))) ms a minute (its own scrape-free ingestion and housekeeping)"

    # nginx: SCREENS lines in the password file, one write of each screen
    # over a kept connection, as screens send them once a minute.
    local i
    for ((i = 0; i < screens; i++)); do
        printf 'screen-%05d:%s\n' "$i" "$(openssl passwd -6 -salt "s$i" "pw-$i")"
    done >"$WORK/credentials"
    start_nginx
    local n0
    n0=$(ticks "$NGINX_WORKER")
    python3 - "$NGINX" "$screens" "$WORK/tls/ca.crt" <<'EOF'
import base64, http.client, ssl, sys
address, screens, ca = sys.argv[1], int(sys.argv[2]), sys.argv[3]
host, port = address.rsplit(":", 1)
context = ssl.create_default_context(cafile=ca)
connection = http.client.HTTPSConnection(host, int(port), context=context)
for i in range(screens):
    user = base64.b64encode(f"screen-{i:05d}:pw-{i}".encode()).decode()
    # An empty write: authenticated, handed to the receiver, refused there.
    connection.request("POST", "/api/v1/write", body=b"", headers={"Authorization": "Basic " + user})
    response = connection.getresponse()
    response.read()
    if response.status == 401:
        sys.exit(f"screen-{i:05d} refused")
EOF
    echo "nginx: $(( ($(ticks "$NGINX_WORKER") - n0) * 1000000 / hz / screens )) µs of CPU a write, with $screens lines of passwords"
}

case ${1:-} in
    screen) shift; screen "$@" ;;
    server) shift; [ -n "${1:-}" ] || { echo "usage: push.sh server SCREENS [MINUTES]" >&2; exit 2; }; server "$@" ;;
    *) sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
esac

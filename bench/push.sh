#!/usr/bin/env bash
# Figures of push mode (bench/fleet.md, "Push mode"). The server is the
# fleet's server as setup makes it: a booted Debian 12 machine
# (tests/machines/roots.sh bookworm-server) on this host's network at
# BENCH_ADDR (127.0.0.24), the built quorvella-fleet installed with apt and
# `quorvella-fleet setup --address` with a certificate from a CA made here
# (tests/fleet/steps.sh, as the fleet test and the push check make it);
# the screen's side runs on this host:
#
#   bench/push.sh screen [MINUTES]   one screen as join-screen sets it up
#                                    (scraped once a minute), pushing through
#                                    the server's nginx with TLS for MINUTES
#                                    (default 15): RSS and CPU of its
#                                    vmagent and of its exporter, with and
#                                    without smaps, and the bytes it sent
#   bench/push.sh server SCREENS [MINUTES]  SCREENS screens' series written
#                                    to the server's receiver, each screen
#                                    once a minute, for MINUTES (default 5):
#                                    RSS and CPU of the receiver and
#                                    Prometheus (its rules included); then
#                                    nginx's CPU for a write with a
#                                    password file of SCREENS lines
#   bench/push.sh load STEPS [SECONDS]  pushing screens through the server's
#                                    nginx as screens push (bench/push_load.py:
#                                    each its own credentials and kept
#                                    connection, 5 series once a minute), for
#                                    each number of screens in STEPS (comma
#                                    separated, e.g. 1000,2000,4000) during
#                                    SECONDS (default 180): what came of the
#                                    writes, the samples Prometheus took
#                                    against those sent, and the CPU and RSS
#                                    of each of the server's processes
#   bench/push.sh pair-load STEPS [SECONDS]  the same through a pair of
#                                    servers (setup --peer each other) at
#                                    PAIR_ADDRS (127.0.1.31 and .32): each
#                                    screen writes each batch to both, over
#                                    a kept connection to each, as a screen
#                                    joined with --push twice; the figures of
#                                    each server, and how far the generator
#                                    fell behind
#
# Needs root, namespaces, systemd-nspawn and mmdebstrap (scripts/install-deps
# fleet-test); QA_PACKAGES names the built packages (fleet.deb), else they
# are built first. Prints one line per figure.
set -euo pipefail
project=$(cd "$(dirname "$0")/.." && pwd)
deploy=$project/deploy
ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}
# No screen's root: the screen is a directory of this host.
RELEASES=()
# shellcheck disable=SC2034  # read by outside (steps.sh)
MORE_ROOTS=(bookworm-server)
usage() { sed -n '2,/^set -e/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }

. "$project/tests/skip_unless_ci.sh"
. "$project/tests/fleet/steps.sh"

if [ "${1:-}" != --inside ]; then
    case ${1:-} in
        screen) ;;
        server) [ -n "${2:-}" ] || { echo "usage: push.sh server SCREENS [MINUTES]" >&2; exit 2; } ;;
        load | pair-load) [[ ${2:-} =~ ^[0-9]+(,[0-9]+)*$ ]] || { echo "usage: push.sh $1 STEPS [SECONDS]" >&2; exit 2; } ;;
        *) usage ;;
    esac
    # The namespace runs this script again with --inside alone.
    export PUSH_BENCH_ARGS="$*"
    outside push-bench --inside systemd-nspawn mmdebstrap vmagent prometheus-process-exporter openssl curl python3 ss
fi

. "$project/tests/machines/machine.sh"
inside push-bench
ADDR=${BENCH_ADDR:-127.0.0.24}
SERVER=push-bench-server
SERVER_NAME=fleet.bench
SERVER_ADDRESS=$ADDR
SERVER_TLS=$WORK/tls
PROM=$ADDR:9090
RECEIVER=$ADDR:8430
EXPORTER=$ADDR:18256
fail() { echo "push.sh: $*" >&2; }
run() {  # name command...; its pid in $STARTED
    local name=$1
    shift
    "$@" >"$LOG/$name.log" 2>&1 &
    STARTED=$!
    services+=("$STARTED")
}
wait_ready() {  # url
    local i
    for ((i = 0; i < 60; i++)); do curl -fsS -o /dev/null "$@" 2>/dev/null && return 0; sleep 0.5; done
    echo "push.sh: no answer from $*" >&2
    return 1
}
# A process of this host, and one of the server's by its pid there.
ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
server_ticks() { on_server cat "/proc/$1/stat" | awk '{ print $14 + $15 }'; }
server_rss_kb() { on_server cat "/proc/$1/status" | awk '/^VmRSS:/ { print $2 }'; }
server_pid() { on_server systemctl show -P MainPID "$1"; }
hz=$(getconf CLK_TCK)
args_of() { sed -n 's/^ARGS="\(.*\)"$/\1/p' "$1"; }

# The server: its machine booted, the package installed and set up, as an
# operator does (steps.sh); nothing of it is changed for the bench but
# what each mode says.
new_ca() {  # directory: ca.crt and ca.key in it
    mkdir -p "$1"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bench CA" \
        -keyout "$1/ca.key" -out "$1/ca.crt" 2>/dev/null
}
# SERVER_NAME's certificate for SERVER_ADDRESS in SERVER_TLS, of the CA in
# a directory, whose ca.crt goes beside it (create_server takes it there).
new_certificate() {  # ca-directory
    mkdir -p "$SERVER_TLS"
    [ "$1" = "$SERVER_TLS" ] || cp "$1/ca.crt" "$SERVER_TLS/ca.crt"
    openssl req -newkey rsa:2048 -nodes -subj "/CN=$SERVER_NAME" -keyout "$SERVER_TLS/server.key" \
        -out "$SERVER_TLS/server.csr" 2>/dev/null
    openssl x509 -req -in "$SERVER_TLS/server.csr" -CA "$1/ca.crt" -CAkey "$1/ca.key" \
        -CAcreateserial -days 2 -out "$SERVER_TLS/server.crt" 2>/dev/null \
        -extfile <(printf 'subjectAltName=IP:%s,DNS:%s\n' "$SERVER_ADDRESS" "$SERVER_NAME")
}

start_server() {
    new_ca "$SERVER_TLS"
    new_certificate "$SERVER_TLS"
    server_address_free
    create_server
    machine_boot "$SERVER" >"$LOG/boot.$SERVER" 2>&1 || { tail -n 5 "$LOG/boot.$SERVER" >&2; return 1; }
    install_server >/dev/null
    echo "server: $SERVER_NAME set up at $ADDR in $SETUP_SECONDS s"
    wait_ready "http://$PROM/-/ready"
    wait_ready "http://$RECEIVER/health"
    PROMETHEUS_PID=$(server_pid prometheus)
    RECEIVER_PID=$(server_pid quorvella-receiver)
}

# The CPU of all nginx's workers, in ticks: which one takes a connection is
# nginx's choice.
nginx_ticks() {
    local pid total=0
    for pid in $(on_server pgrep -f '^nginx: worker'); do total=$((total + $(server_ticks "$pid"))); done
    echo "$total"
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
    local minutes=${1:-15} root=$WORK/screen args
    start_server
    new_password screen-bench
    # The bench's own measure, beside Debian's access log: each write's
    # status and sizes.
    on_server sh -c "cat >/etc/nginx/conf.d/bench-sizes.conf" <<'END'
log_format sizes '$remote_user $status $request_length $bytes_sent';
access_log /var/log/nginx/sizes.log sizes;
END
    on_server systemctl reload nginx
    start_exporter exporter "$EXPORTER"
    local exporter=$STARTED
    # The same exporter with smaps, for comparison.
    start_exporter exporter-smaps "$ADDR:18257" -gather-smaps=true
    local exporter_smaps=$STARTED
    printf 'x' >"$WORK/keyring.gpg"
    mkdir -p "$root"
    "$deploy/join-screen" --repo http://repo.bench/ --ring canary --keyring "$WORK/keyring.gpg" --root "$root" \
        --listen "$EXPORTER" --push "https://$ADDR/api/v1/write" --user screen-bench \
        --password-file "$WORK/push/screen-bench.password" --ca "$SERVER_TLS/ca.crt" >/dev/null
    args=$(pushed_screen_args "$root") || { fail "no arguments for the screen's vmagent"; return 1; }
    # shellcheck disable=SC2086
    run screen vmagent $args
    local vmagent=$STARTED
    local t0 v0 e0 s0
    sleep 70 # past start-up and the first write
    t0=$(date +%s) v0=$(ticks "$vmagent") e0=$(ticks "$exporter") s0=$(ticks "$exporter_smaps")
    on_server truncate -s 0 /var/log/nginx/sizes.log
    local seconds=$((minutes * 60)) i
    for ((i = 0; i < seconds; i += 60)); do
        sleep 60
        # The exporter with smaps, scraped as often as the screen's.
        curl -fsS -o /dev/null "http://$ADDR:18257/metrics"
    done
    local elapsed=$(($(date +%s) - t0)) tcp
    on_server cat /var/log/nginx/sizes.log >"$WORK/sizes.log"
    # The screen's lines alone: the server's Prometheus reads the
    # repository through the same nginx.
    echo "screen: $elapsed s measured, $(awk '$1 == "screen-bench"' "$WORK/sizes.log" | wc -l) writes"
    echo "screen vmagent: RSS $(rss_kb "$vmagent") kB, CPU $(((($(ticks "$vmagent") - v0) * 86400 * 1000 / hz) / elapsed)) ms a day"
    echo "exporter, -gather-smaps=false: RSS $(rss_kb "$exporter") kB, CPU $(((($(ticks "$exporter") - e0) * 86400 * 1000 / hz) / elapsed)) ms a day"
    echo "exporter, -gather-smaps=true: RSS $(rss_kb "$exporter_smaps") kB, CPU $(((($(ticks "$exporter_smaps") - s0) * 86400 * 1000 / hz) / elapsed)) ms a day"
    awk -v elapsed="$elapsed" '$1 == "screen-bench" && $2 == 204 { n++; up += $3; down += $4 }
        END { printf "HTTP: %d writes, %d bytes up (request with headers), %d bytes down, %.0f bytes a day\n", n, up, down, (up + down) * 86400 / elapsed }' \
        "$WORK/sizes.log"
    # TCP payload (TLS records included) of the screen's connection, and
    # its segments, which each carry some 52 bytes of TCP/IP headers.
    # The screen's end of it: the server's Prometheus keeps a connection of
    # its own to the same address (its scrape of the repository).
    local screen_end
    screen_end=$(ss -tnpH state established "( dst $ADDR:443 )" | awk -v p="pid=$vmagent," 'index($0, p) { print $3; exit }')
    if [ -z "$screen_end" ]; then
        echo "TCP: the screen holds no connection to the server now"
    else
        tcp=$(ss -tinH state established "( src $screen_end )" | tr ' ' '\n' |
            awk -F: '$1 == "bytes_sent" || $1 == "bytes_received" || $1 == "segs_out" || $1 == "segs_in" { v[$1] += $2 }
                END { printf "%d %d %d %d", v["bytes_sent"], v["bytes_received"], v["segs_out"], v["segs_in"] }')
        echo "TCP since the connection opened (its first write included): sent, received, segments out, in: $tcp"
    fi
    # What it sent, not what the server's rules made of it.
    echo "series on the server: $(curl -fsS "http://$PROM/api/v1/query" --data-urlencode 'query=count({instance="screen-bench", __name__!~"ALERTS|ALERTS_FOR_STATE|.+:.+"})' |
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
    rss0=$(server_rss_kb "$PROMETHEUS_PID")
    sleep 5
    r0=$(server_ticks "$RECEIVER_PID") p0=$(server_ticks "$PROMETHEUS_PID") t0=$(date +%s)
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
    # From its own /metrics: setup's Prometheus does not scrape itself.
    head=$(curl -fsS "http://$PROM/metrics" | awk '$1 == "prometheus_tsdb_head_series" { print $2 }')
    echo "receiver: RSS $(server_rss_kb "$RECEIVER_PID") kB, CPU $(((($(server_ticks "$RECEIVER_PID") - r0) * 1000 / hz) / (elapsed / 60))) ms a minute"
    echo "Prometheus: RSS $(server_rss_kb "$PROMETHEUS_PID") kB ($rss0 kB before), head series $head, CPU $(((($(server_ticks "$PROMETHEUS_PID") - p0) * 1000 / hz) / (elapsed / 60))) ms a minute (ingestion, housekeeping, and setup's rules and repository scrape once a minute)"

    # nginx: SCREENS lines in the server's password file, the lines
    # quorvella-fleet screens add writes (made here at once: thousands of
    # adds one by one take long), and one write of each screen over a kept
    # connection, as screens send them once a minute; nginx's connections
    # raised for them.
    local i
    for ((i = 0; i < screens; i++)); do
        printf 'screen-%05d:%s\n' "$i" "$(openssl passwd -6 -salt "s$i" "pw-$i")"
    done | on_server sh -c 'cat >/etc/quorvella/fleet-credentials'
    raise_nginx_connections "$SERVER" "$screens" >/dev/null || return 1
    sleep 1
    local n0
    n0=$(nginx_ticks)
    python3 - "$ADDR:443" "$screens" "$SERVER_TLS/ca.crt" <<'EOF'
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
    echo "nginx: $(( ($(nginx_ticks) - n0) * 1000000 / hz / screens )) µs of CPU a write (its workers), with $screens lines of passwords"
}

# What docs/fleet.md has an operator do for more than a few hundred
# screens, on the server's machine SERVER, for SCREENS of them: worker_connections at least twice the
# screens, worker_rlimit_nofile twice that, and a reload; prints both.
# Not past the descriptors nginx may open (its hard limit, systemd's 524288
# on a Debian server, less in a machine under a lower one): above it the
# workers' setrlimit fails, they keep 1024, and writes fail with "Too many
# open files".
raise_nginx_connections() {  # server screens
    # on_server, here and in what this calls, acts on this SERVER.
    local SERVER=$1
    local connections=$(($2 * 2 > 768 ? $2 * 2 : 768)) hard nofile
    hard=$(on_server sh -c 'grep "^Max open files" /proc/$(systemctl show -P MainPID nginx)/limits' | awk '{ print $5 }')
    nofile=$((connections * 2 < hard ? connections * 2 : hard))
    on_server sed -i -E -e "s/^(\s*worker_connections\s+)[0-9]+;/\1$connections;/" \
        -e "/^worker_rlimit_nofile /d" -e "/^worker_processes /a worker_rlimit_nofile $nofile;" \
        /etc/nginx/nginx.conf
    on_server nginx -t >"$LOG/nginx-t" 2>&1 || { cat "$LOG/nginx-t" >&2; return 1; }
    on_server systemctl reload nginx
    echo "worker_connections $connections, worker_rlimit_nofile $nofile"
}

# The figures of the server's machine SERVER at a moment: "cpu-ticks
# rss-kB" of each process of the fleet's (nginx's workers summed).
server_snapshot() {  # server
    local SERVER=$1
    local unit pid ticks rss
    for unit in prometheus prometheus-alertmanager quorvella-receiver; do
        pid=$(server_pid "$unit")
        echo "$unit $(server_ticks "$pid") $(server_rss_kb "$pid")"
    done
    ticks=0 rss=0
    for pid in $(on_server pgrep -f '^nginx: '); do
        ticks=$((ticks + $(server_ticks "$pid"))) rss=$((rss + $(server_rss_kb "$pid")))
    done
    echo "nginx $ticks $rss"
}
# The samples the Prometheus of the server at ADDRESS holds of the
# generator's screens, stamped in the last SECONDS before the time AT.
load_samples() {  # address at seconds
    curl -fsS "http://$1:9090/api/v1/query" --data-urlencode "time=$2" \
        --data-urlencode "query=$(for name in up namedprocess_namegroup_num_procs namedprocess_namegroup_oldest_start_time_seconds; do
            printf 'sum(count_over_time(%s{job="quorvella-screens", instance=~"load-.*"}[%ss])) + ' "$name" "$3"
        done)0" |
        python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else 0)'
}

# What a step of SECONDS begun at STARTED came to on the server at
# ADDRESS: the samples its Prometheus holds of those the generator sent in
# writes answered 204 (SUMMARY, push_load.py's JSON of that server), and
# its processes' CPU between two server_snapshots and their RSS at the
# second.
step_figures() {  # address started seconds summary before after
    echo "    Prometheus holds $(load_samples "$1" "$(($2 + $3 + 8))" "$(($3 + 8))") samples of the" \
        "$(python3 -c 'import json, sys; print(json.load(sys.stdin)["taken"] * 5)' <<<"$4") sent in writes answered 204"
    python3 -c '
import json, sys
load = json.load(sys.stdin)
before = {l.split()[0]: [int(x) for x in l.split()[1:]] for l in sys.argv[1].splitlines()}
after = {l.split()[0]: [int(x) for x in l.split()[1:]] for l in sys.argv[2].splitlines()}
hz, seconds = int(sys.argv[3]), load["seconds"] + 5
print("    CPU (share of one core) and RSS: " + ", ".join(
    f"{unit} {(after[unit][0] - before[unit][0]) / hz / seconds:.1%} {after[unit][1] / 1024:.0f} MiB"
    for unit in ("nginx", "quorvella-receiver", "prometheus", "prometheus-alertmanager")))
' "$5" "$6" "$hz" <<<"$4"
}

# The generator's credentials for the most screens of STEPS in the password
# file of the server's machine SERVER, as quorvella-fleet screens adds them;
# the password in WORK/password.
load_credentials() {  # server steps
    local most=0 n counts
    IFS=, read -ra counts <<<"$2"
    for n in "${counts[@]}"; do ((n > most)) && most=$n; done
    python3 "$project/bench/push_load.py" credentials "$most" "$WORK/credentials" "$WORK/password"
    in_machine "$1" sh -c 'cat >/etc/quorvella/fleet-credentials' <"$WORK/credentials"
    echo "$most"
}

load() {
    local steps=$1 seconds=${2:-180} most n limits before after counts started
    start_server
    IFS=, read -ra counts <<<"$steps"
    # The password file for the most screens, and nginx's connections for
    # them.
    most=$(load_credentials "$SERVER" "$steps")
    limits=$(raise_nginx_connections "$SERVER" "$most") || return 1
    echo "load: $steps screens, $seconds s each; $(nproc) cores shared by the server's machine and the generator;" \
        "nginx: $limits"
    for n in "${counts[@]}"; do
        before=$(server_snapshot "$SERVER") started=$(date +%s)
        python3 "$project/bench/push_load.py" run "https://$ADDR/api/v1/write" "$SERVER_TLS/ca.crt" \
            "$WORK/password" "$n" "$seconds" >"$LOG/load-$n" 2>&1 || { cat "$LOG/load-$n" >&2; return 1; }
        sleep 5 # the receiver's last blocks into Prometheus
        after=$(server_snapshot "$SERVER")
        echo "  $(head -n 1 "$LOG/load-$n")"
        sleep 5 # the samples' times and the query's: no sample on an edge
        step_figures "$ADDR" "$started" "$seconds" "$(tail -n 1 "$LOG/load-$n")" "$before" "$after"
    done
}

# --- a pair ------------------------------------------------------------------

# Two servers as docs/fleet.md has an operator make a pair, at addresses of
# the loopback clear of the tests' (the pair check's 127.0.1.1 and .2):
# each its own name and certificate, of one CA, installed with apt and set
# up with --peer the other's address.
PAIR=(push-bench-a push-bench-b)
read -ra PAIR_ADDRESS <<<"${PAIR_ADDRS:-127.0.1.31 127.0.1.32}"
declare -A PAIR_NAME=([push-bench-a]=fleet-a.bench [push-bench-b]=fleet-b.bench)
declare -A PAIR_AT=([push-bench-a]=${PAIR_ADDRESS[0]} [push-bench-b]=${PAIR_ADDRESS[1]})
pair_peer() { if [ "$1" = "${PAIR[0]}" ]; then echo "${PAIR[1]}"; else echo "${PAIR[0]}"; fi; }
# steps.sh's server functions act on SERVER: one of the pair at a time.
as_server() {  # machine command...
    local m=$1
    shift
    SERVER=$m SERVER_NAME=${PAIR_NAME[$m]} SERVER_ADDRESS=${PAIR_AT[$m]} SERVER_TLS=$WORK/tls-$m \
        SERVER_PEER=${PAIR_AT[$(pair_peer "$m")]} "$@"
}
pair_status() {  # machine: whether its status sees the peer's Alertmanager in the cluster
    in_machine "$1" quorvella-fleet status >"$LOG/status.$1" 2>&1
    grep -q "^pair: the peer's Alertmanager .* is in the cluster" "$LOG/status.$1"
}

start_pair() {
    local m
    if [ "${#PAIR_ADDRESS[@]}" != 2 ] || [ "${PAIR_ADDRESS[0]}" = "${PAIR_ADDRESS[1]}" ]; then
        fail "PAIR_ADDRS: two addresses, not [${PAIR_ADDRS:-}]"
        return 1
    fi
    for m in "${PAIR[@]}"; do
        SERVER_ADDRESS_HINT="PAIR_ADDRS=\"ADDR ADDR\" picks others" as_server "$m" server_address_free
    done
    # The cluster's port too, TCP and UDP.
    if ss -Htuln "sport = :9094" | awk -v a="${PAIR_ADDRESS[0]}:9094" -v b="${PAIR_ADDRESS[1]}:9094" \
        '$5 == a || $5 == b || $5 ~ /^(0\.0\.0\.0|\*|\[::\]):9094$/ { found = 1 } END { exit !found }'; then
        fail "port 9094 of ${PAIR_ADDRESS[*]} is taken on this host"
        return 1
    fi
    new_ca "$WORK/ca"
    for m in "${PAIR[@]}"; do
        as_server "$m" new_certificate "$WORK/ca"
        as_server "$m" create_server
        machine_boot_start "$m"
    done
    for m in "${PAIR[@]}"; do
        machine_boot_wait "$m" >"$LOG/boot.$m" 2>&1 || { tail -n 5 "$LOG/boot.$m" >&2; return 1; }
    done
    for m in "${PAIR[@]}"; do
        as_server "$m" install_server >"$LOG/install.$m" || { cat "$LOG/install.$m" >&2; return 1; }
        echo "server: ${PAIR_NAME[$m]} set up at ${PAIR_AT[$m]}, --peer ${PAIR_AT[$(pair_peer "$m")]}, in $SETUP_SECONDS s"
        wait_ready "http://${PAIR_AT[$m]}:9090/-/ready"
        wait_ready "http://${PAIR_AT[$m]}:8430/health"
    done
    for m in "${PAIR[@]}"; do
        retry_for 60 1 pair_status "$m" || true
        echo "  $m: $(grep '^pair' "$LOG/status.$m" | paste -sd'|')"
    done
}

pair_load() {
    local steps=$1 seconds=${2:-180} most n m i counts started limit limits=() before=() after=() urls=() line
    start_pair
    IFS=, read -ra counts <<<"$steps"
    # The screens' credentials added on the first, and its password file
    # copied to the second, as the pair's operator does; each nginx's
    # connections raised for the most screens.
    most=$(load_credentials "${PAIR[0]}" "$steps")
    in_machine "${PAIR[0]}" cat /etc/quorvella/fleet-credentials |
        in_machine "${PAIR[1]}" sh -c 'cat >/etc/quorvella/fleet-credentials'
    for m in "${PAIR[@]}"; do
        limit=$(raise_nginx_connections "$m" "$most") || return 1
        limits+=("$limit")
        urls+=("https://${PAIR_AT[$m]}/api/v1/write")
    done
    echo "pair-load: $steps screens, each writing to both servers, $seconds s each; $(nproc) cores shared by" \
        "both servers' machines and the generator; nginx: ${limits[0]}"
    for n in "${counts[@]}"; do
        before=() after=()
        for m in "${PAIR[@]}"; do before+=("$(server_snapshot "$m")"); done
        started=$(date +%s)
        python3 "$project/bench/push_load.py" run "${urls[@]}" "$WORK/ca/ca.crt" "$WORK/password" "$n" \
            "$seconds" >"$LOG/pair-load-$n" 2>&1 || { cat "$LOG/pair-load-$n" >&2; return 1; }
        sleep 5 # the receivers' last blocks into Prometheus
        for m in "${PAIR[@]}"; do after+=("$(server_snapshot "$m")"); done
        sleep 5 # the samples' times and the queries': no sample on an edge
        for i in 0 1; do
            m=${PAIR[$i]}
            line=$(sed -n "$((i + 1))p" "$LOG/pair-load-$n")
            echo "  ${PAIR_NAME[$m]} $line"
            step_figures "${PAIR_AT[$m]}" "$started" "$seconds" \
                "$(tail -n 1 "$LOG/pair-load-$n" | python3 -c 'import json, sys; print(json.dumps(json.load(sys.stdin)["servers"][int(sys.argv[1])]))' "$i")" \
                "${before[$i]}" "${after[$i]}"
        done
        # Its CPU against the step's time: a generator near a core of its
        # own, or far behind, measures itself more than the servers.
        tail -n 1 "$LOG/pair-load-$n" | python3 -c '
import json, sys
g, seconds = json.load(sys.stdin)["generator"], float(sys.argv[1])
late, cpu = g["late_s_max"], g["cpu_s"]
print(f"  generator: at most {late} s behind schedule; CPU {cpu} s, {cpu / seconds:.1%} of a core over the step of {seconds:g} s")
' "$seconds"
    done
}

# shellcheck disable=SC2086  # the arguments, as given
set -- $PUSH_BENCH_ARGS
case $1 in
    screen) shift; screen "$@" ;;
    server) shift; server "$@" ;;
    load) shift; load "$@" ;;
    pair-load) shift; pair_load "$@" ;;
esac

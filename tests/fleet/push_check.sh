#!/usr/bin/env bash
# Push mode, end to end, against the fleet's server as an operator makes
# it: a booted Debian 12 (tests/machines/roots.sh bookworm-server) on this
# host's network at 127.0.0.23, the quorvella-fleet package installed with
# apt, `quorvella-fleet setup --name fleet.test --address 127.0.0.23 --cert
# --key` with a certificate from a CA made here by openssl (the server's
# machine, the package and setup are steps.sh's, as the fleet test's).
# nginx, the receiver (vmagent) and Prometheus with its remote-write
# receiver are setup's, and every password is made by quorvella-fleet
# screens on the server. The screens are set up by join-screen --push (into
# a root each; their vmagent run on this host with the arguments it wrote).
#
# Shortened for a test, on the screens' side alone: they scrape every 2 s
# instead of every minute, and the outage (the server's nginx stopped)
# lasts OUTAGE_SECONDS (default 75) instead of the fleet test's 5 minutes.
# Nothing on the server is: pushes reach Prometheus as soon as they do on a
# real one, and no case waits for a scrape or a rule of the server's.
# VMAGENT names the screens' vmagent (default: the one on the PATH);
# PUSH_SERVER_ROOT the server's root (trixie-server for Debian 13's nginx,
# vmagent and Prometheus).
#
# Runs as root; it puts itself in a private PID and mount namespace, with a
# tmpfs over /opt. Under ctest the package comes from the package.build
# fixture (QA_PACKAGES); by hand it is built here. Run it under
# `flock /tmp/qa-heavy.lock`.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
deploy=$project/deploy
ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}
SERVER_ROOT=${PUSH_SERVER_ROOT:-bookworm-server}
# No screen's root: the screens are directories of this host.
RELEASES=()
VMAGENT=${VMAGENT:-vmagent}

. "$here/../skip_unless_ci.sh"
. "$here/steps.sh"
. "$here/../plain_cases.sh"

if [ "${1:-}" != --inside ]; then
    case $SERVER_ROOT in
        bookworm-server | trixie-server) ;;
        *) echo "FAIL: PUSH_SERVER_ROOT is bookworm-server or trixie-server, not $SERVER_ROOT"; exit 1 ;;
    esac
    # shellcheck disable=SC2034  # read by outside (steps.sh)
    MORE_ROOTS=("$SERVER_ROOT")
    outside push --inside systemd-nspawn mmdebstrap "$VMAGENT" prometheus-process-exporter openssl curl python3 ss
fi

. "$project/tests/machines/machine.sh"
inside push
[ -f "$QA_PACKAGES/fleet.deb" ] || { echo "FAIL: no $QA_PACKAGES/fleet.deb (tests/systemd/build_packages.sh)"; exit 1; }

ADDR=127.0.0.23
SERVER=push-server
SERVER_NAME=fleet.test
SERVER_ADDRESS=$ADDR
SERVER_TLS=$WORK/tls
# Where setup puts them, at its --address.
PROM=$ADDR:9090
RECEIVER=$ADDR:8430
NGINX=$ADDR
# The screens' side, on this host.
EXPORTER=$ADDR:18156
HOSTILE_METRICS=$ADDR:18180
URL=https://$NGINX/api/v1/write
INTERVAL=2
OUTAGE_SECONDS=${OUTAGE_SECONDS:-75}
# The server's Prometheus holds series of its own beside the screens':
# its scrape of the repository (job quorvella-repository, which fails, as
# nothing is published here) and what its rules compute (names with a
# colon, and the alerts). Every other series came through the receiver.
PUSHED='job!="quorvella-repository", __name__!~"ALERTS|ALERTS_FOR_STATE|.+:.+"'

fail() { echo "  $*"; }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"; }

# Every process started here, "name pid" a line: the cases run in
# subshells of their own, which start and stop processes too.
PIDS=$WORK/pids
: >"$PIDS"
# Ended before the machine goes (cleanup, steps.sh). Not every one is this
# shell's child: each is waited for until it is gone.
stop_services() {
    local name pid
    while read -r name pid; do
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done <"$PIDS"
    while read -r name pid; do retry_for 30 1 eval "! kill -0 $pid 2>/dev/null"; done <"$PIDS"
}
run() {  # name command...: started in the background, its output in LOG/name.log
    local name=$1
    shift
    "$@" >"$LOG/$name.log" 2>&1 &
    echo "$name $!" >>"$PIDS"
}
stop() {  # name
    local pid
    pid=$(awk -v name="$1" '$1 == name { pid = $2 } END { print pid }' "$PIDS")
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    # Not always this shell's child: wait for it to be gone.
    retry_for 30 1 eval "! kill -0 $pid 2>/dev/null"
}
ready() { curl -fsS -o /dev/null "$@" 2>/dev/null; }

# The value of a PromQL query at now: one "labels value" line per series,
# labels as sorted JSON; of a range, the number of samples.
query() {
    curl -fsS "http://$PROM/api/v1/query" --data-urlencode "query=$1" 2>/dev/null | python3 -c '
import json, sys
for r in json.load(sys.stdin)["data"]["result"]:
    value = r["value"][1] if "value" in r else len(r["values"])
    print(json.dumps(r["metric"], sort_keys=True), value)'
}
# The raw sample times of one series over the last RANGE seconds.
sample_times() {  # selector range
    curl -fsS "http://$PROM/api/v1/query" --data-urlencode "query=$1[$2s]" 2>/dev/null | python3 -c '
import json, sys
for r in json.load(sys.stdin)["data"]["result"]:
    for t, _ in r["values"]:
        print(t)'
}
has_series() { [ -n "$(query "$1")" ]; }
# Whether the newest sample of a selector is at least at a time.
sample_since() {  # selector unix-time
    [ "$(newest_sample "$1")" -ge "$2" ]
}
newest_sample() {  # selector: the time of its newest sample, 0 for none
    local got
    got=$(query "timestamp($1)" | awk '{ print int($NF) }' | sort -n | tail -n 1)
    echo "${got:-0}"
}

# --- the server ---------------------------------------------------------------

make_tls() {
    local tls=$WORK/tls
    mkdir -p "$tls"
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quorvella test CA" \
        -keyout "$tls/ca.key" -out "$tls/ca.crt" 2>/dev/null &&
        openssl req -newkey rsa:2048 -nodes -subj "/CN=fleet.test" \
            -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null &&
        openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.crt" -CAkey "$tls/ca.key" -CAcreateserial \
            -days 2 -extfile <(printf 'subjectAltName=IP:%s,DNS:fleet.test\n' "$ADDR") \
            -out "$tls/server.crt" 2>/dev/null &&
        # A CA the screens do not trust, for a server that is not theirs.
        openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=another CA" \
            -keyout "$tls/other.key" -out "$tls/other.crt" 2>/dev/null
}

# The server's nginx access log, read in the machine: Debian's combined
# format, the user the third field.
server_logged() {  # extended regex
    on_server grep -Eq "$1" /var/log/nginx/access.log
}

# --- the screens --------------------------------------------------------------

# A screen's files as join-screen --push writes them into its root, and its
# vmagent run on this host with the arguments of its unit and defaults
# file.
join_screen() {  # name password-file [ca]
    local name=$1 root=$WORK/screen-$1 ca=${3:-$WORK/tls/ca.crt}
    mkdir -p "$root"
    printf 'not armored' >"$WORK/keyring.gpg"
    "$deploy/join-screen" --repo http://repo.test/ --ring canary --keyring "$WORK/keyring.gpg" --root "$root" \
        --listen "$EXPORTER" --push "$URL" --user "$name" --password-file "$2" --ca "$ca" >"$LOG/join-$name.log" 2>&1 ||
        { fail "join-screen $name: $(cat "$LOG/join-$name.log")"; return 1; }
    sed -i "s/scrape_interval: 1m/scrape_interval: ${INTERVAL}s/" "$root/etc/quorvella/push-scrape.yml"
}
# A case passes on silence: a start that fails says so, or the checks
# after it would be left out unseen.
start_screen() {  # name
    local name=$1 root=$WORK/screen-$1 args
    args=$(pushed_screen_args "$root") || { fail "no arguments for $name's vmagent"; return 1; }
    # shellcheck disable=SC2086
    run "screen-$name" "$VMAGENT" $args
    # It has no port to ask: it has started once its queue is open.
    retry_for 30 1 test -d "$root/queue/persistent-queue" && return 0
    fail "$name's vmagent did not start: $(tail -n 3 "$LOG/screen-$name.log" | paste -sd'|')"
    return 1
}

# The server as an operator makes it, and the screens' passwords made
# there; then the exporter and two screens on this host.
setup() {
    make_tls || { echo "could not make the test's CA"; return 1; }
    server_address_free || return 1
    create_server || { echo "could not make the server's machine"; return 1; }
    machine_boot "$SERVER" >"$LOG/boot.$SERVER" 2>&1 ||
        { echo "the server did not boot: $(tail -n 5 "$LOG/boot.$SERVER")"; return 1; }
    install_server || return 1
    echo "     setup took $SETUP_SECONDS s"
    local name
    for name in screen-a screen-b screen-c; do
        new_password "$name" || { echo "no credentials for $name"; return 1; }
    done
    run exporter prometheus-process-exporter -web.listen-address "$EXPORTER" -procnames bash,sleep \
        -children=false -threads=false -gather-smaps=false
    retry_for 30 1 ready "http://$EXPORTER/metrics" || { echo "the exporter did not start"; return 1; }
    join_screen screen-a "$WORK/push/screen-a.password" && start_screen screen-a &&
        join_screen screen-b "$WORK/push/screen-b.password" && start_screen screen-b ||
        { echo "the screens did not start"; return 1; }
}

# --- the cases ----------------------------------------------------------------

# Each screen's series reach Prometheus under the name its credentials give,
# as job quorvella-screens, only those the rules read, and up of its own
# scrape of the exporter.
pushed_series_are_filed_under_the_screen() {
    retry_for 60 1 has_series 'up{instance="screen-b"}' ||
        { fail "nothing from screen-b: $(tail -n 3 "$LOG/screen-screen-b.log")"; return; }
    retry_for 60 1 has_series 'namedprocess_namegroup_num_procs{instance="screen-a",groupname="bash"}' ||
        { fail "no process groups of screen-a"; return; }
    expect_eq "up of each screen" \
        '{"__name__": "up", "instance": "screen-a", "job": "quorvella-screens"} 1
{"__name__": "up", "instance": "screen-b", "job": "quorvella-screens"} 1' "$(query "{__name__=\"up\", $PUSHED}" | sort)"
    expect_eq "the names the screens' series carry" "screen-a screen-b" \
        "$(query "count by (instance) ({job!=\"\", $PUSHED})" | sed -E 's/.*"instance": "([^"]*)".*/\1/' | sort | xargs)"
    expect_eq "series of another job" "" "$(query "{__name__=~\".+\", job!=\"quorvella-screens\", $PUSHED}")"
    expect_eq "names sent" "namedprocess_namegroup_num_procs namedprocess_namegroup_oldest_start_time_seconds up" \
        "$(query "count by (__name__) ({instance=\"screen-a\", $PUSHED})" | sed -E 's/.*"__name__": "([^"]*)".*/\1/' | sort | xargs)"
}

# Writes without credentials, with a wrong password, with a user that has
# none, or over a server the screen does not trust: refused, and nothing of
# them on the server.
writes_without_credentials_are_refused() {
    local status user how
    while IFS='|' read -r how user; do
        status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/tls/ca.crt" ${user:+-u "$user"} \
            -X POST --data-binary 'x' "$URL")
        expect_eq "status of a write $how" 401 "$status"
    done <<'EOF'
with no credentials|
with a wrong password|screen-a:not-its-password
as a screen without credentials|screen-x:whatever
EOF
    status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/tls/ca.crt" -u "screen-a:$(cat "$WORK/push/screen-a.password")" \
        "$URL")
    expect_eq "status of a GET" 403 "$status"
    # A screen with a wrong password, and one whose CA is not the server's:
    # both run a real vmagent that tries for a while.
    printf 'wrong\n' >"$WORK/wrong.password"
    join_screen screen-x "$WORK/wrong.password" && start_screen screen-x || return 1
    join_screen screen-c "$WORK/push/screen-c.password" "$WORK/tls/other.crt" && start_screen screen-c || return 1
    retry_for 30 1 server_logged ' - screen-x \[.*"POST /api/v1/write HTTP/1.1" 401 ' ||
        fail "screen-x's vmagent was not refused: $(tail -n 3 "$LOG/screen-screen-x.log")"
    retry_for 30 1 grep -qi 'certificate' "$LOG/screen-screen-c.log" ||
        fail "screen-c's vmagent trusted a server it has no CA of: $(tail -n 3 "$LOG/screen-screen-c.log")"
    expect_eq "series of screen-x and screen-c" "" "$(query '{instance=~"screen-[xc]"}')"
    expect_eq "series without a name" "" "$(query "{__name__=~\".+\", instance=\"\", $PUSHED}")"
    stop screen-screen-x
    stop screen-screen-c
}

# screen-c's credentials, on a vmagent that sends series claiming to be
# screen-a (instance, job and a name of its own in the labels, an
# extra_label in the URL), among them one the rules compute: each lands
# under screen-c or nowhere, and screen-a keeps only its own.
claims_of_another_name_are_refiled() {
    mkdir -p "$WORK/hostile"
    cat >"$WORK/hostile/metrics" <<'EOF'
namedprocess_namegroup_num_procs{groupname="quorvellaplayer",instance="screen-a",job="evil",hostile="1"} 7
namedprocess_namegroup_oldest_start_time_seconds{groupname="quorvellaplayer",instance="screen-a",quorvella_screen="screen-a",hostile="1"} 7
up{instance="screen-a",hostile="1"} 1
quorvella:screen_dark{instance="screen-a",hostile="1"} 0
namedprocess_namegroup_states{groupname="quorvellaplayer",instance="screen-a",state="Running",hostile="1"} 7
EOF
    run hostile-metrics python3 -m http.server --bind "$ADDR" --directory "$WORK/hostile" "${HOSTILE_METRICS##*:}"
    retry_for 30 1 ready "http://$HOSTILE_METRICS/metrics" || { fail "the hostile metrics are not served"; return; }
    cat >"$WORK/hostile/scrape.yml" <<EOF
global: {scrape_interval: ${INTERVAL}s}
scrape_configs:
  - job_name: evil
    honor_labels: true
    static_configs: [{targets: ["$HOSTILE_METRICS"], labels: {instance: screen-a}}]
EOF
    cp "$WORK/push/screen-c.password" "$WORK/hostile/password"
    run hostile "$VMAGENT" -httpListenAddr= -promscrape.config="$WORK/hostile/scrape.yml" \
        -remoteWrite.url="$URL?extra_label=instance=screen-a&extra_label=job=evil" \
        -remoteWrite.basicAuth.username=screen-c -remoteWrite.basicAuth.passwordFile="$WORK/hostile/password" \
        -remoteWrite.tlsCAFile="$WORK/tls/ca.crt" -remoteWrite.label=via=hostile \
        -remoteWrite.tmpDataPath="$WORK/hostile/queue" -remoteWrite.flushInterval=1s
    retry_for 60 1 has_series '{hostile="1"}' || { fail "nothing of the hostile writer arrived"; return; }
    sleep $((INTERVAL * 3))
    expect_eq "the hostile writer's series" \
        '{"__name__": "namedprocess_namegroup_num_procs", "groupname": "quorvellaplayer", "hostile": "1", "instance": "screen-c", "job": "quorvella-screens", "via": "hostile"} 7
{"__name__": "namedprocess_namegroup_oldest_start_time_seconds", "groupname": "quorvellaplayer", "hostile": "1", "instance": "screen-c", "job": "quorvella-screens", "via": "hostile"} 7
{"__name__": "up", "hostile": "1", "instance": "screen-c", "job": "quorvella-screens", "via": "hostile"} 1' \
        "$(query '{hostile="1"}' | sort)"
    expect_eq "series under screen-a from elsewhere" "" "$(query '{instance="screen-a", via!=""}')"
    # The server's rules record quorvella:screen_dark themselves, by
    # instance alone: what the writer sent carries its label hostile.
    expect_eq "a rule's series or a name no rule reads, written by a screen" "" \
        "$(query '{__name__=~"quorvella:screen_dark|namedprocess_namegroup_states", hostile="1"}')"
    expect_eq "series of another job" "" "$(query "{__name__=~\".+\", job!=\"quorvella-screens\", $PUSHED}")"
    # The receiver's queue to Prometheus is not stuck on what it refused:
    # screen-a's newest sample is fresh.
    retry_for 30 1 sample_since 'up{instance="screen-a"}' $(($(date +%s) - INTERVAL * 4)) ||
        fail "screen-a's samples stopped while the hostile writer wrote"
    stop hostile
    stop hostile-metrics
}

# The receiving side is down for OUTAGE_SECONDS: the screens keep their
# samples on disk and send them once it is back. Every sample of screen-a's
# up from before the outage to after it is on the server, none lost.
outage_loses_no_samples() {
    retry_for 60 1 sample_since 'up{instance="screen-a"}' 1 || { fail "no sample before the outage"; return; }
    local began ended times gaps count expected reached newest
    began=$(date +%s)
    stop_nginx || return
    # The outage is real: nothing answers where the screens write ...
    reached=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/tls/ca.crt" "https://$NGINX/")
    expect_eq "what answers at $NGINX during the outage" 000 "$reached"
    sleep "$OUTAGE_SECONDS"
    # ... and no sample of screen-a taken after its first moments reached
    # Prometheus meanwhile (one write may have been on its way).
    newest=$(newest_sample 'up{instance="screen-a"}')
    [ "$newest" -gt 0 ] && [ "$newest" -le $((began + INTERVAL * 2)) ] ||
        fail "screen-a's newest sample at the outage's end is from $((newest - began)) s into it, not its start"
    ended=$(date +%s)
    start_nginx || { fail "the server's nginx: $(on_server journalctl -u nginx -n 3 -o cat | paste -sd'|')"; return; }
    # vmagent's retries wait up to a minute between tries.
    retry_for 120 1 sample_since 'up{instance="screen-a"}' $((ended + INTERVAL)) ||
        { fail "screen-a sent nothing after the outage"; return; }
    # The samples from 20 s before the outage to 10 s after it.
    times=$(sample_times 'up{instance="screen-a"}' $(($(date +%s) - began + 20)) |
        awk -v from=$((began - 20)) -v to=$((ended + 10)) '$1 >= from && $1 <= to')
    count=$(awk -v from="$began" -v to="$ended" '$1 >= from && $1 < to' <<<"$times" | wc -l)
    expected=$(((ended - began) / INTERVAL))
    gaps=$(awk -v most=$((INTERVAL * 2)) 'NR > 1 && $1 - last > most { printf "%d s after %s; ", $1 - last, last } { last = $1 }' <<<"$times")
    expect_eq "gaps in screen-a's samples around the outage" "" "$gaps"
    [ "$count" -ge $((expected - 1)) ] ||
        fail "samples during the ${OUTAGE_SECONDS} s outage: $count, expected $expected"
    echo "outage: $((ended - began)) s, $count samples of up{instance=\"screen-a\"} in it ($expected expected), $(( expected > count ? expected - count : 0 )) lost" >"$LOG/outage.figure"
}

# A backlog of hours, as a screen sends it when back: samples three hours
# old of a series the server has not seen, while the others' are current.
# Handed to the receiver as nginx hands it a screen's write.
an_hours_old_backlog_is_kept() {
    local then=$(($(date +%s) - 3 * 3600)) i body="" got
    for ((i = 0; i < 10; i++)); do
        body+="namedprocess_namegroup_num_procs{groupname=\"quorvellaplayer\"} 1 $(((then + i * 60) * 1000))"$'\n'
    done
    curl -fsS -X POST --data-binary "$body" \
        "http://$RECEIVER/api/v1/import/prometheus?extra_label=instance=screen-back" || { fail "the receiver refused the import"; return; }
    retry_for 30 1 has_series 'namedprocess_namegroup_num_procs{instance="screen-back"}[4h]'
    got=$(curl -fsS "http://$PROM/api/v1/query" --data-urlencode 'query=count_over_time(namedprocess_namegroup_num_procs{instance="screen-back"}[4h])' |
        python3 -c 'import json, sys; r = json.load(sys.stdin)["data"]["result"]; print(r[0]["value"][1] if r else 0)')
    expect_eq "samples of a backlog three hours old" 10 "$got"
}

# screen-b's credentials are revoked, with nginx running on: screen-b's
# writes are refused from then on, screen-a's go on.
revoking_one_screen_leaves_the_others() {
    expect_eq "who may write" "screen-a screen-b screen-c" "$(credentials list | xargs)"
    credentials revoke screen-b >/dev/null || { fail "revoke failed"; return; }
    expect_eq "who may write after revoking screen-b" "screen-a screen-c" "$(credentials list | xargs)"
    local revoked b
    revoked=$(date +%s)
    # A sample is on the server some seconds after its scrape: screen-a
    # goes on past the revocation, and by then screen-b's would be there.
    retry_for 60 1 sample_since 'up{instance="screen-a"}' $((revoked + INTERVAL * 5)) ||
        fail "screen-a's newest sample is $(($(newest_sample 'up{instance="screen-a"}') - revoked)) s after the revocation"
    b=$(newest_sample 'up{instance="screen-b"}')
    [ "$b" -le $((revoked + INTERVAL)) ] || fail "screen-b wrote $((b - revoked)) s after it was revoked"
    server_logged ' - screen-b \[.*"POST /api/v1/write HTTP/1.1" 401 ' ||
        fail "no refused write of screen-b in nginx's log"
}

# The tool on the server: names it refuses, a second add, a revoke of what
# is not there, and a file left whole by each of them.
credentials_tool_refuses_and_keeps_the_file() {
    local before why args file=/etc/quorvella/fleet-credentials
    before=$(on_server cat "$file")
    while IFS='|' read -r args why; do
        # shellcheck disable=SC2086
        credentials $args >/dev/null 2>"$WORK/err" && fail "accepted: $args"
        grep -q -- "$why" "$WORK/err" || fail "for [$args]: expected [$why], got [$(cat "$WORK/err")]"
    done <<'EOF'
add screen-a|has credentials already
add bad:name|not a screen name
add -screen|arguments are required: NAME
add screen-é|not a screen name
revoke screen-z|has no credentials
add|arguments are required: NAME
list screen-a|unrecognized arguments: screen-a
revoke screen-a -o x|unrecognized arguments: -o x
grant screen-a|invalid choice: 'grant'
EOF
    expect_eq "the password file after refused steps" "$before" "$(on_server cat "$file")"
    expect_eq "mode of the password file" 640 "$(on_server stat -c %a "$file")"
    expect_eq "mode of a password written by add" 600 "$(on_server stat -c %a /root/push/screen-a.password)"
    grep -q '^screen-a:\$6\$' <<<"$before" || fail "screen-a's line is not a SHA-512 crypt hash"
    grep -qF "$(cat "$WORK/push/screen-a.password")" <<<"$before" && fail "a password in the clear"
    # A password printed by add lets its screen in.
    local password
    password=$(credentials add screen-d) || { fail "add screen-d failed"; return; }
    # Let through to the receiver, which takes an empty write (204) or
    # refuses it as no write at all (400, in Debian 12's vmagent).
    local status
    status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/tls/ca.crt" -u "screen-d:$password" \
        -X POST --data-binary '' "$URL")
    [[ $status == 204 || $status == 400 ]] || fail "status of screen-d's empty write: $status"
    credentials revoke screen-d >/dev/null
}

# Every series of a screen that the rules read passes both the screen's
# relabelling and the receiver's: a rule that comes to read another would
# otherwise see nothing of pushed screens. The rules and the receiver's
# relabelling as the server holds them, the screen's as join-screen wrote it.
push_keeps_what_the_rules_read() {
    local rules=/usr/share/quorvella-fleet/prometheus/quorvella-rules.yml names name file regex
    names=$(on_server cat "$rules" | grep -oE 'namedprocess_[a-z_]+|\bup\b' | sort -u)
    [ -n "$names" ] || { fail "no exporter series in the server's $rules"; return; }
    on_server cat /etc/quorvella/receiver-relabel.yml >"$WORK/receiver-relabel.yml"
    for file in "$WORK/screen-screen-a/etc/quorvella/push-relabel.yml" "$WORK/receiver-relabel.yml"; do
        regex=$(sed -n 's/^  regex: "\(.*up|namedprocess_.*\)"$/\1/p' "$file")
        [ -n "$regex" ] || { fail "no keep of names in $file"; continue; }
        for name in $names; do
            [[ $name =~ ^($regex)$ ]] || fail "$name, which the rules read, is not kept by $file"
        done
    done
}

join_screen_refuses_bad_push_arguments() {
    local args why
    printf 'a\nb\n' >"$WORK/two-lines"
    while IFS='|' read -r args why; do
        # shellcheck disable=SC2086
        "$deploy/join-screen" --repo http://repo.test/ --ring canary --keyring "$WORK/keyring.gpg" \
            --root "$WORK/refused" $args >/dev/null 2>"$WORK/err" && fail "accepted: $args"
        grep -q -- "$why" "$WORK/err" || fail "for [$args]: expected [$why], got [$(cat "$WORK/err")]"
    done <<EOF
--push http://$NGINX/api/v1/write --user a --password-file $WORK/push/screen-a.password --ca $WORK/tls/ca.crt|not an https URL
--push $URL?x=1 --user a --password-file $WORK/push/screen-a.password --ca $WORK/tls/ca.crt|not an https URL
--push $URL --user a:b --password-file $WORK/push/screen-a.password --ca $WORK/tls/ca.crt|not a screen name
--push $URL --user a --password-file $WORK/none --ca $WORK/tls/ca.crt|no password in
--push $URL --user a --password-file $WORK/two-lines --ca $WORK/tls/ca.crt|more than one line
--push $URL --user a --password-file $WORK/push/screen-a.password --ca $WORK/two-lines|no PEM certificate
--push $URL --user a|needs --user, --password-file and --ca
--user a --password-file $WORK/push/screen-a.password|go with --push
EOF
    [ -e "$WORK/refused/etc" ] && fail "a refused join wrote files: $(find "$WORK/refused" -type f -printf "%p ")"
    local root=$WORK/screen-screen-a
    expect_eq "mode of the screen's password" 600 "$(stat -c %a "$root/etc/quorvella/push-password")"
    grep -q '^ARGS=.*-web.listen-address '"$EXPORTER"' ' "$root/etc/default/prometheus-process-exporter" ||
        fail "the exporter's address is not the one given"
}

mkdir -p "$WORK/refused"
# In this shell, not a subshell: the machine and the processes it starts
# are this shell's to end.
setup >"$LOG/setup" 2>&1 || { echo "FAIL setup: $(cat "$LOG/setup")"; exit 1; }
cat "$LOG/setup"
run_plain_cases pushed_series_are_filed_under_the_screen writes_without_credentials_are_refused \
    claims_of_another_name_are_refiled outage_loses_no_samples an_hours_old_backlog_is_kept revoking_one_screen_leaves_the_others \
    credentials_tool_refuses_and_keeps_the_file join_screen_refuses_bad_push_arguments push_keeps_what_the_rules_read
status=$?
[ -f "$LOG/outage.figure" ] && cat "$LOG/outage.figure"
# What the server's services said, kept with the logs of a failed run.
[ "$status" = 0 ] || on_server journalctl -u nginx -u quorvella-receiver -u prometheus --no-pager >"$LOG/server.journal" 2>&1
echo "push: $(($(date +%s) - OUTSIDE_STARTED)) s in all (roots ${ROOTS_SECONDS:-0} s), setup ${SETUP_SECONDS:-?} s"
exit $status

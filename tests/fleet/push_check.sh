#!/usr/bin/env bash
# Push mode, end to end on the loopback, with the real engines as plain
# processes: screens set up by join-screen --push (into a root each; their
# vmagent started with the arguments it wrote), nginx with
# deploy/server/quorvella-push.nginx and a password file made by
# deploy/quorvella-fleet screens, the receiver (vmagent) with its defaults and
# relabelling, and Prometheus with its remote-write receiver. TLS with a CA
# made here by openssl.
#
# Shortened for a test: the screens scrape every 2 s instead of every
# minute, and the outage of the receiving side lasts OUTAGE_SECONDS
# (default 75) instead of the fleet test's 5 minutes. VMAGENT and
# RECEIVER_VMAGENT name the screens' and the server's vmagent (default: the
# one on the PATH).
set -u
here=$(cd "$(dirname "$0")" && pwd)
project=$(cd "$here/../.." && pwd)
deploy=$project/deploy

. "$here/../skip_unless_ci.sh"
. "$here/../plain_cases.sh"
. "$here/push_server.sh"
for tool in vmagent nginx prometheus prometheus-process-exporter openssl curl python3; do
    command -v "$tool" >/dev/null || skip_unless_ci "$tool is missing (scripts/install-deps push)"
done

ADDR=127.0.0.23
PROM=$ADDR:18190
RECEIVER=$ADDR:18130
NGINX=$ADDR:18143
EXPORTER=$ADDR:18156
HOSTILE_METRICS=$ADDR:18180
URL=https://$NGINX/api/v1/write
INTERVAL=2
OUTAGE_SECONDS=${OUTAGE_SECONDS:-75}
# Another release's vmagent may be tried in place of this machine's
# (Debian 13's, taken out of its package), on the screens or the server.
VMAGENT=${VMAGENT:-vmagent}
RECEIVER_VMAGENT=${RECEIVER_VMAGENT:-vmagent}

WORK=$(mktemp -d /tmp/qa-push.XXXXXX)
chmod 755 "$WORK"
fail() { echo "  $*"; }
expect_eq() { [ "$2" == "$3" ] || fail "$1: expected [$2], got [$3]"; }

# Every process started, "name pid" a line: the cases run in subshells of
# their own, which start and stop processes too.
PIDS=$WORK/pids
stop_all() {
    local name pid
    while read -r name pid; do kill "$pid" 2>/dev/null; done <"$PIDS"
    wait 2>/dev/null
    while read -r name pid; do retry_for 30 eval "! kill -0 $pid 2>/dev/null"; done <"$PIDS"
    rm -rf "$WORK"
}
: >"$PIDS"
trap stop_all EXIT
run() {  # name command...: started in the background, its output in WORK/name.log
    local name=$1
    shift
    "$@" >"$WORK/$name.log" 2>&1 &
    echo "$name $!" >>"$PIDS"
}
stop() {  # name
    local pid
    pid=$(awk -v name="$1" '$1 == name { pid = $2 } END { print pid }' "$PIDS")
    [ -n "$pid" ] || return 0
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    # Not always this shell's child: wait for it to be gone.
    retry_for 30 eval "! kill -0 $pid 2>/dev/null"
}
retry_for() {  # seconds command...
    local until=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt "$until" ] || return 1
        sleep 1
    done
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

start_prometheus() {
    # The receiver sends blocks in parallel, and a screen's backlog is
    # older than what others sent meanwhile: without a window for samples
    # out of order, Prometheus refuses them.
    printf 'global:\n  scrape_interval: 1m\nstorage:\n  tsdb:\n    out_of_order_time_window: %s\n' \
        "$(sed -n 's/^ *out_of_order_time_window: *//p' "$deploy/prometheus/prometheus.yml")" >"$WORK/prometheus.yml"
    run prometheus prometheus --config.file="$WORK/prometheus.yml" --storage.tsdb.path="$WORK/tsdb" \
        --web.listen-address="$PROM" --web.enable-remote-write-receiver
    retry_for 30 ready "http://$PROM/-/ready"
}

start_receiver() {
    local args
    args=$(receiver_args "$RECEIVER" "$PROM" "$WORK/receiver-queue")
    # shellcheck disable=SC2086
    run receiver "$RECEIVER_VMAGENT" $args
    retry_for 30 ready "http://$RECEIVER/health"
}

# The site as deploy/server/ has it, at this test's addresses and paths,
# in an nginx of its own.
write_nginx_config() {
    write_push_nginx "$WORK/nginx" "$NGINX" "$WORK/tls" "$WORK/credentials" "$RECEIVER" 256
}
start_nginx() {
    run nginx nginx -e "$WORK/nginx/error.log" -c "$WORK/nginx/nginx.conf" -g 'daemon off;'
    retry_for 30 curl -s -o /dev/null --cacert "$WORK/tls/ca.crt" "https://$NGINX/"
}

credentials() {  # verb name [args]
    QUORVELLA_CREDENTIALS=$WORK/credentials "$deploy/quorvella-fleet" screens "$@"
}

# --- the screens --------------------------------------------------------------

# A screen's files as join-screen --push writes them into its root, and its
# vmagent run with the arguments of its unit and defaults file.
join_screen() {  # name password-file [ca]
    local name=$1 root=$WORK/screen-$1 ca=${3:-$WORK/tls/ca.crt}
    mkdir -p "$root"
    printf 'not armored' >"$WORK/keyring.gpg"
    "$deploy/join-screen" --repo http://repo.test/ --ring canary --keyring "$WORK/keyring.gpg" --root "$root" \
        --listen "$EXPORTER" --push "$URL" --user "$name" --password-file "$2" --ca "$ca" >"$WORK/join-$name.log" 2>&1 ||
        { fail "join-screen $name: $(cat "$WORK/join-$name.log")"; return 1; }
    sed -i "s/scrape_interval: 1m/scrape_interval: ${INTERVAL}s/" "$root/etc/quorvella/push-scrape.yml"
}
start_screen() {  # name
    local name=$1 root=$WORK/screen-$1 args fixed
    args=$(sed -n 's/^ARGS="\(.*\)"$/\1/p' "$root/etc/default/quorvella-push")
    fixed=$(sed -n 's|^ExecStart=/usr/bin/vmagent \(.*\) \$ARGS$|\1|p' "$root/etc/systemd/system/quorvella-push.service")
    [ -n "$args" ] && [ -n "$fixed" ] || { fail "no arguments for $name's vmagent"; return 1; }
    # What systemd does: the password's copy in the credentials directory
    # (%d), the state directory, paths in the screen's root.
    mkdir -p "$root/credentials"
    cp "$root/etc/quorvella/push-password" "$root/credentials/password"
    args="${fixed//%d/$root/credentials} $args"
    args=${args//\/etc\/quorvella\//$root/etc/quorvella/}
    args=${args//\/var\/lib\/quorvella-push/$root/queue}
    # shellcheck disable=SC2086
    run "screen-$name" "$VMAGENT" $args
    # It has no port to ask: it has started once its queue is open.
    retry_for 30 test -d "$root/queue/persistent-queue"
}

setup() {
    make_tls || { echo "could not make the test's CA"; return 1; }
    start_prometheus || { echo "Prometheus did not start: $(tail -n 5 "$WORK/prometheus.log")"; return 1; }
    start_receiver || { echo "the receiver did not start: $(tail -n 5 "$WORK/receiver.log")"; return 1; }
    local name
    for name in screen-a screen-b screen-c; do
        credentials add "$name" -o "$WORK/$name.password" >/dev/null || return 1
    done
    write_nginx_config
    start_nginx || { echo "nginx did not start: $(cat "$WORK/nginx/error.log")"; return 1; }
    run exporter prometheus-process-exporter -web.listen-address "$EXPORTER" -procnames bash,sleep \
        -children=false -threads=false -gather-smaps=false
    retry_for 30 ready "http://$EXPORTER/metrics" || { echo "the exporter did not start"; return 1; }
    join_screen screen-a "$WORK/screen-a.password" && start_screen screen-a &&
        join_screen screen-b "$WORK/screen-b.password" && start_screen screen-b ||
        { echo "the screens did not start"; return 1; }
}

# --- the cases ----------------------------------------------------------------

# Each screen's series reach Prometheus under the name its credentials give,
# as job quorvella-screens, only those the rules read, and up of its own
# scrape of the exporter.
pushed_series_are_filed_under_the_screen() {
    retry_for 60 has_series 'up{instance="screen-b"}' ||
        { fail "nothing from screen-b: $(tail -n 3 "$WORK/screen-screen-b.log")"; return; }
    retry_for 60 has_series 'namedprocess_namegroup_num_procs{instance="screen-a",groupname="bash"}' ||
        { fail "no process groups of screen-a"; return; }
    expect_eq "up of each screen" \
        '{"__name__": "up", "instance": "screen-a", "job": "quorvella-screens"} 1
{"__name__": "up", "instance": "screen-b", "job": "quorvella-screens"} 1' "$(query up | sort)"
    expect_eq "the names the screens' series carry" "screen-a screen-b" \
        "$(query 'count by (instance) ({job!=""})' | sed -E 's/.*"instance": "([^"]*)".*/\1/' | sort | xargs)"
    expect_eq "series of another job" "" "$(query '{__name__=~".+", job!="quorvella-screens"}')"
    expect_eq "names sent" "namedprocess_namegroup_num_procs namedprocess_namegroup_oldest_start_time_seconds up" \
        "$(query 'count by (__name__) ({instance="screen-a"})' | sed -E 's/.*"__name__": "([^"]*)".*/\1/' | sort | xargs)"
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
    status=$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/tls/ca.crt" -u "screen-a:$(cat "$WORK/screen-a.password")" \
        "$URL")
    expect_eq "status of a GET" 403 "$status"
    # A screen with a wrong password, and one whose CA is not the server's:
    # both run a real vmagent that tries for a while.
    printf 'wrong\n' >"$WORK/wrong.password"
    join_screen screen-x "$WORK/wrong.password" && start_screen screen-x || return
    join_screen screen-c "$WORK/screen-c.password" "$WORK/tls/other.crt" && start_screen screen-c || return
    retry_for 30 grep -q ' - screen-x \[.*"POST /api/v1/write HTTP/1.1" 401 ' "$WORK/nginx/access.log" ||
        fail "screen-x's vmagent was not refused: $(tail -n 3 "$WORK/screen-screen-x.log")"
    retry_for 30 grep -qi 'certificate' "$WORK/screen-screen-c.log" ||
        fail "screen-c's vmagent trusted a server it has no CA of: $(tail -n 3 "$WORK/screen-screen-c.log")"
    expect_eq "series of screen-x and screen-c" "" "$(query '{instance=~"screen-[xc]"}')"
    expect_eq "series without a name" "" "$(query '{__name__=~".+", instance=""}')"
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
    retry_for 30 ready "http://$HOSTILE_METRICS/metrics" || { fail "the hostile metrics are not served"; return; }
    cat >"$WORK/hostile/scrape.yml" <<EOF
global: {scrape_interval: ${INTERVAL}s}
scrape_configs:
  - job_name: evil
    honor_labels: true
    static_configs: [{targets: ["$HOSTILE_METRICS"], labels: {instance: screen-a}}]
EOF
    cp "$WORK/screen-c.password" "$WORK/hostile/password"
    run hostile "$VMAGENT" -httpListenAddr= -promscrape.config="$WORK/hostile/scrape.yml" \
        -remoteWrite.url="$URL?extra_label=instance=screen-a&extra_label=job=evil" \
        -remoteWrite.basicAuth.username=screen-c -remoteWrite.basicAuth.passwordFile="$WORK/hostile/password" \
        -remoteWrite.tlsCAFile="$WORK/tls/ca.crt" -remoteWrite.label=via=hostile \
        -remoteWrite.tmpDataPath="$WORK/hostile/queue" -remoteWrite.flushInterval=1s
    retry_for 60 has_series '{hostile="1"}' || { fail "nothing of the hostile writer arrived"; return; }
    sleep $((INTERVAL * 3))
    expect_eq "the hostile writer's series" \
        '{"__name__": "namedprocess_namegroup_num_procs", "groupname": "quorvellaplayer", "hostile": "1", "instance": "screen-c", "job": "quorvella-screens", "via": "hostile"} 7
{"__name__": "namedprocess_namegroup_oldest_start_time_seconds", "groupname": "quorvellaplayer", "hostile": "1", "instance": "screen-c", "job": "quorvella-screens", "via": "hostile"} 7
{"__name__": "up", "hostile": "1", "instance": "screen-c", "job": "quorvella-screens", "via": "hostile"} 1' \
        "$(query '{hostile="1"}' | sort)"
    expect_eq "series under screen-a from elsewhere" "" "$(query '{instance="screen-a", via!=""}')"
    expect_eq "a rule's series or a name no rule reads, written by a screen" "" \
        "$(query '{__name__=~"quorvella:screen_dark|namedprocess_namegroup_states"}')"
    expect_eq "series of another job" "" "$(query '{__name__=~".+", job!="quorvella-screens"}')"
    # The receiver's queue to Prometheus is not stuck on what it refused:
    # screen-a's newest sample is fresh.
    retry_for 30 sample_since 'up{instance="screen-a"}' $(($(date +%s) - INTERVAL * 4)) ||
        fail "screen-a's samples stopped while the hostile writer wrote"
    stop hostile
    stop hostile-metrics
}

# The receiving side is down for OUTAGE_SECONDS: the screens keep their
# samples on disk and send them once it is back. Every sample of screen-a's
# up from before the outage to after it is on the server, none lost.
outage_loses_no_samples() {
    retry_for 60 sample_since 'up{instance="screen-a"}' 1 || { fail "no sample before the outage"; return; }
    local began ended times gaps count expected reached newest
    began=$(date +%s)
    stop nginx || { fail "nginx did not stop"; return; }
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
    start_nginx || { fail "nginx did not start again: $(tail -n 3 "$WORK/nginx/error.log")"; return; }
    # vmagent's retries wait up to a minute between tries.
    retry_for 120 sample_since 'up{instance="screen-a"}' $((ended + INTERVAL)) ||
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
    echo "outage: $((ended - began)) s, $count samples of up{instance=\"screen-a\"} in it ($expected expected), $(( expected > count ? expected - count : 0 )) lost" >"$WORK/outage.figure"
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
    retry_for 30 has_series 'namedprocess_namegroup_num_procs{instance="screen-back"}[4h]'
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
    retry_for 60 sample_since 'up{instance="screen-a"}' $((revoked + INTERVAL * 5)) ||
        fail "screen-a's newest sample is $(($(newest_sample 'up{instance="screen-a"}') - revoked)) s after the revocation"
    b=$(newest_sample 'up{instance="screen-b"}')
    [ "$b" -le $((revoked + INTERVAL)) ] || fail "screen-b wrote $((b - revoked)) s after it was revoked"
    grep -q ' - screen-b \[.*"POST /api/v1/write HTTP/1.1" 401 ' "$WORK/nginx/access.log" ||
        fail "no refused write of screen-b in nginx's log"
}

# The tool: names it refuses, a second add, a revoke of what is not there,
# and a file left whole by each of them.
credentials_tool_refuses_and_keeps_the_file() {
    local before why args
    before=$(cat "$WORK/credentials")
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
    expect_eq "the password file after refused steps" "$before" "$(cat "$WORK/credentials")"
    expect_eq "mode of the password file" 640 "$(stat -c %a "$WORK/credentials")"
    expect_eq "mode of a password written by add" 600 "$(stat -c %a "$WORK/screen-a.password")"
    grep -q '^screen-a:\$6\$' "$WORK/credentials" || fail "screen-a's line is not a SHA-512 crypt hash"
    grep -qF "$(cat "$WORK/screen-a.password")" "$WORK/credentials" && fail "a password in the clear"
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
# otherwise see nothing of pushed screens.
push_keeps_what_the_rules_read() {
    local rules=$deploy/prometheus/quorvella-rules.yml names name file regex
    names=$(grep -oE 'namedprocess_[a-z_]+|\bup\b' "$rules" | sort -u)
    [ -n "$names" ] || { fail "no exporter series in $rules"; return; }
    for file in "$deploy/screen/push-relabel.yml" "$deploy/server/receiver-relabel.yml"; do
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
--push http://$NGINX/api/v1/write --user a --password-file $WORK/screen-a.password --ca $WORK/tls/ca.crt|not an https URL
--push $URL?x=1 --user a --password-file $WORK/screen-a.password --ca $WORK/tls/ca.crt|not an https URL
--push $URL --user a:b --password-file $WORK/screen-a.password --ca $WORK/tls/ca.crt|not a screen name
--push $URL --user a --password-file $WORK/none --ca $WORK/tls/ca.crt|no password in
--push $URL --user a --password-file $WORK/two-lines --ca $WORK/tls/ca.crt|more than one line
--push $URL --user a --password-file $WORK/screen-a.password --ca $WORK/two-lines|no PEM certificate
--push $URL --user a|needs --user, --password-file and --ca
--user a --password-file $WORK/screen-a.password|go with --push
EOF
    [ -e "$WORK/refused/etc" ] && fail "a refused join wrote files: $(find "$WORK/refused" -type f -printf "%p ")"
    local root=$WORK/screen-screen-a
    expect_eq "mode of the screen's password" 600 "$(stat -c %a "$root/etc/quorvella/push-password")"
    grep -q '^ARGS=.*-web.listen-address '"$EXPORTER"' ' "$root/etc/default/prometheus-process-exporter" ||
        fail "the exporter's address is not the one given"
}

mkdir -p "$WORK/refused"
setup_log=$(setup 2>&1) || { echo "FAIL setup: $setup_log"; exit 1; }
run_plain_cases pushed_series_are_filed_under_the_screen writes_without_credentials_are_refused \
    claims_of_another_name_are_refiled outage_loses_no_samples an_hours_old_backlog_is_kept revoking_one_screen_leaves_the_others \
    credentials_tool_refuses_and_keeps_the_file join_screen_refuses_bad_push_arguments push_keeps_what_the_rules_read
status=$?
[ -f "$WORK/outage.figure" ] && cat "$WORK/outage.figure"
exit $status

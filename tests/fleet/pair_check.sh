#!/usr/bin/env bash
# Two fleet servers as a pair, as an operator makes them: two booted Debian
# 12 machines (tests/machines/roots.sh bookworm-server) on this host's
# network, fleet-a.test at 127.0.1.1 and fleet-b.test at 127.0.1.2, each
# with the quorvella-fleet package installed with apt and set up alone
# under its own name with a certificate of the test's CA, then set up again
# with --peer the other's address. Both Alertmanagers send to one webhook
# run here, which notes every notification.
#
#   - An alert that fires on both Prometheus servers, and that both
#     Alertmanagers hold, reaches the webhook once (their cluster), not
#     twice; status on either says the peer is there.
#   - A screen joined with join-screen --push to both servers (its vmagent
#     run here with the arguments join-screen wrote) writes every sample to
#     both.
#   - fleet-b's machine killed: an alert that fires then still pages once,
#     from fleet-a alone; fleet-a keeps getting the screen's samples; status
#     on fleet-a says the peer is gone.
#   - fleet-b booted again: the screen's queue for it refills it, so that
#     both hold the same samples of the screen, from before the cut to
#     after it, none lost; the alert paged before the cut is not paged again
#     by fleet-b's Alertmanager, and the cluster is whole again.
#   - The repository: the ssh keys exchanged as the operator does it
#     (peer-key on each, its line taken on the other), the key letting the
#     peer run nothing but receive-repository; init and publish on fleet-a
#     leave fleet-b serving the same signed repository (InRelease fetched
#     over HTTPS from both, byte for byte, and every file alike); a publish
#     while fleet-b is cut stands on fleet-a and exits non-zero, saying so;
#     sync-peer, once fleet-b is back, brings it level. A screen joined
#     with --repo to both (fleet-b first) takes its ring from fleet-a, over
#     HTTPS, while fleet-b is down.
#
# Shortened for a test: the screen scrapes every 2 s, the test's rules are
# evaluated every 2 s, and the test's Alertmanager route waits 1 s; the
# cluster's own timings (the 15 s a second Alertmanager waits for the
# first's word) are Debian's.
#
# Runs as root; it puts itself in a private PID and mount namespace (where
# its /etc/hosts names the two servers), with a tmpfs over /opt. Under
# ctest the package comes from the package.build fixture (QA_PACKAGES); by
# hand it is built here. Run it under `flock /tmp/qa-heavy.lock`.
set -u
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
deploy=$project/deploy
ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}
RELEASES=()
VMAGENT=${VMAGENT:-vmagent}

. "$here/../skip_unless_ci.sh"
. "$here/steps.sh"

if [ "${1:-}" != --inside ]; then
    # shellcheck disable=SC2034  # read by outside (steps.sh)
    MORE_ROOTS=(bookworm-server)
    outside pair --inside systemd-nspawn mmdebstrap "$VMAGENT" prometheus-process-exporter openssl curl python3 ss \
        ssh-keygen
fi

. "$project/tests/machines/machine.sh"
inside pair
[ -f "$QA_PACKAGES/fleet.deb" ] || { echo "FAIL: no $QA_PACKAGES/fleet.deb (tests/systemd/build_packages.sh)"; exit 1; }
# shellcheck disable=SC2034  # read by wait_for
WAIT_INTERVAL=1

A=fleet-a B=fleet-b
declare -A ADDRESS=([$A]=127.0.1.1 [$B]=127.0.1.2) NAME=([$A]=fleet-a.test [$B]=fleet-b.test)
INTERVAL=2
# The test's route: a group's first notification after GROUP_WAIT. A
# pair's second Alertmanager waits PEER_TIMEOUT (--cluster.peer-timeout,
# Alertmanager's default, which setup keeps) for the first's word before
# it sends too. The test's alerts fire at their first evaluation (no for:).
GROUP_WAIT=1
PEER_TIMEOUT=15
# How long after an Alertmanager holds an alert a page of it would have
# reached the webhook: its group's wait, the cluster's, and an evaluation
# and a scrape for the other server's Prometheus to have sent it too.
# Notifications are counted no sooner.
PAGE_SETTLE=$((GROUP_WAIT + PEER_TIMEOUT + 2 * INTERVAL))
read -r HOOK_PORT EXPORTER_PORT < <(p=$(free_ports 2) && echo "$p $((p + 1))")
HOOK=127.0.0.1:$HOOK_PORT
EXPORTER=127.0.0.1:$EXPORTER_PORT
SCREEN=$WORK/screen-1
SCREEN_SERIES='up{instance="screen-1"}'

peer_of() { if [ "$1" = $A ]; then echo $B; else echo $A; fi; }

# steps.sh's server functions act on SERVER: one of the two at a time.
as_server() {  # machine command...
    local m=$1
    shift
    SERVER=$m SERVER_NAME=${NAME[$m]} SERVER_ADDRESS=${ADDRESS[$m]} SERVER_TLS=$WORK/tls-$m "$@"
}

# The repository as each server serves it, by its name over HTTPS, as a
# screen fetches it; and every file of it, as the server holds it.
REPOSITORY=/var/lib/quorvella-fleet/repository
fetched() {  # machine path
    curl -fsS --max-time 20 --cacert "$WORK/ca.crt" --resolve "${NAME[$1]}:443:${ADDRESS[$1]}" \
        "https://${NAME[$1]}/quorvella/$2"
}
same_inrelease() {  # ring
    fetched $A "dists/$1/InRelease" >"$WORK/inrelease.$A" && fetched $B "dists/$1/InRelease" >"$WORK/inrelease.$B" &&
        cmp -s "$WORK/inrelease.$A" "$WORK/inrelease.$B"
}
tree_sum() {  # machine
    in_machine "$1" sh -c "cd $REPOSITORY && find . -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum"
}
same_repository() {
    local ring a b served
    for ring in canary stable; do
        same_inrelease "$ring" || { fail "$ring's InRelease from $A and $B differ"; return 1; }
    done
    a=$(tree_sum $A) && b=$(tree_sum $B) && [ "$a" = "$b" ] ||
        { fail "the repositories' files differ: $A $a, $B $b"; return 1; }
    # The path, the one generation it links to, and the lock: nothing else.
    in_machine $B ls -A "$(dirname $REPOSITORY)" >"$LOG/holder.$B"
    served=$(in_machine $B readlink "$REPOSITORY")
    [[ $served =~ ^\.repository\.gen[0-9]+$ ]] &&
        [ "$(sort "$LOG/holder.$B" | xargs)" = "$(printf '%s\n' "$served" .repository.lock repository | sort | xargs)" ] ||
        fail "beside $B's repository: $(xargs <"$LOG/holder.$B") (it links to ${served:-nothing})"
}
fleet_a() {  # quorvella-fleet arguments...: on fleet-a, with the signing key
    in_machine $A env GNUPGHOME=/root/gnupg QUORVELLA_SIGNING_KEY="$KEY" quorvella-fleet "$@"
}
canary_agent() {  # machine: the agent's version canary's index holds, as served
    fetched "$1" dists/canary/main/binary-amd64/Packages | awk '/^Package: quorvellaagent$/ { p = 1 } p && /^Version:/ { print $2; exit }'
}

# A screen's apt, joined to both servers with fleet-b first, run here on
# a scratch root of the files join-screen writes (their paths made the
# root's): its lists fetched over HTTPS, each server checked against the
# test's CA by the CaInfo join-screen wrote for its name.
screen_apt_update() {
    local root=$WORK/apt-screen
    rm -rf "$root"
    mkdir -p "$root/etc/apt/apt.conf.d" "$root/var/lib/dpkg" "$root/var/lib/apt/lists/partial" \
        "$root/var/cache/apt/archives/partial"
    : >"$root/var/lib/dpkg/status"
    fetched $A quorvella-archive-keyring.gpg >"$WORK/repo-keyring.gpg" || { fail "no keyring from $A"; return 1; }
    "$deploy/join-screen" --root "$root" --repo "https://${NAME[$B]}/quorvella/" --repo "https://${NAME[$A]}/quorvella/" \
        --ring canary --keyring "$WORK/repo-keyring.gpg" --ca "$WORK/ca.crt" >"$LOG/apt-join.log" 2>&1 ||
        { fail "join-screen --repo twice: $(cat "$LOG/apt-join.log")"; return 1; }
    sed -i "s|^URIs: mirror+file:/|URIs: mirror+file:$root/|; s|^Signed-By: /|Signed-By: $root/|" \
        "$root/etc/apt/sources.list.d/quorvella.sources"
    sed -i "s|\"/etc/quorvella/|\"$root/etc/quorvella/|" "$root/etc/apt/apt.conf.d/60quorvella-repo-ca"
    printf 'Dir "%s/";\nDir::State::status "%s/var/lib/dpkg/status";\nAPT::Sandbox::User "root";\nAPT::Architecture "amd64";\nAPT::Architectures { "amd64"; };\n' \
        "$root" "$root" >"$WORK/apt-screen.conf"
    APT_CONFIG=$WORK/apt-screen.conf apt-get update >"$LOG/apt-update.log" 2>&1 ||
        { fail "the screen's apt-get update: $(tail -n 5 "$LOG/apt-update.log" | paste -sd'|')"; return 1; }
    APT_CONFIG=$WORK/apt-screen.conf apt-cache policy quorvellaagent | awk '/Candidate:/ { print $2 }'
}

# The test's CA, and a certificate of it for each server's name and
# address.
make_tls() {
    local m tls
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=quorvella pair test CA" \
        -keyout "$WORK/ca.key" -out "$WORK/ca.crt" 2>/dev/null || return 1
    for m in $A $B; do
        tls=$WORK/tls-$m
        mkdir -p "$tls"
        cp "$WORK/ca.crt" "$tls/ca.crt"
        openssl req -newkey rsa:2048 -nodes -subj "/CN=${NAME[$m]}" \
            -keyout "$tls/server.key" -out "$tls/server.csr" 2>/dev/null &&
            openssl x509 -req -in "$tls/server.csr" -CA "$WORK/ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial \
                -days 2 -extfile <(printf 'subjectAltName=DNS:%s,IP:%s\n' "${NAME[$m]}" "${ADDRESS[$m]}") \
                -out "$tls/server.crt" 2>/dev/null || return 1
    done
}

# What the webhook got of an alert (webhook.py): each of the test's alerts
# is alone in its notification, so a line is a notification.
notifications() {  # alertname
    awk -v name="$1" '$4 == name' "$LOG/hook.log" 2>/dev/null
}
notified() { [ -n "$(notifications "$1")" ]; }
# Which Alertmanagers sent them (webhook.py's SENDER, the machine's name).
senders() {  # alertname
    notifications "$1" | awk '{ print $6 }' | sort -u | paste -sd' '
}
# Until PAGE_SETTLE after a time: what would have been sent since, has been.
settle_since() {  # time
    local left=$(($1 + PAGE_SETTLE - $(date +%s)))
    [ "$left" -le 0 ] || sleep "$left"
}

# The Alertmanagers' routes: the test's alerts to the webhook at once, the
# fleet's own (the watchdog) to nobody. The same file on both, as a pair
# needs: their cluster tells notifications apart by receiver and group.
alertmanager_config() {
    cat <<EOF
route:
  receiver: nobody
  group_by: [alertname]
  routes:
    - matchers: ['alertname=~"PairTest.*"']
      receiver: hook
      group_wait: ${GROUP_WAIT}s
      group_interval: 5m
      repeat_interval: 4h
receivers:
  - name: nobody
  - name: hook
    webhook_configs:
      - url: http://$HOOK/
        send_resolved: false
EOF
}
# The inventory's rules file, the operator's: where the test's alerts go.
test_rules() {  # alertname...
    local name
    echo "groups:"
    echo "  - name: pair-test"
    echo "    interval: ${INTERVAL}s"
    echo "    rules:"
    for name in "$@"; do
        printf '      - alert: %s\n        expr: vector(1)\n        labels: {severity: page}\n' "$name"
    done
}
put_in() {  # machine path: standard input into the machine's file
    in_machine "$1" sh -c "cat >'$2'"
}

prometheus_of() { echo "http://${ADDRESS[$1]}:9090"; }
query_at() {  # machine promql [time]: the first value of the answer, or nothing
    curl -fsS --max-time 10 "$(prometheus_of "$1")/api/v1/query" --data-urlencode "query=$2" \
        ${3:+--data-urlencode "time=$3"} 2>/dev/null | python3 -c '
import json, sys
r = json.load(sys.stdin)["data"]["result"]
print(r[0]["value"][1] if r else "")' 2>/dev/null
}
newest_sample() {  # machine: the time of the screen's newest sample there, 0 for none
    local got
    got=$(query_at "$1" "timestamp($SCREEN_SERIES)")
    got=${got%.*}
    echo "${got:-0}"
}
sample_since() { [ "$(newest_sample "$1")" -ge "$2" ]; }
# The screen's samples on a server between two times.
samples_between() {  # machine from to
    query_at "$1" "count_over_time(${SCREEN_SERIES}[$(($3 - $2))s])" "$3"
}
alerts_held() {  # machine alertname: whether its Alertmanager holds the alert
    curl -fsS --max-time 10 "http://${ADDRESS[$1]}:9093/api/v2/alerts" 2>/dev/null | grep -q "\"alertname\":\"$2\""
}
status_says() {  # machine text
    in_machine "$1" quorvella-fleet status >"$LOG/status.$1" 2>&1
    grep -qF "$2" "$LOG/status.$1"
}

# The screen: its files as join-screen --push writes them into a root, to
# both servers by name, and its vmagent run here with the arguments of its
# unit and defaults file, as systemd would run it.
join_the_screen() {
    printf 'not armored' >"$WORK/keyring.gpg"
    mkdir -p "$SCREEN"
    "$deploy/join-screen" --repo https://fleet-a.test/quorvella/ --ring canary --keyring "$WORK/keyring.gpg" \
        --root "$SCREEN" --listen "$EXPORTER" --push "https://${NAME[$A]}/api/v1/write" \
        --push "https://${NAME[$B]}/api/v1/write" --user screen-1 --password-file "$WORK/screen-1.password" \
        --ca "$WORK/ca.crt" >"$LOG/join.log" 2>&1 || { fail "join-screen: $(cat "$LOG/join.log")"; return 1; }
    sed -i "s/scrape_interval: 1m/scrape_interval: ${INTERVAL}s/" "$SCREEN/etc/quorvella/push-scrape.yml"
}
start_screen() {
    local args
    args=$(pushed_screen_args "$SCREEN") || { fail "no arguments for the screen's vmagent"; return 1; }
    # shellcheck disable=SC2086
    "$VMAGENT" $args >"$LOG/screen.log" 2>&1 &
    services+=("$!")
}

# --- the run ------------------------------------------------------------------

begin "two servers, each set up alone, then as a pair"
for m in $A $B; do as_server "$m" server_address_free || end_or_stop; done
# ssh's, where the servers take each other's repository.
! ss -Htln "sport = :22" | awk '{ print $4 }' | grep -Eq '^(127\.0\.1\.[12]|0\.0\.0\.0|\*|\[::\]):22$' ||
    { fail "port 22 is taken on this host"; end_or_stop; }
# The cluster's port too, TCP and UDP.
! ss -Htuln "sport = :9094" | awk '{ print $5 }' | grep -Eq '^(127\.0\.1\.[12]|0\.0\.0\.0|\*|\[::\]):9094$' ||
    { fail "port 9094 is taken on this host"; end_or_stop; }
make_tls || { fail "could not make the test's CA"; end_or_stop; }
# This namespace's own /etc/hosts: the screen's vmagent reaches the
# servers by name, as a screen does; the host's file is not touched.
{ cat /etc/hosts; for m in $A $B; do echo "${ADDRESS[$m]} ${NAME[$m]}"; done; } >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts || { fail "no /etc/hosts of the test's"; end_or_stop; }
python3 "$here/webhook.py" "$HOOK_PORT" "$LOG/hook.log" >"$LOG/hook.out" 2>&1 &
services+=("$!")
for m in $A $B; do
    as_server "$m" create_server && as_server "$m" ssh_server || { fail "could not make $m"; end_or_stop; }
    machine_boot_start "$m"
done
for m in $A $B; do machine_boot_wait "$m" >"$LOG/boot.$m" 2>&1 || fail "$m did not boot: $(tail -n 5 "$LOG/boot.$m")"; done
[ "$step_failed" = 0 ] || end_or_stop
for m in $A $B; do
    as_server "$m" install_server >"$LOG/install.$m" 2>&1 || { cat "$LOG/install.$m"; end_or_stop; }
done
# The routes and the test's first alert, in the operator's files on both.
for m in $A $B; do
    alertmanager_config | put_in "$m" /etc/quorvella-fleet/alertmanager.yml
    test_rules PairTestBoth | put_in "$m" /etc/quorvella-fleet/quorvella-inventory.yml
done
# The pair: each set up again, naming the other.
for m in $A $B; do
    other=$(peer_of "$m")
    in_machine "$m" quorvella-fleet setup --name "${NAME[$m]}" --address "${ADDRESS[$m]}" \
        --cert /root/tls/server.crt --key /root/tls/server.key --peer "${ADDRESS[$other]}" >"$LOG/pair.$m" 2>&1 ||
        { fail "setup --peer on $m: $(tail -n 3 "$LOG/pair.$m" | paste -sd'|')"; end_or_stop; }
    sed 's/^/     /' "$LOG/pair.$m"
done
for m in $A $B; do
    other=$(peer_of "$m")
    wait_for "$m's status to see the peer's Alertmanager in the cluster" 60 \
        status_says "$m" "pair: the peer's Alertmanager (${ADDRESS[$other]}:9094) is in the cluster" &&
        status_says "$m" "pair: the peer's Prometheus at http://${ADDRESS[$other]}:9090 is ready" ||
        fail "$m: $(grep '^pair' "$LOG/status.$m" | paste -sd'|')"
done
end_or_stop

begin "the repository's keys exchanged, as the operator does it"
# A line of the operator's own, which the exchange must keep.
operator_line="ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOperatorOperatorOperatorOperatorOperator1 operator@laptop"
in_machine $B sh -c "mkdir -p -m 700 /root/.ssh && echo '$operator_line' >/root/.ssh/authorized_keys && chmod 600 /root/.ssh/authorized_keys"
for m in $A $B; do
    in_machine "$m" quorvella-fleet peer-key >"$WORK/peer-key.$m" 2>"$LOG/peer-key.$m" ||
        fail "peer-key on $m: $(cat "$LOG/peer-key.$m")"
done
for m in $A $B; do
    other=$(peer_of "$m")
    put_in "$m" /root/peer.key <"$WORK/peer-key.$other"
    in_machine "$m" quorvella-fleet peer-key --accept /root/peer.key >"$LOG/accept.$m" 2>&1 ||
        fail "peer-key --accept on $m: $(cat "$LOG/accept.$m")"
    sed 's/^/     /' "$LOG/accept.$m"
    grep -c 'quorvella-fleet peer$' < <(in_machine "$m" cat /root/.ssh/authorized_keys) | grep -qx 1 ||
        fail "$m's authorized_keys: $(in_machine "$m" cat /root/.ssh/authorized_keys)"
    in_machine "$m" grep -q "^restrict,from=\"${ADDRESS[$other]}\",command=\"/usr/bin/quorvella-fleet receive-repository\" ssh-ed25519 " \
        /root/.ssh/authorized_keys || fail "$m lets $other's key do more, or from elsewhere"
done
in_machine $B grep -qxF "$operator_line" /root/.ssh/authorized_keys || fail "the operator's own line on $B is gone"
# The key runs receive-repository whatever is asked: here, an empty stream.
in_machine $A sh -c "ssh -i /etc/quorvella-fleet/peer/id_ed25519 -o BatchMode=yes -o BindAddress=${ADDRESS[$A]} \
    -o UserKnownHostsFile=/etc/quorvella-fleet/peer/known_hosts root@${ADDRESS[$B]} id </dev/null" >"$LOG/ssh-id" 2>&1 &&
    fail "ssh with the pair's key ran a command: $(cat "$LOG/ssh-id")"
grep -q 'uid=' "$LOG/ssh-id" && fail "the pair's key ran id on $B: $(cat "$LOG/ssh-id")"
grep -q 'receive-repository\|not a whole tar stream' "$LOG/ssh-id" || fail "ssh with the pair's key: $(cat "$LOG/ssh-id")"
end

begin "init and publish on fleet-a: fleet-b serves the same signed repository"
KEY=$(in_machine $A bash -c '. /root/throwaway_key.sh && throwaway_key /root/gnupg operator')
[ -n "$KEY" ] || { fail "no signing key on $A"; end_or_stop; }
fleet_a init >"$LOG/init" 2>&1 || fail "init on $A: $(cat "$LOG/init")"
fleet_a publish /root/packages/this.deb >"$LOG/publish" 2>&1 || fail "publish on $A: $(cat "$LOG/publish")"
grep -q "the peer ${ADDRESS[$B]} serves the same repository" "$LOG/publish" || fail "publish did not say it sent: $(cat "$LOG/publish")"
same_repository
expect=$THIS_VERSION
got=$(canary_agent $B)
[ "$got" = "$expect" ] || fail "canary on $B holds the agent $got, expected $expect"
end

begin "an alert both servers fire pages once"
for m in $A $B; do
    wait_for "$m's Alertmanager to hold PairTestBoth" 60 alerts_held "$m" PairTestBoth
done
held=$(date +%s)
wait_for "a notification of PairTestBoth" 60 notified PairTestBoth
echo "     held by both Alertmanagers after $((held - step_started)) s, notified $(($(date +%s) - held)) s later"
# The second Alertmanager waits for the first's word, then would send.
settle_since "$held"
expect=1
got=$(notifications PairTestBoth | wc -l)
[ "$got" = "$expect" ] || fail "notifications of PairTestBoth: $got, expected $expect: $(notifications PairTestBoth | paste -sd'|')"
echo "     notifications of PairTestBoth, both Alertmanagers holding it: $got, from $(senders PairTestBoth)"
end

begin "a screen joined to the pair writes to both"
in_machine $A quorvella-fleet screens add screen-1 -o /root/screen-1.password >/dev/null ||
    { fail "screens add on $A"; end_or_stop; }
(umask 077 && in_machine $A cat /root/screen-1.password >"$WORK/screen-1.password")
# The pair's credentials: the file of one, copied to the other.
in_machine $A cat /etc/quorvella/fleet-credentials | put_in $B /etc/quorvella/fleet-credentials
run_exporter() {
    prometheus-process-exporter -web.listen-address "$EXPORTER" -procnames bash,sleep -children=false \
        -threads=false -gather-smaps=false >"$LOG/exporter.log" 2>&1 &
    services+=("$!")
}
run_exporter
retry_for 30 1 curl -fs -o /dev/null "http://$EXPORTER/metrics" || { fail "the exporter did not start"; end_or_stop; }
join_the_screen && start_screen || end_or_stop
for m in $A $B; do
    wait_for "the screen's samples on $m" 60 sample_since "$m" 1 ||
        fail "on $m: nothing; the screen's vmagent: $(tail -n 3 "$LOG/screen.log" | paste -sd'|')"
done
queues=$(find "$SCREEN/queue/persistent-queue" -mindepth 1 -maxdepth 1 -type d | wc -l)
[ "$queues" = 2 ] || fail "the screen's queues on disk: $queues, expected one per server"
end_or_stop

begin "one server cut: the other pages once and keeps the screen's samples"
# The window the samples are counted over: from before the cut.
sleep $((INTERVAL * 3))
from=$(($(newest_sample $A) - INTERVAL * 2))
cut=$(date +%s)
machine_kill $B || fail "$B was not killed"
# fleet-a's rules get a new alert: it fires there alone.
test_rules PairTestBoth PairTestAfterCut | put_in $A /etc/quorvella-fleet/quorvella-inventory.yml
in_machine $A systemctl reload prometheus || fail "Prometheus on $A did not reload"
wait_for "a notification of PairTestAfterCut" 90 notified PairTestAfterCut
settle_since "$(date +%s)"
got=$(notifications PairTestAfterCut | wc -l)
[ "$got" = 1 ] || fail "notifications of PairTestAfterCut: $got, expected 1: $(notifications PairTestAfterCut | paste -sd'|')"
[ "$(senders PairTestAfterCut)" = $A ] || fail "PairTestAfterCut paged by [$(senders PairTestAfterCut)], $B down"
echo "     notifications of PairTestAfterCut, $B down: $got, from $(senders PairTestAfterCut)"
wait_for "$A's samples to go on" 30 sample_since $A $((cut + 20))
wait_for "$A's status to see the peer gone" 60 status_says $A "is not in the cluster"
status_says $A "did not answer" || fail "$A's status on the peer's Prometheus: $(grep '^pair' "$LOG/status.$A" | paste -sd'|')"
end_or_stop

begin "one server cut: a publish on fleet-a stands there and fails, saying so"
fetched $B dists/canary/InRelease >"$WORK/inrelease-before" 2>/dev/null && fail "$B still answers"
fleet_a publish /root/packages/next.deb >"$LOG/publish-cut" 2>"$LOG/publish-cut.err" &&
    fail "publish with $B down exited 0: $(cat "$LOG/publish-cut" "$LOG/publish-cut.err")"
grep -q "the change stands here ($REPOSITORY), but the peer ${ADDRESS[$B]} does not have it: ssh could not reach it" \
    "$LOG/publish-cut.err" && grep -q "send it again with quorvella-fleet sync-peer" "$LOG/publish-cut.err" ||
    fail "what publish said: $(cat "$LOG/publish-cut.err")"
sed 's/^/     /' "$LOG/publish-cut.err"
got=$(canary_agent $A)
[ "$got" = "$NEXT_VERSION" ] || fail "canary served by $A holds the agent $got, expected $NEXT_VERSION"
fetched $A dists/canary/InRelease >"$WORK/inrelease-cut" || fail "$A serves no InRelease"
end

begin "a screen joined to both takes its ring from fleet-a while fleet-b is down"
got=$(screen_apt_update)
[ "$got" = "$NEXT_VERSION" ] || fail "the screen's candidate: [$got], expected $NEXT_VERSION: $(tail -n 8 "$LOG/apt-update.log" | paste -sd'|')"
end

begin "the server back: the screen's queue refills it, no sample lost"
back=$(date +%s)
machine_boot $B >"$LOG/boot-again.$B" 2>&1 || { fail "$B did not boot again: $(tail -n 5 "$LOG/boot-again.$B")"; end_or_stop; }
# vmagent waits up to a minute between its tries.
wait_for "the screen's samples since the return on $B" 150 sample_since $B $((back + INTERVAL))
# Back, fleet-b's Prometheus fires PairTestBoth again and its Alertmanager
# holds it: a page from it, had the pair lost its word of the first, would
# come within PAGE_SETTLE, and is counted below only then.
wait_for "$B's Alertmanager to hold PairTestBoth again" 60 alerts_held $B PairTestBoth
held_again=$(date +%s)
sleep $((INTERVAL * 2))
to=$(($(newest_sample $B) - INTERVAL))
on_a=$(samples_between $A "$from" "$to")
on_b=$(samples_between $B "$from" "$to")
during_b=$(samples_between $B "$cut" "$back")
expected=$(((to - from) / INTERVAL))
echo "     samples of $SCREEN_SERIES over $((to - from)) s (cut $((back - cut)) s): $A $on_a, $B $on_b ($during_b taken while it was down), $expected expected"
[ -n "$on_a" ] && [ "$on_a" = "$on_b" ] || fail "$A holds $on_a samples, $B $on_b"
[ "${on_a:-0}" -ge $((expected - 1)) ] || fail "$A holds $on_a samples of the $expected taken"
[ "${during_b:-0}" -ge $(((back - cut) / INTERVAL - 1)) ] || fail "$B holds $during_b samples taken while it was down"
settle_since "$held_again"
got=$(notifications PairTestBoth | wc -l)
[ "$got" = 1 ] || fail "PairTestBoth paged again once $B was back: $(notifications PairTestBoth | paste -sd'|')"
echo "     notifications of PairTestBoth $(($(date +%s) - held_again)) s after $B's Alertmanager held it again: $got"
wait_for "$A's status to see the peer again" 60 status_says $A "is in the cluster"
end

begin "fleet-b back: sync-peer brings its repository level"
wait_for "$B's ssh" 60 bash -c "echo >/dev/tcp/${ADDRESS[$B]}/22" 2>/dev/null
got=$(canary_agent $B)
[ "$got" = "$THIS_VERSION" ] || fail "canary on $B, back, holds the agent $got, expected $THIS_VERSION, as before the cut"
fleet_a sync-peer >"$LOG/sync" 2>&1 || fail "sync-peer: $(cat "$LOG/sync")"
sed 's/^/     /' "$LOG/sync"
same_repository
got=$(canary_agent $B)
[ "$got" = "$NEXT_VERSION" ] || fail "canary on $B holds the agent $got, expected $NEXT_VERSION"
fetched $B dists/canary/InRelease >"$WORK/inrelease-synced" && cmp -s "$WORK/inrelease-cut" "$WORK/inrelease-synced" ||
    fail "$B's canary InRelease is not the one $A served since the cut"
end

finish

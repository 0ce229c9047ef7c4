#!/usr/bin/env bash
# A fleet of screens under Debian's own engines, on this one machine.
#
# The fleet's server is what an operator runs: a booted Debian 12
# (tests/machines/roots.sh bookworm-server) on this host's network at an
# address of the loopback of its own (FLEET_SERVER_ADDRESS, 127.0.1.1),
# the quorvella-fleet package installed with apt, `quorvella-fleet setup
# --name fleet.test --address ADDRESS --cert --key` with a certificate from
# a CA of the test's own that the screens trust, then the operator's edits
# (the Alertmanager receivers; the test's own shortened intervals, `for:`
# and windows); setup's time is printed. FLEET_SCREENS machines (default
# 8, the fewest that hold every kind the steps need: the three releases,
# pulled and pushed screens, canary and stable, three pushed and four
# pulled for the push steps; 50 for the benchmark of bench/fleet.md), each
# a Debian 11, 12 or 13 root booted under its own systemd with
# systemd-nspawn, join the server's signed apt repository over HTTPS with
# deploy/join-screen, and install the agent from it. Each screen's process
# exporter listens on a port of its own, its stand-in address; the
# server's Prometheus and Alertmanager watch them all with the project's
# rules, the inventory's rules from quorvella-fleet inventory, and each
# ring's version read from the repository's ring-versions.prom through the
# server's nginx. Every operator's step (init, publish, promote, rollback,
# keys, screens add and revoke, inventory) is quorvella-fleet run on the
# server. The
# scenario, step by step:
#   - apt refuses the repository tampered with, unsigned, signed by a
#     stranger, or served with a certificate of a CA it does not trust;
#   - every screen installs the agent (and the keyring package) from the
#     repository and is green;
#   - DARK screens whose player cannot start are the dark-screen list, no
#     other screen is on it at any sample meanwhile, and the dark-screen
#     alert reaches Alertmanager; they recover;
#   - a later version published to canary: the canary ring upgrades through
#     unattended-upgrade, no screen goes dark meanwhile, the agents restart
#     and run it, and the rollout shows the split;
#   - the gate (quorvella-fleet promote VERSION, asking this Prometheus, the
#     soak shortened) refuses while a canary screen is dark and names it,
#     and refuses a version canary does not hold; stable is unchanged;
#   - lit again and soaked, the promotion passes (pushed at once with
#     apt-get): every screen runs the new version, and no player has
#     changed pid since before the first upgrade;
#   - stable rolled back, and a second signing key added beside the first:
#     one unattended-upgrade run on every screen brings stable back to the
#     version it held, every player kept, and the keyring package with both
#     keys everywhere;
#   - the first key dropped (nothing the repository serves is signed by it)
#     and stable promoted again: every screen's unattended-upgrade still
#     takes the agent and the new keyring.
#   - the odd screens of Debian 12 and 13 push through the server (nginx
#     with a password per screen, vmagent as the receiver, Prometheus's
#     remote-write receiver, as setup made them) and are judged as
#     the pulled ones are, in every step above. Writes with no or wrong
#     credentials are refused; a screen's series that claim another name
#     are filed under its own, and no screen turns dark for them;
#   - the server's nginx stopped until the pushed screens, and only
#     they, have gone silent and paged (about a minute with the shortened windows), or for
#     FLEET_OUTAGE_SECONDS if that is longer; back, no sample of the outage
#     is lost (the push check keeps a backlog of hours);
#   - a pushed and a pulled screen dark, a pushed one revoked and a pulled
#     one whose exporter stopped silent: each pages under its alert (the
#     dark ones exactly once by the pair, both servers up), and the wall
#     (deploy/wall, in headless Chromium) shows exactly them.
# A screen's power cut in the middle of its upgrade, and how it recovers,
# is the scenario of tests/fleet/power_cut.sh.
# The fleet's servers are a pair, as an operator of a fleet that matters
# runs them: a second server machine (FLEET_PEER_ADDRESS, 127.0.1.2, named
# fleet-b.test) set up the same way with --peer, and each set up naming the
# other. Both Alertmanagers are one cluster; both Prometheus servers scrape
# the pulled screens and alert both; pushed screens write to both, each
# server its own queue on the screen; the operator's files (credentials,
# inventory, receivers) are the same on both. Alertmanager's receivers
# post to a webhook of the test's, which notes every alert it is told of.
# In the last step, the second server's machine is cut (killed) for
# FLEET_CUT_SECONDS (by default the least that shows the loss, CUT_LEAST
# below, about two minutes; 300 in the benchmark) while a pushed and a pulled screen go
# dark and come back: each is paged exactly once, by the first alone;
# nothing pushed meanwhile is missing there, and once the cut server is
# back the screens' queues refill it, so that nothing is missing there
# either; its wall, through its nginx, then sees every screen. A publish
# meanwhile stands on the first server and says the second lacks it;
# sync-peer then brings the second level.
# It ends with one summary line, "fleet: N screens ...", and the figures of
# bench/fleet.md: the server's processes' memory with the screens among
# them.
#
# Runs as root; it puts itself in a private PID and mount namespace, with a
# tmpfs over /opt, and a hosts file of its own that names the server.
# Every address it uses is on the loopback. Under ctest the
# packages come from the package.build fixture (QA_PACKAGES); by hand they
# are built here. Run it under `flock /tmp/qa-heavy.lock`.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
SCREENS=${FLEET_SCREENS:-8}
DARK=${FLEET_DARK:-3}
RELEASES=(bullseye bookworm trixie)
ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}
PLAYER=/opt/QuorvellaPlayer/quorvellaplayer
# How long a step may wait for what it expects; it never decides a result.
WAIT_SECONDS=${WAIT_SECONDS:-180}
# The rules' `for:` as the test runs them, and the intervals.
RULE_FOR=${FLEET_RULE_FOR:-15s}
# The silent screen's `for:`, longer: a server back from a cut finds the
# pushed screens silent until their queues reach it, which vmagent may
# take a minute to try; the rules' own 5m outlast that wait, and so must
# the test's, or the returning server would page screens that never went
# quiet.
SILENT_FOR=${FLEET_SILENT_FOR:-90s}
INTERVAL=2s
# How long canary must have run a version before the gate lets it into
# stable, as the test runs it (quorvella-fleet promote --soak): five
# evaluations.
SOAK_SECONDS=10
# Where the wall's screenshot is kept.
SHOTS=${SHOTS:-/tmp/qa-wall-shots}
# How long at least the fleet's push server is down in the outage step; it
# is down at any rate until the pushed screens have paged.
OUTAGE_SECONDS=${FLEET_OUTAGE_SECONDS:-0}
# Alertmanager's wait before a group's first notification, as the test
# sets it (speed_up_server), and the 15 s a pair's second Alertmanager
# waits for the first's word before it would send too (its
# --cluster.peer-timeout, which setup leaves at Alertmanager's default).
GROUP_WAIT=5
PEER_TIMEOUT=15
# How long after a screen's first page a second one would have come, had
# the pair paged twice: the two servers see the screen at most a scrape
# and an evaluation apart, then each Alertmanager waits its group's wait,
# the second the cluster's too. Pages are counted no sooner.
PAGE_SETTLE=$((2 * ${INTERVAL%s} + GROUP_WAIT + PEER_TIMEOUT))
# A screen's vmagent tries a server it could not reach again after 1 s,
# doubling the wait up to a minute: its waits are at their longest after
# 1+2+4+8+16+32 = 63 s of failures.
VMAGENT_RETRY_MAX=60 VMAGENT_RETRY_RAMP=63
# The longest window of the test's rules ([10m] shortened to [1m]).
LONGEST_WINDOW=60
# How long the second server is cut off, at least. The least that shows
# what a longer loss shows an operator: the screens' queues for it have
# backed off to vmagent's longest wait and waited it through once (the
# return is found by a try at that wait, not by a quick one), and the
# returning server finds nothing of the cut in any window of its rules
# nor within the silent screen's for:. The benchmark of bench/fleet.md
# runs the 300 s an operator's reboot or power cut takes:
# FLEET_CUT_SECONDS=300.
CUT_LEAST=$((VMAGENT_RETRY_RAMP + VMAGENT_RETRY_MAX))
((CUT_LEAST >= LONGEST_WINDOW)) || CUT_LEAST=$LONGEST_WINDOW
((CUT_LEAST >= ${SILENT_FOR%s})) || CUT_LEAST=${SILENT_FOR%s}
CUT_SECONDS=${FLEET_CUT_SECONDS:-$CUT_LEAST}

. "$here/../skip_unless_ci.sh"
. "$here/steps.sh"

# --- outside the namespaces ------------------------------------------------

if [ "${1:-}" != --fleet-inside ]; then
    [ "$SCREENS" -ge "$DARK" ] && [ "$DARK" -ge 1 ] || { echo "FAIL: FLEET_SCREENS below FLEET_DARK"; exit 1; }
    # The push steps take three pushed screens and four pulled ones.
    [ "$SCREENS" -ge 8 ] || { echo "FAIL: FLEET_SCREENS below 8, too few for the push steps"; exit 1; }
    [[ $CUT_SECONDS =~ ^[0-9]+$ ]] && [ "$CUT_SECONDS" -ge "$CUT_LEAST" ] ||
        { echo "FAIL: FLEET_CUT_SECONDS [$CUT_SECONDS] below $CUT_LEAST, too short to show a server's loss"; exit 1; }
    # The server's machine boots from Debian 12's server root.
    # shellcheck disable=SC2034  # read by outside (steps.sh)
    MORE_ROOTS=(bookworm-server)
    outside fleet --fleet-inside systemd-nspawn mmdebstrap gpg gpgv curl jq python3 vmagent openssl chromium ss ssh-keygen
fi

# --- inside: the scenario ----------------------------------------------------

. "$project/tests/machines/machine.sh"
. "$project/tests/fleet/throwaway_key.sh"
inside fleet
: >"$LOG/queries"
[ -f "$QA_PACKAGES/fleet.deb" ] || { echo "FAIL: no $QA_PACKAGES/fleet.deb (tests/systemd/build_packages.sh)"; exit 1; }

# Every half second: most of these commands enter a machine or query
# Prometheus, and fifty screens share two cores.
wait_for() {  # what seconds command... : retries the command until it succeeds
    local what=$1 seconds=$2 errors
    shift 2
    errors=$(query_errors)
    retry_for "$seconds" 0.5 "$@" && return 0
    if [ "$(query_errors)" != "$errors" ]; then
        fail "timed out after ${seconds} s waiting for $what; last: $(tail -n 1 "$LOG/queries")"
    else
        fail "timed out after ${seconds} s waiting for $what"
    fi
    return 1
}
query_errors() { wc -l <"$LOG/queries"; }
# A query that had to answer once did not.
fail_query() {  # what
    fail "no answer for $1: $(tail -n 1 "$LOG/queries")"
}

# Whole seconds since a time taken with date +%s.%N.
seconds_since() {  # start
    awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.0f", b - a }'
}


# --- the fleet's names -------------------------------------------------------

screens=()
for ((i = 0; i < SCREENS; i++)); do screens+=("$(printf 'screen-%02d' "$i")"); done
release_of() { local n=${1#screen-}; echo "${RELEASES[$((10#$n % ${#RELEASES[@]}))]}"; }
# Every fifth screen is in the canary ring; the rest take stable.
ring_of() { local n=${1#screen-}; if ((10#$n % 5 == 0)); then echo canary; else echo stable; fi; }
canary=() stable=()
for s in "${screens[@]}"; do
    if [ "$(ring_of "$s")" = canary ]; then canary+=("$s"); else stable+=("$s"); fi
done
# Every odd screen of Debian 12 and 13 can only connect out: it pushes
# through the fleet's server. Debian 11 has no vmagent; its screens, and
# the rest, are scraped.
is_pushed() { local n=${1#screen-}; [ "$(release_of "$1")" != bullseye ] && ((10#$n % 2 == 1)); }
pushed=() pulled=()
for s in "${screens[@]}"; do
    if is_pushed "$s"; then pushed+=("$s"); else pulled+=("$s"); fi
done
# Where a screen stands, as the inventory and the wall name it.
site_of() { local n=${1#screen-}; echo "shop-$((10#$n % 8))"; }

base_port=$(free_ports $((SCREENS + 7)))
# The tampered copies of the repository, served beside the fleet's server.
COPIES_PORT=$base_port
# Alertmanager's receivers post here, to the test's webhook, which notes
# what it is told (the steps before the cut read the alerts from
# Alertmanager's API).
HOOK_PORT=$((base_port + 3))
# A hostile screen's own exporter.
HOSTILE_PORT=$((base_port + 6))
exporter_port() { local n=${1#screen-}; echo $((base_port + 7 + 10#$n)); }
# A screen's instance label: a pulled screen's exporter, a pushed screen's
# name, which the server gives its writes.
instance_of() {  # screen
    if is_pushed "$1"; then echo "$1"; else echo "127.0.0.1:$(exporter_port "$1")"; fi
}
# The screen an INSTANCE label names.
screen_of() {  # instance
    case $1 in
        *:*) printf 'screen-%02d\n' $((${1##*:} - base_port - 7)) ;;
        *) echo "$1" ;;
    esac
}
# The first screen of a release: the one that speaks for it.
first_screen_of() {  # release
    local s
    for s in "${screens[@]}"; do [ "$(release_of "$s")" = "$1" ] && echo "$s" && return; done
}
release_number() { case $1 in bullseye) echo 11 ;; bookworm) echo 12 ;; trixie) echo 13 ;; esac; }
# The fleet's server: a booted Debian 12 with the quorvella-fleet package,
# set up at an address of the loopback of its own, by a name every screen
# (and this test) resolves to it.
SERVER=fleet-server
SERVER_NAME=${FLEET_SERVER_NAME:-fleet.test}
SERVER_ADDRESS=${FLEET_SERVER_ADDRESS:-127.0.1.1}
# shellcheck disable=SC2034  # read by steps.sh's server functions
SERVER_ADDRESS_HINT="FLEET_SERVER_ADDRESS picks another address"
# The test's CA and the server's certificate from it (make_ca).
SERVER_TLS=$WORK/ca
REPO_URL=https://$SERVER_NAME/quorvella
COPIES_URL=https://127.0.0.1:$COPIES_PORT
PROM=http://$SERVER_ADDRESS:9090
PUSH_URL=https://$SERVER_NAME/api/v1/write
AM=http://$SERVER_ADDRESS:9093
# The second server of the pair, set up as the first with --peer, and the
# first naming it: its own name, address and certificate of the test's CA.
PEER=fleet-server-b
PEER_NAME=${FLEET_PEER_NAME:-fleet-b.test}
PEER_ADDRESS=${FLEET_PEER_ADDRESS:-127.0.1.2}
PEER_TLS=$WORK/ca-b
PEER_PUSH_URL=https://$PEER_NAME/api/v1/write
PEER_REPO_URL=https://$PEER_NAME/quorvella
# A ring's InRelease as the server at URL serves it, fetched by name over
# HTTPS as a screen does, into FILE.
fetch_inrelease() {  # url ring file
    curl -fsS --max-time 20 --cacert "$WORK/ca/ca.crt" -o "$3" "$1/dists/$2/InRelease" 2>>"$LOG/served"
}
# Both servers serve the same signed repository: each ring's InRelease the
# same bytes from either. Returns 1 when they differ, 2 when one of them
# serves none: a server that serves nothing serves no other repository
# either, and must not pass for one.
served_alike() {
    local ring
    for ring in canary stable; do
        fetch_inrelease "$REPO_URL" "$ring" "$WORK/inrelease.a" &&
            fetch_inrelease "$PEER_REPO_URL" "$ring" "$WORK/inrelease.b" ||
            { echo "$ring's InRelease is not served by both" >>"$LOG/served"; return 2; }
        cmp -s "$WORK/inrelease.a" "$WORK/inrelease.b" || { echo "$ring's InRelease differs" >>"$LOG/served"; return 1; }
    done
}
# steps.sh's server functions, and this test's, act on the second server.
as_peer() {  # command...
    local first=$SERVER_ADDRESS
    SERVER=$PEER SERVER_NAME=$PEER_NAME SERVER_ADDRESS=$PEER_ADDRESS SERVER_TLS=$PEER_TLS \
        SERVER_PEER=$first PROM=http://$PEER_ADDRESS:9090 AM=http://$PEER_ADDRESS:9093 \
        SERVER_ADDRESS_HINT="FLEET_PEER_ADDRESS picks another address" "$@"
}
# A file of the operator's on the first server, the same on the second:
# a pair's servers take the same credentials and watch the same inventory.
to_peer() {  # path
    local mode owner group
    read -r mode owner group < <(on_server stat -c '%a %U %G' "$1") && [ -n "$group" ] &&
        on_server cat "$1" | in_machine "$PEER" sh -c \
            "umask 077 && cat >'$1.new' && chown $owner:$group '$1.new' && chmod $mode '$1.new' && mv '$1.new' '$1'" ||
        { fail "could not copy $1 to $PEER"; return 1; }
}
# The repository, seen from here.
REPO_DIR=$(machine_root "$SERVER")/var/lib/quorvella-fleet/repository
KEYRING_FILE=$REPO_DIR/quorvella-archive-keyring.gpg
# This test reaches the server by its name too, as the screens do: a hosts
# file of this mount namespace's own.
{ cp /etc/hosts "$WORK/hosts" && printf '%s %s\n' "$SERVER_ADDRESS" "$SERVER_NAME" "$PEER_ADDRESS" "$PEER_NAME" >>"$WORK/hosts" &&
    mount --bind "$WORK/hosts" /etc/hosts; } || { echo "FAIL: could not name the servers in /etc/hosts"; exit 1; }

# --- the repository ----------------------------------------------------------

# The keys the repository is signed with: the operator's first key, then
# (the key change) both, then the second alone. Every operator's step runs
# on the server, as its root, with the keys in /root/gnupg there.
KEYS=()
repo_tool() {  # quorvella-fleet arguments...: its output in $LOG/publish.last
    local key options=() status
    for key in "${KEYS[@]}"; do options+=(--key "$key"); done
    on_server env GNUPGHOME=/root/gnupg quorvella-fleet "${options[@]}" "$@" >"$LOG/publish.last" 2>&1
    status=$?
    { echo "\$ quorvella-fleet $*"; cat "$LOG/publish.last"; } >>"$LOG/publish"
    return $status
}
publish() {  # quorvella-fleet arguments...
    repo_tool "$@" || { fail "quorvella-fleet $*: $(tail -n 5 "$LOG/publish.last" | paste -sd'|')"; return 1; }
}
# The version of PACKAGE the repository's RING holds.
repo_holds() {  # ring package
    on_server quorvella-fleet list "$1" | awk -v p="$2" '$2 == p { print $3; exit }'
}

# A CA of the test's own, and the server's certificate from it, for its
# name (and for 127.0.0.1, where the tampered copies are served), the
# second server's for its name; and another CA, which nobody here trusts.
make_ca() {
    local ca=$WORK/ca
    mkdir -p "$ca"
    (
        cd "$ca" || exit 1
        for name in ca other-ca; do
            openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
                -subj "/CN=QuorvellaAgent fleet test $name" -keyout "$name.key" -out "$name.crt" || exit 1
        done
        openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$SERVER_NAME" \
            -keyout server.key -out server.csr &&
            printf 'subjectAltName=DNS:%s,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
                "$SERVER_NAME" >server.ext &&
            openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
                -extfile server.ext -out server.crt &&
            mkdir -p "$PEER_TLS" && cp ca.crt "$PEER_TLS/" &&
            openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$PEER_NAME" \
                -keyout "$PEER_TLS/server.key" -out "$PEER_TLS/server.csr" &&
            printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
                "$PEER_NAME" >"$PEER_TLS/server.ext" &&
            openssl x509 -req -in "$PEER_TLS/server.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 \
                -extfile "$PEER_TLS/server.ext" -out "$PEER_TLS/server.crt"
    ) >"$LOG/ca" 2>&1 || { fail "openssl could not make the CA: $(tail -n 3 "$LOG/ca" | paste -sd'|')"; return 1; }
}

# The tampered copies of the repository over HTTPS, under the certificate
# the screens trust: what apt refuses there, it refuses for what the copies
# hold, not for how they are served. The handshake is
# left to each request's thread: a client that stalls in it holds up no
# other. Each connection ends with TLS's own close: apt on OpenSSL 3
# (Debian 13) takes a bare end of the connection for a truncated answer.
serve_copies() {
    python3 - "$WORK/www" "$COPIES_PORT" "$WORK/ca/server.crt" "$WORK/ca/server.key" >"$LOG/http" 2>&1 <<'PY' &
import functools, http.server, ssl, sys
www, port, cert, key = sys.argv[1:]

class Handler(http.server.SimpleHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = 30

class Server(http.server.ThreadingHTTPServer):
    def shutdown_request(self, request):
        try:
            request.settimeout(5)
            request.unwrap()
        except (OSError, ValueError):
            pass
        super().shutdown_request(request)

handler = functools.partial(Handler, directory=www)
server = Server(("127.0.0.1", int(port)), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
server.serve_forever()
PY
    services+=("$!")
}

# Copies of the repository that apt must refuse, served beside it:
#   tampered-index    an index that claims another version, its Release
#                     (and so the signatures) unchanged
#   tampered-release  Release and InRelease edited after signing
#   unsigned          no InRelease, no Release.gpg
#   stranger          signed by a key that is not the screens' ring
make_bad_repos() {
    local www=$WORK/www dists index
    for bad in tampered-index tampered-release unsigned stranger; do
        rm -rf "${www:?}/$bad"
        mkdir -p "$www/$bad"
        cp -a "$REPO_DIR/dists" "$REPO_DIR/pool" "$www/$bad/"
    done
    dists=$www/tampered-index/dists/stable
    # shellcheck disable=SC2043  # one architecture today
    for index in "$dists"/main/binary-amd64/Packages; do
        sed -i 's/^Version: .*/Version: 99.0/' "$index"
        rm -f "$index".gz "$index".xz
        gzip -9kn "$index"
        xz -k "$index" 2>/dev/null || true
        # apt asks for the index by the hash its Release names: served
        # tampered under that name too.
        for name in Packages Packages.gz Packages.xz; do
            digest=$(awk -v f="main/binary-amd64/$name" '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 } s && $3 == f { print $1 }' \
                "$dists/Release")
            [ -z "$digest" ] || [ ! -e "$dists/main/binary-amd64/by-hash/SHA256/$digest" ] ||
                cp "$dists/main/binary-amd64/$name" "$dists/main/binary-amd64/by-hash/SHA256/$digest"
        done
    done
    dists=$www/tampered-release/dists/stable
    sed -i 's/^Description: .*/Description: changed after signing/' "$dists/Release" "$dists/InRelease"
    rm -f "$www/unsigned/dists/stable/InRelease" "$www/unsigned/dists/stable/Release.gpg"
    dists=$www/stranger/dists/stable
    STRANGER=$(throwaway_key "$WORK/gnupg-stranger" stranger) || { fail "no stranger key"; return 1; }
    rm -f "$dists/InRelease" "$dists/Release.gpg"
    GNUPGHOME=$WORK/gnupg-stranger gpg --batch -u "$STRANGER" --clearsign -o "$dists/InRelease" "$dists/Release" &&
        GNUPGHOME=$WORK/gnupg-stranger gpg --batch -u "$STRANGER" -abs -o "$dists/Release.gpg" "$dists/Release" ||
        fail "could not sign with the stranger key"
}

# apt on a screen, with the one repository given and lists of its own, so
# that nothing of the screen's own configuration takes part.
apt_alone() {  # screen repo-path apt-command...
    local screen=$1 path=$2 lists=/tmp/lists-$2 url=$COPIES_URL/$2
    shift 2
    [ "$path" != repo ] || url=$REPO_URL
    in_machine "$screen" sh -c "mkdir -p $lists/partial && echo 'deb [signed-by=/usr/local/share/fleet-ring.gpg] $url stable main' >/tmp/$path.list" &&
        in_machine "$screen" "$@" -o Dir::Etc::SourceList="/tmp/$path.list" -o Dir::Etc::SourceParts=/nonexistent \
            -o Dir::State::Lists="$lists" -o APT::Get::List-Cleanup=false
}

# The good repository, its server's certificate checked against a CA that
# did not sign it: apt fetches nothing. Run before the good repository's
# update, on empty lists, so that none of its lists offer anything here.
untrusted_ca_refused() {  # screen
    local s=$1 status=0 candidate other=(-o "Acquire::https::$SERVER_NAME::CaInfo=/usr/local/share/other-ca.crt")
    in_machine "$s" rm -rf /tmp/lists-repo
    apt_alone "$s" repo apt-get update -q "${other[@]}" >"$LOG/apt.$s.other-ca" 2>&1 || status=$?
    candidate=$(apt_alone "$s" repo apt-cache policy quorvellaagent "${other[@]}" 2>/dev/null | sed -n 's/^ *Candidate: //p')
    # A source apt cannot reach is a warning to apt-get update before
    # Debian 13, and its exit status says nothing: the refusal is read.
    grep -Eqi 'certificate verif(ication|y) failed|issuer is unknown|not trusted' "$LOG/apt.$s.other-ca" ||
        fail "$s other-ca: no certificate refusal in: $(grep -E '^(E|W|Err):' "$LOG/apt.$s.other-ca" | paste -sd'|')"
    [ -z "$candidate" ] || [ "$candidate" = "(none)" ] || fail "$s other-ca: apt would install [$candidate]"
}

# --- the screens -------------------------------------------------------------

create_screen() {  # screen
    local root
    screen_root "$1" "$(release_of "$1")" || return 1
    root=$(machine_root "$1")
    # The screens trust the test's CA for the server's name and the copies'
    # address, and only for them; the other CA is there for apt to be shown
    # it. The server's name is the server's address, as a DNS would say.
    cp "$WORK/ca/ca.crt" "$root/usr/local/share/fleet-ca.crt"
    cp "$WORK/ca/other-ca.crt" "$root/usr/local/share/other-ca.crt"
    printf 'Acquire::https::%s::CaInfo "/usr/local/share/fleet-ca.crt";\n' "$SERVER_NAME" "$PEER_NAME" 127.0.0.1 \
        >"$root/etc/apt/apt.conf.d/60fleet-ca"
    printf '%s %s\n' "$SERVER_ADDRESS" "$SERVER_NAME" "$PEER_ADDRESS" "$PEER_NAME" >>"$root/etc/hosts"
    # What the operator hands a pushed screen: its password, root's alone.
    ! is_pushed "$1" || install -m 600 "$WORK/push/$1.password" "$root/root/push.password"
}

join_screen() {  # screen
    local push=()
    is_pushed "$1" && push=(--push "$PUSH_URL" --push "$PEER_PUSH_URL" --user "$1" --password-file /root/push.password
        --ca /usr/local/share/fleet-ca.crt)
    in_machine "$1" /root/deploy/join-screen --repo "$REPO_URL" --repo "$PEER_REPO_URL" --ring "$(ring_of "$1")" \
        --keyring /usr/local/share/fleet-ring.gpg --listen "127.0.0.1:$(exporter_port "$1")" "${push[@]}" ||
        { job_failed join_screen "$1"; return; }
    # A pushed screen sends at the test's interval, not once a minute.
    is_pushed "$1" || return 0
    in_machine "$1" sed -i "s/scrape_interval: 1m/scrape_interval: $INTERVAL/" /etc/quorvella/push-scrape.yml &&
        in_machine "$1" systemctl restart quorvella-push || job_failed join_screen "$1"
}

agent_version() { in_machine "$1" dpkg-query -W -f='${Version}' quorvellaagent 2>/dev/null; }
keyring_version() { in_machine "$1" dpkg-query -W -f='${Version}' quorvella-archive-keyring 2>/dev/null; }

# --- the fleet's server ------------------------------------------------------

# The machine, the package and setup are steps.sh's (create_server,
# install_server), shared with the push check; what follows is this
# test's own.

# The test's own clock and its pager, as an operator edits a set-up
# server. The receivers are the operator's first edit of Alertmanager's
# configuration: here the test's webhook, which tells each receiver by its
# path. The rest is the test's alone, and a later setup would put it back:
# a group's first notification after 5 s and the next after 30 s, not a
# minute and ten; the pagers told when an alert fires, not when it
# resolves (Prometheus sends a resolved alert again for a quarter of an
# hour, and each time Alertmanager would tell the group's receiver again,
# the alerts still firing in it with it: pages counted would not be pages
# sent); scrapes and evaluations every INTERVAL and the targets
# file reread as often; the rules from a copy in the server's
# /etc/quorvella-fleet with every `for:` RULE_FOR (the silent screen's
# SILENT_FOR), ten minutes' windows one
# and two minutes' 20 s, so that a screen goes dark or silent within a
# minute.
speed_up_server() {
    local etc=/etc/quorvella-fleet share=/usr/share/quorvella-fleet/prometheus
    on_server sed -i -E -e "s|https://replace-me\.invalid/([a-z-]*)|http://127.0.0.1:$HOOK_PORT/\1|" \
        -e 's|^( *)(- url: .*/fleet-(pager\|canary))$|\1\2\n\1  send_resolved: false|' \
        -e "s/^(  group_wait: )1m\$/\\1${GROUP_WAIT}s/" -e 's/^(  group_interval: )10m$/\130s/' "$etc/alertmanager.yml" &&
        on_server sh -c "sed -E -e 's/^( +for: ).*/\\1$RULE_FOR/' -e '/alert: QuorvellaScreenSilent\$/,/for:/s/^( +for: ).*/\\1$SILENT_FOR/' \
            -e 's/\\[10m\\]/[1m]/g' -e 's/\\[2m\\]/[20s]/g' \
            $share/quorvella-rules.yml >$etc/test-rules.yml" &&
        on_server sed -i -E -e "s/^( *scrape_interval: ).*/\\1$INTERVAL/" -e "s/^( *evaluation_interval: ).*/\\1$INTERVAL/" \
            -e "s/^( *scrape_timeout: ).*/\\11s/" -e "s/^( *refresh_interval: ).*/\\12s/" \
            -e "s|^  - $share/quorvella-rules.yml$|  - $etc/test-rules.yml|" "$etc/prometheus.yml" ||
        { fail "could not edit the server's configuration"; return 1; }
    on_server grep -q "^  - $etc/test-rules.yml$" "$etc/prometheus.yml" ||
        { fail "the server's prometheus.yml reads no rules to shorten"; return 1; }
    on_server grep -q 'replace-me' "$etc/alertmanager.yml" && { fail "Alertmanager's receivers are still placeholders"; return 1; }
    on_server grep -qx "  group_wait: ${GROUP_WAIT}s" "$etc/alertmanager.yml" || { fail "Alertmanager's group_wait not shortened"; return 1; }
    on_server grep -qx '  group_interval: 30s' "$etc/alertmanager.yml" || { fail "Alertmanager's group_interval not shortened"; return 1; }
    [ "$(on_server grep -c '^ *send_resolved: false$' "$etc/alertmanager.yml")" = 2 ] ||
        { fail "the pagers' send_resolved not set"; return 1; }
    on_server grep -qx "        for: $SILENT_FOR" "$etc/test-rules.yml" || { fail "the silent screen's for: not set"; return 1; }
    on_server systemctl restart prometheus prometheus-alertmanager ||
        { fail "Prometheus or Alertmanager did not restart: $(on_server systemctl --failed --no-legend | paste -sd'|')"; return 1; }
    wait_for "Prometheus" 60 curl -fso /dev/null "$PROM/-/ready" || return 1
    wait_for "Alertmanager" 60 curl -fso /dev/null "$AM/-/ready" || return 1
    # The first server's memory before the screens' series pile up.
    [ "$SERVER" = "$PEER" ] || PROM_BASE_KB=$(unit_rss_kb prometheus)
}

# The test's webhook: every alert of every notification a line in
# LOG/hook (webhook.py says how).
start_hook() {
    python3 "$here/webhook.py" "$HOOK_PORT" "$LOG/hook" >"$LOG/hook.out" 2>&1 &
    services+=("$!")
    : >"$LOG/hook"
}
# How many times the webhook was told ALERTNAME fired for INSTANCE since a
# time.
pages_of() {  # alertname instance since
    awk -v a="$1" -v i="$2" -v t="$3" '$1 >= t && $3 == "firing" && $4 == a && $5 == i' "$LOG/hook" | wc -l
}

# The main process of a unit on the server: its RSS, in kB.
unit_rss_kb() {  # unit
    local pid
    pid=$(on_server systemctl show -P MainPID "$1") && [ "${pid:-0}" != 0 ] &&
        on_server awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status"
}

# The inventory of this fleet, made by the operator's quorvella-fleet
# inventory on each server into setup's files, and Prometheus told.
write_inventory() {
    local s mode
    for s in "${screens[@]}"; do
        if is_pushed "$s"; then mode=push; else mode=pull; fi
        echo "$(instance_of "$s") $(ring_of "$s") $(release_number "$(release_of "$s")") $(site_of "$s") $mode"
    done >"$(machine_root "$SERVER")/root/inventory"
    cp "$(machine_root "$SERVER")/root/inventory" "$(machine_root "$PEER")/root/inventory"
    for m in "$SERVER" "$PEER"; do
        in_machine "$m" quorvella-fleet inventory /root/inventory -o /etc/quorvella-fleet/quorvella-targets.json \
            -r /etc/quorvella-fleet/quorvella-inventory.yml >"$LOG/inventory" 2>&1 &&
            in_machine "$m" systemctl reload prometheus ||
            { fail "quorvella-fleet inventory on $m: $(tail -n 3 "$LOG/inventory" | paste -sd'|')"; return 1; }
    done
}

# --- the push server ---------------------------------------------------------

# The push credentials, kept by quorvella-fleet screens on the first
# server, and the file copied to the second (steps.sh's new_password makes
# them through this).
credentials() {  # quorvella-fleet screens arguments...
    on_server quorvella-fleet screens "$@" && to_peer /etc/quorvella/fleet-credentials
}

make_push_credentials() {
    local s
    mkdir -p "$WORK/push"
    for s in "${pushed[@]}"; do
        new_password "$s" || { fail "no credentials for $s"; return 1; }
    done
}
# After a publish: Prometheus has read, from the repository's own
# ring-versions.prom, the version each ring now holds. Nothing is copied.
ring_versions() {
    local result
    result=$(query 'quorvella:ring_target_version:info') || return 1
    jq -r '"\(.metric.ring) \(.metric.version)"' <<<"$result" | sort | paste -sd'|'
}
ring_versions_are() {  # expected ("ring version" joined by |, rings sorted)
    [ "$(ring_versions)" = "$1" ]
}
wait_ring_versions() {  # canary-version stable-version
    wait_for "Prometheus to read canary $1, stable $2 from the repository" 60 \
        ring_versions_are "canary $1|stable $2"
}

# Every helper that asks Prometheus or Alertmanager fails when the server
# does not answer or does not say success: an empty answer from a server
# that is down would otherwise read as "no dark screen, no alert". Each
# failure goes to the log of queries, where wait_for and fail_query find it.
query() {  # promql: the result's series, one JSON object a line
    local answer
    if ! answer=$(curl -fsSG "$PROM/api/v1/query" --data-urlencode "query=$1" 2>&1) ||
        ! jq -e '.status == "success"' <<<"$answer" >/dev/null 2>&1; then
        echo "Prometheus did not answer [$1]: ${answer:0:200}" >>"$LOG/queries"
        return 1
    fi
    jq -c '.data.result[]' <<<"$answer"
}
# The screens a query returns, by the instance label, sorted.
query_screens() {  # promql
    local result instance
    result=$(query "$1") || return 1
    for instance in $(jq -r '.metric.instance' <<<"$result"); do screen_of "$instance"; done | sort | paste -sd' '
}
query_value() {  # promql: the single value, or nothing
    local result
    result=$(query "$1") || return 1
    jq -r '.value[1]' <<<"$result" | head -n 1
}
# The screens Alertmanager holds an active alert for.
alerted_screens() {  # alertname
    local answer instance
    if ! answer=$(curl -fsSG "$AM/api/v2/alerts" --data-urlencode "filter=alertname=\"$1\"" 2>&1) ||
        ! jq -e 'type == "array"' <<<"$answer" >/dev/null 2>&1; then
        echo "Alertmanager did not answer for $1: ${answer:0:200}" >>"$LOG/queries"
        return 1
    fi
    for instance in $(jq -r '.[] | select(.status.state == "active") | .labels.instance' <<<"$answer"); do
        screen_of "$instance"
    done | sort | paste -sd' '
}
# The rollout, per ring: "ring version screens" lines, sorted.
rollout() {
    local result
    result=$(query 'sum by (ring, version) (quorvella:screens_by_agent_version)') || return 1
    jq -r '"\(.metric.ring) \(.metric.version) \(.value[1])"' <<<"$result" | sort
}

expect_query_value() {  # promql expected
    local got
    got=$(query_value "$1") && [ "$got" = "$2" ]
}
expect_query_screens() {  # promql expected
    local got
    got=$(query_screens "$1") && [ "$got" = "$2" ]
}
all_up() { [ "$(query_value 'count(up{job="quorvella-screens"} == 1)')" = "$SCREENS" ]; }
all_on_version() {  # version
    [ "$(query_value "count(quorvella:screen_agent_version{version=\"$1\"})")" = "$SCREENS" ]
}
rollout_is() {  # expected (lines joined by |)
    local got
    got=$(rollout) && [ "$(paste -sd'|' <<<"$got")" = "$1" ]
}

# --- the scenario ------------------------------------------------------------

# What quorvella-fleet status says on a server of the pair: every service
# running, the receivers set, and the peer there.
pair_status() {  # peer-address
    on_server quorvella-fleet status >"$LOG/status.$SERVER" 2>&1
    for unit in prometheus prometheus-alertmanager nginx quorvella-receiver; do
        grep -q "^$unit.service: active (running)" "$LOG/status.$SERVER" || return 1
    done
    ! grep -q "still the package's placeholders" "$LOG/status.$SERVER" &&
        grep -qF "pair: the peer's Alertmanager ($1:9094) is in the cluster" "$LOG/status.$SERVER" &&
        grep -qF "pair: the peer's Prometheus at http://$1:9090 is ready" "$LOG/status.$SERVER"
}

begin "servers: quorvella-fleet installed with apt on Debian 12, set up as a pair: $SERVER_NAME at $SERVER_ADDRESS, $PEER_NAME at $PEER_ADDRESS"
server_address_free && as_peer server_address_free || end_or_stop
# The cluster's port too, TCP and UDP.
! ss -Htuln "sport = :9094" | awk '{ print $5 }' | grep -Eq "^($SERVER_ADDRESS|$PEER_ADDRESS|0\.0\.0\.0|\*|\[::\]):9094$" ||
    { fail "port 9094 is taken on this host"; end_or_stop; }
make_ca || end_or_stop
start_hook
create_server && ssh_server && as_peer create_server && as_peer ssh_server ||
    { fail "could not make the servers' machines"; end_or_stop; }
# Each machine names the other, as a DNS would.
echo "$PEER_ADDRESS $PEER_NAME" >>"$(machine_root "$SERVER")/etc/hosts"
echo "$SERVER_ADDRESS $SERVER_NAME" >>"$(machine_root "$PEER")/etc/hosts"
machine_boot_start "$SERVER" && machine_boot_start "$PEER"
for m in "$SERVER" "$PEER"; do
    machine_boot_wait "$m" >"$LOG/boot.$m" 2>&1 || fail "$m did not boot: $(tail -n 5 "$LOG/boot.$m" | paste -sd'|')"
done
[ "$step_failed" = 0 ] || end_or_stop
as_peer install_server && as_peer speed_up_server || end_or_stop
SERVER_PEER=$PEER_ADDRESS install_server && speed_up_server || end_or_stop
# How many of the two say so: the summary's count of servers.
servers_paired=0
if wait_for "status on $SERVER to say every service runs and the peer is there" 60 pair_status "$PEER_ADDRESS"; then
    servers_paired=$((servers_paired + 1))
else
    fail "status on $SERVER: $(grep -v '^ ' "$LOG/status.$SERVER" | paste -sd'|')"
fi
if wait_for "status on $PEER to say every service runs and the peer is there" 60 as_peer pair_status "$SERVER_ADDRESS"; then
    servers_paired=$((servers_paired + 1))
else
    fail "status on $PEER: $(grep -v '^ ' "$LOG/status.$PEER" | paste -sd'|')"
fi
# The repository's keys, as the operator exchanges them: each server's
# line (its key and its ssh host key) taken by the other.
on_server quorvella-fleet peer-key >"$WORK/peer-key.$SERVER" && in_machine "$PEER" quorvella-fleet peer-key >"$WORK/peer-key.$PEER" &&
    in_machine "$PEER" quorvella-fleet peer-key --accept - <"$WORK/peer-key.$SERVER" >"$LOG/accept.$PEER" 2>&1 &&
    on_server quorvella-fleet peer-key --accept - <"$WORK/peer-key.$PEER" >"$LOG/accept.$SERVER" 2>&1 ||
    fail "the pair's keys: $(cat "$LOG/accept.$PEER" "$LOG/accept.$SERVER" 2>/dev/null | paste -sd'|')"
echo "     setup took $SETUP_SECONDS s"
end_or_stop

begin "repository: this version in both suites, signed by a throwaway key, served by the server over HTTPS"
KEY=$(on_server bash -c '. /root/throwaway_key.sh && throwaway_key /root/gnupg operator')
[ ${#KEY} = 40 ] || fail "no signing key: [$KEY]"
KEYS=("$KEY")
publish init && publish publish --suite stable /root/packages/this.deb && publish publish --suite canary /root/packages/this.deb
wait_for "the repository over HTTPS" 30 curl --cacert "$WORK/ca/ca.crt" -fso /dev/null "$REPO_URL/dists/stable/InRelease"
served_alike || fail "$PEER_NAME serves another repository than $SERVER_NAME: $(tail -n 1 "$LOG/served")"
make_bad_repos
mkdir -p "$WORK/www" && serve_copies
wait_for "the tampered copies' server" 30 curl --cacert "$WORK/ca/ca.crt" -fso /dev/null "$COPIES_URL/unsigned/dists/stable/Release"
[ -s "$KEYRING_FILE" ] || fail "quorvella-fleet left no keyring"
[ -s "$REPO_DIR/ring-versions.prom" ] || fail "quorvella-fleet left no ring-versions.prom"
# The rules rank versions by it: without the ranks, QuorvellaRepositoryUnread fires.
grep -q '^quorvella_version_rank{version="[^"]*"} 1$' "$REPO_DIR/ring-versions.prom" ||
    fail "ring-versions.prom ranks no version"
ALWAYS_FIRING=QuorvellaWatchdog
end_or_stop

begin "screens: $SCREENS machines booted under systemd-nspawn (${RELEASES[*]}), ${#pushed[@]} of them pushed"
boot_started=$(date +%s.%N)
make_push_credentials || end_or_stop
for s in "${screens[@]}"; do create_screen "$s" || fail "could not make $s"; done
[ "$step_failed" = 0 ] || end_or_stop
for s in "${screens[@]}"; do machine_boot_start "$s"; done
for s in "${screens[@]}"; do machine_boot_wait "$s" >"$LOG/boot.$s" 2>&1 || fail "$s did not boot: $(tail -n 5 "$LOG/boot.$s" | paste -sd'|')"; done
boot_seconds=$(seconds_since "$boot_started")
for r in "${RELEASES[@]}"; do
    s=$(first_screen_of "$r")
    want=$(sed -n 's/^VERSION_CODENAME=//p' "$ROOTS_DIR/$r/etc/os-release")
    got=$(in_machine "$s" sh -c '. /etc/os-release; echo $VERSION_CODENAME')
    [ "$got" = "$want" ] && [ "$want" = "$r" ] || fail "$s: runs [$got], not $r"
done
echo "     booted in $boot_seconds s"
end_or_stop

# One screen of each release tries every bad copy; the good one, the same
# way, must give the package, or the refusals would prove nothing.
begin "apt: refuses the repository tampered with, unsigned, signed by a stranger, or served under a CA it does not trust"
declare -A refusal=(
    [tampered-index]='Hash Sum mismatch|File has unexpected size'
    [tampered-release]='BADSIG|manipulated'
    [unsigned]='is not signed'
    # The stranger's own key named as the one missing (gpgv gives its long
    # ID, sqv its fingerprint): "is not signed" would also fit no signature.
    [stranger]="NO_PUBKEY ${STRANGER: -16}|Missing key $STRANGER"
)
for r in "${RELEASES[@]}"; do
    s=$(first_screen_of "$r")
    untrusted_ca_refused "$s"
    if ! apt_alone "$s" repo apt-get update -q >"$LOG/apt.$s.repo" 2>&1; then
        fail "$s: the good repository failed: $(grep -E '^(E|W):' "$LOG/apt.$s.repo" | paste -sd'|')"
    fi
    candidate=$(apt_alone "$s" repo apt-cache policy quorvellaagent | sed -n 's/^ *Candidate: //p')
    [ "$candidate" = "$THIS_VERSION" ] || fail "$s: the good repository offers [$candidate], not $THIS_VERSION"
    for bad in "${!refusal[@]}"; do
        status=0
        apt_alone "$s" "$bad" apt-get update -q >"$LOG/apt.$s.$bad" 2>&1 || status=$?
        candidate=$(apt_alone "$s" "$bad" apt-cache policy quorvellaagent 2>/dev/null | sed -n 's/^ *Candidate: //p')
        [ "$status" != 0 ] || fail "$s $bad: apt-get update succeeded"
        grep -Eq "${refusal[$bad]}" "$LOG/apt.$s.$bad" ||
            fail "$s $bad: no [${refusal[$bad]}] in: $(grep -E '^(E|W|Err):' "$LOG/apt.$s.$bad" | paste -sd'|')"
        [ -z "$candidate" ] || [ "$candidate" = "(none)" ] || fail "$s $bad: apt would install [$candidate]"
    done
done
end

begin "join: every screen installs the agent from the repository with apt"
keyring_missed=()
in_parallel join_screen "${screens[@]}"
for s in "${screens[@]}"; do
    got=$(agent_version "$s")
    [ "$got" = "$THIS_VERSION" ] || { fail "$s: agent [$got] installed, not $THIS_VERSION"; continue; }
    origin=$(in_machine "$s" apt-cache policy quorvellaagent | grep -A1 -F '***' | tail -n 1)
    # Both servers, as the mirror list join-screen wrote names them.
    [[ $origin == *"mirror+file:/etc/apt/quorvella-mirrors.txt $(ring_of "$s")/main"* ]] || fail "$s: installed from [$origin]"
    in_machine "$s" grep -q "^$PEER_REPO_URL/" /etc/apt/quorvella-mirrors.txt || fail "$s's mirror list names no $PEER_NAME"
    # Without it, a screen keeps the keys it joined with, and is stranded
    # when the repository drops them.
    [ -n "$(keyring_version "$s")" ] || keyring_missed+=("$s")
done
for s in "${screens[@]}"; do
    wait_for "$s's agent to start a busy player" 60 screen_has_busy_player "$s" || break
done
[ ${#keyring_missed[@]} = 0 ] ||
    fail "join-screen left quorvella-archive-keyring uninstalled on ${#keyring_missed[@]} screens: ${keyring_missed[*]}"
end_or_stop

begin "monitoring: the server's Prometheus and Alertmanager see every screen green"
write_inventory || end_or_stop
wait_for "every screen's exporter to be up" 90 all_up
wait_for "every screen's agent, version $THIS_VERSION, in the rules" 60 all_on_version "$THIS_VERSION"
wait_for "the repository's ring-versions.prom to be scraped" 60 \
    expect_query_value 'up{job="quorvella-repository"}' 1
wait_ring_versions "$THIS_VERSION" "$THIS_VERSION"
if ! dark=$(query_screens 'quorvella:screen_dark'); then
    fail_query "the dark-screen list"
elif [ -n "$dark" ]; then
    fail "dark with a player running: $dark"
fi
# A pushed screen's vmagent, which could not send before the server was
# there, waits up to a minute between tries: until its writes arrive, the
# rules find it silent, as they should.
wait_for "no screen to be silent" 120 expect_query_screens 'quorvella:screen_silent' ""
# Two rule evaluations (INTERVAL), so that ALERTS follows the emptied list.
sleep 4
# The rules have seen every screen: nothing may be pending, let alone
# firing, but the watchdog, which always fires.
wait_for "the watchdog to fire" 60 expect_query_value 'count(ALERTS{alertname="QuorvellaWatchdog", alertstate="firing"})' 1
if ! alerts=$(query "ALERTS{alertname!~\"$ALWAYS_FIRING\"}"); then
    fail_query "the alerts"
elif [ -n "$alerts" ]; then
    fail "alerts on a green fleet: $(jq -r '"\(.metric.alertname) \(.metric.instance) \(.metric.alertstate)"' <<<"$alerts" | paste -sd'|')"
fi
players=$(query_value 'count(namedprocess_namegroup_num_procs{groupname="quorvellaplayer"} == 1)')
[ "$players" = "$SCREENS" ] || fail "$players screens report exactly one player, not $SCREENS"
end_or_stop

# Screens spread over the fleet, so over the releases.
dark_screens=()
for ((k = 0; k < DARK; k++)); do dark_screens+=("${screens[$((1 + k * (SCREENS - 1) / DARK))]}"); done
dark_expected=$(printf '%s\n' "${dark_screens[@]}" | sort | paste -sd' ')

# A player that cannot start: its file loses its execute bit, the player
# ends, and the agent, restarted so that it checks at once instead of in up
# to 120 s, fails to start another. The restart waits for the player's end:
# a busy player at the lowest weight may take a while to die, and an agent
# that still finds it in state R waits its 120 s.
make_dark() {  # screen
    local pid
    in_machine "$1" chmod -x "$PLAYER"
    for pid in $(players_of "$1"); do in_machine "$1" kill "$pid"; done
}
restart_agent() {  # screen
    in_machine "$1" systemctl restart "$UNIT"
}
make_bright() {  # screen
    in_machine "$1" chmod +x "$PLAYER"
    restart_agent "$1"
}
no_player() { [ -z "$(players_of "$1")" ]; }
# What the agent has written since its unit last started.
tried_to_start() {  # screen
    local invocation
    invocation=$(in_machine "$1" systemctl show -P InvocationID "$UNIT")
    [ -n "$invocation" ] &&
        in_machine "$1" journalctl -o cat "_SYSTEMD_INVOCATION_ID=$invocation" -t quorvellaagent |
        grep -qx 'Start the process'
}
players_gone() {  # screens...
    local s
    for s in "$@"; do no_player "$s" || return 1; done
}
alerted_are() {  # alertname expected
    local got
    got=$(alerted_screens "$1") && [ "$got" = "$2" ]
}

# Watches the whole fleet while a step runs: every second, a sample with a
# dark screen outside those allowed, or a screen Prometheus cannot reach,
# or no answer at all, goes to the log. The exact-set checks of a step
# retry until they match; this is what sees a screen dark for a moment.
watch_fleet() {  # log allowed-dark-screens
    local dark up sample s outside
    while [ -e "$WORK/watching" ]; do
        dark=$(query_screens 'quorvella:screen_dark') || dark="no answer"
        up=$(query_value 'count(up{job="quorvella-screens"} == 1)') || up="no answer"
        sample="$(date +%T) dark [$dark] up [$up]"
        echo "$sample" >>"$1.samples"
        outside=""
        [ "$dark" != "no answer" ] || outside=$dark
        for s in $dark; do [[ " $2 " == *" $s "* ]] || outside+=" $s"; done
        [ -z "$outside" ] && [ "$up" = "$SCREENS" ] || echo "$sample" >>"$1"
        sleep 1
    done
}
start_watch() {  # name [allowed-dark-screens]
    touch "$WORK/watching"
    : >"$LOG/$1" && : >"$LOG/$1.samples"
    watch_fleet "$LOG/$1" "${2:-}" &
    WATCH_PID=$!
}
stop_watch() {  # name
    rm -f "$WORK/watching"
    wait "$WATCH_PID"
    [ ! -s "$LOG/$1" ] || fail "screens dark or unreachable meanwhile: $(head -n 5 "$LOG/$1" | paste -sd'|')"
    [ "$(wc -l <"$LOG/$1.samples")" -ge 3 ] || fail "the fleet was watched only $(wc -l <"$LOG/$1.samples") times"
}
begin "dark screens: the list holds exactly the $DARK made dark, the alert fires, they recover"
start_watch watch-dark "$dark_expected"
for s in "${dark_screens[@]}"; do make_dark "$s"; done
# The alert's clock starts when the last of them has no player left.
if wait_for "the players of [$dark_expected] to end" 30 players_gone "${dark_screens[@]}"; then
    players_gone=$(date +%s.%N)
    for s in "${dark_screens[@]}"; do restart_agent "$s"; done
fi
for s in "${dark_screens[@]}"; do
    wait_for "$s's restarted agent to try to start the player" 30 tried_to_start "$s" ||
        in_machine "$s" journalctl -u "$UNIT" -n 20 >"$LOG/journal.$s" 2>&1
done
wait_for "the dark-screen list to be [$dark_expected]" 60 expect_query_screens 'quorvella:screen_dark' "$dark_expected"
if wait_for "Alertmanager to hold QuorvellaScreenDark for [$dark_expected]" 180 \
    alerted_are QuorvellaScreenDark "$dark_expected" && [ -n "${players_gone:-}" ]; then
    alert_seconds=$(seconds_since "$players_gone")
    alert_figure="$alert_seconds s after the last player's end"
elif [ -n "${players_gone:-}" ]; then
    alert_figure="none within 180 s of the last player's end"
fi
found=$(query_screens 'quorvella:screen_dark') || { fail_query "the dark-screen list"; found="no answer"; }
# Still dark screens, still no player, and still the agent: nothing else fires.
if ! others=$(query "ALERTS{alertstate=\"firing\", alertname!~\"QuorvellaScreenDark|$ALWAYS_FIRING\"}"); then
    fail_query "the alerts"
elif [ -n "$others" ]; then
    fail "other alerts fired: $(jq -r '.metric.alertname' <<<"$others" | sort -u | paste -sd' ')"
fi
for s in "${dark_screens[@]}"; do make_bright "$s"; done
wait_for "the dark-screen list to empty" 60 expect_query_screens 'quorvella:screen_dark' ""
wait_for "Alertmanager to resolve the dark screens" 120 alerted_are QuorvellaScreenDark ""
for s in "${dark_screens[@]}"; do wait_for "$s's player" 30 screen_has_busy_player "$s"; done
stop_watch watch-dark
# K of K only for the very set made dark, and no other screen on the list
# at any sample of the step.
if [ "$found" = "$dark_expected" ] && [ ! -s "$LOG/watch-dark" ]; then
    dark_found="$DARK of $DARK"
else
    dark_found="[$found] for [$dark_expected]"
    [ ! -s "$LOG/watch-dark" ] || dark_found+=" ($(wc -l <"$LOG/watch-dark") samples amiss)"
fi
echo "     found $dark_found; alert ${alert_figure:-not measured}"
end

# Upgrades a screen the way its daily timer would: the lists, then
# unattended-upgrade, which installs what its ring's origin offers.
upgrade_screen() {  # screen
    in_machine "$1" apt-get update -q && in_machine "$1" unattended-upgrade -v || job_failed upgrade_screen "$1"
    in_machine "$1" grep -q 'quorvellaagent' /var/log/unattended-upgrades/unattended-upgrades.log ||
        { echo "unattended-upgrade logged no quorvellaagent"; job_failed upgrade_screen "$1"; }
}

# The promotion reaches the stable ring as an operator who does not wait
# for the daily timer pushes it: apt's lists, then an upgrade of the agent
# alone. unattended-upgrade has shown it upgrades a ring (the canary step);
# here it would only cost some 3 s of CPU a screen.
upgrade_screen_now() {  # screen
    in_machine "$1" apt-get update -q && in_machine "$1" apt-get install -y -q --only-upgrade quorvellaagent ||
        job_failed upgrade_screen_now "$1"
}

# The players once, before the first upgrade: every later comparison is
# with these, so a player replaced in any step is still seen at the end.
declare -A player_pids agent_pids
snapshot_players() {
    local s
    for s in "${screens[@]}"; do player_pids[$s]=$(players_of "$s"); done
}
snapshot_agents() {
    local s
    for s in "${screens[@]}"; do agent_pids[$s]=$(agent_pid "$s"); done
}
# Every player the same process as before the first upgrade; the agents of
# the screens named restarted in this step, the others not.
players_kept=0
check_kept() {  # restarted-screens...
    local s restarted=" $* "
    players_kept=0
    for s in "${screens[@]}"; do
        if [ -n "${player_pids[$s]}" ] && [ "$(players_of "$s")" = "${player_pids[$s]}" ]; then
            players_kept=$((players_kept + 1))
        else
            fail "$s: players [${player_pids[$s]}] became [$(players_of "$s")]"
        fi
        if [[ $restarted == *" $s "* ]]; then
            [ "$(agent_pid "$s")" != "${agent_pids[$s]}" ] || fail "$s: the agent was not restarted"
        else
            [ "$(agent_pid "$s")" = "${agent_pids[$s]}" ] || fail "$s: the agent restarted, though not upgraded"
        fi
    done
}
# Installed and running, both VERSION; on_version is how many screens had both.
on_version=0
versions_are() {  # version screens...
    local version=$1 s installed running
    shift
    on_version=0
    for s in "$@"; do
        installed=$(agent_version "$s") running=$(running_version "$s")
        if [ "$installed" = "$version" ] && [ "$running" = "$version" ]; then
            on_version=$((on_version + 1))
        else
            fail "$s: agent [$installed] installed and [$running] running, not $version"
        fi
    done
}

# Until Prometheus has seen COUNT screens of RING on VERSION, and no other
# version there, for the gate's soak and two evaluations more.
ring_on_only() {  # ring version count
    local others
    expect_query_value "count(quorvella:screen_agent_version{ring=\"$1\", version=\"$2\"})" "$3" &&
        others=$(query_value "count(quorvella:screen_agent_version{ring=\"$1\", version!=\"$2\"})") &&
        [ -z "$others" ]
}
wait_soaked() {  # ring version count
    wait_for "the $3 $1 screens on $2 alone in the rules" 60 ring_on_only "$@" || return 1
    sleep $((SOAK_SECONDS + 4))
}

n_canary=${#canary[@]} n_stable=${#stable[@]}
split="canary $NEXT_VERSION $n_canary|stable $THIS_VERSION $n_stable"
done_split="canary $NEXT_VERSION $n_canary|stable $NEXT_VERSION $n_stable"
[ "$n_stable" -gt 0 ] || split="canary $NEXT_VERSION $n_canary" done_split=$split

begin "canary: $NEXT_VERSION reaches the $n_canary canary screens through unattended-upgrade; no screen goes dark"
snapshot_players
snapshot_agents
publish publish --suite canary /root/packages/next.deb && wait_ring_versions "$NEXT_VERSION" "$THIS_VERSION"
start_watch watch-canary
upgrade_started=$(date +%s)
in_parallel upgrade_screen "${canary[@]}"
canary_seconds=$(($(date +%s) - upgrade_started))
wait_for "the rollout to show [$split]" 60 rollout_is "$split"
stop_watch watch-canary
versions_are "$THIS_VERSION" "${stable[@]}"
versions_are "$NEXT_VERSION" "${canary[@]}"
canary_on=$on_version
check_kept "${canary[@]}"
echo "     rollout: $(rollout | paste -sd',' | sed 's/,/, /g'); $canary_on of $n_canary canary agents run" \
    "$NEXT_VERSION; upgraded in $canary_seconds s"
end_or_stop

# promote, asking the Prometheus setup gave the server (no --prometheus);
# the gate's verdicts are counted from what quorvella-fleet says.
gate_refused=0 gate_passed=0
promote_gated() {  # version [ring] [quorvella-fleet promote options...]
    local status=0
    repo_tool promote "$@" --soak "${SOAK_SECONDS}s" || status=$?
    ! grep -q '^quorvella-fleet: the gate refuses' "$LOG/publish.last" || gate_refused=$((gate_refused + 1))
    ! grep -q '^quorvella-fleet: gate passed' "$LOG/publish.last" || gate_passed=$((gate_passed + 1))
    return $status
}

# One canary screen dark: the gate refuses the promotion and names it;
# lit again and soaked anew, the same promotion passes in the next step.
# The stable ring holds what it held meanwhile. Its player is started
# anew, on purpose: the screen's later comparisons are with that one.
gate_step() {
    local s=${canary[0]} instance refused_before=$gate_refused
    instance=127.0.0.1:$(exporter_port "$s")
    wait_soaked canary "$NEXT_VERSION" "$n_canary"
    make_dark "$s"
    wait_for "$s's player to end" 30 no_player "$s" && restart_agent "$s"
    wait_for "the dark-screen list to be [$s]" 60 expect_query_screens 'quorvella:screen_dark' "$s"
    # The gate asks Prometheus at a whole second: one that has seen the
    # screen dark for less than that may not have it yet.
    sleep 2
    if promote_gated "$NEXT_VERSION"; then
        fail "the gate let $NEXT_VERSION into stable with $s dark"
    fi
    [ "$gate_refused" = $((refused_before + 1)) ] ||
        fail "quorvella-fleet did not say the gate refuses: $(paste -sd'|' "$LOG/publish.last")"
    grep -Eq "^ +$instance .*dark in the soak" "$LOG/publish.last" ||
        fail "the refusal does not name $instance as dark: $(paste -sd'|' "$LOG/publish.last")"
    [ "$(repo_holds stable quorvellaagent)" = "$THIS_VERSION" ] || fail "stable holds [$(repo_holds stable quorvellaagent)] after the refusal"
    sed 's/^/     /' "$LOG/publish.last"
    make_bright "$s"
    wait_for "$s's player" 30 screen_has_busy_player "$s"
    player_pids[$s]=$(players_of "$s")
    wait_for "the dark-screen list to empty" 60 expect_query_screens 'quorvella:screen_dark' ""
    # A version canary never held: refused before Prometheus is asked.
    if repo_tool promote "$NEXT_VERSION.1" --soak "${SOAK_SECONDS}s"; then
        fail "quorvella-fleet promoted $NEXT_VERSION.1, which canary never held"
    elif ! grep -q "not $NEXT_VERSION.1 for" "$LOG/publish.last"; then
        fail "the refusal of $NEXT_VERSION.1 does not say canary lacks it: $(paste -sd'|' "$LOG/publish.last")"
    fi
    sed 's/^/     /' "$LOG/publish.last"
    [ "$(repo_holds stable quorvellaagent)" = "$THIS_VERSION" ] || fail "stable holds [$(repo_holds stable quorvellaagent)] after the refusal"
    wait_ring_versions "$NEXT_VERSION" "$THIS_VERSION"
}
begin "gate: refuses to promote $NEXT_VERSION while a canary screen is dark, and a version canary does not hold"
gate_step
end_or_stop

begin "promotion: stable takes $NEXT_VERSION, gated on canary's health, and every screen runs it"
# The dark canary screen of the gate's step must be out of the soak.
wait_soaked canary "$NEXT_VERSION" "$n_canary"
snapshot_agents
promote_gated "$NEXT_VERSION" ||
    fail "quorvella-fleet promote $NEXT_VERSION: $(tail -n 5 "$LOG/publish.last" | paste -sd'|')"
wait_ring_versions "$NEXT_VERSION" "$NEXT_VERSION"
start_watch watch-stable
upgrade_started=$(date +%s)
in_parallel upgrade_screen_now "${stable[@]}"
stable_seconds=$(($(date +%s) - upgrade_started))
wait_for "every screen on $NEXT_VERSION in the rules" 60 all_on_version "$NEXT_VERSION"
wait_for "the rollout to show [$done_split]" 30 rollout_is "$done_split"
stop_watch watch-stable
versions_are "$NEXT_VERSION" "${screens[@]}"
check_kept "${stable[@]}"
promotion_kept=$players_kept
upgraded=$(query_value "count(quorvella:screen_agent_version{version=\"$NEXT_VERSION\"})") ||
    { fail_query "the agents' versions"; upgraded=""; }
echo "     rollout: $(rollout | paste -sd',' | sed 's/,/, /g'); upgraded in $stable_seconds s"
end

# How many of the screens have the keyring package's VERSION installed.
keyring_on=0
keyrings_are() {  # version screens...
    local version=$1 s got
    shift
    keyring_on=0
    for s in "$@"; do
        got=$(keyring_version "$s")
        if [ "$got" = "$version" ]; then keyring_on=$((keyring_on + 1)); else fail "$s: keyring [$got], not $version"; fi
    done
}


# Stable goes back to the version it held, and the second key comes in
# beside the first (the keyring package, signed by both): one unattended run
# on every screen takes both. Stable's agents go back and restart; every
# player stays the same process.
rollback_step() {
    KEYS=("$KEY" "$KEY_B")
    publish rollback stable || return 1
    [ "$(repo_holds stable quorvellaagent)" = "$THIS_VERSION" ] || fail "stable holds [$(repo_holds stable quorvellaagent)] after the rollback"
    KEYRING_AB=$(repo_holds canary quorvella-archive-keyring)
    [ "$KEYRING_AB" != "$KEYRING_A" ] || { fail "quorvella-fleet made no keyring package for the second key"; return 1; }
    wait_ring_versions "$NEXT_VERSION" "$THIS_VERSION"
    snapshot_agents
    start_watch watch-rollback
    in_parallel unattended_run "${screens[@]}"
    stop_watch watch-rollback
    versions_are "$NEXT_VERSION" "${canary[@]}"
    versions_are "$THIS_VERSION" "${stable[@]}"
    rollback_back=$on_version
    check_kept "${stable[@]}"
    rollback_kept=$players_kept
    keyrings_are "$KEYRING_AB" "${screens[@]}"
}

# The fingerprints of the good signatures on a signed file, by the keys of
# the keyring, sorted.
valid_signers() {  # keyring file
    gpgv --status-fd 1 --keyring "$1" "$2" 2>/dev/null | awk '$1 == "[GNUPG:]" && $2 == "VALIDSIG" { print $3 }' |
        sort | paste -sd' '
}

# The first key dropped: the repository signed by the second alone, its
# keyring package the second key alone, and stable promoted again. Every
# screen takes it in its unattended run, which it could not without the
# second key in its keyring.
key_change_step() {
    local s upgraded_ok=0 key_ab_ring=$WORK/keys-a-b.gpg
    KEYS=("$KEY_B")
    promote_gated "$NEXT_VERSION" stable ||
        { fail "quorvella-fleet promote $NEXT_VERSION stable: $(tail -n 5 "$LOG/publish.last" | paste -sd'|')"; return 1; }
    # Nothing the repository serves is signed by the first key any more:
    # checked against a keyring of both keys, the good signatures of each
    # suite are the second key's alone. (gpgv's exit status cannot say it:
    # it fails on any signature it cannot check, with either keyring.)
    local signers
    on_server env GNUPGHOME=/root/gnupg gpg --batch --export "$KEY" "$KEY_B" >"$key_ab_ring"
    for s in canary stable; do
        signers=$(valid_signers "$key_ab_ring" "$REPO_DIR/dists/$s/InRelease")
        [ "$signers" = "$KEY_B" ] ||
            fail "dists/$s/InRelease has good signatures of [$signers], not of the second key [$KEY_B] alone"
    done
    KEYRING_B=$(repo_holds canary quorvella-archive-keyring)
    [ "$KEYRING_B" != "$KEYRING_AB" ] || { fail "quorvella-fleet made no keyring package without the first key"; return 1; }
    wait_ring_versions "$NEXT_VERSION" "$NEXT_VERSION"
    key_screens=("${screens[@]}")
    snapshot_agents
    in_parallel unattended_run "${key_screens[@]}"
    for s in "${key_screens[@]}"; do
        if [ "$(agent_version "$s")" = "$NEXT_VERSION" ] && [ "$(keyring_version "$s")" = "$KEYRING_B" ]; then
            upgraded_ok=$((upgraded_ok + 1))
        else
            fail "$s: agent [$(agent_version "$s")] and keyring [$(keyring_version "$s")] after the first key went"
        fi
    done
    key_upgraded=$upgraded_ok key_total=${#key_screens[@]}
    versions_are "$NEXT_VERSION" "${key_screens[@]}"
}

begin "rollback: stable back on $THIS_VERSION unattended, the second key beside the first on every screen"
KEY_B=$(on_server bash -c '. /root/throwaway_key.sh && throwaway_key /root/gnupg second')
[ ${#KEY_B} = 40 ] || fail "no second signing key: [$KEY_B]"
KEYRING_A=$(repo_holds canary quorvella-archive-keyring)
rollback_step
echo "     $rollback_back of $n_stable stable screens back on $THIS_VERSION; players kept $rollback_kept of $SCREENS;" \
    "keyring $KEYRING_AB on $keyring_on of $SCREENS"
end_or_stop

begin "key change: the first key dropped, every screen still upgrades"
key_change_step
echo "     ${key_upgraded:-not measured} of ${key_total:-the} screens took $NEXT_VERSION and keyring $KEYRING_B signed by the second key alone"
served_alike || fail "after the key change, $PEER_NAME serves another repository than $SERVER_NAME"
end_or_stop

# --- the pushed screens ------------------------------------------------------

# The status nginx gives a write of nothing much, with these credentials.
write_status() {  # [user:password]
    local auth=()
    [ -z "${1:-}" ] || auth=(-u "$1")
    curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/ca/ca.crt" "${auth[@]}" -X POST --data-binary x "$PUSH_URL"
}

# Writes with no credentials, a wrong password or a name that has none are
# refused. A screen with credentials of its own (a hostile one, or one
# whose vmagent was tampered with) writes series that claim to be another
# pushed screen and a pulled one, with no player on either: the server
# files them all under the writer's own name, and neither screen is dark
# at any sample meanwhile.
hostile_step() {
    local writer=${pushed[0]} claimed_pushed=${pushed[${#pushed[@]} - 1]} claimed_pulled=${pulled[1]}
    local how user got claimed metrics_pid hostile_pid tried=0 refused=0
    while IFS='|' read -r how user; do
        tried=$((tried + 1))
        got=$(write_status "$user")
        if [ "$got" = 401 ]; then refused=$((refused + 1)); else fail "a write $how: status $got, not 401"; fi
    done <<END
with no credentials|
with a wrong password|$writer:not-its-password
as a screen that has no credentials|screen-99:whatever
END
    mkdir -p "$WORK/hostile"
    for claimed in "$claimed_pushed" "$(instance_of "$claimed_pulled")"; do
        echo "namedprocess_namegroup_num_procs{groupname=\"quorvellaplayer\",instance=\"$claimed\",hostile=\"1\"} 0"
    done >"$WORK/hostile/metrics"
    python3 -m http.server --bind 127.0.0.1 --directory "$WORK/hostile" "$HOSTILE_PORT" >"$LOG/hostile-metrics" 2>&1 &
    metrics_pid=$!
    services+=("$metrics_pid")
    cat >"$WORK/hostile/scrape.yml" <<END
global: {scrape_interval: $INTERVAL}
scrape_configs:
  - job_name: quorvella-screens
    honor_labels: true
    static_configs: [{targets: ["127.0.0.1:$HOSTILE_PORT"]}]
END
    cp "$WORK/push/$writer.password" "$WORK/hostile/password"
    # Its own scrape succeeds from the first: the up it writes, under its
    # own name, is 1.
    wait_for "the hostile writer's exporter" 30 curl -fso /dev/null "http://127.0.0.1:$HOSTILE_PORT/metrics" || return 1
    start_watch watch-hostile
    vmagent -httpListenAddr= -promscrape.config="$WORK/hostile/scrape.yml" \
        -remoteWrite.url="$PUSH_URL?extra_label=instance=$claimed_pushed" \
        -remoteWrite.basicAuth.username="$writer" -remoteWrite.basicAuth.passwordFile="$WORK/hostile/password" \
        -remoteWrite.tlsCAFile="$WORK/ca/ca.crt" -remoteWrite.tmpDataPath="$WORK/hostile/queue" \
        -remoteWrite.flushInterval=1s >"$LOG/hostile" 2>&1 &
    hostile_pid=$!
    services+=("$hostile_pid")
    wait_for "the hostile writer's series" 60 eval '[ -n "$(query "{hostile=\"1\"}")" ]'
    # Some more of its writes, and the rules' evaluations of them.
    sleep 10
    got=$(query '{hostile="1"}') || fail_query "the hostile series"
    hostile_instances=$(jq -r '.metric.instance' <<<"$got" | sort -u | paste -sd' ')
    [ "$hostile_instances" = "$writer" ] ||
        fail "the hostile writer's series are filed under [$hostile_instances], not [$writer] alone"
    kill "$hostile_pid" "$metrics_pid"
    wait "$hostile_pid" "$metrics_pid" 2>/dev/null
    stop_watch watch-hostile
    echo "     $refused of $tried writes without good credentials refused; $writer's claims to be $claimed_pushed and" \
        "$claimed_pulled filed under [$hostile_instances]"
}

# How many samples of a screen's up Prometheus holds in the WINDOW seconds
# up to END.
samples_before() {  # instance end window
    local answer
    answer=$(curl -fsSG "$PROM/api/v1/query" --data-urlencode "query=count_over_time(up{instance=\"$1\"}[$3s])" \
        --data-urlencode "time=$2") &&
        jq -r '.data.result[0].value[1] // 0' <<<"$answer"
}
newest_sample_after() {  # instance time
    local got
    got=$(query_value "timestamp(up{instance=\"$1\"})") && [ -n "$got" ] && [ "${got%.*}" -ge "$2" ]
}

# The fleet's server takes no writes for OUTAGE_SECONDS: the pushed
# screens, and only they, go silent and page; back, every screen sends what
# it kept on its disk, and no sample of the outage is missing.
outage_step() {
    local began ended left s count expected window pushed_list silent_seen paged_seen refused_meanwhile lost total
    pushed_list=$(printf '%s\n' "${pushed[@]}" | sort | paste -sd' ')
    began=$(date +%s)
    stop_nginx || return 1
    # What a screen's write meets meanwhile: no server at all.
    refused_meanwhile=$(write_status "${pushed[0]}:$(cat "$WORK/push/${pushed[0]}.password")")
    [ "$refused_meanwhile" = 000 ] || fail "a write during the outage got status $refused_meanwhile, not none"
    wait_for "the pushed screens, and no other, to be silent" 120 \
        expect_query_screens 'quorvella:screen_silent' "$pushed_list"
    wait_for "Alertmanager to hold QuorvellaScreenSilent for the pushed screens" 180 \
        alerted_are QuorvellaScreenSilent "$pushed_list"
    # What the server said, not what the test wanted it to say.
    silent_seen=$(query_screens 'quorvella:screen_silent') || silent_seen="no answer"
    paged_seen=$(alerted_screens QuorvellaScreenSilent) || paged_seen="no answer"
    left=$((began + OUTAGE_SECONDS - $(date +%s)))
    [ "$left" -le 0 ] || sleep "$left"
    ended=$(date +%s)
    start_nginx || return 1
    # vmagent waits up to a minute between tries.
    for s in "${pushed[@]}"; do
        wait_for "$s's samples from after the outage" 180 newest_sample_after "$s" "$ended" || return 1
    done
    window=$((ended - began))
    # A scrape every INTERVAL: the window holds this many, or one more.
    expected=$((window / ${INTERVAL%s}))
    lost=0 total=0
    for s in "${pushed[@]}"; do
        count=$(samples_before "$s" "$ended" "$window") && [ -n "$count" ] || { fail_query "$s's samples"; return 1; }
        total=$((total + expected))
        if [ "$count" -lt "$expected" ]; then
            lost=$((lost + expected - count))
            fail "$s: $count samples of its up in the ${window} s outage, $expected expected"
        fi
    done
    # Set once every count is in: a figure half counted is none.
    outage_lost=$lost outage_expected=$total
    wait_for "the silent-screen list to empty" 120 expect_query_screens 'quorvella:screen_silent' ""
    wait_for "Alertmanager to resolve the silent screens" 120 alerted_are QuorvellaScreenSilent ""
    echo "     outage of ${window} s (a write meanwhile: status $refused_meanwhile): $outage_lost of" \
        "$outage_expected samples lost; silent meanwhile [$silent_seen], paged [$paged_seen]"
}

# A viewer of the wall, made as the operator makes one: "viewer:PASSWORD".
wall_viewer() {
    local password
    on_server quorvella-fleet screens add --credentials /etc/quorvella-fleet/wall-viewers viewer \
        -o /root/viewer.password >"$LOG/wall-viewer" 2>&1 && password=$(on_server cat /root/viewer.password) &&
        to_peer /etc/quorvella-fleet/wall-viewers ||
        { fail "no wall viewer: $(tail -n 1 "$LOG/wall-viewer")"; return 1; }
    echo "viewer:$password"
}
# The base64 SHA-256 of the server certificate's public key, as Chromium
# pins a key.
server_key_pin() {
    openssl x509 -in "$WORK/ca/server.crt" -pubkey -noout | openssl pkey -pubin -outform der |
        openssl dgst -sha256 -binary | base64
}

# The wall's table of the fleet: instance|ring|site|version|state|behind,
# with these screens dark and those silent, every other lit on VERSION.
wall_table() {  # version dark-screens silent-screens
    local s state version
    for s in "${screens[@]}"; do
        state=lit version=$1
        [[ " $2 " != *" $s "* ]] || state=dark
        [[ " $3 " != *" $s "* ]] || state=silent version=-
        echo "$(instance_of "$s")|$(ring_of "$s")|$(site_of "$s")|$version|$state|0"
    done
}

# A pushed and a pulled screen dark; a pushed one whose credentials are
# revoked and a pulled one whose exporter stopped, silent: each pages
# under its own alert, and the wall shows exactly them. Then they come
# back, the revoked screen with new credentials.
dark_and_silent_step() {
    local dark_set=("${pushed[1]}" "${pulled[2]}") silent_set=("${pushed[2]}" "${pulled[3]}") s
    local dark_list silent_list revoked=${pushed[2]} stopped=${pulled[3]} paged_dark paged_silent wall_problems
    local began paged_at left
    dark_list=$(printf '%s\n' "${dark_set[@]}" | sort | paste -sd' ')
    silent_list=$(printf '%s\n' "${silent_set[@]}" | sort | paste -sd' ')
    began=$(date +%s)
    for s in "${dark_set[@]}"; do make_dark "$s"; done
    credentials revoke "$revoked" >/dev/null || fail "could not revoke $revoked"
    [ "$(write_status "$revoked:$(cat "$WORK/push/$revoked.password")")" = 401 ] ||
        fail "$revoked's revoked credentials still write"
    in_machine "$stopped" systemctl stop prometheus-process-exporter
    wait_for "the players of [$dark_list] to end" 30 players_gone "${dark_set[@]}" &&
        for s in "${dark_set[@]}"; do restart_agent "$s"; done
    wait_for "the dark-screen list to be [$dark_list]" 60 expect_query_screens 'quorvella:screen_dark' "$dark_list"
    wait_for "the silent-screen list to be [$silent_list]" 120 \
        expect_query_screens 'quorvella:screen_silent' "$silent_list"
    wait_for "Alertmanager to page QuorvellaScreenDark for [$dark_list]" 120 \
        alerted_are QuorvellaScreenDark "$dark_list"
    wait_for "Alertmanager to page QuorvellaScreenSilent for [$silent_list]" 180 \
        alerted_are QuorvellaScreenSilent "$silent_list"
    paged_dark=$(alerted_screens QuorvellaScreenDark) paged_silent=$(alerted_screens QuorvellaScreenSilent)
    # Both servers up, both see each dark screen and alert both
    # Alertmanagers: the pair pages it once. Counted after the wall's
    # check, once a second page would have come (PAGE_SETTLE).
    for s in "${dark_set[@]}"; do
        wait_for "a page for $s" 120 eval '[ "$(pages_of QuorvellaScreenDark "$(instance_of "$s")" "$began")" -ge 1 ]'
    done
    paged_at=$(date +%s)

    # The wall, as a viewer sees it: through the server's nginx, by its
    # name, with a viewer's login; the browser accepts the server's key,
    # which the test's CA signed, and what its page holds.
    wall_table "$NEXT_VERSION" "$dark_list" "$silent_list" >"$WORK/wall-table"
    mkdir -p "$SHOTS"
    WALL_SHOT=$SHOTS/fleet-wall.png
    if wall_viewer >"$WORK/wall-login" &&
        python3 "$here/wall_browser.py" --size 1600x1000 --login "$WORK/wall-login" \
            --trust-key "$(server_key_pin)" open "https://$SERVER_NAME/wall/?refresh=2" \
        wait "document.body.dataset.state === 'ok' && document.querySelectorAll('#rings .tile').length === $SCREENS" \
        dom "$WORK/wall.html" shot "$WALL_SHOT" >"$LOG/wall-browser" 2>&1; then
        # Its exit status as well as what it says: a check that stopped
        # short must not read as a wall that matched.
        if ! wall_problems=$(python3 "$here/wall_fleet.py" check "$WORK/wall.html" "$WORK/wall-table" \
            "$NEXT_VERSION" 2>&1) || [ -n "$wall_problems" ]; then
            wall_problems=${wall_problems:-the check failed and said nothing}
            fail "the wall: $(paste -sd'|' <<<"$wall_problems")"
        fi
    else
        fail "the wall did not show the fleet: $(tail -n 3 "$LOG/wall-browser" | paste -sd'|')"
        wall_problems=unseen
    fi
    left=$((paged_at + PAGE_SETTLE - $(date +%s)))
    [ "$left" -le 0 ] || sleep "$left"
    pages_once QuorvellaScreenDark "$began" "$SERVER $PEER" "$(instance_of "${dark_set[0]}")" "$(instance_of "${dark_set[1]}")"
    both_up_pages="$pages_once_n/${#dark_set[@]} paged once ($pages_report)"
    echo "     dark [$dark_list] and silent [$silent_list]: paged dark [$paged_dark], silent [$paged_silent];" \
        "pages, both servers up: $pages_report;" \
        "the wall ${wall_problems:+differs}${wall_problems:-shows them} ($WALL_SHOT)"
    if [ "$paged_dark" = "$dark_list" ] && [ "$paged_silent" = "$silent_list" ] && [ -z "$wall_problems" ]; then
        dark_silent="dark ${#dark_set[@]}/${#dark_set[@]} and silent ${#silent_set[@]}/${#silent_set[@]} paged and on the wall"
    fi

    # Back: the player can start, the exporter runs, and the revoked screen
    # has new credentials.
    for s in "${dark_set[@]}"; do make_bright "$s"; done
    in_machine "$stopped" systemctl start prometheus-process-exporter
    rm -f "$WORK/push/$revoked.password"
    on_server rm -f "/root/push/$revoked.password"
    new_password "$revoked" &&
        in_machine "$revoked" sh -c 'umask 077 && cat >/etc/quorvella/push-password' <"$WORK/push/$revoked.password" &&
        in_machine "$revoked" systemctl restart quorvella-push || fail "$revoked has no new credentials"
    wait_for "the dark-screen list to empty" 60 expect_query_screens 'quorvella:screen_dark' ""
    wait_for "the silent-screen list to empty" 120 expect_query_screens 'quorvella:screen_silent' ""
}

# A query through the second server's wall, with the viewer's login.
peer_wall_query() {  # promql
    curl -fsS --cacert "$WORK/ca/ca.crt" -u "$(cat "$WORK/wall-login")" -G "https://$PEER_NAME/api/v1/query" \
        --data-urlencode "query=$1" 2>/dev/null | jq -r '.data.result[0].value[1] // empty'
}

# How many times the webhook was paged for each instance given, and by
# which Alertmanagers (webhook.py's SENDER): "INSTANCE COUNT SENDERS,..."
# lines.
pages_by() {  # alertname since instance...
    local name=$1 since=$2 i
    shift 2
    for i in "$@"; do
        awk -v a="$name" -v i="$i" -v t="$since" '$1 >= t && $3 == "firing" && $4 == a && $5 == i { n++; by[$6] }
            END { s = ""; for (k in by) s = s (s == "" ? "" : ",") k; print i, n + 0, (s == "" ? "-" : s) }' "$LOG/hook"
    done
}

# Each instance paged exactly once since a time, by one of the
# Alertmanagers named (their machines' names). What was seen goes to
# pages_report ("screen N by SENDERS, ..."), how many were paged once to
# pages_once_n, how many more than once to pages_twice_n.
pages_once() {  # alertname since senders instance...
    local name=$1 since=$2 named=$3 instance pages senders s
    shift 3
    pages_report="" pages_once_n=0 pages_twice_n=0
    while read -r instance pages senders; do
        s=$(screen_of "$instance")
        pages_report+="${pages_report:+, }$s $pages by $senders"
        if [ "$pages" = 1 ] && [[ " $named " == *" $senders "* ]]; then
            pages_once_n=$((pages_once_n + 1))
        else
            fail "$s paged $pages times by [$senders] for going dark once, not once by one of [$named]"
            [ "$pages" -le 1 ] || pages_twice_n=$((pages_twice_n + 1))
        fi
    done < <(pages_by "$name" "$since" "$@")
}

# The pushed screens' samples of their up from FROM to TO (the server
# back and ready) on both servers. The first server, never cut, must hold
# every one taken (a scrape every INTERVAL); the second, refilled from the
# screens' queues, the very same count as the first: a refill that drops
# a sample of a series shows here. cut_lost and cut_expected are set only
# once every count is in.
count_cut_samples() {  # from to
    local from=$1 to=$2 window expected s a b lost=0 total=0
    window=$((to - from))
    expected=$((window / ${INTERVAL%s}))
    for s in "${pushed[@]}"; do
        a=$(samples_before "$s" "$to" "$window") && [ -n "$a" ] || { fail_query "$s's samples on $SERVER"; return 1; }
        b=$(PROM=http://$PEER_ADDRESS:9090 samples_before "$s" "$to" "$window") && [ -n "$b" ] ||
            { fail_query "$s's samples on $PEER"; return 1; }
        total=$((total + expected + a))
        if [ "$a" -lt "$expected" ]; then
            lost=$((lost + expected - a))
            fail "$SERVER holds $a samples of $s's up over the $window s from the cut, $expected taken"
        fi
        if [ "$b" != "$a" ]; then
            lost=$((lost + (a > b ? a - b : b - a)))
            fail "$PEER holds $b samples of $s's up over the $window s from the cut, $SERVER $a"
        fi
    done
    cut_lost=$lost cut_expected=$total
}

# Back from the cut, the second server serves what it served before it
# (its canary InRelease the same bytes as then, kept in
# WORK/peer-canary.before-cut), which is not what the first serves since
# the publish made meanwhile. Serving nothing is a failure, not "another
# repository".
served_as_before() {
    local alike=0
    if ! fetch_inrelease "$PEER_REPO_URL" canary "$WORK/peer-canary.back"; then
        fail "$PEER_NAME, back, serves no canary InRelease: $(tail -n 1 "$LOG/served")"
        return 1
    fi
    cmp -s "$WORK/peer-canary.before-cut" "$WORK/peer-canary.back" ||
        { fail "$PEER_NAME, back, serves another canary InRelease than before the cut"; return 1; }
    served_alike || alike=$?
    case $alike in
        1) return 0 ;;
        0) fail "$PEER_NAME, back, serves the publish made while it was cut" ;;
        *) fail "$SERVER_NAME or $PEER_NAME, back, serves no InRelease: $(tail -n 1 "$LOG/served")" ;;
    esac
    return 1
}

# The second server's machine cut (killed, as a power cut) for at least
# CUT_SECONDS. Meanwhile a pushed screen of one ring and a pulled screen of
# the other (each alone in its group of notifications, grouped by alert and
# ring) go dark and come back: the first server alone pages each once,
# and keeps every sample the pushed screens send. Back, the second server
# serves what it held before the cut, and is refilled from the screens'
# queues: every pushed screen's samples from the cut to its services'
# return are there too, as many as on the first; and nobody is paged again
# for the two screens, nor paged for anything else. The two are screens
# whose player has started the fewest times (the last pushed stable
# screen, the first pulled canary one, which only the gate's step turned
# dark): three starts in half an hour are a crash loop, which pages too.
# The step's figures are set at its end, each only when measured.
cut_step() {
    local p="" q="" s back booted ready status_a paired_again=0
    local dark_list others left
    for s in "${pushed[@]}"; do [ "$(ring_of "$s")" = stable ] && p=$s; done
    for s in "${pulled[@]}"; do [ "$(ring_of "$s")" = canary ] && q=$s && break; done
    [ -n "$p" ] && [ -n "$q" ] || { fail "no pushed stable screen or no pulled canary one"; return 1; }
    dark_list=$(printf '%s\n' "$p" "$q" | sort | paste -sd' ')
    # What the second server serves before the cut, to be served again
    # after it.
    fetch_inrelease "$PEER_REPO_URL" canary "$WORK/peer-canary.before-cut" ||
        { fail "$PEER_NAME serves no canary InRelease before the cut: $(tail -n 1 "$LOG/served")"; return 1; }
    machine_kill "$PEER" || { fail "$PEER was not cut"; return 1; }
    cut=$(date +%s)
    make_dark "$p" && make_dark "$q"
    wait_for "the players of $p and $q to end" 30 players_gone "$p" "$q" && restart_agent "$p" && restart_agent "$q"
    wait_for "the dark-screen list to be [$dark_list]" 60 expect_query_screens 'quorvella:screen_dark' "$dark_list"
    for s in "$p" "$q"; do
        wait_for "a page for $s" 120 eval '[ "$(pages_of QuorvellaScreenDark "$(instance_of "$s")" "$cut")" -ge 1 ]'
    done
    make_bright "$p" && make_bright "$q"
    wait_for "the dark-screen list to empty" 60 expect_query_screens 'quorvella:screen_dark' ""
    wait_for "Alertmanager to resolve the dark screens" 120 alerted_are QuorvellaScreenDark ""
    # The operator publishes meanwhile (the server's package into canary):
    # the change stands on the first server, and the tool says the peer
    # lacks it, and how to mend that.
    if repo_tool publish --suite canary /root/packages/fleet.deb; then
        fail "publish with $PEER cut said nothing of the peer: $(tail -n 2 "$LOG/publish.last" | paste -sd'|')"
    elif ! grep -q "but the peer $PEER_ADDRESS does not have it: .*quorvella-fleet sync-peer" "$LOG/publish.last"; then
        fail "publish with $PEER cut: $(tail -n 2 "$LOG/publish.last" | paste -sd'|')"
    fi
    on_server quorvella-fleet status >"$LOG/status.cut" 2>&1
    status_a=$(grep '^pair:' "$LOG/status.cut" | paste -sd'|')
    [[ $status_a == *"is not in the cluster"*"did not answer"* ]] || fail "status on $SERVER with $PEER cut: [$status_a]"
    left=$((cut + CUT_SECONDS - $(date +%s)))
    [ "$left" -le 0 ] || sleep "$left"
    back=$(date +%s)
    cut_off=$((back - cut))
    machine_boot "$PEER" >"$LOG/boot-again.$PEER" 2>&1 ||
        { fail "$PEER did not boot again: $(tail -n 5 "$LOG/boot-again.$PEER" | paste -sd'|')"; return 1; }
    booted=$(date +%s)
    # Its services ready, and each server finding the other.
    if wait_for "status on $PEER, back, to say every service runs and the peer is there" 120 \
        as_peer pair_status "$SERVER_ADDRESS"; then
        paired_again=$((paired_again + 1))
    else
        fail "status on $PEER: $(grep -v '^ ' "$LOG/status.$PEER" | paste -sd'|')"
    fi
    if wait_for "status on $SERVER to find $PEER again" 120 pair_status "$PEER_ADDRESS"; then
        paired_again=$((paired_again + 1))
    else
        fail "status on $SERVER: $(grep '^pair' "$LOG/status.$SERVER" | paste -sd'|')"
    fi
    servers_paired_again=$paired_again
    [ "$paired_again" = 2 ] || return 1
    ready=$(date +%s)
    # A queue is sent oldest first: a sample from after the return means
    # the cut's are there too. vmagent waits up to a minute between tries.
    for s in "${pushed[@]}"; do
        PROM=http://$PEER_ADDRESS:9090 wait_for "$s's samples from after $PEER was ready, on $PEER" 180 \
            newest_sample_after "$s" $((ready + ${INTERVAL%s})) || return 1
        wait_for "$s's samples from after $PEER was ready, on $SERVER" 60 \
            newest_sample_after "$s" $((ready + ${INTERVAL%s})) || return 1
    done
    count_cut_samples "$cut" "$ready" || return 1
    # Back, it serves what it held before the cut, signed and whole, until
    # the operator sends it the change made meanwhile.
    served_as_before
    publish sync-peer && served_alike || fail "after sync-peer, $PEER_NAME serves another repository than $SERVER_NAME: $(tail -n 1 "$LOG/served")"
    # The wall on the second server, as its viewer reads it there: every
    # screen reached, the pulled ones by its own scrapes.
    wait_for "the wall on $PEER_NAME to reach every screen" 60 eval '[ "$(peer_wall_query "count(quorvella:screen_reached == 1)")" = "$SCREENS" ]'
    [ "$(curl -s -o /dev/null -w '%{http_code}' --cacert "$WORK/ca/ca.crt" "https://$PEER_NAME/wall/")" = 401 ] ||
        fail "the wall on $PEER_NAME opens without a login"
    # The second Alertmanager back in the cluster: what it would send, it
    # has sent within PAGE_SETTLE of its return.
    left=$((ready + PAGE_SETTLE - $(date +%s)))
    [ "$left" -le 0 ] || sleep "$left"
    pages_once QuorvellaScreenDark "$cut" "$SERVER" "$(instance_of "$p")" "$(instance_of "$q")"
    # What else paged meanwhile, the two screens' dark alerts left out.
    others=$(awk -v t="$cut" -v p="$(instance_of "$p")" -v q="$(instance_of "$q")" \
        '$1 >= t && $3 == "firing" && ($2 == "fleet-pager" || $2 == "fleet-canary") &&
            !($4 == "QuorvellaScreenDark" && ($5 == p || $5 == q)) { print $4, $5, $6 }' "$LOG/hook" | sort -u | paste -sd'|')
    [ -z "$others" ] || fail "paged meanwhile: [$others]"
    echo "     $PEER off $((back - cut)) s ($((booted - back)) s to boot again, its services ready $((ready - booted)) s later);" \
        "samples of the ${#pushed[@]} pushed screens' up from the cut to then: $cut_lost lost of $cut_expected on the" \
        "two servers; $p and $q dark, paged: $pages_report; status on $SERVER meanwhile: $status_a"
    echo "     pages during the step: $(awk -v t="$cut" '$1 >= t && $3 == "firing" { print $4, $5, "by", $6 }' "$LOG/hook" | sort | uniq -c | paste -sd'|' | tr -s ' ')"
    cut_pages="$pages_once_n/2" cut_twice=$pages_twice_n
}

begin "push: a hostile screen's writes are filed under its own name; none without credentials"
hostile_step
end

begin "push: the server down until the pushed screens page (at least $OUTAGE_SECONDS s), no sample lost"
outage_step
end_or_stop

begin "dark and silent: pushed and pulled, paged and on the wall"
dark_and_silent_step
end

begin "server cut: $PEER off for at least $CUT_SECONDS s while a pushed and a pulled screen go dark and come back"
cut_step
end

# --- figures -----------------------------------------------------------------

mib() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
metric() { curl -fs "$PROM/metrics" | awk -v name="$1" '$1 == name { printf "%.0f", $2 }'; }
# An empty or zero figure was not measured: the process, or its answer, was gone.
measured() {  # what value
    [[ $2 =~ ^[0-9]+$ ]] && [ "$2" -gt 0 ] && return 0
    fail "no figure for $1: [$2]"
    return 1
}
begin "figures"
# The server's processes with the fleet's screens, per component and all
# of them (its systemd and journal too), as ps in the machine counts them
# (comm is cut at 15 characters).
read -r s_prom s_am s_nginx s_receiver s_all s_count < <(on_server ps -eo rss=,comm= |
    awk '$2 == "prometheus" { p += $1 } $2 == "prometheus-aler" { a += $1 } $2 == "nginx" { n += $1 }
        $2 == "vmagent" { v += $1 } { t += $1; c++ } END { print p + 0, a + 0, n + 0, v + 0, t + 0, c + 0 }')
server_pss=$(machine_pss "$SERVER")
if measured "the server's Prometheus RSS" "$s_prom" && measured "the server's Alertmanager RSS" "$s_am" &&
    measured "the server's nginx RSS" "$s_nginx" && measured "the server's receiver RSS" "$s_receiver" &&
    measured "the server's PSS" "$server_pss"; then
    echo "     server: RSS prometheus $(mib "$s_prom"), alertmanager $(mib "$s_am"), nginx $(mib "$s_nginx")," \
        "receiver (vmagent) $(mib "$s_receiver"), their sum $(mib $((s_prom + s_am + s_nginx + s_receiver))) MiB;" \
        "all $s_count processes RSS $(mib "$s_all") MiB, PSS $(mib "$server_pss") MiB; setup took $SETUP_SECONDS s"
    server_figure="$(mib $((s_prom + s_am + s_nginx + s_receiver))) MiB RSS, setup $SETUP_SECONDS s"
fi
prom_kb=$(unit_rss_kb prometheus)
prom_resident=$(metric process_resident_memory_bytes)
series=$(metric prometheus_tsdb_head_series)
if measured "Prometheus's RSS" "$prom_kb" &&
    measured "Prometheus's RSS before the first scrape" "${PROM_BASE_KB:-}" &&
    measured process_resident_memory_bytes "$prom_resident" &&
    measured prometheus_tsdb_head_series "$series"; then
    per_screen_series=$(awk -v a="$series" -v n="$SCREENS" 'BEGIN { printf "%.1f", a / n }')
    per_screen_kb=$(awk -v a="$prom_kb" -v b="$PROM_BASE_KB" -v n="$SCREENS" 'BEGIN { printf "%.0f", (a - b) / n }')
    echo "     prometheus: RSS $(mib "$prom_kb") MiB (process_resident_memory_bytes $(mib $((prom_resident / 1024))) MiB;" \
        "$(mib "$PROM_BASE_KB") MiB before the first scrape), head series $series = $per_screen_series per screen"
    # A few screens' growth is mostly the head's first chunks and the Go
    # heap's headroom: only a fleet of some size says anything of 5,000.
    if [ "$SCREENS" -ge 50 ]; then
        echo "     at 5000 screens: $((series * 5000 / SCREENS)) head series, RSS about" \
            "$(mib $((PROM_BASE_KB + per_screen_kb * 5000))) MiB ($per_screen_kb kB a screen)"
    fi
    prom_figure="$(mib "$prom_kb") MiB, $per_screen_series series a screen"
fi
for r in "${RELEASES[@]}"; do
    # The first pulled and the first pushed screen of the release.
    figure_screens=()
    for s in "${pulled[@]}"; do [ "$(release_of "$s")" = "$r" ] && figure_screens+=("$s") && break; done
    for s in "${pushed[@]}"; do [ "$(release_of "$s")" = "$r" ] && figure_screens+=("$s") && break; done
    for s in "${figure_screens[@]}"; do
        read -r exporter_kb agent_kb push_kb < <(in_machine "$s" ps -eo rss=,comm= |
            awk '$2 ~ /^prometheus-proc/ { e += $1 } $2 == "quorvellaagent" { a += $1 } $2 == "vmagent" { v += $1 }
                END { print e + 0, a + 0, v + 0 }')
        pss_kb=$(machine_pss "$s")
        measured "$s's agent RSS" "$agent_kb"
        measured "$s's exporter RSS" "$exporter_kb"
        measured "$s's PSS" "$pss_kb"
        push_figure=""
        if is_pushed "$s" && measured "$s's vmagent RSS" "$push_kb"; then
            push_figure=", pushed by vmagent of RSS $push_kb kB"
        fi
        echo "     $s ($r): exporter RSS $exporter_kb kB beside the agent's $agent_kb kB$push_figure;" \
            "machine PSS $(mib "$pss_kb") MiB"
    done
done
# The average of the machines measured, over those alone: one that gave no
# figure is a failure above, not a machine of no memory.
total_kb=0 pss_measured=0
for s in "${screens[@]}"; do
    pss_kb=$(machine_pss "$s")
    measured "$s's PSS" "$pss_kb" && total_kb=$((total_kb + pss_kb)) pss_measured=$((pss_measured + 1))
done
if [ "$pss_measured" -gt 0 ]; then
    echo "     $pss_measured of $SCREENS machines measured: PSS $(mib "$total_kb") MiB," \
        "$(mib $((total_kb / pss_measured))) MiB each"
fi
end

per_release=""
for r in "${RELEASES[@]}"; do
    n=0
    for s in "${screens[@]}"; do [ "$(release_of "$s")" = "$r" ] && n=$((n + 1)); done
    per_release+="${per_release:+, }$r $n"
done
wall=$(($(date +%s) - OUTSIDE_STARTED))
# A figure of the summary: TEXT when every value it is made of was
# measured, "not measured" when one was not (a step that stopped short).
shown() {  # text values...
    local text=$1 value
    shift
    for value in "$@"; do [ -n "$value" ] || { echo "not measured"; return; }; done
    echo "$text"
}
# Under set -u, what a step that stopped short never set reads as empty.
twice_figure=$(shown "${cut_twice:-} twice" "${cut_twice:-}")
[ "${cut_twice:-}" != 0 ] || twice_figure="none twice"
echo "fleet: $SCREENS screens ($per_release); dark found $(shown "${dark_found:-} made dark" "${dark_found:-}");" \
    "alert ${alert_figure:-not measured};" \
    "rollout canary $(shown "${canary_on:-}/$n_canary" "${canary_on:-}") then" \
    "$(shown "${upgraded:-}/$SCREENS" "${upgraded:-}") on $NEXT_VERSION," \
    "players kept $(shown "${promotion_kept:-}/$SCREENS" "${promotion_kept:-}");" \
    "gate: refused $gate_refused, passed $gate_passed;" \
    "rollback: $(shown "${rollback_back:-}/$n_stable screens back on $THIS_VERSION, players kept ${rollback_kept:-}/$SCREENS" \
        "${rollback_back:-}" "${rollback_kept:-}");" \
    "key change: $(shown "${key_upgraded:-}/${key_total:-} screens upgraded after the old key was dropped" "${key_upgraded:-}");" \
    "push: ${#pushed[@]} screens; outage: $(shown "${outage_lost:-} samples lost of ${outage_expected:-}" "${outage_lost:-}");" \
    "${dark_silent:-dark and silent not shown as made};" \
    "pages with both servers up: ${both_up_pages:-not measured};" \
    "servers: $(shown "${servers_paired:-} of 2 a pair" "${servers_paired:-}")," \
    "$(shown "${servers_paired_again:-} of 2 again after the cut" "${servers_paired_again:-}");" \
    "server cut: $PEER_NAME off $(shown "${cut_off:-} s" "${cut_off:-}");" \
    "$(shown "${cut_lost:-} samples lost of ${cut_expected:-}" "${cut_lost:-}");" \
    "pages $(shown "${cut_pages:-}" "${cut_pages:-}"), $twice_figure;" \
    "prometheus ${prom_figure:-not measured}; server ${server_figure:-not measured};" \
    "${wall} s (roots ${ROOTS_SECONDS:-0} s)"
finish

#!/usr/bin/env bash
# The operator's path of docs/fleet.md, run as written: the document's
# blocks marked <!-- run: server --> and <!-- run: screen -->
# (tests/fleet/doc_blocks.py takes them out, and refuses a document with a
# shell block marked neither so nor <!-- not run: REASON -->; with
# fleet.example.org standing for this test's name, screen-0001.example.org for its screen's
# and the example versions for the built packages'), in the document's
# order, as root, each machine's in one login's worth of state (each block
# sees the variables the ones before on that machine set, and their
# directory). The server is a booted Debian 12 whose only address is its
# loopback; the screen, a booted Debian 12 (a screen's root, with the
# stand-in player), shares that network: both reach each other on that
# loopback, by the document's names, as a network of two would. Before
# the blocks, what the document takes for given: the packages in the
# server's root's home, the certificate of a private CA for the name
# (and, on the screen, that CA's certificate and deploy/ in root's home),
# the names resolving. A block that fails stops the run, named by its
# machine, its heading and its first line. <!-- test: NAME --> marks the
# steps the document leaves to the operator's hands (an edit, a file
# copied to the screen, a comparison read off the screen), done here
# (hook_NAME), and where the test checks what the document says comes of
# a step: the screen reached by the server, pulled and pushed.
#
# Needs root, namespaces, systemd-nspawn and mmdebstrap (the root,
# tests/machines/roots.sh bookworm-server); QA_PACKAGES names the built
# packages, else they are built. FLEET_DOC names another document.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
# shellcheck disable=SC2034  # outside (steps.sh) builds these roots
RELEASES=(bookworm-server)
ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}
NAME=fleet.test
SCREEN_NAME='screen-0001.test'
DOC=${FLEET_DOC:-$project/docs/fleet.md}

. "$here/../skip_unless_ci.sh"
. "$here/steps.sh"

if [ "${1:-}" != --inside ]; then
    outside fleet-docs --inside systemd-nspawn mmdebstrap dpkg-deb openssl
fi

. "$project/tests/machines/machine.sh"
inside fleet-docs
[ -f "$QA_PACKAGES/fleet.deb" ] || { echo "FAIL: no $QA_PACKAGES/fleet.deb (tests/systemd/build_packages.sh)"; exit 1; }
m=docs-server
screen=docs-screen
root_of_m() { machine_root "$m"; }

# What the operator did by hand, where the document says so.
hook_receivers() {  # the edit of the receivers: to an address that refuses
    in_machine "$m" sed -i 's|https://replace-me.invalid/|http://127.0.0.1:9/|' /etc/quorvella-fleet/alertmanager.yml
}
ring_versions_recorded() {
    in_machine "$m" curl -fsS --max-time 10 'http://127.0.0.1:9090/api/v1/query?query=quorvella:ring_target_version:info' |
        grep -q '"ring":"stable"'
}
hook_ring_versions_read() {  # "within minutes": the rules have run on the repository's file
    retry_for 240 2 ring_versions_recorded || { echo "the rules never recorded the rings' versions in 240 s"; return 1; }
}
# The server's shell variables as its blocks left them.
server_variable() {  # name
    in_machine "$m" bash -c ". /root/.doc/env && printf '%s' \"\$$1\""
}
hook_fingerprint() {  # the operator's comparison: the key gpgv named is the one the server signs with
    local key
    key=$(server_variable QUORVELLA_SIGNING_KEY)
    [ ${#key} = 40 ] || { echo "no signing key in the server's shell: [$key]"; return 1; }
    if ! grep -q "using [A-Z0-9]* key $key\$" "$LOG/block-$last" || ! grep -q 'Good signature' "$LOG/block-$last"; then
        echo "the screen's check does not show a good signature by $key"
        return 1
    fi
}
hook_password_copied() {  # the password file carried to the screen, gone from the server
    in_machine "$m" cat /root/screen-0042.password >"$(machine_root "$screen")/root/screen-0042.password" &&
        chmod 600 "$(machine_root "$screen")/root/screen-0042.password" && in_machine "$m" rm /root/screen-0042.password
}
# The screen, as the server's Prometheus has it: pulled as the inventory's
# SCREEN_NAME:9256 (its exporter, scraped once a minute) and pushed as
# screen-0042 (its vmagent, once a minute, through nginx and the
# receiver), each with its agent of the built version.
agents_seen() {
    local answer
    answer=$(in_machine "$m" curl -fsSG --max-time 10 http://127.0.0.1:9090/api/v1/query --data-urlencode \
        "query=namedprocess_namegroup_num_procs{job=\"quorvella-screens\", groupname=\"quorvellaagent $this\"} == 1") &&
        grep -q "\"instance\":\"$SCREEN_NAME:9256\"" <<<"$answer" && grep -q '"instance":"screen-0042"' <<<"$answer"
}
hook_screens_reached() {  # "a minute later": both ways in, within two scrapes' time
    retry_for 150 2 agents_seen && return 0
    echo "in 150 s, Prometheus did not have the agent $this of both $SCREEN_NAME:9256 (pulled) and screen-0042 (pushed)"
    return 1
}
hook_stranded() {  # the screen that missed the overlap, as the document says it is; then the new keyring carried to it
    local new update
    new=$(server_variable NEW)
    [ ${#new} = 40 ] || { echo "no new key in the server's shell: [$new]"; return 1; }
    update=$(in_machine "$screen" apt-get update 2>&1)
    grep -q "NO_PUBKEY ${new: -16}" <<<"$update" ||
        { echo "apt-get update on the stranded screen: $(grep -E '^(E|W):' <<<"$update" | paste -sd'|')"; return 1; }
    cp "$(root_of_m)/var/lib/quorvella-fleet/repository/quorvella-archive-keyring.gpg" \
        "$(machine_root "$screen")/root/quorvella-archive-keyring.gpg"
}
hook_mended() {  # apt on the screen trusts the repository again, and follows stable
    local update policy
    update=$(in_machine "$screen" apt-get update 2>&1) ||
        { echo "apt-get update: $(tail -n 2 <<<"$update" | paste -sd'|')"; return 1; }
    ! grep -Eq 'NO_PUBKEY|not signed|GPG error' <<<"$update" ||
        { echo "apt-get update: $(grep -E '^(E|W):' <<<"$update" | paste -sd'|')"; return 1; }
    policy=$(in_machine "$screen" apt-cache policy quorvellaagent)
    grep -q "https://$NAME/quorvella stable/main" <<<"$policy" ||
        { echo "the screen does not follow stable: $(paste -sd'|' <<<"$policy")"; return 1; }
}
hook_purged() {  # what the block prints for the operator to read, checked
    local left
    left=$(in_machine "$m" find /etc -name '*quorvella*' -print | paste -sd' ')
    [ -z "$left" ] || { echo "left under /etc: $left"; return 1; }
}

begin "the document's blocks"
this=$(dpkg-deb -f "$QA_PACKAGES/this.deb" Version)
next=$(dpkg-deb -f "$QA_PACKAGES/next.deb" Version)
arch=$(dpkg-deb -f "$QA_PACKAGES/this.deb" Architecture)
/usr/bin/python3 "$here/doc_blocks.py" "$DOC" "$WORK/doc" server,screen \
    fleet.example.org="$NAME" screen-0001.example.org="$SCREEN_NAME" 1.1.0="$this" 1.2.0="$next" >"$LOG/extract" 2>&1 ||
    fail "$(cat "$LOG/extract")"
[ -f "$WORK/doc/index" ] && echo "  $(grep -c $'\tblock\tserver\t' "$WORK/doc/index") blocks on the server," \
    "$(grep -c $'\tblock\tscreen\t' "$WORK/doc/index") on the screen, $(grep -c $'\thook\t' "$WORK/doc/index") steps of the test's," \
    "$(grep -c . "$WORK/doc/not-run") marked not run"
end_or_stop

begin "boot a Debian 12 server"
machine_create "$m" "$ROOTS_DIR/bookworm-server" || fail "$m could not be made"
r=$(root_of_m)
cp "$QA_PACKAGES/fleet.deb" "$r/root/quorvella-fleet_${this}_all.deb"
cp "$QA_PACKAGES/this.deb" "$r/root/quorvellaagent_${this}_${arch}.deb"
cp "$QA_PACKAGES/next.deb" "$r/root/quorvellaagent_${next}_${arch}.deb"
# The operator's certificate for the name, from a private CA; the name
# resolves to the server; apt answers yes as the operator would.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj "/CN=Fleet test CA" \
    -keyout "$WORK/ca.key" -out "$r/root/fleet-ca.crt" >"$LOG/ca" 2>&1 || fail "no CA: $(tail -n 1 "$LOG/ca")"
mkdir -p "$r/etc/ssl/fleet" "$r/etc/ssl/private"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=$NAME" \
    -keyout "$r/etc/ssl/private/$NAME.key" -out "$WORK/server.csr" >>"$LOG/ca" 2>&1 &&
    printf 'subjectAltName=DNS:%s\n' "$NAME" >"$WORK/san" &&
    openssl x509 -req -in "$WORK/server.csr" -CA "$r/root/fleet-ca.crt" -CAkey "$WORK/ca.key" -CAcreateserial \
        -days 30 -extfile "$WORK/san" -out "$r/etc/ssl/fleet/$NAME.crt" >>"$LOG/ca" 2>&1 ||
    fail "no certificate for $NAME: $(tail -n 1 "$LOG/ca")"
chmod 600 "$r/etc/ssl/private/$NAME.key"
echo 'APT::Get::Assume-Yes "true";' >"$r/etc/apt/apt.conf.d/90docs-assume-yes"
machine_boot_start "$m" --private-network
machine_boot_wait "$m" >"$LOG/boot" 2>&1 || fail "$m did not boot: $(tail -n 5 "$LOG/boot" | paste -sd'|')"
in_machine "$m" sh -c "echo '127.0.0.1 $NAME $SCREEN_NAME' >>/etc/hosts" || fail "no names for the server"
end_or_stop

# The screen boots while the server's first blocks run (it joins the
# server's network namespace, so the server must be up first); its first
# block waits for it. The test's steps that enter it come after one.
begin "boot a Debian 12 screen on the server's network"
# A screen that fetches its keyring itself is given none.
KEYRING_FILE="" screen_root "$screen" bookworm || fail "$screen could not be made"
s_root=$(machine_root "$screen")
cp "$r/root/fleet-ca.crt" "$s_root/root/fleet-ca.crt"
echo "127.0.0.1 $NAME" >>"$s_root/etc/hosts"
machine_boot_start "$screen" --network-namespace-path="/proc/$(machine_leader "$m")/ns/net" || fail "$screen did not start"
end_or_stop
screen_booted=""
screen_up() {
    [ -z "$screen_booted" ] || return 0
    begin "the screen booted"
    machine_boot_wait "$screen" >"$LOG/boot-screen" 2>&1 ||
        fail "$screen did not boot: $(tail -n 5 "$LOG/boot-screen" | paste -sd'|')"
    end_or_stop
    screen_booted=1
}

# Each block runs in a bash of its own with -e, after the variables (set
# or exported) and the directory the blocks before left, as a root login
# pasting them one after another would have them.
for d in "$r" "$s_root"; do
    mkdir -p "$d/root/.doc"
    cp "$WORK/doc/"[0-9]*.sh "$d/root/.doc/"
    echo /root >"$d/root/.doc/cwd"
    : >"$d/root/.doc/env"
done
cat >"$r/root/.doc/run" <<'RUN'
#!/bin/bash
export HOME=/root USER=root LOGNAME=root SHELL=/bin/bash
. /root/.doc/env
cd "$(cat /root/.doc/cwd)" || exit 1
set -e
. "/root/.doc/$1.sh"
set +e
# What a pasted block leaves in the operator's shell, exported or not,
# less bash's own and the read-only.
for v in $(compgen -v); do
    case $v in
        BASH* | EUID | PPID | UID | GROUPS | SHELLOPTS | FUNCNAME | PIPESTATUS | DIRSTACK | HIST* | RANDOM | SRANDOM | \
            SECONDS | LINENO | OPTIND | OPTERR | OPTARG | EPOCH* | COLUMNS | LINES | PWD | OLDPWD | _ | SHLVL | IFS | \
            PS[0-9] | COMP* | v) continue ;;
    esac
    declare -p "$v" 2>/dev/null | grep -q '^declare -[a-zA-Z]*r' && continue
    declare -p "$v"
done >/root/.doc/env.new && mv /root/.doc/env.new /root/.doc/env
pwd >/root/.doc/cwd
RUN
cp "$r/root/.doc/run" "$s_root/root/.doc/run"
last=""
while IFS=$'\t' read -r n kind what heading first; do
    if [ "$kind" = hook ]; then
        begin "the test's own step $what (in \"$heading\")"
        fn=hook_${what//-/_}
        if ! declare -F "$fn" >/dev/null; then
            fail "no $fn in this test"
        elif ! out=$("$fn" 2>&1); then
            fail "$out"
        fi
        end_or_stop
        continue
    fi
    machine=$m
    if [ "$what" = screen ]; then
        screen_up
        machine=$screen
    fi
    begin "$what: \"$heading\": $first"
    started=$(date +%s)
    in_machine "$machine" bash /root/.doc/run "$n" >"$LOG/block-$n" 2>&1
    status=$?
    last=$n
    sed 's/^/    | /' "$LOG/block-$n" | tail -n 40
    echo "    ($(($(date +%s) - started)) s)"
    [ "$status" = 0 ] || fail "this block of the document exited $status"
    end_or_stop
done <"$WORK/doc/index"

finish

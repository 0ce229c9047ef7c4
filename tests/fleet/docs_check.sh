#!/usr/bin/env bash
# The operator's path of docs/fleet.md, run as written: the document's
# blocks marked <!-- run: server --> (tests/fleet/doc_blocks.py takes them
# out, with fleet.example.org standing for this test's name and the
# example versions for the built packages'), in order, as root, in one
# login's worth of state (each block sees the variables the ones before
# exported, and their directory), on a booted Debian 12 whose only
# address is its loopback. Before the blocks, what the document takes for
# given: the packages in root's home, the certificate of a private CA for
# the name, the name resolving to the server. A block that fails stops the
# run, named by its heading and its first line. <!-- test: NAME --> marks
# the steps the document leaves to the operator's hands, done here (hook_NAME).
# The screens' blocks are not run here.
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
hook_purged() {  # what the block prints for the operator to read, checked
    local left
    left=$(in_machine "$m" find /etc -name '*quorvella*' -print | paste -sd' ')
    [ -z "$left" ] || { echo "left under /etc: $left"; return 1; }
}

begin "the document's blocks"
this=$(dpkg-deb -f "$QA_PACKAGES/this.deb" Version)
next=$(dpkg-deb -f "$QA_PACKAGES/next.deb" Version)
arch=$(dpkg-deb -f "$QA_PACKAGES/this.deb" Architecture)
/usr/bin/python3 "$here/doc_blocks.py" "$DOC" "$WORK/doc" server \
    fleet.example.org="$NAME" 1.1.0="$this" 1.2.0="$next" >"$LOG/extract" 2>&1 ||
    fail "$(cat "$LOG/extract")"
[ -f "$WORK/doc/index" ] && echo "  $(grep -c $'\tblock\t' "$WORK/doc/index") blocks, $(grep -c $'\thook\t' "$WORK/doc/index") steps of the test's"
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
in_machine "$m" sh -c "echo '127.0.0.1 $NAME' >>/etc/hosts" || fail "no name for the server"
end_or_stop

# Each block runs in a bash of its own with -e, after the variables (set
# or exported) and the directory the blocks before left, as a root login
# pasting them one after another would have them.
mkdir -p "$r/root/.doc"
cp "$WORK/doc/"[0-9]*.sh "$r/root/.doc/"
echo /root >"$r/root/.doc/cwd"
: >"$r/root/.doc/env"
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
while IFS=$'\t' read -r n kind hook heading first; do
    if [ "$kind" = hook ]; then
        begin "the test's own step $hook (in \"$heading\")"
        fn=hook_${hook//-/_}
        if ! declare -F "$fn" >/dev/null; then
            fail "no $fn in this test"
        elif ! out=$("$fn" 2>&1); then
            fail "$out"
        fi
        end_or_stop
        continue
    fi
    begin "\"$heading\": $first"
    started=$(date +%s)
    in_machine "$m" bash /root/.doc/run "$n" >"$LOG/block-$n" 2>&1
    status=$?
    sed 's/^/    | /' "$LOG/block-$n" | tail -n 40
    echo "    ($(($(date +%s) - started)) s)"
    [ "$status" = 0 ] || fail "this block of the document exited $status"
    end_or_stop
done <"$WORK/doc/index"

finish

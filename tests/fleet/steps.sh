# shellcheck shell=bash
# What the scenarios run on booted machines (test_fleet.sh, power_cut.sh,
# push_check.sh) share. Outside the namespaces, `outside NAME FLAG TOOLS...` checks what
# the run needs, builds the Debian roots (RELEASES) and the packages
# (unless QA_PACKAGES names them), and runs the script again with FLAG in
# a PID and mount namespace of its own; it never returns. Inside,
# `inside NAME` makes the run's tmpfs (WORK, with LOG in it) and a tmpfs
# over /opt, and sets what ends the run: the machines powered off, the
# services started (their pids in the array services) ended, and the logs
# of a failed run kept. Then each step says ok or FAIL with its reasons,
# and a step that leaves nothing to build on stops the run. Needs project
# and ROOTS_DIR. The stand-in player and free ports on the loopback too;
# a function run on many screens at once (`in_parallel`), what a
# screen's agent and players are seen to do from outside, and the fleet's
# server as an operator sets one up (create_server, install_server).

# shellcheck disable=SC2154  # project is the script's

# Exits 77 (or fails, under CI) when something the run needs is missing.
# MORE_ROOTS names roots to build beside the RELEASES' (a server's).
outside() {  # name flag tools...
    local name=$1 flag=$2 tool roots_log roots_started status
    shift 2
    OUTSIDE_STARTED=$(date +%s)
    [ "$(id -u)" = 0 ] || skip_unless_ci "needs root for namespaces and machines"
    unshare --pid --fork --mount-proc --mount true 2>/dev/null ||
        skip_unless_ci "unshare --pid --mount is not permitted here"
    for tool in "$@"; do
        command -v "$tool" >/dev/null ||
            skip_unless_ci "no $tool here (scripts/install-deps fleet-test)"
    done
    [ -d /sys/fs/cgroup/unified ] || [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] ||
        skip_unless_ci "no cgroup2 hierarchy to give the machines' systemd"

    # The roots: built once, then cached (a few minutes, network-bound).
    roots_started=$(date +%s)
    roots_log=$(mktemp "/tmp/qa-$name-roots.XXXXXX")
    if ! QUORVELLA_ROOTS_DIR=$ROOTS_DIR "$project/tests/machines/roots.sh" "${RELEASES[@]}" \
        ${MORE_ROOTS[@]+"${MORE_ROOTS[@]}"} >"$roots_log" 2>&1; then
        cat "$roots_log"
        rm -f "$roots_log"
        echo "FAIL: the Debian roots could not be built"
        exit 1
    fi
    sed 's/^/  /' "$roots_log"
    rm -f "$roots_log"
    export ROOTS_SECONDS=$(($(date +%s) - roots_started))

    if [ -z "${QA_PACKAGES:-}" ]; then
        QA_PACKAGES=$(mktemp -d "/tmp/qa-$name-packages.XXXXXX")
        trap 'rm -rf "$QA_PACKAGES"' EXIT
        bash "$project/tests/systemd/build_packages.sh" "$QA_PACKAGES" >"$QA_PACKAGES/build.log" 2>&1 ||
            { tail -n 30 "$QA_PACKAGES/build.log"; echo "FAIL: packages not built"; exit 1; }
    fi
    [ -f "$QA_PACKAGES/this.deb" ] && [ -f "$QA_PACKAGES/next.deb" ] || { echo "FAIL: packages not built"; exit 1; }
    export QA_PACKAGES OUTSIDE_STARTED
    status=0
    unshare --pid --fork --kill-child --mount-proc --mount --propagation private \
        bash "$0" "$flag" || status=$?
    exit "$status"
}

inside() {  # name
    WORK=$(mktemp -d "/tmp/qa-$1.XXXXXX")
    mount -t tmpfs -o mode=755 tmpfs "$WORK" || exit 1
    mount -t tmpfs -o mode=755 tmpfs /opt || exit 1
    MACHINES_DIR=$WORK/machines
    export MACHINES_DIR
    LOG=$WORK/log
    LOG_KEPT=/tmp/qa-$1-log
    mkdir -p "$LOG"
    # shellcheck disable=SC2034  # the scripts' own
    THIS_VERSION=$(dpkg-deb -f "$QA_PACKAGES/this.deb" Version)
    # shellcheck disable=SC2034
    NEXT_VERSION=$(dpkg-deb -f "$QA_PACKAGES/next.deb" Version)
    trap cleanup EXIT
    trap 'exit 1' TERM INT
}

passed=0 failed=0 step_failed=0 step=""
services=()
# A script whose processes are started in subshells too (the push check's
# cases) ends them in a stop_services of its own, before the machines go.
cleanup() {
    local status=$? pid home kept
    # Every step of it, whatever the script's options (a service's wait
    # says how it was ended, which set -e would take for a failure).
    set +e
    ! declare -F stop_services >/dev/null || stop_services
    if [ "$status" != 0 ] || [ "$failed" != 0 ]; then
        kept=$(mktemp -d "$LOG_KEPT.XXXXXX")
        cp -a "$LOG/." "$kept/" 2>/dev/null
        echo "logs of this run: $kept"
    fi
    machine_poweroff_all >/dev/null 2>&1
    for pid in "${services[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    for home in "$WORK"/gnupg*; do [ ! -d "$home" ] || gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null; done
    cd /
    umount -l /opt 2>/dev/null
    umount -l "$WORK" 2>/dev/null
    rmdir "$WORK" 2>/dev/null
}

begin() { step=$1 step_failed=0 step_started=$(date +%s); }
fail() {
    echo "  $step: $*"
    step_failed=1
}
end() {
    if [ "$step_failed" = 0 ]; then
        echo "ok   $step ($(($(date +%s) - step_started)) s)"
        passed=$((passed + 1))
    else
        echo "FAIL $step"
        failed=$((failed + 1))
    fi
}
# Retries a command every WAIT_INTERVAL seconds (default 0.5) until it
# succeeds; fails the step, naming what it waited for, when time runs out.
wait_for() {  # what seconds command...
    local what=$1 seconds=$2
    shift 2
    retry_for "$seconds" "${WAIT_INTERVAL:-0.5}" "$@" && return 0
    fail "timed out after ${seconds} s waiting for $what"
    return 1
}
# A step that fails leaves nothing sound to build on: the rest is not run.
end_or_stop() {
    end
    [ "$step_failed" = 0 ] && return 0
    finish
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ] || exit 1
    exit 0
}

# A port on the loopback with FREE ports after it that nothing listens on,
# all below the kernel's range of ephemeral ports: there, any connection
# made meanwhile (the fleet's server scraping, apt fetching, a screen's
# pushes) may take one as its own end, and a screen's exporter started
# later finds its port in use.
free_ports() {  # count
    local base port busy low span
    busy=$(ss -Htln 2>/dev/null | awk '{ n = split($4, a, ":"); print a[n] }' | sort -un)
    read -r low _ </proc/sys/net/ipv4/ip_local_port_range
    span=$((low - 10000 - $1))
    [ "$span" -gt 100 ] || span=100
    for ((base = 10000 + RANDOM % span; ; base = 10000 + RANDOM % span)); do
        for ((port = base; port < base + $1; port++)); do
            grep -qx "$port" <<<"$busy" && continue 2
        done
        echo "$base"
        return
    done
}

# The stand-in player: always busy (state R, as the agent wants it), at the
# lowest CPU weight there is, so that fifty of them leave the two cores to
# the rest. SCHED_IDLE for itself, and nice 19 for its autogroup: the
# kernel first shares the CPU between sessions, and the agent's is one.
write_player() {  # machine-opt-dir
    mkdir -p "$1/QuorvellaPlayer"
    cat >"$1/QuorvellaPlayer/quorvellaplayer" <<'PLAYER'
#!/bin/sh
chrt --idle -p 0 $$ >/dev/null 2>&1
echo 19 >/proc/self/autogroup 2>/dev/null
while :; do :; done
PLAYER
    chmod 755 "$1/QuorvellaPlayer/quorvellaplayer"
}

# Runs a function for every argument, four at a time, and says which failed.
in_parallel() {  # function args...
    local function=$1 arg status=0 pid pids=() running
    shift
    for arg in "$@"; do
        "$function" "$arg" >"$LOG/$function.$arg" 2>&1 &
        pids+=("$!")
        # The shell has other children (the machines, the servers): count
        # only these.
        while :; do
            running=0
            for pid in "${pids[@]}"; do [ ! -e "/proc/$pid" ] || running=$((running + 1)); done
            [ "$running" -ge 4 ] || break
            sleep 0.2
        done
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
    for arg in "$@"; do
        if [ -s "$LOG/$function.$arg.failed" ]; then
            fail "$function $arg: $(tail -n 5 "$LOG/$function.$arg" | paste -sd'|')"
            status=1
        fi
    done
    return $status
}
# Inside a job of in_parallel: mark it failed.
job_failed() {  # function arg
    echo failed >"$LOG/$1.$2.failed"
}

# --- a screen, seen from outside --------------------------------------------

UNIT=quorvellaagent.service
players_of() {  # screen: the players' pids as the screen numbers them
    machine_players "$1"
}
agent_pid() { in_machine "$1" systemctl show -P MainPID "$UNIT"; }
screen_has_busy_player() {  # screen
    local pid
    for pid in $(players_of "$1"); do
        [ "$(in_machine "$1" ps -o stat= -p "$pid" | cut -c1)" = R ] && return 0
    done
    return 1
}
# The version the running agent gives itself: its unit puts it in argv[0].
running_version() {  # screen
    local pid
    pid=$(agent_pid "$1") && [ "${pid:-0}" != 0 ] &&
        in_machine "$1" ps -o args= -p "$pid" | sed -n 's/^quorvellaagent-\([^ ]*\).*/\1/p'
}
# A screen's daily run, as its timer would start it: the lists, then
# unattended-upgrade. Whatever it installs is judged by the step.
unattended_run() {  # screen
    in_machine "$1" apt-get update -q && in_machine "$1" unattended-upgrade -v || job_failed unattended_run "$1"
}

# A screen's machine from its release's root, not booted: the stand-in
# player in its /opt, no console, the project's deploy/ in /root/deploy and
# the repository's keyring (KEYRING_FILE, or the one in $WORK/www/repo)
# beside it, as join-screen wants them. KEYRING_FILE set empty gives it
# none: a screen that fetches its keyring itself, as docs/fleet.md's.
screen_root() {  # screen release
    local root
    machine_create "$1" "$ROOTS_DIR/$2" || return 1
    root=$(machine_root "$1")
    write_player "$(machine_dir "$1")/opt"
    # Nothing reads a console here.
    ln -sfn /dev/null "$root/etc/systemd/system/console-getty.service"
    mkdir -p "$root/root/deploy"
    cp -a "$project/deploy/." "$root/root/deploy/"
    [ -z "${KEYRING_FILE-unset}" ] ||
        cp "${KEYRING_FILE:-$WORK/www/repo/quorvella-archive-keyring.gpg}" "$root/usr/local/share/fleet-ring.gpg"
}

# A pushed screen's vmagent run on this host from the files join-screen
# wrote into ROOT: the arguments of its unit and of its defaults file,
# with what systemd does (the password's copy in the credentials
# directory, %d, and the state directory) and every path in ROOT.
pushed_screen_args() {  # root
    local root=$1 args fixed
    args=$(sed -n 's/^ARGS="\(.*\)"$/\1/p' "$root/etc/default/quorvella-push")
    fixed=$(sed -n 's|^ExecStart=/usr/bin/vmagent \(.*\) \$ARGS$|\1|p' "$root/etc/systemd/system/quorvella-push.service")
    [ -n "$args" ] && [ -n "$fixed" ] || return 1
    mkdir -p "$root/credentials"
    cp "$root/etc/quorvella/push-password" "$root/credentials/password" || return 1
    args="${fixed//%d/$root/credentials} $args"
    args=${args//\/etc\/quorvella\//$root/etc/quorvella/}
    echo "${args//\/var\/lib\/quorvella-push/$root/queue}"
}

# --- the fleet's server, as an operator sets one up -------------------------

# A booted machine from a server root (SERVER_ROOT, default bookworm-server:
# tests/machines/roots.sh), named SERVER, on this host's network, where
# quorvella-fleet is installed with apt and set up as SERVER_NAME at
# SERVER_ADDRESS, an address of the loopback of its own, with the
# certificate and key in SERVER_TLS (server.crt, server.key) from the test's
# CA there (ca.crt). SERVER_ADDRESS_HINT says how to pick another address.
on_server() { in_machine "$SERVER" "$@"; }

# The server's machine from its root: the built packages and the server's
# certificate in /root, the test's CA where Debian's update-ca-certificates
# takes it. It shares this host's network, as the screens do, so that they
# reach it; Debian's services as they ship listen on every address
# (Prometheus on :9090, Alertmanager on :9093 and :9094, nginx's default
# site on :80), so they stay disabled until setup starts them on the
# server's own address, and the default site goes.
create_server() {
    local root
    machine_create "$SERVER" "$ROOTS_DIR/${SERVER_ROOT:-bookworm-server}" || return 1
    root=$(machine_root "$SERVER")
    ln -sfn /dev/null "$root/etc/systemd/system/console-getty.service"
    mkdir -p "$root/root/packages" "$root/root/tls" "$root/root/push" "$root/usr/local/share/ca-certificates"
    cp "$QA_PACKAGES/fleet.deb" "$QA_PACKAGES/this.deb" "$QA_PACKAGES/next.deb" "$root/root/packages/"
    install -m 600 "$SERVER_TLS/server.crt" "$SERVER_TLS/server.key" "$root/root/tls/"
    cp "$SERVER_TLS/ca.crt" "$root/usr/local/share/ca-certificates/fleet-test-ca.crt"
    cp "$project/tests/fleet/throwaway_key.sh" "$root/root/"
    rm -f "$root"/etc/systemd/system/multi-user.target.wants/{prometheus,prometheus-alertmanager,nginx}.service \
        "$root/etc/nginx/sites-enabled/default"
    echo "$SERVER_ADDRESS $SERVER_NAME" >>"$root/etc/hosts"
}

# The ssh server (of the machine SERVER, before it boots) a pair sends its repository through, on the server's own
# address (the machines share this host's network) and with host keys of
# its own (the root's would be every machine's).
ssh_server() {
    local root
    root=$(machine_root "$SERVER")
    rm -f "$root"/etc/ssh/ssh_host_*
    ssh-keygen -q -A -f "$root" || return 1
    echo "ListenAddress $SERVER_ADDRESS" >"$root/etc/ssh/sshd_config.d/fleet-test.conf"
    ln -sfn /lib/systemd/system/ssh.service "$root/etc/systemd/system/multi-user.target.wants/ssh.service"
}

# Nothing of this host listens where the server will: its address, on the
# ports of its services, or every address on them.
server_address_free() {
    local port
    for port in 443 8430 9090 9093; do
        if ss -Htln "sport = :$port" | awk '{ print $4 }' | grep -Eq "^($SERVER_ADDRESS|0\.0\.0\.0|\*|\[::\]):$port$"; then
            fail "$SERVER_ADDRESS:$port is taken on this host${SERVER_ADDRESS_HINT:+ ($SERVER_ADDRESS_HINT)}"
            return 1
        fi
    done
}

# What the operator does on a fresh Debian: the package with apt, the CA
# that signed the certificate made known to the system (Prometheus trusts
# the server's certificate through it), setup with that certificate, and
# with --peer SERVER_PEER when the server is one of a pair. SETUP_SECONDS
# is how long setup took.
install_server() {
    local started
    on_server apt-get install -y --no-install-recommends /root/packages/fleet.deb >"$LOG/server.install" 2>&1 ||
        { fail "apt-get install quorvella-fleet: $(tail -n 3 "$LOG/server.install" | paste -sd'|')"; return 1; }
    on_server update-ca-certificates >"$LOG/server.ca" 2>&1 ||
        { fail "update-ca-certificates: $(tail -n 3 "$LOG/server.ca" | paste -sd'|')"; return 1; }
    started=$(date +%s.%N)
    on_server quorvella-fleet setup --name "$SERVER_NAME" --address "$SERVER_ADDRESS" \
        --cert /root/tls/server.crt --key /root/tls/server.key ${SERVER_PEER:+--peer "$SERVER_PEER"} \
        >"$LOG/server.setup" 2>&1 ||
        { fail "quorvella-fleet setup: $(tail -n 3 "$LOG/server.setup" | paste -sd'|')"; return 1; }
    # shellcheck disable=SC2034  # the scripts' own
    SETUP_SECONDS=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
    sed 's/^/     /' "$LOG/server.setup"
}

# The push credentials, kept by quorvella-fleet screens on the server.
credentials() {  # quorvella-fleet screens arguments...
    on_server quorvella-fleet screens "$@"
}
# A password for a screen, made on the server in /root/push, and its copy
# here in WORK/push.
new_password() {  # screen
    mkdir -p "$WORK/push"
    credentials add "$1" -o "/root/push/$1.password" >/dev/null &&
        (umask 077 && on_server cat "/root/push/$1.password" >"$WORK/push/$1.password")
}

# The push outage: the server's nginx stopped, and started again. Asked by
# the server's name at its address, as a screen asks.
server_https() {  # curl options...
    curl -so /dev/null --cacert "$SERVER_TLS/ca.crt" --resolve "$SERVER_NAME:443:$SERVER_ADDRESS" "$@" \
        "https://$SERVER_NAME/"
}
stop_nginx() {
    on_server systemctl stop nginx || { fail "nginx did not stop"; return 1; }
    wait_for "nginx to end" 30 eval '! server_https'
}
start_nginx() {
    on_server systemctl start nginx || { fail "nginx did not start"; return 1; }
    wait_for "nginx" 60 server_https
}

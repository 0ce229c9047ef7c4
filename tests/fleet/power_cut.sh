#!/usr/bin/env bash
# A screen that loses power in the middle of an upgrade recovers.
#
# One screen per release (POWERCUT_RELEASES, default Debian 11, 12 and 13),
# each a root of tests/machines/roots.sh booted under its own systemd,
# joins a signed repository served on the loopback (deploy/quorvella-fleet,
# deploy/join-screen) and runs this version of the agent and its stand-in
# player. The next version is published to its ring and the screen's own
# unattended-upgrade takes it; while dpkg unpacks the agent, the machine is
# killed whole (no shutdown, nothing synced). Then, for each screen:
#   - its disk, read with the machine off, says the agent is half-installed
#     or unpacked: the cut fell inside the unpack;
#   - it boots again, and dpkg's lock is free once it has booted;
#   - its next unattended run (apt-get update, unattended-upgrade -v) leaves
#     the new version installed, dpkg --audit with nothing to say, the
#     agent's unit running the new version, and a busy player.
#
# Landing inside the unpack, every time: the screen's /usr/bin/dpkg is
# diverted to a wrapper that, for the one run that unpacks the agent's
# package, waits until this host's strace holds it. strace delays dpkg's
# rename of /usr/sbin/quorvellaagent.dpkg-new by an hour: dpkg renames the
# files it extracted (as .dpkg-new) only once all are extracted, so the
# package is on disk, part of it under its final names. The machine is
# killed there. A wrapper is needed because unattended-upgrade calls /usr/bin/dpkg
# whatever Dir::Bin::dpkg says; strace runs on the host, so the screens'
# roots need nothing of the test.
#
# It ends with one summary line, "power cut: recovered N of N screens ...".
# Runs as root; it puts itself in a private PID and mount namespace, with a
# tmpfs over /opt. Under ctest the packages come from the package.build
# fixture (QA_PACKAGES); by hand they are built here. Run it under
# `flock /tmp/qa-heavy.lock`.
set -u

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
read -ra RELEASES <<<"${POWERCUT_RELEASES:-bullseye bookworm trixie}"
ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}
AGENT=/usr/sbin/quorvellaagent
# How long a step may wait for what it expects; it never decides a result.
WAIT_SECONDS=${WAIT_SECONDS:-300}

. "$here/../skip_unless_ci.sh"
. "$here/steps.sh"

# --- outside the namespaces ------------------------------------------------

if [ "${1:-}" != --inside ]; then
    outside powercut --inside systemd-nspawn mmdebstrap reprepro gpg strace dpkg-query curl python3
fi

# --- inside: the scenario ----------------------------------------------------

. "$project/tests/machines/machine.sh"
. "$project/tests/fleet/throwaway_key.sh"
inside powercut

screens=()
declare -A release_of=()
for r in "${RELEASES[@]}"; do
    screens+=("cut-$r")
    release_of[cut-$r]=$r
done
base_port=$(free_ports $((${#screens[@]} + 1)))
REPO_URL=http://127.0.0.1:$base_port/repo
exporter_port() {  # screen
    local i
    for i in "${!screens[@]}"; do [ "${screens[$i]}" != "$1" ] || echo $((base_port + 1 + i)); done
}

# --- the repository ----------------------------------------------------------

publish() {  # quorvella-fleet arguments...
    GNUPGHOME=$WORK/gnupg "$project/deploy/quorvella-fleet" --dir "$WORK/www/repo" --key "$KEY" "$@" \
        >>"$LOG/publish" 2>&1 || { fail "quorvella-fleet $*: $(tail -n 3 "$LOG/publish" | paste -sd'|')"; return 1; }
}

# Plain HTTP: apt checks the signatures either way, and the fleet test
# covers HTTPS.
serve_repository() {
    python3 -m http.server --bind 127.0.0.1 --directory "$WORK/www" "$base_port" >"$LOG/http" 2>&1 &
    services+=("$!")
}

# --- the screens -------------------------------------------------------------

create_screen() {  # screen
    screen_root "$1" "${release_of[$1]}" || return 1
}

join_screen() {  # screen
    in_machine "$1" /root/deploy/join-screen --repo "$REPO_URL" --ring canary \
        --keyring /usr/local/share/fleet-ring.gpg --listen "127.0.0.1:$(exporter_port "$1")" ||
        job_failed join_screen "$1"
}

# The program the agent runs: the installed file, not one dpkg has since
# replaced (that shows as "(deleted)"). argv[0] comes from the unit alone.
running_program() {  # screen
    local pid
    pid=$(agent_pid "$1") && [ "${pid:-0}" != 0 ] && in_machine "$1" readlink "/proc/$pid/exe"
}
# dpkg's view of the agent, read from the screen's disk, whether it runs
# or not: the status file and the journal of changes after it.
status_on_disk() {  # screen
    dpkg-query --admindir="$(machine_root "$1")/var/lib/dpkg" -W -f='${Status}|${Version}' quorvellaagent 2>&1
}

# --- the power cut -----------------------------------------------------------

# The wrapper that stands in for /usr/bin/dpkg on the screen, dpkg's own
# program diverted beside it. Armed, it waits in the run that unpacks the
# agent's package, once: it disarms itself on disk first, so the run after
# the cut goes straight to dpkg. It says its pid, which dpkg keeps across
# the exec, and waits for the word to go on.
arm_cut() {  # screen
    local root
    root=$(machine_root "$1")
    # Copied, not renamed: /usr/bin/dpkg is never missing.
    in_machine "$1" dpkg-divert --quiet --local --no-rename --divert /usr/bin/dpkg.real --add /usr/bin/dpkg &&
        cp -p "$root/usr/bin/dpkg" "$root/usr/bin/dpkg.real" || return 1
    cat >"$root/usr/bin/dpkg.new" <<'WRAPPER'
#!/bin/sh
armed=/var/lib/qa-power-cut/armed
if [ -e "$armed" ]; then
    for arg in "$@"; do
        case $arg in
            */quorvellaagent_*.deb)
                rm -f "$armed"
                mkdir -p /run/qa-power-cut
                echo $$ >/run/qa-power-cut/pid
                while [ ! -e /run/qa-power-cut/go ]; do sleep 0.1; done
                break
                ;;
        esac
    done
fi
exec /usr/bin/dpkg.real "$@"
WRAPPER
    chmod 755 "$root/usr/bin/dpkg.new" && mv "$root/usr/bin/dpkg.new" "$root/usr/bin/dpkg" || return 1
    mkdir -p "$root/var/lib/qa-power-cut"
    : >"$root/var/lib/qa-power-cut/armed"
}

# The pid, as this namespace numbers it, of the machine's process PID.
host_pid() {  # screen pid-in-machine
    local ns proc nspid
    ns=$(readlink "/proc/$(machine_leader "$1")/ns/pid") || return 1
    for proc in /proc/[0-9]*; do
        [ "$(readlink "$proc/ns/pid" 2>/dev/null)" = "$ns" ] || continue
        nspid=$(awk '$1 == "NSpid:" { print $NF }' "$proc/status" 2>/dev/null)
        [ "$nspid" = "$2" ] && echo "${proc#/proc/}" && return 0
    done
    return 1
}
held_pid() { in_machine "$1" cat /run/qa-power-cut/pid 2>/dev/null; }
dpkg_waits() { held_pid "$1" >/dev/null; }
traced() { [ "$(awk '$1 == "TracerPid:" { print $2 }' "/proc/$1/status" 2>/dev/null)" = "$2" ]; }  # pid tracer
# The kernel's SIGKILL has reached the process: pending, or it is ending.
sigkill_reached() {  # pid
    local field mask state
    state=$(awk '$1 == "State:" { print $2 }' "/proc/$1/status" 2>/dev/null)
    case $state in "" | Z | X) return 0 ;; esac
    for field in SigPnd ShdPnd; do
        mask=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$1/status" 2>/dev/null)
        [ -n "$mask" ] && (((16#$mask & 16#100) != 0)) && return 0
    done
    return 1
}
# dpkg stopped in the rename strace holds.
held_in_rename() {  # pid trace
    grep -q 'quorvellaagent\.dpkg-new' "$2" && [ "$(awk '$1 == "State:" { print $2 }' "/proc/$1/status")" = t ]
}

declare -A cut_state=()
# The screen's unattended run, as its daily timer starts it (a service of
# its own systemd), held in the unpack of the agent; there the machine is
# killed. The state dpkg left on its disk is read with the machine off.
power_cut() {  # screen
    local s=$1 pid host tracer trace=$LOG/strace.$1 state new_files
    in_machine "$s" systemd-run --quiet --unit=qa-unattended --collect \
        sh -c 'apt-get update -q && unattended-upgrade -v' || { fail "$s: could not start its unattended run"; return 1; }
    wait_for "$s's dpkg to reach the agent's package" "$WAIT_SECONDS" dpkg_waits "$s" || return 1
    pid=$(held_pid "$s")
    host=$(host_pid "$s" "$pid") || { fail "$s: its dpkg ($pid) is not to be seen from here"; return 1; }
    # strace matches a rename(2) by its first path alone: the file's
    # temporary name, the one rename that dpkg makes of it. The call is
    # made an invalid one as it enters (error=), then held there.
    strace -f -qq -o "$trace" -p "$host" -P "$AGENT.dpkg-new" -e trace=rename,renameat,renameat2 \
        -e inject=rename,renameat,renameat2:error=ENOSYS:delay_enter=3600s:when=1 2>"$LOG/strace-errors.$s" &
    tracer=$!
    wait_for "strace to hold $s's dpkg" 30 traced "$host" "$tracer" || return 1
    in_machine "$s" touch /run/qa-power-cut/go
    wait_for "$s's dpkg to stop at the rename of $AGENT" "$WAIT_SECONDS" held_in_rename "$host" "$trace" || {
        kill "$tracer" 2>/dev/null
        return 1
    }
    # The cut: the kernel kills every process of the machine once its
    # PID 1 has gone, but the one held in ptrace stays until strace lets it
    # go (strace cannot take its end while it delays it). Let go before its
    # SIGKILL came, dpkg would make its rename and go on: strace is ended
    # only once the SIGKILL is there.
    kill -KILL "$(machine_leader "$s")"
    wait_for "$s's dpkg to get its SIGKILL" 30 sigkill_reached "$host"
    kill -KILL "$tracer"
    wait "$tracer" 2>/dev/null
    machine_kill "$s" || fail "$s: not killed"
    [ -e "$(machine_root "$s")$AGENT.dpkg-new" ] || fail "$s: $AGENT.dpkg-new was renamed before the cut"
    state=$(status_on_disk "$s")
    new_files=$(find "$(machine_root "$s")"/{usr,lib,etc} -name '*.dpkg-new' 2>/dev/null | wc -l)
    echo "     $s: killed in the rename of $AGENT; on its disk: [$state], $new_files files still .dpkg-new"
    case ${state%%|*} in
        *" half-installed" | *" unpacked") cut_state[$s]=${state%%|*} ;;
        *) fail "$s: the cut fell outside the unpack: dpkg says [$state]" ;;
    esac
}

# --- after the cut ----------------------------------------------------------

# apt takes dpkg's lock, as unattended-upgrade does first: it refuses
# while another process holds it, and while dpkg's journal is unfinished
# ("dpkg was interrupted"), which unattended-upgrade reports as a lock
# held.
apt_locks() { in_machine "$1" apt-get check -q >"$LOG/apt-check.$1" 2>&1; }  # screen
# Who holds dpkg's locks, and what systemd still does, for the log.
lock_report() {  # screen
    local pid
    cat "$LOG/apt-check.$1"
    for pid in $(in_machine "$1" lslocks -n -o PID,PATH | awk '$2 ~ /^\/var\/lib\/dpkg\/lock/ { print $1 }' | sort -u); do
        in_machine "$1" ps -o pid=,etimes=,args= -p "$pid"
    done
    in_machine "$1" systemctl list-jobs --no-legend
}

recovered() {  # screen: every check of the screen after its repair run
    local s=$1 status audit running program ok=1
    status=$(in_machine "$s" dpkg-query -W -f='${Status}|${Version}' quorvellaagent 2>&1)
    [ "$status" = "install ok installed|$NEXT_VERSION" ] ||
        { fail "$s: dpkg says [$status], not [install ok installed|$NEXT_VERSION]"; ok=0; }
    audit=$(in_machine "$s" dpkg --audit 2>&1)
    [ -z "$audit" ] || { fail "$s: dpkg --audit says: $(paste -sd'|' <<<"$audit")"; ok=0; }
    in_machine "$s" systemctl is-active -q "$UNIT" || { fail "$s: $UNIT is not active"; ok=0; }
    running=$(running_version "$s") program=$(running_program "$s")
    [ "$running" = "$NEXT_VERSION" ] || { fail "$s: the agent runs as [$running], not $NEXT_VERSION"; ok=0; }
    [ "$program" = "$AGENT" ] || { fail "$s: the agent runs [$program], not the installed $AGENT"; ok=0; }
    wait_for "$s's agent to run a busy player" "$WAIT_SECONDS" screen_has_busy_player "$s" || ok=0
    [ "$ok" = 1 ]
}

# --- the scenario ------------------------------------------------------------

begin "repository: $THIS_VERSION in canary, signed by a throwaway key, served on the loopback"
export GNUPGHOME=$WORK/gnupg
KEY=$(throwaway_key "$GNUPGHOME" operator) || fail "no signing key"
mkdir -p "$WORK/www/repo"
publish init && publish publish --ring canary "$QA_PACKAGES/this.deb"
serve_repository
wait_for "the repository's server" 30 curl -fso /dev/null "$REPO_URL/dists/canary/InRelease"
end_or_stop

begin "screens: ${screens[*]} booted, joined, running $THIS_VERSION and a busy player"
for s in "${screens[@]}"; do create_screen "$s" || fail "could not make $s"; done
[ "$step_failed" = 0 ] || end_or_stop
for s in "${screens[@]}"; do machine_boot_start "$s"; done
for s in "${screens[@]}"; do machine_boot_wait "$s" >"$LOG/boot.$s" 2>&1 || fail "$s did not boot: $(tail -n 5 "$LOG/boot.$s" | paste -sd'|')"; done
[ "$step_failed" = 0 ] || end_or_stop
in_parallel join_screen "${screens[@]}"
for s in "${screens[@]}"; do
    [ "$(running_version "$s")" = "$THIS_VERSION" ] || fail "$s: the agent runs as [$(running_version "$s")], not $THIS_VERSION"
    wait_for "$s's agent to start a busy player" 150 screen_has_busy_player "$s"
done
end_or_stop

begin "power cut: $NEXT_VERSION published; each screen killed while its unattended run unpacks the agent"
for s in "${screens[@]}"; do arm_cut "$s" || fail "$s: could not divert dpkg"; done
publish publish --ring canary "$QA_PACKAGES/next.deb"
[ "$step_failed" = 0 ] || end_or_stop
for s in "${screens[@]}"; do power_cut "$s"; done
end_or_stop

begin "boot: each screen boots again, and apt can take dpkg's lock once it has"
for s in "${screens[@]}"; do machine_boot_start "$s"; done
for s in "${screens[@]}"; do
    machine_boot_wait "$s" >"$LOG/reboot.$s" 2>&1 || { fail "$s did not boot again: $(tail -n 5 "$LOG/reboot.$s" | paste -sd'|')"; continue; }
    if ! apt_locks "$s"; then
        lock_report "$s" >"$LOG/lock.$s" 2>&1
        fail "$s: apt cannot lock after the boot: $(paste -sd'|' "$LOG/lock.$s")"
    fi
    echo "     $s: on its disk before its run: [$(in_machine "$s" dpkg-query -W -f='${Status}|${Version}' quorvellaagent 2>&1)]"
done
end_or_stop

begin "repair: each screen's next unattended run ends on $NEXT_VERSION, its agent and player running"
in_parallel unattended_run "${screens[@]}"
recovered_list=()
for s in "${screens[@]}"; do
    recovered "$s" && recovered_list+=("${release_of[$s]} ${cut_state[$s]##* }")
done
end

summary=""
for entry in "${recovered_list[@]}"; do summary+="${summary:+, }$entry"; done
echo "power cut: recovered ${#recovered_list[@]} of ${#screens[@]} screens (${summary:-none});" \
    "$(($(date +%s) - OUTSIDE_STARTED)) s"
finish

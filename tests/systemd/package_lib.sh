# Shared by the tests of the package under a real systemd: takes this
# version and a later one for upgrades (build_packages.sh), and gives
# each case a freshly booted container (container.sh) with both packages in
# it, and the ways to drive and read it. Sourced after lib.sh.
. "$(dirname "${BASH_SOURCE[0]}")/container.sh"

UNIT=quorvellaagent.service
QA_DEBS=/var/cache/qa-debs

if [ -z "${case_name:-}" ]; then
    require_sandbox
    [ -x /lib/systemd/systemd ] || skip_unless_ci "no systemd on this machine (apt-get install systemd)"
    [ -d /sys/fs/cgroup/unified ] || [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] ||
        skip_unless_ci "no cgroup2 hierarchy to give the container's systemd"
    # Built once for all such tests by ctest (QA_PACKAGES), or here.
    if [ -z "${QA_PACKAGES:-}" ]; then
        QA_PACKAGES=$(mktemp -d /tmp/qa-packages.XXXXXX)
        trap 'rm -rf "$QA_PACKAGES"' EXIT
        bash "$(dirname "${BASH_SOURCE[0]}")/build_packages.sh" "$QA_PACKAGES" >/dev/null
    fi
    DEB=$QA_PACKAGES/this.deb DEB_NEXT=$QA_PACKAGES/next.deb
    [ -f "$DEB" ] && [ -f "$DEB_NEXT" ] || { echo "FAIL: packages not built"; exit 1; }
    NEXT_VERSION=$(cat "$QA_PACKAGES/next-version")
    THIS_VERSION=$(dpkg-deb -f "$DEB" Version)
    export DEB DEB_NEXT NEXT_VERSION THIS_VERSION
fi

# --- inside a case ---------------------------------------------------------

# Powers the container off on every way out of a case, and ends the case
# with the case's own status (a skip stays a skip), not the poweroff's.
trap_poweroff() {
    trap 'case_status=$?; container_poweroff; end_case $case_status' EXIT
}

# Every case ends with the container powered off. A function named as the
# argument gets the container's root (CT_ROOT) before it boots.
boot_fresh() {  # [prepare-function]
    trap_poweroff

    container_create "qa-$$"
    mkdir -p "$CT_ROOT$QA_DEBS"
    cp "$DEB" "$CT_ROOT$QA_DEBS/this.deb"
    cp "$DEB_NEXT" "$CT_ROOT$QA_DEBS/next.deb"
    [ -z "${1:-}" ] || "$1"
    container_boot || { fail "the container did not boot"; return 1; }
}

# A stand-in player in the container's own /opt: busy (state R) or
# sleeping (state S). The busy one at the lowest priority: still R, it
# spins only on what else leaves of the cores (cases may run side by side).
put_player() {  # busy|sleeping
    local body='renice -n 19 $$ >/dev/null; while :; do :; done'
    [ "$1" = sleeping ] && body='while :; do sleep 1; done'
    in_container sh -c "mkdir -p /opt/QuorvellaPlayer && printf '#!/bin/sh\n%s\n' '$body' \
        >/opt/QuorvellaPlayer/quorvellaplayer && chmod +x /opt/QuorvellaPlayer/quorvellaplayer"
}

dpkg_in() {  # dpkg arguments...
    in_container dpkg --force-confnew "$@" >"$WORK/dpkg.log" 2>&1
}
# This version installed into the machine's root before it boots, with no
# systemd running, as an image builder does (a chroot).
install_in_image() {
    cp "$DEB" "$CT_ROOT/var/cache/this.deb"
    chroot "$CT_ROOT" dpkg -i /var/cache/this.deb >"$WORK/dpkg.log" 2>&1 ||
        fail "install in the image failed: $(cat "$WORK/dpkg.log")"
}

install_pkg() {  # this|next
    dpkg_in -i "$QA_DEBS/$1.deb" || fail "dpkg -i $1 failed: $(cat "$WORK/dpkg.log")"
}

enabled() { in_container systemctl is-enabled "$UNIT" 2>/dev/null; }
active() { in_container systemctl is-active "$UNIT" 2>/dev/null; }
main_pid() { in_container systemctl show -P MainPID "$UNIT"; }
journal() { in_container journalctl --no-pager -o cat "$@"; }
# The running agent's argv[0]: quorvellaagent-VERSION.
agent_argv0() { in_container cat "/proc/$(main_pid)/cmdline" | tr '\0' '\n' | head -n 1; }
agent_lines() { journal -u "$UNIT" -t quorvellaagent | paste -sd'|'; }

# Player pids as the container numbers them.
players() { machine_players "$CT_NAME"; }

wait_until() {  # what command... : retries the command until it succeeds
    local what=$1
    shift
    retry_for "$WAIT_SECONDS" 0.1 "$@" && return 0
    fail "timed out waiting for $what"
    return 1
}
journal_has() { journal -u "$UNIT" | grep -qF -- "$1"; }
lines_count_at_least() { [ "$(journal -u "$UNIT" -t quorvellaagent | grep -c .)" -ge "$1" ]; }
players_running() { [ -n "$(players)" ]; }

# A zone in which the local time is now 01:02, inside the quiet window.
quiet_zone() {
    local now offset
    now=$(($(date +%s) % 86400))
    offset=$(((now - 3720 + 86400) % 86400))
    printf 'QAT%d:%02d:%02d' $((offset / 3600)) $((offset % 3600 / 60)) $((offset % 60))
}

drop_in() {  # name lines...
    local name=$1
    shift
    in_container mkdir -p "/etc/systemd/system/$UNIT.d"
    printf '[Service]\n' >"$WORK/drop-in"
    printf '%s\n' "$@" >>"$WORK/drop-in"
    in_container tee "/etc/systemd/system/$UNIT.d/$name.conf" <"$WORK/drop-in" >/dev/null
    in_container systemctl daemon-reload
}


# Every file and link of the package's name, wherever the package or
# systemctl may have put them, less the packages and the journal.
# The host's own caches of the test tools show through the container's
# root, and are left out.
leftovers() {
    in_container find /etc /lib /usr /var -xdev \( -path /var/cache/qa-debs -o -path /var/log/journal \
        -o -path /var/cache/quorvellaagent-tools -o -path /var/cache/quorvellaagent-roots \) -prune \
        -o -name '*quorvellaagent*' -print 2>/dev/null
}

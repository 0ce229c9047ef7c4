#!/usr/bin/env bash
# Builds, once, a Debian root per release for the machines that stand in for
# screens, and caches it: roots.sh RELEASE... (bullseye, bookworm, trixie).
# RELEASE-server (bookworm-server, trixie-server) is a fleet server's root
# instead: the same, plus what the quorvella-fleet package depends on
# (Prometheus, Alertmanager, nginx, vmagent, reprepro, gpg and its agent,
# python3-apt, the ssh client, and the ssh server it recommends)
# and curl, so that the package installs there with no Debian sources.
# Prometheus, Alertmanager and nginx stay enabled, as on a host where they
# were just installed. The ssh server (a pair's servers send each other
# the repository over ssh) is disabled: the machines share this host's
# network, where it would take port 22 of every address; a test that wants
# it starts it on a server's own address, with host keys of its own.
#
# A root is a directory, QUORVELLA_ROOTS_DIR/RELEASE (default
# /var/cache/quorvellaagent-roots), that boots under systemd-nspawn and holds
# what a screen needs before it joins: systemd, dbus, apt and gpgv (for the
# screens' repository), unattended-upgrades and the process exporter of that
# release, and on Debian 12 and 13 vmagent (victoria-metrics) for push
# mode, its database's unit disabled. Beside it, RELEASE.stamp records what
# it was built from; a root whose stamp differs from what this script would
# build now is built again.
#
# The roots carry no Debian sources: a machine's apt sees only the
# repository it is joined to. Timers that would run apt or other chores on
# their own are masked, so that the upgrades the tests watch are theirs.
#
# The packages come from the Debian archive this machine's apt uses (or
# QUORVELLA_DEBIAN_MIRROR), which serves every release. Prints, per release,
# whether it was built or cached, with the time and the disk it took. Needs
# root, mmdebstrap and the Debian archive keyring.
set -euo pipefail

roots_dir=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}

# Debian's archive as this machine's apt reaches it: the first source, in
# either format, whose path is .../debian (not the security archive).
host_mirror() {
    {
        sed -n 's/^URIs:[[:space:]]*//p' /etc/apt/sources.list.d/*.sources 2>/dev/null | tr ' ' '\n'
        sed -nE 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' \
            /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null
    } | grep -E '^https?://[^ ]+/debian/?$' | head -n 1 || true
}
mirror=${QUORVELLA_DEBIAN_MIRROR:-$(host_mirror)}

# What a screen's root holds, beyond the required packages of the release.
packages=(
    systemd systemd-sysv dbus libpam-systemd
    apt gpgv bash procps util-linux coreutils
    unattended-upgrades python3-apt
    prometheus-process-exporter
)
# Push mode's engine, on the releases that ship it. Debian 11 has none: its
# screens are pulled.
declare -A release_packages=([bookworm]=victoria-metrics [trixie]=victoria-metrics)
# A fleet server's, beyond a screen's.
server_packages=(
    prometheus prometheus-alertmanager nginx victoria-metrics reprepro gpg gpg-agent python3 python3-apt
    openssl curl ca-certificates openssh-client openssh-server
)
# Units that a screen has no use for, or that would act on their own.
masked=(
    apt-daily.timer apt-daily-upgrade.timer apt-daily.service apt-daily-upgrade.service
    unattended-upgrades.service
    e2scrub_all.timer e2scrub_reap.service fstrim.timer man-db.timer dpkg-db-backup.timer
    systemd-timesyncd.service systemd-networkd.service systemd-resolved.service
    systemd-networkd-wait-online.service
    getty@tty1.service serial-getty@.service
)
layout=5 # the shape of the root, beyond its packages; raise it when the hooks change

usage() {
    echo "usage: roots.sh RELEASE... (bullseye, bookworm, trixie, bookworm-server, trixie-server)" >&2
    exit 2
}
[ $# -gt 0 ] || usage
for release in "$@"; do
    case $release in bullseye | bookworm | trixie | bookworm-server | trixie-server) ;; *) usage ;; esac
done
[ "$(id -u)" = 0 ] || { echo "roots.sh: needs root" >&2; exit 1; }
[ -n "$mirror" ] || { echo "roots.sh: no Debian archive in this machine's apt sources; set QUORVELLA_DEBIAN_MIRROR" >&2; exit 1; }
command -v mmdebstrap >/dev/null || { echo "roots.sh: needs mmdebstrap (scripts/install-deps fleet-test)" >&2; exit 1; }

packages_of() {  # release[-server]
    local release=${1%-server} extra=""
    [ "$release" = "$1" ] || extra=" ${server_packages[*]}"
    echo "${packages[*]}${release_packages[$release]:+ ${release_packages[$release]}}$extra"
}

stamp_of() {
    printf 'release=%s\nmirror=%s\nlayout=%s\npackages=%s\nmasked=%s\n' \
        "${1%-server}" "$mirror" "$layout" "$(packages_of "$1")" "${masked[*]}"
}

build_root() {
    local name=$1 release=${1%-server} target=$roots_dir/$1 work=$roots_dir/$1.new
    local started ended
    started=$(date +%s)
    rm -rf "$work"
    local include
    include=$(packages_of "$name" | tr ' ' ,)
    # The customize hooks run with the root as $1.
    mmdebstrap --variant=minbase --mode=root --format=directory \
        --aptopt='APT::Install-Recommends "false"' \
        --dpkgopt='path-exclude=/usr/share/doc/*' \
        --dpkgopt='path-exclude=/usr/share/man/*' \
        --dpkgopt='path-exclude=/usr/share/locale/*' \
        --include="$include" \
        --customize-hook='chroot "$1" systemctl mask '"${masked[*]}"' >/dev/null 2>&1 || true' \
        --customize-hook='chroot "$1" systemctl disable prometheus-process-exporter.service >/dev/null 2>&1 || true' \
        --customize-hook='chroot "$1" systemctl disable victoria-metrics.service >/dev/null 2>&1 || true' \
        --customize-hook='chroot "$1" systemctl disable ssh.service >/dev/null 2>&1 || true' \
        --customize-hook='rm -f "$1"/etc/apt/sources.list "$1"/etc/apt/sources.list.d/*' \
        --customize-hook='rm -rf "$1"/var/lib/apt/lists/* "$1"/var/cache/apt/*.bin' \
        --customize-hook='echo screen >"$1"/etc/hostname; : >"$1"/etc/machine-id' \
        "$release" "$work" "deb $mirror $release main" >"$roots_dir/$name.log" 2>&1 || {
        echo "roots.sh: building $name failed; see $roots_dir/$name.log" >&2
        tail -n 20 "$roots_dir/$name.log" >&2
        rm -rf "$work"
        return 1
    }
    rm -rf "$target"
    mv "$work" "$target"
    stamp_of "$name" >"$roots_dir/$name.stamp"
    ended=$(date +%s)
    echo "roots.sh: $name built in $((ended - started)) s, $(du -sh "$target" | cut -f1)"
}

mkdir -p "$roots_dir"
status=0
for release in "$@"; do
    # One builder per release at a time, whoever asks.
    exec {lock}>"$roots_dir/$release.lock"
    flock "$lock"
    if [ -d "$roots_dir/$release" ] && [ "$(cat "$roots_dir/$release.stamp" 2>/dev/null)" = "$(stamp_of "$release")" ]; then
        echo "roots.sh: $release cached, $(du -sh "$roots_dir/$release" | cut -f1)"
    else
        build_root "$release" || status=1
    fi
    exec {lock}>&-
done
exit $status

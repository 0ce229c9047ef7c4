#!/usr/bin/env bash
# The Debian package: its contents and control fields, lintian, the
# hardening of the packaged executable, reproducible builds, an install
# into a scratch root, the installed agent running, the unit passing
# systemd's checks and the man page rendering cleanly. How it behaves
# under a running systemd is tests/systemd/test_package.sh.
. "$(dirname "$0")/../e2e/lib.sh" "$@"

if [ -z "${case_name:-}" ]; then
    require_sandbox
    project=$(cd "$here/../.." && pwd)
    DEB=$(PACKAGE_KEEP_TREE=1 "$project/scripts/package" | tail -n 1)
    export DEB="$project/$DEB" project
    [ -f "$DEB" ] || { echo "FAIL: no package built"; exit 1; }
    # The build tree of the package, kept for its compile commands.
    export PACKAGE_SOURCE=$project/build-pkg/source-$(dpkg --print-architecture)
    export PACKAGE_TREE=$(echo "$PACKAGE_SOURCE"/obj-*)
fi

# Installs the package into $WORK/root with dpkg, as a fresh machine would
# (maintainer scripts included), without touching this machine's system.
install_into_scratch_root() {
    ROOT=$WORK/root
    mkdir -p "$ROOT/var/lib/dpkg/info" "$ROOT/var/lib/dpkg/updates"
    touch "$ROOT/var/lib/dpkg/status"
    dpkg --root="$ROOT" --force-script-chrootless --force-depends --log=/dev/null -i "$DEB" \
        >"$WORK/dpkg.log" 2>&1 || fail "dpkg -i failed: $(cat "$WORK/dpkg.log")"
}

contents_and_control_fields() {
    local listing
    listing=$(dpkg-deb -c "$DEB" | awk '$1 !~ /^d/ {print $1, $6}' | sort)
    expect_eq "files" "-rw-r--r-- ./lib/systemd/system/quorvellaagent.service
-rw-r--r-- ./usr/share/doc/quorvellaagent/changelog.gz
-rw-r--r-- ./usr/share/doc/quorvellaagent/copyright
-rw-r--r-- ./usr/share/lintian/overrides/quorvellaagent
-rw-r--r-- ./usr/share/man/man8/quorvellaagent.8.gz
-rwxr-xr-x ./usr/sbin/quorvellaagent" "$listing"
    expect_eq "owners" "root/root" "$(dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u)"
    # bash is Essential, so it needs no dependency; the C library is found
    # by dpkg-shlibdeps.
    [[ $(dpkg-deb -f "$DEB" Depends) == "libc6 (>= "*")" ]] ||
        fail "Depends: $(dpkg-deb -f "$DEB" Depends)"
    expect_eq "architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$DEB" Architecture)"
    expect_eq "version as the build's" "$(sed -n 's/^project(QuorvellaAgent VERSION \([^ ]*\) .*/\1/p' "$project/CMakeLists.txt")" \
        "$(dpkg-deb -f "$DEB" Version)"
    [ -n "$(dpkg-deb -f "$DEB" Description)" ] || fail "no description"
}

# Overrides in debian/ carry the reason for each tag they silence.
lintian_finds_nothing() {
    local report
    report=$(lintian -EvIL +pedantic --tag-display-limit 0 "$DEB" "${DEB%/*}"/quorvellaagent-dbgsym_*"_$(dpkg --print-architecture).deb" 2>&1 |
        grep -v '^N:' | grep -v '^running with root privileges')
    expect_eq "lintian" "" "$report"
}

# The packaged executable carries the hardening of dpkg-buildflags.
packaged_binary_is_hardened() {
    dpkg-deb -x "$DEB" "$WORK/unpacked"
    AGENT=$WORK/unpacked/usr/sbin/quorvellaagent COMPILE_COMMANDS=$PACKAGE_TREE/compile_commands.json \
        SOURCE_DIR=$PACKAGE_SOURCE bash "$here/../checks/hardening.sh" || fail "hardening"
}

# Two builds from copies at different paths, under different umasks, give
# the same bytes, with nothing set by hand.
builds_are_reproducible() {
    local copy
    for copy in one "two/deeper"; do
        "$project/scripts/copy-tree" "$WORK/$copy" || fail "copy to $copy"
    done
    (cd "$WORK/one" && umask 0022 && env -u SOURCE_DATE_EPOCH scripts/package >/dev/null) ||
        fail "first build"
    (cd "$WORK/two/deeper" && umask 0002 && env -u SOURCE_DATE_EPOCH scripts/package >/dev/null) ||
        fail "second build"
    local deb
    for deb in "$WORK"/one/build-pkg/*.deb; do
        cmp "$deb" "$WORK/two/deeper/build-pkg/${deb##*/}" || fail "${deb##*/} differs"
    done
}

installed_agent_runs() {
    install_into_scratch_root
    expect_eq "dpkg's record" "install ok installed" \
        "$(dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Status}' quorvellaagent)"
    AGENT=$ROOT/usr/sbin/quorvellaagent
    PATH=$RECORDER:$PATH start_agent
    wait_for_lines 2
    wait_for_launches 1
    stop_agent
    expect_eq "status lines" "Progress is not running|Start the process" "$(first_lines 2)"
    expect_eq "launches" 1 "$(launch_records)"
}

unit_passes_systemd_checks() {
    install_into_scratch_root
    local unit=$ROOT/lib/systemd/system/quorvellaagent.service
    # systemd checks that ExecStart exists: show it the installed one.
    mount --bind "$ROOT/usr/sbin" /usr/sbin
    local report
    report=$(systemd-analyze verify --man=no "$unit" 2>&1) || fail "verify failed"
    expect_eq "systemd-analyze verify" "" "$report"
    umount /usr/sbin
    # Operators rely on these: restart after any end, players left alone.
    grep -qx 'ExecStart=/usr/sbin/quorvellaagent' "$unit" || fail "ExecStart"
    grep -qx 'Restart=always' "$unit" || fail "Restart"
    grep -qx 'KillMode=process' "$unit" || fail "KillMode"
}

man_page_renders() {
    # Unpacked rather than installed: images that drop documentation
    # (dpkg path-exclude) would skip it on install.
    dpkg-deb -x "$DEB" "$WORK/unpacked"
    local page=$WORK/unpacked/usr/share/man/man8/quorvellaagent.8.gz warnings text
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
    expect_eq "man warnings" "" "$warnings"
    text=$(MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
    local heading
    for heading in NAME SYNOPSIS DESCRIPTION "STATUS LINES" "QUIET WINDOW" ENVIRONMENT SIGNALS \
        "EXIT STATUS" FILES; do
        grep -q "^$heading\$" <<<"$text" || fail "no section $heading"
    done
}

cases contents_and_control_fields lintian_finds_nothing packaged_binary_is_hardened \
    builds_are_reproducible installed_agent_runs unit_passes_systemd_checks man_page_renders

#!/usr/bin/env bash
# The Debian package: its contents and control fields, an install into a
# scratch root, the installed agent running, the unit passing systemd's
# checks and the man page rendering cleanly.
. "$(dirname "$0")/../e2e/lib.sh" "$@"

if [ -z "${case_name:-}" ]; then
    require_sandbox
    project=$(cd "$here/../.." && pwd)
    DEB=$("$project/scripts/package" | tail -n 1)
    export DEB="$project/$DEB"
    [ -f "$DEB" ] || { echo "FAIL: no package built"; exit 1; }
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
    listing=$(dpkg-deb -c "$DEB" | awk '{print $1, $6}')
    grep -qx -- '-rwxr-xr-x ./usr/sbin/quorvellaagent' <<<"$listing" || fail "no executable: $listing"
    grep -qx -- '-rw-r--r-- ./usr/lib/systemd/system/quorvellaagent.service' <<<"$listing" ||
        fail "no unit: $listing"
    grep -qx -- '-rw-r--r-- ./usr/share/man/man8/quorvellaagent.8.gz' <<<"$listing" ||
        fail "no man page: $listing"
    expect_eq "files" 3 "$(grep -vc '/$' <<<"$listing")"
    [[ $(dpkg-deb -f "$DEB" Depends) == *bash* ]] || fail "Depends lacks bash: $(dpkg-deb -f "$DEB" Depends)"
    [[ $(dpkg-deb -f "$DEB" Depends) == *libc6* ]] || fail "Depends lacks libc6"
    [ -n "$(dpkg-deb -f "$DEB" Description)" ] || fail "no description"
}

installed_agent_runs() {
    install_into_scratch_root
    expect_eq "dpkg's record" "install ok installed" \
        "$(dpkg-query --admindir="$ROOT/var/lib/dpkg" -W -f='${Status}' quorvellaagent)"
    AGENT=$ROOT/usr/sbin/quorvellaagent
    PATH=$RECORDER:$PATH start_agent
    wait_for_lines 2
    stop_agent
    expect_eq "status lines" "Progress is not running|Start the process" "$(first_lines 2)"
    expect_eq "launches" 1 "$(launch_records)"
}

unit_passes_systemd_checks() {
    install_into_scratch_root
    local unit=$ROOT/usr/lib/systemd/system/quorvellaagent.service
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

cases contents_and_control_fields installed_agent_runs unit_passes_systemd_checks man_page_renders

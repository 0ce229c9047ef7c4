#!/usr/bin/env bash
# The Debian package: its contents and control fields, lintian, the
# hardening of the packaged executable, reproducible builds, an install
# into a scratch root, the installed agent running, the unit passing
# systemd's checks and the man page rendering cleanly; the fleet's server
# package's lintian, manual, bash completion and version. How it behaves
# under a running systemd is tests/systemd/test_package.sh.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
. "$(dirname "$0")/bare_root.sh"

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
    expect_eq "files" "-rw-r--r-- ./etc/xdg/autostart/quorvellaagent.desktop
-rw-r--r-- ./lib/systemd/system/quorvellaagent.service
-rw-r--r-- ./usr/lib/systemd/user/quorvellaagent-yield.path
-rw-r--r-- ./usr/lib/systemd/user/quorvellaagent-yield.service
-rw-r--r-- ./usr/lib/systemd/user/quorvellaagent.service
-rw-r--r-- ./usr/share/doc/quorvellaagent/changelog.gz
-rw-r--r-- ./usr/share/doc/quorvellaagent/copyright
-rw-r--r-- ./usr/share/lintian/overrides/quorvellaagent
-rw-r--r-- ./usr/share/man/man8/quorvellaagent.8.gz
-rwxr-xr-x ./usr/libexec/quorvellaagent/as-user
-rwxr-xr-x ./usr/libexec/quorvellaagent/start-in-session
-rwxr-xr-x ./usr/libexec/quorvellaagent/user-managers
-rwxr-xr-x ./usr/sbin/quorvellaagent
-rwxr-xr-x ./usr/sbin/quorvellaagent-mode
lrwxrwxrwx ./usr/share/man/man8/quorvellaagent-mode.8.gz" "$listing"
    expect_eq "owners" "root/root" "$(dpkg-deb -c "$DEB" | awk '{print $2}' | sort -u)"
    expect_eq "conffiles" "/etc/xdg/autostart/quorvellaagent.desktop" \
        "$(dpkg-deb -I "$DEB" conffiles)"
    expect_eq "architecture" "$(dpkg --print-architecture)" "$(dpkg-deb -f "$DEB" Architecture)"
    expect_eq "version as the build's" "$(sed -n 's/^project(QuorvellaAgent VERSION \([^ ]*\) .*/\1/p' "$project/CMakeLists.txt")" \
        "$(dpkg-deb -f "$DEB" Version)"
    [ -n "$(dpkg-deb -f "$DEB" Description)" ] || fail "no description"
}

# What each release in the field ships of the packages the Depends line may
# name (bash is Essential and needs no dependency). A dependency on anything
# else, the C library among them, fails until it is checked and added here.
RELEASES="debian-10 debian-11 debian-12 debian-13 ubuntu-20.04 ubuntu-22.04 ubuntu-24.04
raspios-buster raspios-bullseye raspios-bookworm raspios-trixie"
declare -A shipped=(
    [init-system-helpers:debian-10]=1.56+nmu1 [init-system-helpers:debian-11]=1.60
    [init-system-helpers:debian-12]=1.65.2 [init-system-helpers:debian-13]=1.69
    [init-system-helpers:ubuntu-20.04]=1.57 [init-system-helpers:ubuntu-22.04]=1.62
    [init-system-helpers:ubuntu-24.04]=1.66ubuntu1
    [init-system-helpers:raspios-buster]=1.56+nmu1 [init-system-helpers:raspios-bullseye]=1.60
    [init-system-helpers:raspios-bookworm]=1.65.2 [init-system-helpers:raspios-trixie]=1.69
)

# Every dependency is one that every release meets.
depends_is_met_by_every_release() {  # package.deb
    local depends relation name op version release have
    depends=$(dpkg-deb -f "$1" Depends)
    [ -n "$depends" ] || return 0
    while read -r relation; do
        read -r name op version <<<"$(sed 's/[(),]/ /g' <<<"$relation")"
        for release in $RELEASES; do
            have=${shipped[$name:$release]:-}
            if [ -z "$have" ]; then
                fail "${1##*/}: Depends names $name, which no table here says $release ships"
                break
            fi
            [ -z "$op" ] || dpkg --compare-versions "$have" "$op" "$version" ||
                fail "${1##*/}: $release has $name $have, not $op $version"
        done
    done < <(tr ',' '\n' <<<"$depends" | sed 's/^ *//')
}

# The agent is static (no loader, no library), so the package depends on
# no C library and installs on every release in the field.
static_and_installable_everywhere() {
    dpkg-deb -x "$DEB" "$WORK/unpacked"
    local agent=$WORK/unpacked/usr/sbin/quorvellaagent
    expect_eq "program interpreter" "" "$(readelf -lW "$agent" | grep -i 'interpreter')"
    expect_eq "libraries needed" "" "$(readelf -dW "$agent" | grep NEEDED)"
    expect_eq "Depends" "init-system-helpers (>= 1.52)" "$(dpkg-deb -f "$DEB" Depends)"
    depends_is_met_by_every_release "$DEB"
}

# The fleet's server package, built beside the agent's.
fleet_deb() {
    echo "${DEB%/*}/quorvella-fleet_$(dpkg-deb -f "$DEB" Version)_all.deb"
}

# Overrides in debian/ carry the reason for each tag they silence.
lintian_finds_nothing() {
    local report
    report=$(lintian -EvIL +pedantic --tag-display-limit 0 "$DEB" "${DEB%/*}"/quorvellaagent-dbgsym_*"_$(dpkg --print-architecture).deb" \
        "$(fleet_deb)" 2>&1 |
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
    for deb in "$WORK"/one/build-pkg/*.deb "$WORK"/one/build-pkg/*.tar.gz; do
        cmp "$deb" "$WORK/two/deeper/build-pkg/${deb##*/}" || fail "${deb##*/} differs"
    done
}

# The tarball holds the packaged agent, byte for byte, with units and an
# autostart entry that name where the README puts it: /usr/local.
tarball_matches_the_package() {
    local tarball=${DEB%/*}/quorvellaagent-$(dpkg-deb -f "$DEB" Version)-linux-$(dpkg-deb -f "$DEB" Architecture).tar.gz
    [ -f "$tarball" ] || { fail "no tarball beside the package: $tarball"; return; }
    local top=${tarball##*/}
    top=${top%.tar.gz}
    expect_eq "files" "-rw-r--r-- 0/0 $top/etc/xdg/autostart/quorvellaagent.desktop
-rw-r--r-- 0/0 $top/usr/local/lib/systemd/system/quorvellaagent.service
-rw-r--r-- 0/0 $top/usr/local/lib/systemd/user/quorvellaagent-yield.path
-rw-r--r-- 0/0 $top/usr/local/lib/systemd/user/quorvellaagent-yield.service
-rw-r--r-- 0/0 $top/usr/local/lib/systemd/user/quorvellaagent.service
-rwxr-xr-x 0/0 $top/usr/local/libexec/quorvellaagent/as-user
-rwxr-xr-x 0/0 $top/usr/local/libexec/quorvellaagent/start-in-session
-rwxr-xr-x 0/0 $top/usr/local/libexec/quorvellaagent/user-managers
-rwxr-xr-x 0/0 $top/usr/local/sbin/quorvellaagent
-rwxr-xr-x 0/0 $top/usr/local/sbin/quorvellaagent-mode
lrwxrwxrwx 0/0 $top/usr/local/share/man/man8/quorvellaagent-mode.8.gz
-rw-r--r-- 0/0 $top/usr/local/share/man/man8/quorvellaagent.8.gz" \
        "$(tar -tvzf "$tarball" | awk '$1 !~ /^d/ {print $1, $2, $6}' | LC_ALL=C sort -k3)"
    # Installed as the README says: unpacked over /.
    mkdir -p "$WORK/root"
    tar -xzf "$tarball" --strip-components=1 -C "$WORK/root"
    dpkg-deb -x "$DEB" "$WORK/unpacked"
    cmp "$WORK/unpacked/usr/sbin/quorvellaagent" "$WORK/root/usr/local/sbin/quorvellaagent" ||
        fail "the tarball's agent is not the package's"
    local unit
    for unit in system user; do
        expect_eq "$unit unit's Exec lines" \
            "ExecStart=@/usr/local/sbin/quorvellaagent quorvellaagent-$(dpkg-deb -f "$DEB" Version)" \
            "$(grep -E '^Exec[A-Za-z]*=' "$WORK/root/usr/local/lib/systemd/$unit/quorvellaagent.service" | paste -sd'|')"
    done
    expect_eq "autostart entry's Exec" "Exec=/usr/local/libexec/quorvellaagent/start-in-session" \
        "$(grep '^Exec=' "$WORK/root/etc/xdg/autostart/quorvellaagent.desktop")"
    expect_try_exec_names_exec "$WORK/root/etc/xdg/autostart/quorvellaagent.desktop"
    # systemd checks that ExecStart exists: show it the unpacked one.
    mkdir -p /usr/local/sbin
    mount --bind "$WORK/root/usr/local/sbin" /usr/local/sbin
    local report
    report=$(systemd-analyze verify --man=no "$WORK/root/usr/local/lib/systemd/system/quorvellaagent.service" 2>&1) ||
        fail "verify failed"
    expect_eq "systemd-analyze verify" "" "$report"
    umount /usr/local/sbin
}

# Unpacked over / as the README says, the tarball changes no directory that
# was there before: not its mode, owner or group, and not its time unless
# an entry was added to it. The root is a Debian one, where /usr/local and
# the directories in it are 2775 root:staff.
tarball_changes_no_existing_directory() {
    local tarball=${DEB%/*}/quorvellaagent-$(dpkg-deb -f "$DEB" Version)-linux-$(dpkg-deb -f "$DEB" Architecture).tar.gz
    local root=$WORK/debian-root dir
    mkdir -p "$root/etc/xdg/autostart" "$root/usr/lib" "$root/usr/share/man"
    for dir in "" bin etc games include lib man sbin share share/man src; do
        mkdir -p "$root/usr/local/$dir"
        chown root:staff "$root/usr/local/$dir"
        chmod 2775 "$root/usr/local/$dir"
    done
    find "$root" -type d -exec touch -d '2020-01-01 00:00:00' {} +
    # Each directory: its path, mode, owner, group, time and entries.
    directories() {
        local d
        find "$root" -type d | LC_ALL=C sort | while read -r d; do
            local p=${d#"$root"}
            printf '%s %s %s\n' "${p:-/}" "$(stat -c '%a %U:%G %Y' "$d")" \
                "$(ls -A "$d" | paste -sd,)"
        done
    }
    directories >"$WORK/before"
    (umask 022 && tar -xzf "$tarball" --strip-components=1 -C "$root") ||
        { fail "unpacking the tarball failed"; return; }
    directories >"$WORK/after"
    local path mode owner time entries now_mode now_owner now_time now_entries
    while read -r path mode owner time entries; do
        read -r now_mode now_owner now_time now_entries < <(grep "^$path " "$WORK/after" | cut -d' ' -f2-)
        expect_eq "mode and owner of $path" "$mode $owner" "$now_mode $now_owner"
        [ "$entries" != "$now_entries" ] ||
            expect_eq "time of $path, nothing added to it" "$time" "$now_time"
    done <"$WORK/before"
    # The directories it made are as mkdir makes them there (under a
    # setgid /usr/local: group staff and the setgid bit, as Debian means).
    local made=0 probe
    while read -r path _; do
        grep -q "^$path " "$WORK/before" && continue
        made=$((made + 1))
        probe=${root}${path%/*}/.qa-probe
        (umask 022 && mkdir "$probe")
        expect_eq "directory made: $path" "$(stat -c '%a %U:%G' "$probe")" "$(stat -c '%a %U:%G' "$root$path")"
        rmdir "$probe"
    done <"$WORK/after"
    [ "$made" -gt 0 ] || fail "the tarball made no directory: the root is not what this case means"
    [ -x "$root/usr/local/sbin/quorvellaagent" ] || fail "the agent is not in /usr/local/sbin"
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
    local user_unit=$ROOT/usr/lib/systemd/user/quorvellaagent.service
    mkdir -m 700 "$WORK/runtime"
    report=$(XDG_RUNTIME_DIR=$WORK/runtime systemd-analyze --user verify --man=no "$user_unit" 2>&1) ||
        fail "verify of the user unit failed"
    expect_eq "systemd-analyze --user verify" "" "$report"
    umount /usr/sbin
    report=$(desktop-file-validate "$ROOT/etc/xdg/autostart/quorvellaagent.desktop" 2>&1) ||
        fail "desktop-file-validate failed"
    expect_eq "desktop-file-validate" "" "$report"
    expect_try_exec_names_exec "$ROOT/etc/xdg/autostart/quorvellaagent.desktop"
    # The session unit goes and comes with the graphical session, and
    # leaves its players like the system one.
    # The agent's argv[0] names the package's version, for the fleet's
    # process exporter. No program runs before it: the one-agent rule is
    # in conditions on root-owned paths, which no failing helper can turn
    # into a silent skip.
    local exec_start="ExecStart=@/usr/sbin/quorvellaagent quorvellaagent-$(dpkg-deb -f "$DEB" Version)"
    local line
    for line in "$exec_start" \
        Restart=always KillMode=process ConditionUser=!@system \
        ConditionPathExists=!/etc/systemd/system/multi-user.target.wants/quorvellaagent.service \
        ConditionPathExists=!/run/quorvellaagent \
        PartOf=graphical-session.target After=graphical-session.target \
        WantedBy=graphical-session.target; do
        grep -qxF "$line" "$user_unit" || fail "user unit: no $line"
    done
    expect_eq "user unit's Exec lines" "$exec_start" "$(grep -E '^Exec[A-Za-z]*=' "$user_unit")"
    # Operators rely on these: restart after any end, players left alone.
    expect_eq "system unit's Exec lines" "$exec_start" "$(grep -E '^Exec[A-Za-z]*=' "$unit")"
    grep -qxF ConditionPathExists=!/etc/systemd/user/quorvellaagent.service.d/quorvellaagent-mode.conf "$unit" ||
        fail "the system unit does not stay off in session mode"
    grep -qx 'Restart=always' "$unit" || fail "Restart"
    grep -qx 'KillMode=process' "$unit" || fail "KillMode"
}

# Desktops other than systemd's generator run an entry whose program is
# gone and log an error: TryExec= must name the very program Exec= runs.
expect_try_exec_names_exec() {  # desktop-entry
    local exec try_exec
    exec=$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$1")
    try_exec=$(sed -n 's/^TryExec=//p' "$1")
    [ -n "$exec" ] || fail "$1: no Exec="
    expect_eq "$1: TryExec names Exec's program" "$exec" "$try_exec"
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
    for heading in NAME SYNOPSIS DESCRIPTION "STATUS LINES" "QUIET WINDOW" "GRAPHICAL PLAYERS" ENVIRONMENT SIGNALS \
        "EXIT STATUS" FILES; do
        grep -q "^$heading\$" <<<"$text" || fail "no section $heading"
    done
}

# quorvella-fleet's manual renders cleanly and has a section for every verb
# bash completes, and its --version says the package's version.
fleet_package_has_its_manual_completion_and_version() {
    local fleet tool page completion text heading verb verbs
    fleet=$(fleet_deb)
    [ -f "$fleet" ] || { fail "no fleet package beside the agent's: $fleet"; return; }
    dpkg-deb -x "$fleet" "$WORK/fleet"
    page=$WORK/fleet/usr/share/man/man1/quorvella-fleet.1.gz
    completion=$WORK/fleet/usr/share/bash-completion/completions/quorvella-fleet
    [ -f "$page" ] || { fail "no manual page in the fleet package"; return; }
    [ -f "$completion" ] || { fail "no bash completion in the fleet package"; return; }
    expect_eq "fleet man warnings" "" "$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)"
    text=$(MANWIDTH=250 man -E UTF-8 -l "$page" 2>/dev/null)
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS VERBS "JSON OUTPUT" "EXIT STATUS" ENVIRONMENT FILES; do
        grep -qx "$heading" <<<"$text" || fail "fleet manual: no section $heading"
    done
    # What bash offers after the command's name: its verbs.
    verbs=$(bash -c 'source "$1"; COMP_WORDS=(quorvella-fleet ""); COMP_CWORD=1; _quorvella_fleet
        printf "%s\n" "${COMPREPLY[@]}"' bash "$completion")
    [ "$(wc -l <<<"$verbs")" -ge 10 ] || fail "bash completes too few verbs: $verbs"
    for verb in init publish promote rollback list status setup; do
        grep -qx "$verb" <<<"$verbs" || fail "bash does not complete $verb"
    done
    while read -r verb; do
        grep -qx "   $verb" <<<"$text" || fail "fleet manual: no section for $verb"
    done <<<"$verbs"
    tool=$WORK/fleet/usr/share/quorvella-fleet/quorvella-fleet
    expect_eq "quorvella-fleet --version" "quorvella-fleet $(dpkg-deb -f "$fleet" Version)" "$(/usr/bin/python3 "$tool" --version)"
}

# The packaged agent needs nothing from the machine but the kernel.
packaged_agent_runs_in_a_bare_root() {
    dpkg-deb -x "$DEB" "$WORK/unpacked"
    expect_agent_works_in_bare_root "$(dpkg --print-architecture)" "$WORK/unpacked/usr/sbin/quorvellaagent"
}

cases packaged_agent_runs_in_a_bare_root contents_and_control_fields static_and_installable_everywhere lintian_finds_nothing packaged_binary_is_hardened \
    builds_are_reproducible tarball_matches_the_package tarball_changes_no_existing_directory installed_agent_runs unit_passes_systemd_checks man_page_renders \
    fleet_package_has_its_manual_completion_and_version

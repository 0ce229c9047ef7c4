#!/usr/bin/env bash
# The ARM targets, after scripts/cross-test has built them: each cross-built
# agent runs under qemu-user and prints its first status line; armhf uses
# the 64-bit time and file calls; each package carries its architecture, its
# dependency and the same files as the native one, and lintian finds
# nothing in it.
. "$(dirname "$0")/../e2e/lib.sh" "$@"

project=$(cd "$here/../.." && pwd)
: "${CROSS_TARGETS:=arm64 armhf}"
declare -A emulator=([arm64]=qemu-aarch64 [armhf]=qemu-arm)
version=$(dpkg-parsechangelog -l "$project/debian/changelog" -S Version)
deb_of() { echo "$project/build-pkg/quorvellaagent_${version}_$1.deb"; }

# qemu-user runs the agent; the shell it launches is this machine's own.
agents_print_their_first_line() {
    local arch
    for arch in $CROSS_TARGETS; do
        AGENT=$project/build-$arch/quorvellaagent
        clear_output
        "${emulator[$arch]}" "$AGENT" >"$WORK/out" 2>"$WORK/err" </dev/null &
        AGENT_PID=$!
        wait_for_lines 2
        stop_agent
        expect_eq "$arch: first lines" "Progress is not running|Start the process" "$(first_lines 2)"
        expect_eq "$arch: standard error" "" "$(cat "$WORK/err")"
    done
}

# A 32-bit build calls the 64-bit forms, or it stops reading the clock in
# January 2038.
armhf_uses_64_bit_time() {
    [[ " $CROSS_TARGETS " == *" armhf "* ]] || return 0
    local symbols
    symbols=$(readelf --dyn-syms -W "$project/build-armhf/quorvellaagent" | awk '$7 == "UND" {print $8}')
    local call
    for call in __clock_gettime64 __localtime64_r __nanosleep64 readdir64; do
        grep -q "^$call@" <<<"$symbols" || fail "no $call"
    done
    for call in clock_gettime localtime_r nanosleep readdir; do
        grep -q "^$call@" <<<"$symbols" && fail "32-bit $call linked"
    done
}

packages_match_the_native_one() {
    local native arch deb listing
    native=$(deb_of "$(dpkg --print-architecture)")
    listing() { dpkg-deb -c "$1" | awk '{print $1, $2, $6}'; }
    for arch in $CROSS_TARGETS; do
        deb=$(deb_of "$arch")
        expect_eq "$arch: Architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
        [[ $(dpkg-deb -f "$deb" Depends) == "libc6 (>= "*")" ]] ||
            fail "$arch: Depends: $(dpkg-deb -f "$deb" Depends)"
        expect_eq "$arch: files" "$(listing "$native")" "$(listing "$deb")"
        dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/sbin/quorvellaagent >"$WORK/agent-$arch"
        local machine
        machine=$(readelf -h "$WORK/agent-$arch" | sed -n 's/^ *Machine: *//p')
        case $arch in
            arm64) expect_eq "$arch: machine" AArch64 "$machine" ;;
            armhf) expect_eq "$arch: machine" ARM "$machine" ;;
        esac
        local report
        report=$(lintian -EvIL +pedantic --tag-display-limit 0 "$deb" 2>&1 |
            grep -v '^N:' | grep -v '^running with root privileges')
        expect_eq "$arch: lintian" "" "$report"
    done
}

cases agents_print_their_first_line armhf_uses_64_bit_time packages_match_the_native_one

#!/usr/bin/env bash
# The ARM targets, after scripts/cross-test has built them: each packaged
# agent runs under a static qemu-user in a root that holds nothing else, and
# starts the player; armhf's code calls the 64-bit time and file functions;
# each package carries its architecture, dependencies every release meets
# and the same files as the native one, lintian finds nothing in it, and a
# tarball lies beside it.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
. "$(dirname "$0")/bare_root.sh"

project=$(cd "$here/../.." && pwd)
: "${CROSS_TARGETS:=arm64 armhf}"
declare -A emulator=([arm64]=qemu-aarch64 [armhf]=qemu-arm)
version=$(dpkg-parsechangelog -l "$project/debian/changelog" -S Version)
deb_of() { echo "$project/build-pkg/quorvellaagent_${version}_$1.deb"; }

# No multiarch library and no loader: the static agent needs none. One
# case per target, each in a namespace of its own with its own player.
agent_runs_in_a_bare_root() {  # arch
    dpkg-deb -x "$(deb_of "$1")" "$WORK/unpacked"
    expect_agent_works_in_bare_root "$1" "$WORK/unpacked/usr/sbin/quorvellaagent" \
        "$TOOLS_DIR/usr/bin/${emulator[$1]}-static"
}
arm64_agent_runs_in_a_bare_root() { agent_runs_in_a_bare_root arm64; }
# The 32-bit agent on the oldest boards it serves: an ARMv6 (ARM1176, the
# first Raspberry Pis and the Pi Zero).
armhf_agent_runs_in_a_bare_root() { EMULATOR_ARGS="-cpu arm1176" agent_runs_in_a_bare_root armhf; }

# A 32-bit build calls the 64-bit forms, or it stops reading the clock in
# January 2038. The agent is static, so its own objects tell which forms
# it calls (the C library beside them holds both): those of the armhf build
# tree, and those the package's agent was linked from (by the armel
# compiler, kept by scripts/cross-test).
armhf_uses_64_bit_time() {
    [[ " $CROSS_TARGETS " == *" armhf "* ]] || return 0
    local tree
    for tree in "$project/build-armhf" "$project"/build-pkg/source-armhf/obj-*; do
        [ -f "$tree/libquorvella_core.a" ] || { fail "no objects in $tree"; continue; }
        local symbols call
        symbols=$(arm-linux-gnueabihf-nm -u "$tree/libquorvella_core.a" \
            "$tree/CMakeFiles/quorvellaagent.dir/src/main/main.cc.o" 2>/dev/null | awk '{print $2}')
        for call in __clock_gettime64 __localtime64_r __nanosleep64 readdir64; do
            grep -qx "$call" <<<"$symbols" || fail "${tree##*/}: no $call"
        done
        for call in clock_gettime localtime_r nanosleep readdir; do
            grep -qx "$call" <<<"$symbols" && fail "${tree##*/}: 32-bit $call called"
        done
    done
}

packages_match_the_native_one() {
    local native arch deb listing
    native=$(deb_of "$(dpkg --print-architecture)")
    listing() { dpkg-deb -c "$1" | awk '{print $1, $2, $6}'; }
    for arch in $CROSS_TARGETS; do
        deb=$(deb_of "$arch")
        expect_eq "$arch: Architecture" "$arch" "$(dpkg-deb -f "$deb" Architecture)"
        expect_eq "$arch: Depends" "$(dpkg-deb -f "$native" Depends)" "$(dpkg-deb -f "$deb" Depends)"
        [ -f "$(dirname "$deb")/quorvellaagent-$version-linux-$arch.tar.gz" ] || fail "$arch: no tarball"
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

bare_root_cases=()
for target in $CROSS_TARGETS; do bare_root_cases+=("${target}_agent_runs_in_a_bare_root"); done
cases "${bare_root_cases[@]}" armhf_uses_64_bit_time packages_match_the_native_one

#!/usr/bin/env bash
# How the agent links where the machine lacks what a static build needs.
# A stand-in compiler refuses the link options named in its table row, as
# a toolchain without rcrt1.o (no -static-pie) or without any static C
# library (Fedora without glibc-static, say) does; each configuration must
# then link the agent the next best way and say so, or stop with a message
# where a static agent is required (the package declares no dependency on
# the C library). Each agent built is read with readelf: a static-pie has no
# interpreter and is position-independent, a plain static one has neither,
# a dynamic one asks for the loader.
set -u
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d /tmp/qa-static-fallback.XXXXXX)
trap 'rm -rf "$work"' EXIT
passed=0 failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }

compiler=$(command -v g++ || command -v c++) || { echo "SKIP: no C++ compiler"; exit 77; }

# refuses  options the stand-in compiler fails on
# require  QUORVELLA_REQUIRE_STATIC
# expect   how the agent is linked: static-pie, static, dynamic, or stop
# message  what the configure output must say
cases=(
    "none|OFF|static-pie|The agent is linked static-pie"
    "-static-pie|OFF|static|The agent is linked static"
    "-static-pie -static|OFF|dynamic|linked dynamically and runs only where this"
    "-static-pie -static|ON|stop|No static C library or libstdc++ to link the agent with"
)

kind_of() {  # executable
    local headers
    headers=$(readelf -hlW "$1") || return 1
    if grep -q 'INTERP' <<<"$headers"; then
        echo dynamic
    elif grep -q 'Type: *DYN' <<<"$headers"; then
        echo static-pie
    else
        echo static
    fi
}

n=0
for row in "${cases[@]}"; do
    IFS='|' read -r refuses require expect message <<<"$row"
    n=$((n + 1))
    dir=$work/$n
    mkdir -p "$dir"
    cat >"$dir/c++" <<EOF
#!/bin/sh
for arg; do
    for refused in $refuses; do
        [ "\$arg" = "\$refused" ] && { echo "ld: cannot find crt for \$arg (stand-in toolchain)" >&2; exit 1; }
    done
done
exec $compiler "\$@"
EOF
    chmod +x "$dir/c++"
    what="refusing [$refuses], require static $require"
    failed_before=$failed
    cmake -S "$source_dir" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DCMAKE_CXX_COMPILER="$dir/c++" -DQUORVELLA_REQUIRE_STATIC="$require" \
        >"$dir/configure.log" 2>&1
    configured=$?
    grep -qF -- "$message" <(tr -s ' \n' ' ' <"$dir/configure.log") ||
        fail "$what: configure did not say [$message]: $(tail -n 15 "$dir/configure.log")"
    if [ "$expect" = stop ]; then
        [ "$configured" -ne 0 ] || fail "$what: configure went on"
        [ "$failed" -eq "$failed_before" ] && passed=$((passed + 1))
        continue
    fi
    [ "$configured" -eq 0 ] || { fail "$what: configure failed: $(tail -n 15 "$dir/configure.log")"; continue; }
    cmake --build "$dir/build" --target quorvellaagent -j"$(nproc)" >"$dir/build.log" 2>&1 ||
        { fail "$what: build failed: $(tail -n 15 "$dir/build.log")"; continue; }
    got=$(kind_of "$dir/build/quorvellaagent")
    if [ "$got" = "$expect" ]; then
        passed=$((passed + 1))
    else
        fail "$what: the agent is $got, expected $expect"
    fi
done
# The armhf package is built by the armel compiler (ARMv5TE, for every
# 32-bit board); without it the package build stops instead of shipping an
# ARMv7 agent. On a PATH where no compiler is found, armhf stops with the
# compiler's name and amd64 goes on.
empty=$work/empty-path
mkdir -p "$empty"
for arch in armhf amd64; do
    out=$(cd "$source_dir" && env -i PATH="$empty" DEB_HOST_ARCH=$arch "$(command -v make)" -n \
        -f debian/rules clean 2>&1)
    status=$?
    case $arch:$status in
        armhf:0) fail "armhf package build without arm-linux-gnueabi-g++ went on: $out" ;;
        armhf:*) grep -q 'arm-linux-gnueabi-g++ is missing' <<<"$out" &&
            passed=$((passed + 1)) || fail "armhf stopped without naming the compiler: $out" ;;
        amd64:0) passed=$((passed + 1)) ;;
        *) fail "$arch package build stopped: $out" ;;
    esac
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

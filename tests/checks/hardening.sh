#!/usr/bin/env bash
# The release executable carries the hardening it was built with: PIE (a
# static-pie executable is one too), full RELRO (read-only relocations,
# bound at start), a stack that is not executable, and the stack protector
# and _FORTIFY_SOURCE on every compile of the agent's sources.
set -u
agent=${AGENT:?}
compile_commands=${COMPILE_COMMANDS:?}
source_dir=${SOURCE_DIR:?}
passed=0 failed=0
check() {  # what command...
    local what=$1
    shift
    if "$@" >/dev/null 2>&1; then
        passed=$((passed + 1))
    else
        echo "FAIL: $what"
        failed=$((failed + 1))
    fi
}

headers=$(readelf -hlW "$agent")
dynamic=$(readelf -dW "$agent")
check "position-independent executable" grep -q 'Type: *DYN' <<<"$headers"
check "PIE flag" grep -q 'FLAGS_1.*PIE' <<<"$dynamic"
check "RELRO segment" grep -q GNU_RELRO <<<"$headers"
check "bound at start (full RELRO)" grep -qE 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic"
check "no executable stack" grep -q 'GNU_STACK.* RW ' <<<"$headers"
# Neither can be read off the binary: a static one carries the C library's
# own __stack_chk_fail whatever the agent was built with, and the agent makes
# no call that fortification rewrites into a checked one. The compile
# commands show both.
agent_compiles=$(grep '"command":' "$compile_commands" | grep -- "-c $source_dir/src/")
sources=$(grep -c . <<<"$agent_compiles")
protected=$(grep -c -- '-fstack-protector-strong ' <<<"$agent_compiles")
check "every agent source compiled with the stack protector ($protected of $sources)" \
    test "$sources" -gt 0 -a "$protected" -eq "$sources"
fortified=$(grep -- '-O[123s] ' <<<"$agent_compiles" | grep -c -- '-D_FORTIFY_SOURCE=2 ')
check "every agent source compiled with _FORTIFY_SOURCE=2 and optimisation ($fortified of $sources)" \
    test "$sources" -gt 0 -a "$fortified" -eq "$sources"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]

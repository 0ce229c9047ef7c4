#!/usr/bin/env bash
# The operator's demonstration runs to the end and shows every status line,
# in the order of its phases.
set -u
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" != 0 ] || ! unshare --pid --fork --mount-proc --mount true 2>/dev/null; then
    [ "${CI:-}" = true ] && { echo "FAIL: the demo needs root and namespaces"; exit 1; }
    echo "SKIP: the demo needs root and namespaces"
    exit 77
fi
output=$(AGENT=$(realpath "${AGENT:?}") "$here/../../scripts/demo" 2>&1)
status=$?
lines=$(sed -n 's/^ *[0-9:]* *agent: //p' <<<"$output" | paste -sd'|')
expected="Progress is not running|Start the process|Process is running|Process not in running modes|Start the process|Process is running|Not checking|Not checking|Not checking|Process is running"
if [ "$status" -eq 0 ] && [ "$lines" = "$expected" ]; then
    echo "1 passed, 0 failed"
else
    echo "exit status $status; status lines: $lines"
    echo "$output"
    echo "0 passed, 1 failed"
    exit 1
fi

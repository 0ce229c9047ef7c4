# Cases that need no root and no namespace: each is a function run in a
# subshell of its own, which passes when it prints nothing. A case that
# prints "  skipped: WHY" alone is skipped. Prints a line per case and a
# total; returns 1 when any case failed, else 77 (ctest's skip, which
# every test running these declares) when any case was skipped: a run
# that left cases out must not read as a pass. Under CI a case cannot
# skip (skip_case fails it).
run_plain_cases() {  # name...
    local name output passed=0 failed=0 skipped=0
    for name in "$@"; do
        output=$("$name" 2>&1)
        if [ -z "$output" ]; then
            echo "ok   $name"
            passed=$((passed + 1))
        elif [ "$output" = "${output#  skipped: }" ]; then
            echo "FAIL $name"
            echo "$output"
            failed=$((failed + 1))
        else
            echo "skip $name: ${output#  skipped: }"
            skipped=$((skipped + 1))
        fi
    done
    echo "$passed passed, $failed failed, $skipped skipped"
    [ "$failed" -eq 0 ] || return 1
    [ "$skipped" -eq 0 ] || return 77
}

# In a case that cannot run here: skips it, except under CI, where it
# fails. Returns 1 for the case to return at once.
skip_case() {  # why
    if [ "${CI:-}" = true ]; then
        fail "$1 (these tests must run under CI)"
    else
        echo "  skipped: $1"
    fi
    return 1
}

# A test that can't run here skips (exit 77), except under CI, where it
# fails. Sourced by every test script that needs root, namespaces or tools
# that may be missing.
skip_unless_ci() {  # why
    if [ "${CI:-}" = true ]; then
        echo "FAIL: $1 (these tests must run under CI)"
        exit 1
    fi
    echo "SKIP: $1"
    exit 77
}

# shellcheck shell=bash
# The steps of a scenario run on booted machines (test_fleet.sh,
# power_cut.sh): each step says ok or FAIL with its reasons, a step that
# leaves nothing to build on stops the run, and whatever ends the run
# powers the machines off, ends the services it started and keeps the logs
# of a failed run. Needs WORK (a tmpfs of the run's own), LOG (in it) and
# LOG_KEPT (the prefix of the directory a failed run's logs go to); the
# services' pids go in the array services.

passed=0 failed=0 step_failed=0 step=""
services=()
cleanup() {
    local status=$? pid home kept
    if [ "$status" != 0 ] || [ "$failed" != 0 ]; then
        kept=$(mktemp -d "$LOG_KEPT.XXXXXX")
        cp -a "$LOG/." "$kept/" 2>/dev/null
        echo "logs of this run: $kept"
    fi
    machine_poweroff_all >/dev/null 2>&1
    for pid in "${services[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
    for home in "$WORK"/gnupg*; do [ ! -d "$home" ] || gpgconf --homedir "$home" --kill gpg-agent 2>/dev/null; done
    cd /
    umount -l /opt 2>/dev/null
    umount -l "$WORK" 2>/dev/null
    rmdir "$WORK" 2>/dev/null
}
trap cleanup EXIT
trap 'exit 1' TERM INT

begin() { step=$1 step_failed=0 step_started=$(date +%s); }
fail() {
    echo "  $step: $*"
    step_failed=1
}
end() {
    if [ "$step_failed" = 0 ]; then
        echo "ok   $step ($(($(date +%s) - step_started)) s)"
        passed=$((passed + 1))
    else
        echo "FAIL $step"
        failed=$((failed + 1))
    fi
}
# A step that fails leaves nothing sound to build on: the rest is not run.
end_or_stop() {
    end
    [ "$step_failed" = 0 ] && return 0
    finish
}
finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" = 0 ] || exit 1
    exit 0
}

# A root that holds nothing but the agent, /proc, /dev/null, a static
# busybox standing in for bash, the stand-in player and, for a foreign
# agent, a static qemu-user: no C library, no loader, no zone files. The
# agent runs in it (inside a case's namespace), prints its lines and starts
# the player. Sourced after lib.sh.
#   expect_agent_works_in_bare_root WHAT AGENT [EMULATOR]
# Sets BARE_ROOT. The agent's output goes to $WORK/out and $WORK/err.

TOOLS_DIR=${QUORVELLA_TOOLS_DIR:-/var/cache/quorvellaagent-tools}

require_bare_root_tools() {
    [ -x "$TOOLS_DIR/bin/busybox" ] ||
        skip_unless_ci "no static busybox in $TOOLS_DIR (scripts/install-deps bare-root)"
}

make_bare_root() {  # agent [emulator]
    BARE_ROOT=$WORK/bare
    mkdir -p "$BARE_ROOT/bin" "$BARE_ROOT/proc" "$BARE_ROOT/dev" "$BARE_ROOT/opt/QuorvellaPlayer"
    cp "$1" "$BARE_ROOT/quorvellaagent"
    cp "$TOOLS_DIR/bin/busybox" "$BARE_ROOT/bin/busybox"
    [ -z "${2:-}" ] || cp "$2" "$BARE_ROOT/emulator"
    # busybox picks its applet by the name it is called by, and has no
    # "bash": the stand-in hands its arguments to busybox's sh.
    printf '#!/bin/busybox sh\nexec /bin/busybox sh "$@"\n' >"$BARE_ROOT/bin/bash"
    printf '#!/bin/busybox sh\nwhile :; do :; done\n' >"$BARE_ROOT/opt/QuorvellaPlayer/quorvellaplayer"
    chmod 755 "$BARE_ROOT/bin/bash" "$BARE_ROOT/opt/QuorvellaPlayer/quorvellaplayer"
    touch "$BARE_ROOT/dev/null"
    mount --bind /dev/null "$BARE_ROOT/dev/null"
    mount -t proc proc "$BARE_ROOT/proc"
}

# Starts the agent in the root with nothing in its environment but PATH
# and TZ (a POSIX zone string: there are no zone files to read).
start_in_bare_root() {
    clear_output
    local run=(/quorvellaagent)
    # EMULATOR_ARGS: the emulator's options (a CPU to emulate).
    # shellcheck disable=SC2206
    [ -f "$BARE_ROOT/emulator" ] && run=(/emulator ${EMULATOR_ARGS:-} /quorvellaagent)
    env -i PATH=/bin TZ="$TZ" "$(command -v chroot)" "$BARE_ROOT" "${run[@]}" >"$WORK/out" 2>"$WORK/err" </dev/null &
    AGENT_PID=$!
}

# First run: no player, so it launches one through busybox; the player
# comes up. Second run: it finds that player running.
expect_agent_works_in_bare_root() {  # what agent [emulator]
    local what=$1
    require_bare_root_tools
    make_bare_root "$2" "${3:-}"
    expect_eq "$what: the root holds" \
        "$(printf '%s\n' bin bin/bash bin/busybox dev dev/null opt opt/QuorvellaPlayer \
            opt/QuorvellaPlayer/quorvellaplayer proc quorvellaagent ${3:+emulator} | sort | paste -sd' ')" \
        "$(cd "$BARE_ROOT" && find . -mindepth 1 -path ./proc/\* -prune -o -print | sed 's|^\./||' |
            sort | paste -sd' ')"
    start_in_bare_root
    wait_for_lines 2
    expect_eq "$what: first lines" "Progress is not running|Start the process" "$(first_lines 2)"
    local i player=""
    for ((i = 0; i < WAIT_SECONDS * 20; i++)); do
        player=$(pids_named quorvellaplayer)
        [ -n "$player" ] && break
        sleep 0.05
    done
    [ -n "$player" ] || fail "$what: no player was started"
    stop_agent
    start_in_bare_root
    wait_for_lines 1
    stop_agent
    expect_eq "$what: once the player runs" "Process is running" "$(first_lines 1)"
    expect_eq "$what: standard error" "" "$(cat "$WORK/err")"
}

#!/usr/bin/env bash
# One agent per machine under a real systemd, whatever an admin enables and
# in whatever order, and whatever an ordinary user runs or names: the
# system service and session mode, chosen with quorvellaagent-mode or
# enabled as 1.1.0 had it; system accounts (a greeter) never get one; a
# hostile user; a helper that cannot run; mode switches that leave nothing
# of the old mode, live and in an image; removal, and upgrades on Debian 12
# and 13, with session agents running; a new login's display; and what
# quorvellaagent-mode tells in each case. Containers and sessions as in
# test_session.sh (session_lib.sh).
. "$(dirname "$0")/../e2e/lib.sh" "$@"
. "$(dirname "$0")/package_lib.sh"
. "$(dirname "$0")/session_lib.sh"

# The Debian 12 and 13 roots the upgrade case boots: built once, then
# cached (tests/machines/roots.sh).
if [ -z "${case_name:-}" ]; then
    QUORVELLA_ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots} \
        "$(dirname "$0")/../machines/roots.sh" bookworm trixie >/dev/null ||
        { echo "FAIL: the Debian roots could not be built (tests/machines/roots.sh bookworm trixie)"; exit 1; }
fi

OTHER_USER=qaother
GREETER=qagreeter

system_agent_up() { [ "$(active)" = active ]; }
substate() { in_container systemctl show -p SubState --value "$UNIT"; }
MODE_DROP_IN=/etc/systemd/user/$UNIT.d/quorvellaagent-mode.conf
# The mode command, as root; what it printed is kept in $WORK/mode.log.
choose_mode() {  # arguments...
    in_container quorvellaagent-mode "$@" >"$WORK/mode.log" 2>&1 && return 0
    fail "quorvellaagent-mode $*: $(cat "$WORK/mode.log")"
    return 1
}
restarts() { in_container systemctl show -P NRestarts "$UNIT"; }
user_restarts() { user_ctl show -P NRestarts "$UNIT"; }
session_agent_pid() { user_ctl_of "$1" show -P MainPID "$UNIT"; }
# The first line of quorvellaagent-mode, and its line about agents running.
mode_line() { mode_report | head -n 1; }
running_lines() { mode_report | grep '^running:' | paste -sd'|'; }
# The journal has a line a moment after the process wrote it: wait for it.
says() {  # text command... : the command's output holds the text
    local text=$1
    shift
    "$@" | grep -qF -- "$text"
}

# The system service first (as installed), then session mode enabled for
# every user and by the player's user: the session's unit stays off while
# the system agent runs, its restarts included, and at boot the system
# agent is up before any session. The user's journal says why.
system_first_then_session_enables() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    install_pkg this
    wait_until "the system agent" system_agent_up || return
    expect_eq "system mode" "mode: system service" "$(mode_line)"
    expect_eq "system mode: running" \
        "running: the system service's agent, pid $(main_pid), quorvellaagent-$THIS_VERSION" "$(running_lines)"
    in_container systemctl --global enable "$UNIT" >/dev/null 2>&1
    in_container systemctl --user -M "$SESSION_USER@" enable "$UNIT" >/dev/null 2>&1
    start_session_agent
    wait_settled "$SESSION_USER" || return
    expect_eq "session unit" inactive "$(user_active "$UNIT")"
    expect_eq "agents" "root" "$(agent_owners)"
    expect_user_log_says "$SESSION_USER" "ConditionPathExists=!/run/quorvellaagent"
    expect_eq "both enabled" "mode: system service (session mode, enabled as well, stays off)" "$(mode_line)"

    # The system agent ends; while it waits to be restarted, no session
    # agent starts, and its restart is not skipped.
    kill_agent "$(main_pid)" || return
    wait_until "the system unit's restart pause" eval '[ "$(substate)" = auto-restart ]' || return
    user_ctl start "$UNIT"
    expect_eq "system unit when the session unit was started" auto-restart "$(substate)"
    expect_eq "session unit during the restart pause" inactive "$(user_active "$UNIT")"
    wait_until "the system agent's restart" eval '[ "$(restarts)" -ge 1 ] && system_agent_up' || return
    # Active from the fork on: the agent has its name from the exec.
    wait_until "the restarted agent" eval '[ -n "$(agent_owners)" ]'
    expect_eq "agents after the restart" "root" "$(agent_owners)"

    container_reboot || { fail "no reboot"; return; }
    wait_until "the session" session_up || return
    wait_settled "$SESSION_USER" || return
    expect_eq "after a reboot: system agent" active "$(active)"
    # Checked by its manager in this boot, and skipped: not merely never
    # started.
    expect_eq "after a reboot: session unit" inactive "$(user_active "$UNIT")"
    expect_eq "after a reboot: the session unit's condition" no "$(user_ctl show -p ConditionResult --value "$UNIT")"
    [ "$(user_ctl show -p ConditionTimestampMonotonic --value "$UNIT")" -gt 0 ] ||
        fail "after a reboot: the session unit's condition was not checked in this boot"
    expect_eq "after a reboot: agents" "root" "$(agent_owners)"
}

# Session mode chosen for the player's user and its agent running, then
# the system service enabled and started by hand (1.1.0's way back): the
# system unit stays off, and its journal says why; the session agent's own
# restarts go on.
session_first_then_system_enable() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    install_pkg this
    wait_until "the session" session_up || return
    choose_mode session "$SESSION_USER" || return
    wait_until "the session agent" session_agent_up || return
    local agent
    agent=$(session_agent_pid "$SESSION_USER")
    expect_eq "session mode" "mode: session for $SESSION_USER" "$(mode_line)"
    expect_eq "session mode: running" \
        "running: the session agent of $SESSION_USER, pid $agent, quorvellaagent-$THIS_VERSION" "$(running_lines)"

    in_container systemctl enable --now "$UNIT" >/dev/null 2>&1
    wait_settled || return
    expect_eq "system service" "enabled inactive" "$(enabled) $(active)"
    expect_eq "agents" "$SESSION_USER" "$(agent_owners)"
    wait_until "the journal to say why" says "ConditionPathExists=!$MODE_DROP_IN" journal -u "$UNIT" ||
        fail "the journal does not say why: $(journal -u "$UNIT" | tail -n 5)"
    expect_eq "both enabled" "mode: session for $SESSION_USER (the system service, enabled as well, stays off)" \
        "$(mode_line)"

    kill_agent "$agent" || return
    wait_until "the session agent's restart" eval '[ "$(user_restarts)" -ge 1 ] && session_agent_up' || return
    expect_eq "agents after its restart" "$SESSION_USER" "$(agent_owners)"
}

# Session mode enabled as 1.1.0 did it (--global, no user named), its agent
# running; then the system service enabled and started: the session agent
# gives way within seconds, and its user's journal says why. The other
# order is system_first_then_session_enables.
global_session_agent_gives_way() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    install_pkg this
    in_container systemctl disable --now "$UNIT" >/dev/null 2>&1
    in_container systemctl --global enable "$UNIT" >/dev/null 2>&1
    wait_until "the session" session_up || return
    user_ctl start "$UNIT"
    wait_until "the session agent" session_agent_up || return
    expect_eq "before: agents" "$SESSION_USER" "$(agent_owners)"

    in_container systemctl enable --now "$UNIT" >/dev/null 2>&1
    wait_until "one agent, the system's" eval '[ "$(agent_owners)" = root ]' || return
    wait_settled "$SESSION_USER" || return
    expect_eq "after: agents" root "$(agent_owners)"
    expect_eq "after: the session unit" inactive "$(user_active "$UNIT")"
    wait_until "the user's journal to say why" says "the session agent gives way" \
        in_container journalctl --no-pager -o cat _SYSTEMD_USER_UNIT=quorvellaagent-yield.service ||
        fail "his journal: $(in_container journalctl --no-pager -o cat _UID="$(session_uid)" | tail -n 5)"
}

# A display manager's greeter runs as a system account whose manager may
# reach graphical-session.target: under the global enable it gets no agent.
# Enabled in the image, with no systemd running.
greeter_gets_no_agent() {
    DISPLAY_KIND=x11
    boot_fresh greeter_image || return
    wait_until "the greeter's session" session_up_of "$GREETER" || return
    wait_settled "$GREETER" || return
    expect_eq "greeter's unit" inactive "$(user_active_of "$GREETER" "$UNIT")"
    expect_eq "agents" 0 "$(agent_count)"
    expect_user_log_says "$GREETER" 'ConditionUser=!@system'
}
greeter_image() {
    add_session_user "$GREETER" 8 system
    image_in_session_mode_for_everyone
}
image_in_session_mode_for_everyone() {
    install_in_image
    chroot "$CT_ROOT" systemctl disable "$UNIT" >/dev/null 2>&1
    chroot "$CT_ROOT" systemctl --global enable "$UNIT" >/dev/null 2>&1
}

# Session mode chosen for the player's user in the image, and another user
# logged in graphically at the same time: the other never gets an agent,
# before or after the player's user logs out, and his journal says why.
two_users_at_once() {
    DISPLAY_KIND=x11
    boot_fresh two_users_image || return
    wait_until "the first session agent" session_agent_up || return
    log_in "$OTHER_USER"
    wait_until "the second session" session_up_of "$OTHER_USER" || return
    wait_settled "$SESSION_USER" "$OTHER_USER" || return
    expect_eq "second user's unit" inactive "$(user_active_of "$OTHER_USER" "$UNIT")"
    expect_eq "agents" "$SESSION_USER" "$(agent_owners)"
    # The unit names the chosen user by uid and by name, and systemd says
    # the first of them it found unmet.
    local uid
    uid=$(uid_of "$SESSION_USER")
    wait_until "$OTHER_USER's journal to say why" \
        eval 'user_unit_log "$OTHER_USER" | grep -Eq "\(ConditionUser=($uid|$SESSION_USER)\)"' ||
        fail "$OTHER_USER's journal does not say why: $(user_unit_log "$OTHER_USER")"

    end_session
    wait_settled "$SESSION_USER" "$OTHER_USER" || return
    user_ctl_of "$OTHER_USER" start "$UNIT"
    expect_eq "after the first logs out: agents" 0 "$(agent_count)"
}
two_users_image() {
    make_session_user
    add_session_user "$OTHER_USER" 8 no-linger
    install_in_image
    chroot "$CT_ROOT" quorvellaagent-mode session "$SESSION_USER" >"$WORK/mode.log" 2>&1 ||
        fail "quorvellaagent-mode in the image: $(cat "$WORK/mode.log")"
}

# The mode command both ways, with the system agent's player busy (state
# R) and deaf to SIGTERM: each switch ends every player of the old mode
# (SIGKILL after the grace period, and says it checked), starts the new
# agent, which starts its own player, and says so.
mode_command_both_ways() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    in_container sh -c "mkdir -p /opt/QuorvellaPlayer && printf '#!/bin/sh\ntrap \"\" TERM\nrenice -n 19 \$\$ >/dev/null\nwhile :; do :; done\n' \
        >$PLAYER && chmod +x $PLAYER"
    install_pkg this
    wait_until "a player" players_running || return
    wait_until "the session" session_up || return

    choose_mode session "$SESSION_USER" || return
    grep -q "^ended what the system service left running" "$WORK/mode.log" &&
        grep -q "checked: nothing of it is left running$" "$WORK/mode.log" ||
        fail "to session: no word of the root player ended: $(cat "$WORK/mode.log")"
    grep -qx "started the session agent of $SESSION_USER, pid [0-9]*" "$WORK/mode.log" ||
        fail "to session: no word of the start: $(cat "$WORK/mode.log")"
    wait_until "the session's player" eval '[ "$(player_owners)" = "$SESSION_USER" ]'
    expect_eq "to session: players" "$SESSION_USER" "$(player_owners)"
    expect_eq "to session: agents" "$SESSION_USER" "$(agent_owners)"
    expect_eq "to session: system service" "disabled inactive" "$(enabled) $(active)"
    expect_eq "to session: the mode" "mode: session for $SESSION_USER" "$(mode_line)"

    choose_mode system || return
    grep -q "^ended what the session agent of $SESSION_USER left running" "$WORK/mode.log" ||
        fail "to system: no word of the session's player ended: $(cat "$WORK/mode.log")"
    grep -qx "started the system service's agent, pid [0-9]*" "$WORK/mode.log" ||
        fail "to system: no word of the start: $(cat "$WORK/mode.log")"
    wait_until "the root player" eval '[ "$(player_owners)" = root ]'
    expect_eq "to system: players" root "$(player_owners)"
    expect_eq "to system: agents" root "$(agent_owners)"
    expect_eq "to system: the mode" "mode: system service" "$(mode_line)"
}

# Chosen in an image, with no systemd running: the files alone, and at
# first boot the chosen agent, and no other.
mode_command_in_an_image() {
    DISPLAY_KIND=x11
    boot_fresh session_chosen_in_image || return
    grep -qx "no systemd runs here (an image): the agent starts with $SESSION_USER's graphical session" \
        "$WORK/mode.log" || fail "the image's choice: $(cat "$WORK/mode.log")"
    wait_until "the session agent" session_agent_up || return
    wait_settled "$SESSION_USER" || return
    expect_eq "system service" "disabled inactive" "$(enabled) $(active)"
    expect_eq "agents" "$SESSION_USER" "$(agent_owners)"
}
session_chosen_in_image() {
    make_session_user
    install_in_image
    chroot "$CT_ROOT" quorvellaagent-mode session "$SESSION_USER" >"$WORK/mode.log" 2>&1 ||
        fail "quorvellaagent-mode in the image: $(cat "$WORK/mode.log")"
}

# Session mode chosen for the player's user; he is deleted and his uid
# given to another user, who lingers with a graphical session of his own
# (as the next useradd may do): neither the user unit nor the autostart's
# script starts anything for him, and the report says whose the uid was.
reused_uid_gets_no_agent() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    install_pkg this
    choose_mode session "$SESSION_USER" || return
    wait_until "the session agent" session_agent_up || return
    local uid stranger=qastranger
    uid=$(session_uid)
    in_container loginctl disable-linger "$SESSION_USER"
    in_container systemctl stop "user@$uid.service"
    in_container userdel --force --remove "$SESSION_USER" 2>/dev/null
    in_container getent passwd "$SESSION_USER" >/dev/null && { fail "$SESSION_USER was not deleted"; return; }
    add_session_user "$stranger" 7 "uid=$uid"
    expect_eq "the stranger's uid" "$uid" "$(uid_of "$stranger")"
    container_reboot || { fail "no reboot"; return; }
    wait_until "the stranger's session" session_up_of "$stranger" || return
    wait_settled "$stranger" || return
    expect_eq "the unit's conditions for the stranger" no "$(user_ctl_of "$stranger" show -P ConditionResult "$UNIT")"
    on_display_of "$stranger" 7 "$START_IN_SESSION" >"$WORK/start-in-session.log" 2>&1 ||
        fail "the autostart's script as the stranger: $(cat "$WORK/start-in-session.log")"
    wait_settled "$stranger" || return
    expect_eq "agents" "" "$(agent_owners)"
    expect_eq "the stranger's unit" inactive "$(user_active_of "$stranger" "$UNIT")"
    expect_eq "the report" "mode: session for $SESSION_USER (uid $uid), whose uid is now $stranger's: no agent starts for $stranger; choose again with quorvellaagent-mode session USER" \
        "$(mode_line)"
}

# The report, run by root from a directory the player's user can write,
# while that user has made his delegated control groups awkward: a slice
# with a space in its name, holding a group named like the unit one level
# deeper than systemd puts it, with a process of his named quorvellaagent
# in it; and, where a path split at the space would lead, a group of his
# making whose cgroup.procs names that process. The report lists the real
# session agent and his process, each as his, and nothing of his making as
# the system service's.
report_reads_only_the_kernels_groups() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    install_pkg this
    choose_mode session "$SESSION_USER" || return
    wait_until "the session agent" session_agent_up || return
    local real fake groups
    real=$(session_agent_pid "$SESSION_USER")
    groups="/sys/fs/cgroup/user.slice/user-\$(id -u).slice/user@\$(id -u).service"
    as_user systemd-run --user --quiet --unit=qa-awkward -- sh -c "
        d=\"$groups/x y.slice/$UNIT\"
        mkdir -p \"\$d\" && cp /bin/sleep \"\$HOME/quorvellaagent\" || exit 1
        \"\$HOME/quorvellaagent\" 1000 &
        echo \$! >\"\$d/cgroup.procs\"
        mkdir -p /tmp/awkward/y.slice/$UNIT && echo \$! >/tmp/awkward/y.slice/$UNIT/cgroup.procs
        echo \$! >/tmp/awkward/pid
        wait" || { fail "the user could not start his doings"; return; }
    wait_until "his process in his slice" in_container test -s /tmp/awkward/pid || return
    fake=$(in_container cat /tmp/awkward/pid)
    in_container grep -qx "$fake" "/sys/fs/cgroup/user.slice/user-$(session_uid).slice/user@$(session_uid).service/x y.slice/$UNIT/cgroup.procs" ||
        { fail "his process is not in his awkward group"; return; }
    expect_eq "the agents reported from his directory" \
        "$(printf '%s\n' "running: the session agent of $SESSION_USER, pid $real, quorvellaagent-$THIS_VERSION" \
            "running: the session agent of $SESSION_USER, pid $fake, /home/$SESSION_USER/quorvellaagent (not the packaged agent: /home/$SESSION_USER/quorvellaagent)" |
            sort | paste -sd'|')" \
        "$(in_container sh -c 'cd /tmp/awkward && quorvellaagent-mode' | grep '^running:' | sort | paste -sd'|')"
}

# An ordinary lingering user runs a busy process named like the player, and
# starts the packaged user unit, then a unit of his own of that name whose
# process calls itself quorvellaagent: root's player comes back; the
# system agent runs after a restart and after a SIGKILL. With session mode
# chosen for the player's user, the same doings never keep that user's
# agent off.
hostile_user_keeps_no_agent_off() {
    DISPLAY_KIND=x11
    boot_fresh hostile_image || return
    put_player busy
    install_pkg this
    wait_until "the system agent" system_agent_up || return
    wait_until "the hostile user's manager" in_container test -S "/run/user/$(uid_of "$HOSTILE_USER")/systemd/private" ||
        return
    hostile_busy_player_keeps_no_player_off || return
    user_ctl_of "$HOSTILE_USER" start "$UNIT"
    hostile_fake_agent || return
    in_container systemctl restart "$UNIT"
    wait_settled || return
    wait_until "a root agent after a restart" eval '[ "$(root_agents)" -ge 1 ]' || return
    expect_eq "after a restart: root agents" 1 "$(root_agents)"
    kill_agent "$(main_pid)" || return
    wait_until "the system agent's restart" eval '[ "$(restarts)" -ge 1 ] && system_agent_up' || return
    wait_until "a root agent after a SIGKILL" eval '[ "$(root_agents)" -ge 1 ]'
    expect_eq "after a SIGKILL: root agents" 1 "$(root_agents)"

    wait_until "the session" session_up || return
    # His unit refuses to stop: the switch goes through all the same.
    choose_mode session "$SESSION_USER" || return
    grep -q "could not stop the session agent of $HOSTILE_USER" "$WORK/mode.log" ||
        fail "to session: no word of his unit: $(cat "$WORK/mode.log")"
    wait_until "the session agent" session_agent_up || return
    expect_eq "to session: root agents" 0 "$(root_agents)"
    user_ctl_of "$HOSTILE_USER" start "$UNIT"
    hostile_fake_agent || return
    # His desktop's autostart hands nothing over and says nothing: the
    # mode is not his.
    expect_eq "his autostart" "" "$(on_display_of "$HOSTILE_USER" 9 $START_IN_SESSION 2>&1; echo "$?" | grep -vx 0)"
    expect_eq "his manager's DISPLAY" "" "$(user_ctl_of "$HOSTILE_USER" show-environment | grep '^DISPLAY=')"
    user_ctl restart "$UNIT"
    wait_until "the session agent after a restart" session_agent_up || return
    kill_agent "$(session_agent_pid "$SESSION_USER")" || return
    wait_until "the session agent's restart" eval '[ "$(user_restarts)" -ge 1 ] && session_agent_up' || return
    wait_until "the user's agent after a SIGKILL" eval \
        '[ "$(in_container pgrep -cx -u "$SESSION_USER" quorvellaagent)" -ge 1 ]'
    expect_eq "session mode: the player's user's agents" 1 "$(in_container pgrep -cx -u "$SESSION_USER" quorvellaagent)"
    # His busy process named like the player, still there, is not the
    # session agent's player either.
    wait_until "the player's user's player" eval '[ -n "$(in_container pgrep -x -u "$SESSION_USER" quorvellaplayer)" ]'
    in_container systemctl stop qa-busy.service

    # Back to the system service, his unit that refuses to stop running
    # again: the switch goes through, and says what it left to him.
    hostile_fake_agent || return
    choose_mode system || return
    grep -q "could not stop the session agent of $HOSTILE_USER" "$WORK/mode.log" ||
        fail "to system: no word of his unit: $(cat "$WORK/mode.log")"
    wait_settled || return
    expect_eq "to system: root agents" 1 "$(root_agents)"
    expect_eq "to system: the player's user's agents" 0 "$(in_container pgrep -cx -u "$SESSION_USER" quorvellaagent)"

    # A switch that fails (the chosen user masked the unit himself) puts
    # the old mode back, says so and fails.
    user_ctl mask "$UNIT" >/dev/null 2>&1
    if in_container quorvellaagent-mode session "$SESSION_USER" >"$WORK/mode.log" 2>&1; then
        fail "a switch to a masked unit succeeded: $(cat "$WORK/mode.log")"
    fi
    grep -q "the old mode is back: the system service's agent runs" "$WORK/mode.log" ||
        fail "the failed switch: no word of the old mode: $(cat "$WORK/mode.log")"
    wait_settled || return
    expect_eq "after the failed switch: root agents" 1 "$(root_agents)"
    expect_eq "after the failed switch: the mode" "mode: system service" "$(mode_line)"
}
# His busy process named like the player (state R) is no player of root's:
# root's player, killed, is back within two checks (120 s each), and the
# agent's journal says it saw none. It keeps running for the rest of the
# case.
hostile_busy_player_keeps_no_player_off() {
    wait_until "root's player" root_player || return
    # /proc/self, not $$: systemd would take "$$" for its own escape.
    in_container systemd-run --quiet --unit=qa-busy --uid="$HOSTILE_USER" -p Nice=19 \
        sh -c 'printf quorvellaplayer >/proc/self/comm; while :; do :; done'
    wait_until "his busy process" eval \
        '[ "$(in_container ps -u "$HOSTILE_USER" -o comm=,stat= | grep -c "^quorvellaplayer *R")" = 1 ]' || return
    local before
    before=$(journal -u "$UNIT" -t quorvellaagent | grep -c .)
    in_container kill -KILL "$(in_container pgrep -x -u root quorvellaplayer)"
    retry_for 270 1 root_player ||
        fail "root's player not back within 270 s beside his busy process: $(agent_lines | tail -c 200)"
    # Less a check that came just before the kill.
    expect_eq "what the agent saw" "Progress is not running|Start the process" \
        "$(journal -u "$UNIT" -t quorvellaagent | tail -n +$((before + 1)) |
            awk 'seen || $0 != "Process is running" { seen = 1; print }' | head -n 2 | paste -sd'|')"
}
HOSTILE_USER=qahostile
hostile_image() {
    make_session_user
    add_session_user "$HOSTILE_USER" 9
    rm -f "$CT_ROOT/home/$HOSTILE_USER/.config/systemd/user/default.target.wants/qa-session.target"
    cp "$CT_ROOT/bin/sleep" "$CT_ROOT/home/$HOSTILE_USER/quorvellaagent"
    chroot "$CT_ROOT" chown -R "$HOSTILE_USER:" "/home/$HOSTILE_USER"
}
# His own unit of the agent's name, started, its process named as the agent,
# refusing to be stopped; a drop-in of his own clears the conditions of ours.
hostile_fake_agent() {
    local units=/home/$HOSTILE_USER/.config/systemd/user
    printf '[Unit]\nRefuseManualStop=yes\n[Service]\nExecStart=/home/%s/quorvellaagent infinity\n' "$HOSTILE_USER" |
        in_container runuser -u "$HOSTILE_USER" -- tee "$units/$UNIT" >/dev/null
    in_container runuser -u "$HOSTILE_USER" -- mkdir -p "$units/$UNIT.d"
    printf '[Unit]\nConditionUser=\n' |
        in_container runuser -u "$HOSTILE_USER" -- tee "$units/$UNIT.d/zz-mine.conf" >/dev/null
    user_ctl_of "$HOSTILE_USER" daemon-reload
    # Started, not restarted: his unit refuses a restart as it does a stop.
    user_ctl_of "$HOSTILE_USER" start "$UNIT"
    wait_until "the hostile user's own agent" eval \
        '[ -n "$(in_container pgrep -x -u "$HOSTILE_USER" quorvellaagent)" ]' && return
    fail "his unit: $(user_ctl_of "$HOSTILE_USER" status "$UNIT" 2>&1 | tail -n 4 | paste -sd'|')"
    return 1
}
root_agents() { in_container pgrep -cx -u root quorvellaagent; }
root_player() { in_container pgrep -x -u root quorvellaplayer >/dev/null; }
# SIGKILL to an agent by its pid; a unit with no main pid shows 0, and
# kill -KILL 0 would end the test's own process group.
kill_agent() {  # pid
    [ "${1:-0}" -gt 0 ] || { fail "no agent to kill (main pid [${1:-}])"; return 1; }
    in_container kill -KILL "$1"
}

# What root runs as a user, run from root's terminal (a pty): the mode
# command's and the upgrade's calls to a user's manager reach a process of
# his that holds no terminal and no descriptor of root's (the user serves
# his manager's socket himself and looks at whoever connects); and a
# process that stops itself, ignores SIGTERM and leaves a child in a
# session of its own ends, all of it, within as-user's bound.
user_commands_bounded_and_detached() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    install_pkg this
    local uid socket
    uid=$(session_uid)
    socket=/run/user/$uid/systemd/private
    wait_until "the user's manager" in_container test -S "$socket" || return
    printf '%s\n' "$PEER_RECORDER" | in_container tee /tmp/qa-peers.py >/dev/null
    as_user sh -c "python3 /tmp/qa-peers.py $socket /tmp/qa-peers.log </dev/null >/dev/null 2>&1 &"
    wait_until "his own server on the socket" in_container test -e /tmp/qa-peers.log || return

    in_container script -qec "quorvellaagent-mode system" /dev/null >"$WORK/mode.log" 2>&1
    in_container script -qec "dpkg -i $QA_DEBS/this.deb" /dev/null >"$WORK/dpkg.log" 2>&1
    local peers
    peers=$(in_container cat /tmp/qa-peers.log)
    [ "$(grep -c '^pid' <<<"$peers")" -ge 2 ] ||
        fail "his server saw fewer than two calls: [$peers] mode: $(tail -n 3 "$WORK/mode.log")"
    local line
    while read -r line; do
        # No controlling terminal; 0 on /dev/null, 1 and 2 on pipes; the
        # rest its own (its socket to the manager, none of them a terminal).
        [[ $line =~ ^pid\ [0-9]+\ session\ [0-9]+\ tty\ 0\ fds\ 0:/dev/null,1:pipe:[^,]*,2:pipe: ]] &&
            [[ $line != */dev/pts* && $line != */dev/tty* ]] ||
            fail "a call as the user held more of root's: $line"
    done <<<"$peers"

    # Bound 3 s and grace 2 s; unbounded, this would never return. The
    # script notes its own pid and its child's before it stops itself:
    # what is checked gone below is known to have run.
    local start elapsed status
    start=$(date +%s)
    printf '%s\n' 'trap "" TERM' 'setsid sh -c "exec sleep 1001" &' 'echo $! >/tmp/qa-stops.child' \
        'echo $$ >/tmp/qa-stops.pid' 'kill -STOP $$' | in_container tee /tmp/qa-stops.sh >/dev/null
    in_container script -qec "/usr/libexec/quorvellaagent/as-user 3 $uid sh /tmp/qa-stops.sh" /dev/null \
        >"$WORK/as-user.log" 2>&1
    status=$?
    elapsed=$(($(date +%s) - start))
    [ "$elapsed" -lt 20 ] || fail "as-user took ${elapsed}s with a bound of 3s"
    # Ended by the bound: 1 (the unit timed out), as the script says; 0
    # would be a command that ended by itself, 2 as-user's own refusal.
    expect_eq "as-user's status when its bound ended the command" 1 "$status"
    expect_eq "as-user's output (the command printed nothing)" "" "$(tr -d '\r' <"$WORK/as-user.log")"
    local pid child
    pid=$(in_container cat /tmp/qa-stops.pid 2>/dev/null)
    child=$(in_container cat /tmp/qa-stops.child 2>/dev/null)
    [[ $pid =~ ^[0-9]+$ && $child =~ ^[0-9]+$ ]] ||
        { fail "the command never ran as the user: pid [$pid], its child [$child]"; return; }
    expect_eq "his processes left of it" "" "$(in_container ps -o pid=,stat=,args= -p "$pid,$child")"
    expect_eq "his processes named like it" "" "$(in_container pgrep -u "$uid" -f 'qa-stops|sleep 1001')"
}
# His own server on his manager's private socket: for each process that
# connects, its pid, session, terminal and descriptors, one line; then it
# hangs up.
PEER_RECORDER='import os, socket, struct, sys
path, log = sys.argv[1], sys.argv[2]
os.unlink(path)
server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(path)
server.listen(8)
open(log, "a").close()
while True:
    conn, _ = server.accept()
    pid = struct.unpack("3i", conn.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
    try:
        fds = sorted(os.listdir("/proc/%d/fd" % pid), key=int)
        links = ",".join("%s:%s" % (fd, os.readlink("/proc/%d/fd/%s" % (pid, fd))) for fd in fds)
        fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
        line = "pid %d session %s tty %s fds %s" % (pid, fields[3], fields[4], links)
    except OSError as error:
        line = "pid %d unreadable: %s" % (pid, error)
    with open(log, "a") as out:
        out.write(line + "\n")
    conn.close()'

# The helper the units ran before the agent, made non-executable: the
# system agent runs after a restart, and so does a session agent (or the
# unit fails): never inactive and silent.
helper_not_executable() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    install_pkg this
    wait_until "the system agent" system_agent_up || return
    in_container chmod -x /usr/sbin/quorvellaagent-mode
    in_container systemctl restart "$UNIT"
    wait_settled || return
    running_or_failed "system" "$(active)" "$(root_agents)"

    in_container chmod +x /usr/sbin/quorvellaagent-mode
    wait_until "the session" session_up || return
    choose_mode session "$SESSION_USER" || return
    in_container chmod -x /usr/sbin/quorvellaagent-mode
    user_ctl restart "$UNIT"
    wait_settled "$SESSION_USER" || return
    running_or_failed "session" "$(user_active "$UNIT")" "$(in_container pgrep -cx -u "$SESSION_USER" quorvellaagent)"
}
running_or_failed() {  # what state agents
    [ "$2 $3" = "active 1" ] || [ "$2" = failed ] || fail "$1: the unit is [$2] with $3 agents: neither running nor failed"
}

# Removal with session mode on and its agent running: the agent stops (the
# program is going), the player stays, and the autostart entry, a
# configuration file that stays, is left out by desktops now that its
# program is gone.
remove_stops_session_agents() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    put_x11_player
    install_pkg this
    wait_until "the session" session_up || return
    switch_to_session_mode
    start_session_agent
    wait_until "the player's window" player_window_shown || return
    local player
    player=$(player_ids)
    dpkg_in -r quorvellaagent || fail "remove failed: $(cat "$WORK/dpkg.log")"
    expect_eq "session agent after remove" inactive "$(user_active "$UNIT")"
    expect_eq "agents after remove" 0 "$(agent_count)"
    expect_eq "player after remove" "$player" "$(player_ids)"
    in_container test -f "$AUTOSTART" || fail "the autostart entry went with remove"
    # Other desktops run an entry whose program is gone: TryExec= names it.
    expect_eq "the entry's TryExec" "$(in_container sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$AUTOSTART")" \
        "$(in_container sed -n 's/^TryExec=//p' "$AUTOSTART")"
    # systemd's autostart generator, as desktops, honours TryExec: shown
    # the entry without the line that makes it skip the entry, it makes no
    # unit of it now.
    local generator=/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator
    as_user mkdir -p /tmp/plain/autostart /tmp/generated
    in_container sh -c "grep -v X-systemd-skip $AUTOSTART >/tmp/plain/autostart/quorvellaagent.desktop"
    as_user env XDG_CONFIG_DIRS=/tmp/plain $generator /tmp/generated /tmp/generated /tmp/generated
    expect_eq "units generated from the entry after remove" "" "$(in_container ls /tmp/generated | grep -i quorvella)"
}

# Session mode as 1.1.0 chose it (the system service off, the user unit
# enabled for every user), its agent running on a Debian 12 and a Debian 13
# machine: after an upgrade the agent runs the new version, and still one.
upgrade_restarts_session_agents() {
    local release
    for release in bookworm trixie; do
        upgrade_with_a_session_agent "$release" || return
    done
}
upgrade_with_a_session_agent() {  # release
    trap_poweroff
    CT_NAME=qa-up-$1-$$
    machine_create "$CT_NAME" "$ROOTS_DIR/$1" || { fail "$1: no machine"; return 1; }
    CT_ROOT=$(machine_root "$CT_NAME")
    mkdir -p "$CT_ROOT$QA_DEBS" "$CT_ROOT/var/lib/systemd/linger"
    cp "$DEB" "$CT_ROOT$QA_DEBS/this.deb"
    cp "$DEB_NEXT" "$CT_ROOT$QA_DEBS/next.deb"
    chroot "$CT_ROOT" useradd --create-home --shell /bin/sh "$SESSION_USER"
    touch "$CT_ROOT/var/lib/systemd/linger/$SESSION_USER"
    container_boot || { fail "$1: the machine did not boot"; return 1; }
    install_pkg this
    in_container systemctl disable --now "$UNIT" >/dev/null 2>&1
    in_container systemctl --global enable "$UNIT" >/dev/null 2>&1
    wait_until "$1: the user's manager" in_container test -S "/run/user/$(session_uid)/systemd/private" || return 1
    user_ctl start "$UNIT"
    wait_until "$1: the session agent" session_agent_up || return 1
    expect_eq "$1: the session agent before the upgrade" "quorvellaagent-$THIS_VERSION" "$(session_agent_argv0)"
    install_pkg next
    wait_until "$1: the session agent after the upgrade" session_agent_up || return 1
    expect_eq "$1: the session agent after the upgrade" "quorvellaagent-$NEXT_VERSION" "$(session_agent_argv0)"
    expect_eq "$1: agents after the upgrade" "$SESSION_USER" "$(agent_owners)"
    container_poweroff
}
session_agent_argv0() {
    in_container cat "/proc/$(session_agent_pid "$SESSION_USER")/cmdline" | tr '\0' '\n' | head -n 1
}
ROOTS_DIR=${QUORVELLA_ROOTS_DIR:-/var/cache/quorvellaagent-roots}

AUTOSTART=/etc/xdg/autostart/quorvellaagent.desktop
START_IN_SESSION=/usr/libexec/quorvellaagent/start-in-session

# A session without graphical-session.target under a manager that outlives
# its logins. The first login, on :7, finds WAYLAND_DISPLAY left from an
# earlier Wayland login: the agent and its player get :7 and no
# WAYLAND_DISPLAY. Run again in the same session, the agent is left alone.
# After a logout and a login on :8, the agent is restarted with :8, and the
# player it starts draws there.
relogin_gives_the_new_display() {
    DISPLAY_KIND=x11 SESSION_KIND=without-target
    boot_fresh relogin_image || return
    put_x11_player
    wait_until "the stand-in session" eval '[ "$(user_active qa-session.target)" = active ]' || return
    user_ctl set-environment WAYLAND_DISPLAY=wayland-0
    on_display_of "$SESSION_USER" 7 $START_IN_SESSION
    wait_until "the session agent" session_agent_up || return
    wait_until "the player's window on :7" player_window_shown_on "$SESSION_USER" 7 || return
    local environment agent
    environment=$(player_environment "$(player_ids)")
    grep -qx "DISPLAY=:7" <<<"$environment" || fail "first login: the player has no DISPLAY=:7"
    expect_eq "first login: the player's WAYLAND_DISPLAY" "" "$(grep '^WAYLAND_DISPLAY=' <<<"$environment")"
    expect_eq "first login: the manager's WAYLAND_DISPLAY" "" "$(user_ctl show-environment | grep '^WAYLAND_DISPLAY=')"
    agent=$(session_agent_pid "$SESSION_USER")
    on_display_of "$SESSION_USER" 7 $START_IN_SESSION
    expect_eq "run again: the same agent" "$agent" "$(session_agent_pid "$SESSION_USER")"

    user_ctl stop qa-session.target
    wait_until "the player to end with its display" no_players || return
    user_ctl start qa-display-8.service
    on_display_of "$SESSION_USER" 8 $START_IN_SESSION
    wait_until "the session agent" session_agent_up || return
    [ "$(session_agent_pid "$SESSION_USER")" != "$agent" ] || fail "second login: the agent was not restarted"
    wait_until "the player's window on :8" player_window_shown_on "$SESSION_USER" 8 || return
    grep -qx "DISPLAY=:8" <<<"$(player_environment "$(player_ids)")" ||
        fail "second login: the player has no DISPLAY=:8"
    expect_eq "agents" 1 "$(agent_count)"
}
relogin_image() {
    build_image_in_session_mode
    x11_display_unit 8 | sed '/set-environment/d; /PartOf=/d' >"$CT_ROOT$USER_UNITS/qa-display-8.service"
    chroot "$CT_ROOT" chown "$SESSION_USER:" "$USER_UNITS/qa-display-8.service"
}

# Another user's home holds a file system that never answers (FUSE, its
# server reading no request), where the report and a switch look for his
# own enables of the unit: the report ends, naming that home unseen, and
# both switches complete, saying that his manager (held up reading his
# units there) did not answer, and end what he runs in a group of the
# unit's name, however deep. Each command runs under a bound of its own
# here: unbounded, it would never return.
hung_home_holds_nothing_up() {
    DISPLAY_KIND=x11
    trap_poweroff
    container_create "qa-$$"
    mkdir -p "$CT_ROOT$QA_DEBS"
    cp "$DEB" "$CT_ROOT$QA_DEBS/this.deb"
    make_session_user
    add_session_user "$OTHER_USER" 8
    machine_boot "$CT_NAME" --private-network --bind=/dev/fuse || { fail "the container did not boot"; return 1; }
    install_pkg this
    wait_until "the session" session_up || return
    # A process of his in a group of the unit's name, nested deeper than
    # systemd would put it, made while his manager still answers.
    local other_uid group hidden
    other_uid=$(uid_of "$OTHER_USER")
    group=/sys/fs/cgroup/user.slice/user-$other_uid.slice/user@$other_uid.service/app.slice/qa.slice/$UNIT
    user_ctl_of "$OTHER_USER" start qa-hidden.service >/dev/null 2>&1 ||
        as_user_named "$OTHER_USER" systemd-run --user --quiet --unit qa-hidden sleep 100000
    hidden=$(user_ctl_of "$OTHER_USER" show -P MainPID qa-hidden.service)
    as_user_named "$OTHER_USER" sh -c "mkdir -p '$group' && echo $hidden >'$group/cgroup.procs'" ||
        { fail "no group of his named like the unit"; return; }
    printf '%s\n' "$HUNG_FUSE" | in_container tee /tmp/qa-hung.py >/dev/null
    in_container systemd-run --quiet --unit qa-hung python3 /tmp/qa-hung.py "/home/$OTHER_USER/.config" \
        "$(uid_of "$OTHER_USER")" || { fail "no hung file system"; return; }
    wait_until "the hung file system" in_container test -e /tmp/qa-hung.ready || return
    # It hangs whoever looks: a stat of it would not return.
    local status
    in_container timeout -k 1 3 stat "/home/$OTHER_USER/.config/systemd" >/dev/null 2>&1
    status=$?
    case $status in 124 | 137) ;; *) fail "a stat in his home returned ($status), where it should hang" ;; esac

    in_container timeout -k 5 120 quorvellaagent-mode >"$WORK/report.log" 2>&1
    expect_eq "the report's status" 0 "$?"
    grep -qF "session mode enabled by users: unknown for $OTHER_USER (" "$WORK/report.log" ||
        fail "the report does not count his home unseen: $(cat "$WORK/report.log")"
    local verb
    for verb in "session $SESSION_USER" system; do
        # shellcheck disable=SC2086 # the verb and its argument
        in_container timeout -k 5 240 quorvellaagent-mode $verb >"$WORK/mode-${verb%% *}.log" 2>&1
        expect_eq "quorvellaagent-mode $verb: its status" 0 "$?"
        grep -qF "the systemd manager of $OTHER_USER did not answer" "$WORK/mode-${verb%% *}.log" ||
            fail "quorvellaagent-mode $verb does not say his manager did not answer: $(cat "$WORK/mode-${verb%% *}.log")"
    done
    wait_until "the system agent" system_agent_up || return
    expect_eq "agents" root "$(agent_owners)"
    # His manager said nothing: his group of the unit's name was found
    # from root's side, at its depth, and ended.
    # (Its parent, his manager, is held up and cannot reap it: ended is a
    # zombie or gone.)
    local state
    state=$(in_container ps -o stat= -p "$hidden")
    case $state in "" | Z*) ;; *) fail "his process in the group named like the unit still runs ($state)" ;; esac
    grep -qF "ended what the session agent of $OTHER_USER left running" "$WORK/mode-session.log" ||
        fail "the switch to session mode does not say it ended his group: $(cat "$WORK/mode-session.log")"
}
# A FUSE file system mounted (as root, open to every user) that never reads
# its device: every request to it waits until the caller is killed.
HUNG_FUSE='import os, subprocess, sys, time
target, uid = sys.argv[1], sys.argv[2]
fd = os.open("/dev/fuse", os.O_RDWR)
options = "fd=%d,rootmode=40000,user_id=%s,group_id=%s,allow_other" % (fd, uid, uid)
subprocess.run(["mount", "-t", "fuse", "-o", options, "qahung", target], pass_fds=[fd], check=True)
open("/tmp/qa-hung.ready", "w").close()
time.sleep(10 ** 6)'

# Session mode chosen for the player's user, whose session on seat0 runs
# on :7. The same user logs in again with no seat (as a remote desktop
# does) on :8: that login hands nothing over, the agent keeps running with
# :7 and the manager keeps :7 for the agents it starts later, and the
# journal says why. A later login on seat0 is handed over as before. A
# seat named in the mode command that logind would not name is refused.
second_login_keeps_the_seat_display() {
    DISPLAY_KIND=x11 SESSION_KIND=without-target
    boot_fresh relogin_image || return
    put_x11_player
    wait_until "the stand-in session" eval '[ "$(user_active qa-session.target)" = active ]' || return
    choose_mode session "$SESSION_USER" || return
    in_container quorvellaagent-mode session "$SESSION_USER" --seat 'seat0;x' >"$WORK/bad-seat.log" 2>&1 &&
        fail "a seat named 'seat0;x' was accepted"
    grep -q 'no seat is named' "$WORK/bad-seat.log" || fail "the refused seat: $(cat "$WORK/bad-seat.log")"
    grep -qx 'X-QuorvellaAgentSeat=seat0' <<<"$(in_container cat "$MODE_DROP_IN")" ||
        fail "the drop-in names no seat0 after the refused choice: $(in_container cat "$MODE_DROP_IN")"

    log_in_to 7 seat0 || return
    wait_until "the session agent" session_agent_up || return
    wait_until "the player's window on :7" player_window_shown_on "$SESSION_USER" 7 || return
    local agent
    agent=$(session_agent_pid "$SESSION_USER")
    grep -qx "DISPLAY=:7" <<<"$(agent_environment "$agent")" || fail "the agent has no DISPLAY=:7"

    user_ctl start qa-display-8.service
    log_in_to 8 "" || return
    expect_eq "the remote login: its session's seat" "" "$(login_seat 8)"
    wait_until "the journal to say why" says "is on no seat, not seat0" \
        in_container journalctl --no-pager -o cat -t quorvellaagent-start-in-session ||
        fail "no line of quorvellaagent-start-in-session in the journal"
    expect_eq "the remote login: the agent" "$agent" "$(session_agent_pid "$SESSION_USER")"
    expect_eq "the remote login: the manager's DISPLAY" "DISPLAY=:7" \
        "$(user_ctl show-environment | grep '^DISPLAY=')"
    player_window_shown_on "$SESSION_USER" 7 || fail "the remote login: no player on :7"
    expect_eq "agents" 1 "$(agent_count)"

    # The seat's own next login (the first one gone) is the kiosk's.
    in_container systemctl stop qa-login-7.service
    log_in_to 8 seat0 again || return
    wait_until "the agent restarted with :8" eval \
        '[ "$(session_agent_pid "$SESSION_USER")" != "$agent" ] && session_agent_up' || return
    grep -qx "DISPLAY=:8" <<<"$(agent_environment "$(session_agent_pid "$SESSION_USER")")" ||
        fail "the seat's next login: the agent has no DISPLAY=:8"
}
agent_environment() { in_container cat "/proc/$1/environ" | tr '\0' '\n'; }
# A login of the player's user, as a display manager makes one: a logind
# session (through PAM, as pam_systemd registers it) on the seat given, or
# on none, that runs the autostart's script on display :N and stays.
log_in_to() {  # number seat [again]
    local unit=qa-login-$1${3:+-$3} seat=()
    [ -z "$2" ] || seat=(-E XDG_SEAT="$2")
    in_container systemd-run --quiet --unit "$unit" -p PAMName=login -p User="$SESSION_USER" \
        -E XDG_SESSION_TYPE=x11 -E XDG_SESSION_CLASS=user "${seat[@]}" \
        -E DISPLAY=":$1" -E XAUTHORITY="$(xauthority_of "$SESSION_USER" "$1")" \
        sh -c "$START_IN_SESSION >/tmp/$unit.log 2>&1; echo status \$? >>/tmp/$unit.log; exec sleep infinity" ||
        { fail "no login on :$1"; return 1; }
    wait_until "the login on :$1 to run its autostart" in_container grep -qs '^status' "/tmp/$unit.log" || return
    grep -qx 'status 0' <<<"$(in_container cat "/tmp/$unit.log")" ||
        fail "the autostart of the login on :$1: $(in_container cat "/tmp/$unit.log")"
}
# The seat of the logind session of the login on :N.
login_seat() {  # number
    local pid
    pid=$(in_container systemctl show -P MainPID "qa-login-$1.service")
    in_container loginctl show-session -p Seat --value \
        "$(in_container cat "/proc/$pid/environ" | tr '\0' '\n' | sed -n 's/^XDG_SESSION_ID=//p')"
}

# The cases boot a machine each and mostly wait on it: three at a time
# (QA_CASE_JOBS), the longest first, so that the hostile user's wait for
# two of the agent's checks runs beside the rest.
# shellcheck disable=SC2034 # read by run_cases (tests/e2e/lib.sh)
CASE_JOBS=${QA_CASE_JOBS:-3}
cases hostile_user_keeps_no_agent_off hung_home_holds_nothing_up mode_command_both_ways \
    user_commands_bounded_and_detached session_first_then_system_enable system_first_then_session_enables \
    upgrade_restarts_session_agents reused_uid_gets_no_agent report_reads_only_the_kernels_groups \
    helper_not_executable relogin_gives_the_new_display second_login_keeps_the_seat_display \
    remove_stops_session_agents global_session_agent_gives_way two_users_at_once mode_command_in_an_image \
    greeter_gets_no_agent

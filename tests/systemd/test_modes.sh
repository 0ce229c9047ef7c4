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
    expect_user_log_says "$OTHER_USER" "ConditionUser=$(uid_of "$SESSION_USER")"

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
    in_container sh -c "mkdir -p /opt/QuorvellaPlayer && printf '#!/bin/sh\ntrap \"\" TERM\nwhile :; do :; done\n' \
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

# An ordinary lingering user starts the packaged user unit, then a unit of
# his own of that name whose process calls itself quorvellaagent: the
# system agent runs after a restart and after a SIGKILL. With session mode
# chosen for the player's user, the same doings never keep that user's
# agent off.
hostile_user_keeps_no_agent_off() {
    DISPLAY_KIND=x11
    boot_fresh hostile_image || return
    install_pkg this
    wait_until "the system agent" system_agent_up || return
    wait_until "the hostile user's manager" in_container test -S "/run/user/$(uid_of "$HOSTILE_USER")/systemd/private" ||
        return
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
    choose_mode session "$SESSION_USER" || return
    wait_until "the session agent" session_agent_up || return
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
}
HOSTILE_USER=qahostile
hostile_image() {
    make_session_user
    add_session_user "$HOSTILE_USER" 9
    rm -f "$CT_ROOT/home/$HOSTILE_USER/.config/systemd/user/default.target.wants/qa-session.target"
    cp "$CT_ROOT/bin/sleep" "$CT_ROOT/home/$HOSTILE_USER/quorvellaagent"
    chroot "$CT_ROOT" chown -R "$HOSTILE_USER:" "/home/$HOSTILE_USER"
}
# His own unit of the agent's name, started, its process named as the agent;
# a drop-in of his own clears the conditions of ours.
hostile_fake_agent() {
    local units=/home/$HOSTILE_USER/.config/systemd/user
    printf '[Service]\nExecStart=/home/%s/quorvellaagent infinity\n' "$HOSTILE_USER" |
        in_container runuser -u "$HOSTILE_USER" -- tee "$units/$UNIT" >/dev/null
    in_container runuser -u "$HOSTILE_USER" -- mkdir -p "$units/$UNIT.d"
    printf '[Unit]\nConditionUser=\n' |
        in_container runuser -u "$HOSTILE_USER" -- tee "$units/$UNIT.d/zz-mine.conf" >/dev/null
    user_ctl_of "$HOSTILE_USER" daemon-reload
    user_ctl_of "$HOSTILE_USER" restart "$UNIT"
    wait_until "the hostile user's own agent" eval \
        '[ -n "$(in_container pgrep -x -u "$HOSTILE_USER" quorvellaagent)" ]' && return
    fail "his unit: $(user_ctl_of "$HOSTILE_USER" status "$UNIT" 2>&1 | tail -n 4 | paste -sd'|')"
    return 1
}
root_agents() { in_container pgrep -cx -u root quorvellaagent; }
# SIGKILL to an agent by its pid; a unit with no main pid shows 0, and
# kill -KILL 0 would end the test's own process group.
kill_agent() {  # pid
    [ "${1:-0}" -gt 0 ] || { fail "no agent to kill (main pid [${1:-}])"; return 1; }
    in_container kill -KILL "$1"
}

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

cases system_first_then_session_enables session_first_then_system_enable greeter_gets_no_agent \
    two_users_at_once mode_command_both_ways mode_command_in_an_image hostile_user_keeps_no_agent_off \
    helper_not_executable remove_stops_session_agents relogin_gives_the_new_display \
    upgrade_restarts_session_agents

#!/usr/bin/env bash
# One agent per machine under a real systemd, whatever an admin enables and
# in whatever order: the system service and session mode, for every user
# or per user; system accounts (a greeter) never get one; two users logged
# in at once; a mode switch that leaves no player of the old mode; removal
# with session agents running; a new login's display; and what
# quorvellaagent-mode tells in each case. Containers and sessions as in
# test_session.sh (session_lib.sh).
. "$(dirname "$0")/../e2e/lib.sh" "$@"
. "$(dirname "$0")/package_lib.sh"
. "$(dirname "$0")/session_lib.sh"

OTHER_USER=qaother
GREETER=qagreeter

system_agent_up() { [ "$(active)" = active ]; }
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
    expect_user_log_says "$SESSION_USER" 'ConditionPathExists=!/run/quorvellaagent'
    expect_eq "both enabled" \
        "mode: system service + session for every user (at most one agent runs: the first one up)" "$(mode_line)"

    # The system agent ends; while it waits to be restarted, no session
    # agent starts, and its restart is not skipped.
    in_container kill -KILL "$(main_pid)"
    user_ctl start "$UNIT"
    expect_eq "session unit during the restart pause" inactive "$(user_active "$UNIT")"
    wait_until "the system agent's restart" eval '[ "$(restarts)" -ge 1 ] && system_agent_up' || return
    expect_eq "agents after the restart" "root" "$(agent_owners)"

    container_reboot || { fail "no reboot"; return; }
    wait_until "the session" session_up || return
    wait_settled "$SESSION_USER" || return
    expect_eq "after a reboot: system agent" active "$(active)"
    expect_eq "after a reboot: session unit" inactive "$(user_active "$UNIT")"
    expect_eq "after a reboot: agents" "root" "$(agent_owners)"
}

# Session mode running, then the system service enabled and started: the
# system unit stays off and its journal names the session agent; the
# session agent's own restarts go on.
session_first_then_system_enable() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    install_pkg this
    wait_until "the session" session_up || return
    switch_to_session_mode
    start_session_agent
    wait_until "the session agent" session_agent_up || return
    local agent
    agent=$(session_agent_pid "$SESSION_USER")
    expect_eq "session mode" "mode: session for every user" "$(mode_line)"
    expect_eq "session mode: running" \
        "running: the session agent of $SESSION_USER, pid $agent, quorvellaagent-$THIS_VERSION" "$(running_lines)"

    in_container systemctl enable --now "$UNIT" >/dev/null 2>&1
    wait_settled || return
    expect_eq "system service" "enabled inactive" "$(enabled) $(active)"
    expect_eq "agents" "$SESSION_USER" "$(agent_owners)"
    wait_until "the journal to say why" says \
        "Not started: the session agent of user $SESSION_USER (pid $agent) runs already" journal -u "$UNIT" ||
        fail "the journal does not say why: $(journal -u "$UNIT" | tail -n 5)"

    in_container kill -KILL "$agent"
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

# Session mode for every user, two users logged in graphically at once: the
# first one's agent runs; the second's stays off, its journal naming the
# first. When the first logs out, the second's starts at its next start.
two_users_at_once() {
    DISPLAY_KIND=x11
    boot_fresh two_users_image || return
    wait_until "the first session agent" session_agent_up || return
    local first
    first=$(session_agent_pid "$SESSION_USER")
    log_in "$OTHER_USER"
    wait_until "the second session" session_up_of "$OTHER_USER" || return
    wait_settled "$SESSION_USER" "$OTHER_USER" || return
    expect_eq "second user's unit" inactive "$(user_active_of "$OTHER_USER" "$UNIT")"
    expect_eq "agents" "$SESSION_USER" "$(agent_owners)"
    expect_user_log_says "$OTHER_USER" \
        "Not started: the session agent of user $SESSION_USER (pid $first) runs already"

    end_session
    wait_settled "$SESSION_USER" "$OTHER_USER" || return
    expect_eq "after the first logs out: agents" 0 "$(agent_count)"
    user_ctl_of "$OTHER_USER" start "$UNIT"
    wait_until "the second user's agent" session_agent_up_of "$OTHER_USER" || return
    expect_eq "then: agents" "$OTHER_USER" "$(agent_owners)"
}
two_users_image() {
    make_session_user
    add_session_user "$OTHER_USER" 8 no-linger
    image_in_session_mode_for_everyone
}

# The README's switch to session mode for a kiosk, with the system agent's
# busy root player running: the switch leaves no root player, the session
# agent starts its own, and quorvellaagent-mode tells the new mode.
switch_leaves_no_root_player() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    put_player busy
    install_pkg this
    wait_until "a player" players_running || return
    expect_eq "system mode: player's owner" root "$(player_owners)"
    wait_until "the session" session_up || return

    in_container systemctl disable --now "$UNIT" >/dev/null 2>&1
    in_container systemctl kill --kill-who=all "$UNIT" >/dev/null 2>&1
    enable_for_user "$SESSION_USER"
    start_session_agent
    wait_until "the session agent" session_agent_up || return
    wait_until "the session's player" eval '[ "$(player_owners)" = "$SESSION_USER" ]'
    expect_eq "players" "$SESSION_USER" "$(player_owners)"
    expect_eq "session mode for the user" "mode: session for $SESSION_USER" "$(mode_line)"
    expect_eq "enabled by" "session mode enabled by users: $SESSION_USER" \
        "$(mode_report | grep '^session mode enabled by users:')"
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
    # systemd's autostart generator, as desktops, honours TryExec: shown
    # the entry without the line that makes it skip the entry, it makes no
    # unit of it now.
    local generator=/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator
    as_user mkdir -p /tmp/plain/autostart /tmp/generated
    in_container sh -c "grep -v X-systemd-skip $AUTOSTART >/tmp/plain/autostart/quorvellaagent.desktop"
    as_user env XDG_CONFIG_DIRS=/tmp/plain $generator /tmp/generated /tmp/generated /tmp/generated
    expect_eq "units generated from the entry after remove" "" "$(in_container ls /tmp/generated | grep -i quorvella)"
}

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
    two_users_at_once switch_leaves_no_root_player remove_stops_session_agents \
    relogin_gives_the_new_display

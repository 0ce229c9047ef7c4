#!/usr/bin/env bash
# Session mode under a real systemd: the player on the screen. Each case
# boots a container (container.sh) in which a user's systemd manager starts
# at boot (lingering, as autologin would have it) and brings up a desktop
# session of its own: a display server whose variables it imports before
# graphical-session.target is reached, as desktop sessions do. The package
# is switched to session mode; the cases read the agent's unit, the
# player's owner, the display's window list and a screenshot.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
. "$(dirname "$0")/package_lib.sh"
. "$(dirname "$0")/session_lib.sh"

# --- cases -----------------------------------------------------------------

# X11, switched to session mode on a running machine and started at once in
# the running session (the README's steps): the agent runs as the session's
# user, the player gets the session's display, and its window is on the
# screen. When the session ends, the agent stops with it and the player,
# its display gone, ends by itself.
x11_player_is_on_the_screen_and_ends_with_the_session() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    put_x11_player
    install_pkg this
    wait_until "the session" session_up || return
    wait_settled "$SESSION_USER" || return
    screenshot x11-empty
    shows_nothing "$SHOTS/x11-empty.png" "X11"
    switch_to_session_mode
    expect_eq "system service" "disabled inactive" "$(enabled) $(active)"
    expect_eq "user unit" "enabled" "$(globally_enabled)"
    start_session_agent
    wait_until "the session agent" session_agent_up || return
    wait_until "the player's window" player_window_shown || return
    expect_eq "player's owner" "$SESSION_USER" "$(player_owners)"
    expect_eq "agents" 1 "$(agent_count)"
    screenshot x11-player
    shows_something "$SHOTS/x11-player.png" "X11"
    expect_eq "session agent's lines" "Progress is not running|Start the process" \
        "$(user_journal | head -n 2 | paste -sd'|')"
    expect_eq "the lines in the user's own journal" "Progress is not running|Start the process" \
        "$(as_user journalctl --user --no-pager -o cat -u "$UNIT" -t quorvellaagent | head -n 2 | paste -sd'|')"
    # The player's environment and working directory are the session's.
    local pid environment
    pid=$(player_ids)
    environment=$(in_container cat "/proc/$pid/environ" | tr '\0' '\n')
    grep -qx "DISPLAY=:7" <<<"$environment" || fail "player has no DISPLAY"
    grep -qx "XAUTHORITY=/run/user/$(session_uid)/qa-xauthority-7" <<<"$environment" ||
        fail "player has no XAUTHORITY"
    expect_eq "player's working directory" "/home/$SESSION_USER" "$(in_container readlink "/proc/$pid/cwd")"

    end_session
    expect_eq "graphical session after it ends" inactive "$(user_active graphical-session.target)"
    expect_eq "session agent after it ends" inactive "$(user_active "$UNIT")"
    wait_until "the player to end with its display" no_players
}

# Wayland, and an image built in session mode for the player's user alone
# (the README's first recipe for kiosks) with no systemd running: at first
# boot the agent comes up in the session, and the player it starts stays
# connected to the compositor, on the screen. One agent, not two. The
# screen is empty before: the player is put in place once the session is
# up, and the agent restarted to find it.
wayland_player_is_on_the_screen_from_an_image_built_in_session_mode() {
    DISPLAY_KIND=wayland
    boot_fresh build_image_in_session_mode || return
    wait_until "the session" session_up || return
    wait_until "the session agent" session_agent_up || return
    expect_eq "system service" "disabled inactive" "$(enabled) $(active)"
    wait_settled "$SESSION_USER" || return
    screenshot wayland-empty
    shows_nothing "$SHOTS/wayland-empty.png" "Wayland"
    in_container install -D -m 755 /usr/bin/weston-flower "$PLAYER"
    user_ctl restart "$UNIT"
    wait_until "a player" players_running || return
    expect_eq "player's owner" "$SESSION_USER" "$(player_owners)"
    expect_eq "agents" 1 "$(agent_count)"
    local pid
    pid=$(player_ids)
    wait_until "the flower on the screen" drawn_on_screen wayland-player
    shows_something "$SHOTS/wayland-player.png" "Wayland"
    expect_eq "the same player, still connected" "$pid" "$(player_ids)"
    in_container ls -l "/proc/$pid/fd/" | grep -q 'socket:' || fail "the player holds no socket"
}

# A reboot brings up the mode chosen. Session mode holds over an upgrade;
# back in system mode the session starts no agent; purge removes the user
# unit's links too.
modes_switch_both_ways_upgrade_and_purge() {
    DISPLAY_KIND=x11
    boot_fresh make_session_user || return
    put_x11_player
    install_pkg this
    switch_to_session_mode
    container_reboot || { fail "no reboot"; return; }
    wait_until "the session agent" session_agent_up || return
    wait_until "the player's window" player_window_shown
    expect_eq "session mode: agents" 1 "$(agent_count)"

    install_pkg next
    expect_eq "after an upgrade: system service" "disabled inactive" "$(enabled) $(active)"
    expect_eq "after an upgrade: user unit" enabled "$(globally_enabled)"
    container_reboot || { fail "no reboot"; return; }
    wait_until "the session agent after the upgrade" session_agent_up
    expect_eq "after an upgrade: agents" 1 "$(agent_count)"
    expect_eq "after an upgrade: the session agent's argv[0]" "quorvellaagent-$NEXT_VERSION" \
        "$(in_container cat "/proc/$(user_ctl show -P MainPID "$UNIT")/cmdline" | tr '\0' '\n' | head -n 1)"

    switch_to_system_mode
    container_reboot || { fail "no reboot"; return; }
    wait_until "the session" session_up
    wait_until "the system agent" eval '[ "$(active)" = active ]'
    wait_settled "$SESSION_USER"
    expect_eq "system mode: system service" enabled "$(enabled)"
    expect_eq "system mode: session agent" inactive "$(user_active "$UNIT")"
    expect_eq "system mode: agents" 1 "$(agent_count)"

    # Purge with session mode chosen: nothing of either unit is left.
    switch_to_session_mode
    dpkg_in -P quorvellaagent || fail "purge failed: $(cat "$WORK/dpkg.log")"
    expect_eq "left after purge" "" "$(leftovers)"
}

# What the desktop's autostart runs from the package's entry, run as it
# would: as the session's user, with the session's display in its
# environment.
AUTOSTART=/etc/xdg/autostart/quorvellaagent.desktop
run_autostart_entry() {  # [display number: 7]
    local exec
    exec=$(in_container sed -n 's/^Exec=//p' "$AUTOSTART")
    on_display_of "$SESSION_USER" "${1:-7}" $exec
}
main_pid_in_session() { user_ctl show -P MainPID "$UNIT"; }

# The user logs out of the desktop and in again on display :N, through
# Debian's Xsession, the manager staying (the user lingers): the earlier
# display server ends, and the player drawing there with it.
relogin_on() {  # number
    user_ctl stop qa-session.target 'qa-display-*.service'
    wait_until "the player to end with its display" no_players || return
    user_ctl start "qa-display-$1.service"
    xsession_hands_display_over "$1"
}
# After a run of the entry on display :N: an agent other than the one
# before runs, and its player draws on :N with :N's variables.
expect_agent_restarted_on() {  # number pid-before
    wait_until "the session agent" session_agent_up || return
    [ "$(main_pid_in_session)" != "$2" ] || fail "on :$1: the agent was not restarted"
    wait_until "the player's window on :$1" player_window_shown_on "$SESSION_USER" "$1" || return
    expect_eq "on :$1: the player's display" "DISPLAY=:$1|XAUTHORITY=$(xauthority_of "$SESSION_USER" "$1")" \
        "$(player_environment "$(player_ids)" | grep -E '^(DISPLAY|XAUTHORITY)=' | sort | paste -sd'|')"
}
autostart_image() {
    make_session_user
    add_display_unit 8
    add_display_unit 9
}

# A session that never reaches graphical-session.target (Debian's Xsession
# and its lightweight desktops, which run XDG autostart entries
# themselves): the user unit alone never starts there. The package's
# autostart entry starts it in session mode, once however often it runs,
# and not at all in system mode. Sessions that reach the target skip the
# entry: systemd's autostart generator makes no unit of it. A later login
# on another display, whose Xsession hands the display to the manager
# before autostart, gets an agent with that display; so does one whose
# XAUTHORITY has spaces in it; and running the entry again in either
# restarts nothing.
sessions_without_the_target_start_the_agent_from_autostart() {
    DISPLAY_KIND=x11 SESSION_KIND=without-target
    boot_fresh autostart_image || return
    put_x11_player
    install_pkg this
    local generator=/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator
    as_user mkdir /tmp/generated /tmp/control /tmp/plain /tmp/plain/autostart
    as_user $generator /tmp/generated /tmp/generated /tmp/generated
    expect_eq "units generated from the entry" "" "$(in_container ls /tmp/generated | grep -i quorvella)"
    # Without the line that tells it to skip the entry, the generator would
    # make a unit of it.
    in_container sh -c "grep -v X-systemd-skip $AUTOSTART >/tmp/plain/autostart/quorvellaagent.desktop"
    as_user env XDG_CONFIG_DIRS=/tmp/plain $generator /tmp/control /tmp/control /tmp/control
    in_container ls /tmp/control | grep -q 'app-quorvellaagent@autostart.service' ||
        fail "the generator's control run made no unit: $(in_container ls /tmp/control)"

    # System mode: the entry starts nothing.
    wait_until "the system agent" eval '[ "$(active)" = active ]'
    run_autostart_entry
    wait_settled "$SESSION_USER"
    expect_eq "system mode: session agent" inactive "$(user_active "$UNIT")"
    expect_eq "system mode: agents" 1 "$(agent_count)"

    switch_to_session_mode
    container_reboot || { fail "no reboot"; return; }
    wait_until "the stand-in session" eval '[ "$(user_active qa-session.target)" = active ]' || return
    wait_settled "$SESSION_USER" || return
    expect_eq "graphical session" inactive "$(user_active graphical-session.target)"
    expect_eq "session agent before autostart" inactive "$(user_active "$UNIT")"
    run_autostart_entry
    wait_until "the session agent" session_agent_up || return
    wait_until "the player's window" player_window_shown
    expect_eq "player's owner" "$SESSION_USER" "$(player_owners)"
    screenshot autostart-player
    shows_something "$SHOTS/autostart-player.png" "autostart"
    local agent
    agent=$(main_pid_in_session)
    run_autostart_entry
    expect_eq "after a second run: the same agent" "$agent" "$(main_pid_in_session)"
    expect_eq "after a second run: agents" 1 "$(agent_count)"

    # Later logins: the manager has the new display's variables from the
    # Xsession before the entry runs, the agent the last one's. Each login
    # is checked on its own.
    local number
    for number in 8 9; do
        relogin_on "$number" || return
        run_autostart_entry "$number"
        expect_agent_restarted_on "$number" "$agent"
        agent=$(main_pid_in_session)
        run_autostart_entry "$number"
        expect_eq "on :$number, after a second run: the same agent" "$agent" "$(main_pid_in_session)"
    done
    expect_eq "after the logins: agents" 1 "$(agent_count)"
}

cases x11_player_is_on_the_screen_and_ends_with_the_session \
    wayland_player_is_on_the_screen_from_an_image_built_in_session_mode \
    sessions_without_the_target_start_the_agent_from_autostart \
    modes_switch_both_ways_upgrade_and_purge
status=$?
# Screenshots to look at, whatever the outcome.
[ -n "${case_name:-}" ] || ls "$SHOTS"/*.png 2>/dev/null | sed 's/^/screenshot: /'
exit "$status"

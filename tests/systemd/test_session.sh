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

if [ -z "${case_name:-}" ]; then
    for tool in Xvfb xclock xwininfo xauth import cage grim weston-flower; do
        command -v "$tool" >/dev/null ||
            skip_unless_ci "$tool missing (scripts/install-deps session)"
    done
    # Screenshots are kept for a person to look at.
    export SHOTS=${SHOTS:-$(cd "$here/../.." && pwd)/build-session-shots}
    mkdir -p "$SHOTS"
fi

SESSION_USER=qaplayer
USER_UNITS=/home/$SESSION_USER/.config/systemd/user

# --- the session -----------------------------------------------------------

# The user, lingering, and a session that starts with the user's manager.
# DISPLAY_KIND: x11 (Xvfb with an auth cookie, as display managers run it)
# or wayland (cage, a wlroots kiosk compositor, headless).
make_session_user() {
    chroot "$CT_ROOT" useradd --create-home --shell /bin/sh "$SESSION_USER"
    mkdir -p "$CT_ROOT/var/lib/systemd/linger" "$CT_ROOT$USER_UNITS/default.target.wants"
    touch "$CT_ROOT/var/lib/systemd/linger/$SESSION_USER"
    local units=$CT_ROOT$USER_UNITS
    cat >"$units/qa-session.target" <<'EOF'
[Unit]
Description=Stand-in desktop session
BindsTo=graphical-session.target
Wants=graphical-session-pre.target qa-display.service
After=graphical-session-pre.target qa-display.service
EOF
    # Some sessions never reach graphical-session.target, nor hand their
    # display to the user's manager: those of Debian's Xsession, for one.
    if [ "${SESSION_KIND:-}" = without-target ]; then
        sed -i '/^BindsTo=/d' "$units/qa-session.target"
    fi
    case ${DISPLAY_KIND:-x11} in
        x11) cat >"$units/qa-display.service" <<'EOF'
[Unit]
Description=Stand-in display server: Xvfb with an auth cookie
PartOf=qa-session.target
Before=graphical-session.target
[Service]
ExecStartPre=/bin/sh -c 'xauth -q -f %t/qa-xauthority add :7 . $(mcookie)'
ExecStart=/usr/bin/Xvfb :7 -auth %t/qa-xauthority -screen 0 640x480x24 -nolisten tcp
ExecStartPost=/bin/sh -c 'until [ -S /tmp/.X11-unix/X7 ]; do sleep 0.1; done'
ExecStartPost=/usr/bin/systemctl --user set-environment DISPLAY=:7 XAUTHORITY=%t/qa-xauthority
EOF
            ;;
        wayland) cat >"$units/qa-display.service" <<'EOF'
[Unit]
Description=Stand-in display server: cage, headless
PartOf=qa-session.target
Before=graphical-session.target
[Service]
Environment=WLR_BACKENDS=headless WLR_RENDERER=pixman WLR_LIBINPUT_NO_DEVICES=1
ExecStart=/usr/bin/cage -- /bin/sleep infinity
ExecStartPost=/bin/sh -c 'until [ -S %t/wayland-0 ]; do sleep 0.1; done'
ExecStartPost=/usr/bin/systemctl --user set-environment WAYLAND_DISPLAY=wayland-0
# cage reports a failed output test many times a second, and works.
StandardError=null
EOF
            ;;
    esac
    [ "${SESSION_KIND:-}" = without-target ] && sed -i '/set-environment/d' "$units/qa-display.service"
    ln -s ../qa-session.target "$units/default.target.wants/qa-session.target"
    chroot "$CT_ROOT" chown -R "$SESSION_USER:" "/home/$SESSION_USER/.config"
}

session_uid() { in_container id -u "$SESSION_USER"; }

as_user() {  # command...
    local uid
    uid=$(session_uid)
    in_container runuser -u "$SESSION_USER" -- env XDG_RUNTIME_DIR="/run/user/$uid" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" "$@"
}
user_ctl() { as_user systemctl --user "$@"; }
# A command as a client of the session's X display, as the session's user.
on_x11_display() {  # command...
    as_user env DISPLAY=:7 XAUTHORITY="/run/user/$(session_uid)/qa-xauthority" "$@"
}
user_active() { user_ctl is-active "$1" 2>/dev/null; }
user_journal() { in_container journalctl --no-pager -o cat _SYSTEMD_USER_UNIT="$UNIT" -t quorvellaagent; }
session_up() { [ "$(user_active graphical-session.target)" = active ]; }

# The switches of the README: the system service off and the user unit on
# for every user, and back.
switch_to_session_mode() {
    in_container systemctl disable --now "$UNIT" >/dev/null 2>&1
    in_container systemctl --global enable "$UNIT" >/dev/null 2>&1
}
switch_to_system_mode() {
    in_container systemctl --global disable "$UNIT" >/dev/null 2>&1
    in_container systemctl enable --now "$UNIT" >/dev/null 2>&1
}
globally_enabled() { in_container systemctl --global is-enabled "$UNIT" 2>/dev/null; }

# The user logs out.
end_session() { user_ctl stop qa-session.target; }

session_agent_up() { [ "$(user_active "$UNIT")" = active ]; }
# Every agent process in the container, whoever runs it.
agent_count() { in_container pgrep -cx quorvellaagent; }
x11_windows() { on_x11_display xwininfo -root -tree; }
player_window_shown() { x11_windows 2>/dev/null | grep -q '"quorvellaplayer" "XClock"'; }
no_players() { [ -z "$(players)" ]; }

# The owners, and the pids as the container numbers them, of the players.
player_owners() { in_container ps -C quorvellaplayer -o user= | sort -u | paste -sd' '; }
player_ids() { in_container ps -C quorvellaplayer -o pid= | tr -d ' ' | paste -sd' '; }

# The real X11 program as the player.
put_x11_player() { in_container install -D -m 755 /usr/bin/xclock "$PLAYER"; }

# Takes a screenshot of the session's display, as its user, keeps it in
# $SHOTS and prints its path.
screenshot() {  # name
    case ${DISPLAY_KIND:-x11} in
        x11) on_x11_display import -window root "/tmp/$1.png" ;;
        wayland) as_user env WAYLAND_DISPLAY=wayland-0 grim "/tmp/$1.png" ;;
    esac
    in_container cat "/tmp/$1.png" >"$SHOTS/$1.png"
    echo "screenshot: $SHOTS/$1.png"
}

# Pixels that are not the display's black background: none on an empty
# screen; thousands for a window (the flower is drawn at random, some
# 7,000 pixels for a thin one, an xclock 27,000).
drawn_pixels() {  # png
    convert "$1" -colorspace Gray -threshold 1% -format '%[fx:round(mean*w*h)]' info:
}
shows_something() {  # png what
    local pixels
    pixels=$(drawn_pixels "$1")
    [ "${pixels:-0}" -ge 2000 ] || fail "$2: nothing on the screen ($pixels pixels drawn)"
}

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
    switch_to_session_mode
    expect_eq "system service" "disabled inactive" "$(enabled) $(active)"
    expect_eq "user unit" "enabled" "$(globally_enabled)"
    user_ctl daemon-reload
    user_ctl start "$UNIT"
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
    grep -qx "XAUTHORITY=/run/user/$(session_uid)/qa-xauthority" <<<"$environment" ||
        fail "player has no XAUTHORITY"
    expect_eq "player's working directory" "/home/$SESSION_USER" "$(in_container readlink "/proc/$pid/cwd")"

    end_session
    expect_eq "graphical session after it ends" inactive "$(user_active graphical-session.target)"
    expect_eq "session agent after it ends" inactive "$(user_active "$UNIT")"
    wait_until "the player to end with its display" no_players
}

# Wayland, and an image built in session mode with no systemd running: at
# first boot the agent comes up in the session and the player stays
# connected to the compositor, on the screen. One agent, not two.
wayland_player_is_on_the_screen_from_an_image_built_in_session_mode() {
    DISPLAY_KIND=wayland
    boot_fresh build_image_in_session_mode || return
    wait_until "the session" session_up || return
    wait_until "the session agent" session_agent_up || return
    expect_eq "system service" "disabled inactive" "$(enabled) $(active)"
    wait_until "a player" players_running || return
    expect_eq "player's owner" "$SESSION_USER" "$(player_owners)"
    expect_eq "agents" 1 "$(agent_count)"
    local pid
    pid=$(player_ids)
    sleep 2
    screenshot wayland-player
    shows_something "$SHOTS/wayland-player.png" "Wayland"
    expect_eq "the same player, still connected" "$pid" "$(player_ids)"
    in_container ls -l "/proc/$pid/fd/" | grep -q 'socket:' || fail "the player holds no socket"
}

# The image builder's steps of the README, in a chroot, before first boot.
build_image_in_session_mode() {
    make_session_user
    install -D -m 755 /usr/bin/weston-flower "$CT_SCRATCH$PLAYER"
    cp "$DEB" "$CT_ROOT/var/cache/this.deb"
    chroot "$CT_ROOT" dpkg -i /var/cache/this.deb >"$WORK/dpkg.log" 2>&1 ||
        fail "install in the image failed: $(cat "$WORK/dpkg.log")"
    chroot "$CT_ROOT" systemctl disable "$UNIT" >/dev/null 2>&1
    chroot "$CT_ROOT" systemctl --global enable "$UNIT" >/dev/null 2>&1
    [ -L "$CT_ROOT/etc/systemd/user/graphical-session.target.wants/$UNIT" ] ||
        fail "the user unit is not enabled in the image"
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

    switch_to_system_mode
    container_reboot || { fail "no reboot"; return; }
    wait_until "the session" session_up
    wait_until "the system agent" eval '[ "$(active)" = active ]'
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
run_autostart_entry() {
    local exec
    exec=$(in_container sed -n 's/^Exec=//p' "$AUTOSTART")
    on_x11_display $exec
}
main_pid_in_session() { user_ctl show -P MainPID "$UNIT"; }

# A session that never reaches graphical-session.target (Debian's Xsession
# and its lightweight desktops, which run XDG autostart entries
# themselves): the user unit alone never starts there. The package's
# autostart entry starts it in session mode, once however often it runs,
# and not at all in system mode. Sessions that reach the target skip the
# entry: systemd's autostart generator makes no unit of it.
sessions_without_the_target_start_the_agent_from_autostart() {
    DISPLAY_KIND=x11 SESSION_KIND=without-target
    boot_fresh make_session_user || return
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
    expect_eq "system mode: session agent" inactive "$(user_active "$UNIT")"
    expect_eq "system mode: agents" 1 "$(agent_count)"

    switch_to_session_mode
    container_reboot || { fail "no reboot"; return; }
    wait_until "the stand-in session" eval '[ "$(user_active qa-session.target)" = active ]' || return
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
}

cases x11_player_is_on_the_screen_and_ends_with_the_session \
    wayland_player_is_on_the_screen_from_an_image_built_in_session_mode \
    sessions_without_the_target_start_the_agent_from_autostart \
    modes_switch_both_ways_upgrade_and_purge
status=$?
# Screenshots to look at, whatever the outcome.
[ -n "${case_name:-}" ] || ls "$SHOTS"/*.png 2>/dev/null | sed 's/^/screenshot: /'
exit "$status"

# Shared by the tests of session mode under a real systemd: users whose
# systemd manager brings up a desktop session of its own (a display server
# whose variables it imports before graphical-session.target is reached,
# as desktop sessions do), and the ways to act as them and read their
# agents and screens. Sourced after package_lib.sh.

if [ -z "${case_name:-}" ]; then
    for tool in Xvfb xclock xwininfo xauth import cage grim weston-flower \
        dbus-update-activation-environment; do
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

# A user with a session that starts with the user's manager, in the
# container's root before it boots.
#   add_session_user NAME DISPLAY [options]
# DISPLAY: the X11 display number. Options: system (a system account, as a
# display manager's greeter is), no-linger (the manager starts only when
# the user logs in: log_in), uid=N (the account's uid). DISPLAY_KIND: x11 (Xvfb with an auth cookie,
# as display managers run it) or wayland (cage, a wlroots kiosk
# compositor, headless). SESSION_KIND=without-target: a session that never
# reaches graphical-session.target nor hands its display to the manager.
add_session_user() {  # name display [system] [no-linger] [uid=N]
    local name=$1 display=$2 home=/home/$1 option linger=yes account=()
    shift 2
    for option in "$@"; do
        case $option in
            system) account+=(--system) ;;
            no-linger) linger=no ;;
            uid=*) account+=(--uid "${option#uid=}") ;;
        esac
    done
    chroot "$CT_ROOT" useradd "${account[@]}" --create-home --home-dir "$home" --shell /bin/sh "$name"
    local units=$CT_ROOT$home/.config/systemd/user
    mkdir -p "$units/default.target.wants"
    if [ "$linger" = yes ]; then
        mkdir -p "$CT_ROOT/var/lib/systemd/linger"
        touch "$CT_ROOT/var/lib/systemd/linger/$name"
    fi
    cat >"$units/qa-session.target" <<'UNIT'
[Unit]
Description=Stand-in desktop session
BindsTo=graphical-session.target
Wants=graphical-session-pre.target qa-display.service
After=graphical-session-pre.target qa-display.service
UNIT
    # Some sessions never reach graphical-session.target, nor hand their
    # display to the user's manager: those of Debian's Xsession, for one.
    if [ "${SESSION_KIND:-}" = without-target ]; then
        sed -i '/^BindsTo=/d' "$units/qa-session.target"
    fi
    case ${DISPLAY_KIND:-x11} in
        x11) x11_display_unit "$display" >"$units/qa-display.service" ;;
        wayland) cat >"$units/qa-display.service" <<'UNIT'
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
UNIT
            ;;
    esac
    [ "${SESSION_KIND:-}" = without-target ] && sed -i '/set-environment/d' "$units/qa-display.service"
    ln -s ../qa-session.target "$units/default.target.wants/qa-session.target"
    chroot "$CT_ROOT" chown -R "$name:" "$home/.config"
}

# The file of display :N's auth cookie, in its user's runtime directory.
# Display :9's has spaces in its name, as nothing forbids: whatever hands
# the path on must keep it whole.
auth_file() {  # number
    if [ "$1" = 9 ]; then echo "qa xauthority $1"; else echo "qa-xauthority-$1"; fi
}

# Xvfb on display :N with an auth cookie in the user's runtime directory.
x11_display_unit() {  # number
    local auth
    auth=%t/$(auth_file "$1")
    cat <<UNIT
[Unit]
Description=Stand-in display server: Xvfb with an auth cookie
PartOf=qa-session.target
Before=graphical-session.target
[Service]
ExecStartPre=/bin/sh -c 'xauth -q -f "$auth" add :$1 . \$(mcookie)'
ExecStart=/usr/bin/Xvfb :$1 -auth "$auth" -screen 0 640x480x24 -nolisten tcp
ExecStartPost=/bin/sh -c 'until [ -S /tmp/.X11-unix/X$1 ]; do sleep 0.1; done'
ExecStartPost=/usr/bin/systemctl --user set-environment DISPLAY=:$1 "XAUTHORITY=$auth"
UNIT
}

# Another display server for the player's user, started by hand, not with
# the session: a later login's. It hands nothing to the manager itself.
add_display_unit() {  # number
    x11_display_unit "$1" | sed '/set-environment/d; /PartOf=/d' >"$CT_ROOT$USER_UNITS/qa-display-$1.service"
    chroot "$CT_ROOT" chown "$SESSION_USER:" "$USER_UNITS/qa-display-$1.service"
}

# What Debian's Xsession does before the desktop runs its autostart
# entries (dbus-user-session's hook, /etc/X11/Xsession.d): the session's
# display to the user's manager.
xsession_hands_display_over() {  # number
    on_display_of "$SESSION_USER" "$1" dbus-update-activation-environment --systemd \
        DBUS_SESSION_BUS_ADDRESS DISPLAY XAUTHORITY
}

# The player's user, on display :7, lingering (as autologin would have it).
make_session_user() { add_session_user "$SESSION_USER" 7; }

uid_of() { in_container id -u "$1"; }
session_uid() { uid_of "$SESSION_USER"; }

as_user_named() {  # name command...
    local uid
    uid=$(uid_of "$1")
    in_container runuser -u "$1" -- env XDG_RUNTIME_DIR="/run/user/$uid" \
        DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" "${@:2}"
}
as_user() { as_user_named "$SESSION_USER" "$@"; }
user_ctl() { as_user systemctl --user "$@"; }
user_ctl_of() { as_user_named "$1" systemctl --user "${@:2}"; }
# A command as a client of an X display, as the session's user.
on_x11_display() {  # command...
    on_display_of "$SESSION_USER" 7 "$@"
}
xauthority_of() { echo "/run/user/$(uid_of "$1")/$(auth_file "$2")"; }  # name number
on_display_of() {  # name number command...
    as_user_named "$1" env DISPLAY=":$2" XAUTHORITY="$(xauthority_of "$1" "$2")" "${@:3}"
}
user_active_of() { user_ctl_of "$1" is-active "$2" 2>/dev/null; }
user_active() { user_active_of "$SESSION_USER" "$1"; }
user_journal() { in_container journalctl --no-pager -o cat _SYSTEMD_USER_UNIT="$UNIT" -t quorvellaagent; }
# Everything a user's manager logged of the unit: its own lines and
# systemd's about it, the check's before a start included. journald learns
# which unit a line comes from by reading the writer's control group when
# it handles the line; a check that has ended by then leaves a line known
# only by its identifier, the unit's (quorvellaagent), and the user.
user_unit_log() {  # name
    local uid
    uid=$(uid_of "$1")
    in_container journalctl --no-pager -o cat USER_UNIT="$UNIT" _UID="$uid" \
        + _SYSTEMD_USER_UNIT="$UNIT" _UID="$uid" \
        + SYSLOG_IDENTIFIER=quorvellaagent _UID="$uid"
}
session_up_of() { [ "$(user_active_of "$1" graphical-session.target)" = active ]; }
session_up() { session_up_of "$SESSION_USER"; }
# Waits for a user's log of the unit to hold the text: why it stayed off.
expect_user_log_says() {  # name text
    wait_until "$1's journal to say why" says "$2" user_unit_log "$1" ||
        fail "$1's journal does not say why: $(user_unit_log "$1")"
}

# A user logs in (the manager starts, and with it the session) or out.
log_in() { in_container systemctl start "user@$(uid_of "$1").service"; }
log_out() { in_container systemctl stop "user@$(uid_of "$1").service"; }

# Nothing left for a manager to do: whatever a start was going to start has
# started, or been skipped.
manager_settled() { [ "$(in_container systemctl list-jobs 2>/dev/null)" = "No jobs running." ]; }
user_manager_settled() {  # name
    [ "$(user_ctl_of "$1" list-jobs 2>/dev/null)" = "No jobs running." ]
}
wait_settled() {  # [user...]
    local name
    wait_until "the system manager's jobs" manager_settled || return
    for name in "$@"; do
        wait_until "$name's manager's jobs" user_manager_settled "$name" || return
    done
}

# The switches of the README: the system service off and the user unit on
# for every user, and back.
switch_to_session_mode() {
    in_container systemctl disable --now "$UNIT" >/dev/null 2>&1
    in_container systemctl kill --kill-who=all "$UNIT" >/dev/null 2>&1
    in_container systemctl --global enable "$UNIT" >/dev/null 2>&1
}
switch_to_system_mode() {
    in_container systemctl --global disable "$UNIT" >/dev/null 2>&1
    in_container systemctl enable --now "$UNIT" >/dev/null 2>&1
}
# The README's session mode for one user, with or without systemd
# running: the link systemctl --user enable makes, made as the user.
enable_for_user() {  # name
    in_container runuser -u "$1" -- sh -c 'cd && mkdir -p .config/systemd/user/graphical-session.target.wants &&
        ln -sf /usr/lib/systemd/user/quorvellaagent.service .config/systemd/user/graphical-session.target.wants/'
}
globally_enabled() { in_container systemctl --global is-enabled "$UNIT" 2>/dev/null; }
# In a session already running, after an enable: the user's manager reads
# it, and the unit starts (or is skipped, saying why).
start_session_agent() {
    user_ctl daemon-reload
    user_ctl start "$UNIT"
}

# The image builder's steps of the README, in a chroot, before first boot:
# the system service off, the user unit enabled by the player's user.
build_image_in_session_mode() {
    make_session_user
    install_in_image
    chroot "$CT_ROOT" systemctl disable "$UNIT" >/dev/null 2>&1
    chroot "$CT_ROOT" runuser -u "$SESSION_USER" -- systemctl --user enable "$UNIT" >"$WORK/enable.log" 2>&1 ||
        fail "the user's enable in the image failed: $(cat "$WORK/enable.log")"
    local link=$USER_UNITS/graphical-session.target.wants/$UNIT
    [ -L "$CT_ROOT$link" ] || fail "the user unit is not enabled in the image"
    expect_eq "the link's owner" "$SESSION_USER" "$(chroot "$CT_ROOT" stat -c %U "$link")"
}

# The user logs out of the desktop, the manager staying.
end_session() { user_ctl stop qa-session.target; }

session_agent_up_of() { [ "$(user_active_of "$1" "$UNIT")" = active ]; }
session_agent_up() { session_agent_up_of "$SESSION_USER"; }
# Every agent process in the container, whoever runs it.
agent_count() { in_container pgrep -cx quorvellaagent; }
agent_owners() { in_container ps -C quorvellaagent -o user= | sort | paste -sd' '; }
player_window_shown_on() {  # name number
    on_display_of "$1" "$2" xwininfo -root -tree 2>/dev/null | grep -q '"quorvellaplayer" "XClock"'
}
player_window_shown() { player_window_shown_on "$SESSION_USER" 7; }
no_players() { [ -z "$(players)" ]; }

# The owners, and the pids as the container numbers them, of the players.
player_owners() { in_container ps -C quorvellaplayer -o user= | sort -u | paste -sd' '; }
player_ids() { in_container ps -C quorvellaplayer -o pid= | tr -d ' ' | paste -sd' '; }
player_environment() {  # pid
    in_container cat "/proc/$1/environ" | tr '\0' '\n'
}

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
DRAWN_AT_LEAST=2000
drawn_pixels() {  # png
    convert "$1" -colorspace Gray -threshold 1% -format '%[fx:round(mean*w*h)]' info:
}
shows_something() {  # png what
    local pixels
    pixels=$(drawn_pixels "$1")
    [ "${pixels:-0}" -ge "$DRAWN_AT_LEAST" ] || fail "$2: nothing on the screen ($pixels pixels drawn)"
}
drawn_on_screen() {  # name: takes a screenshot; something is drawn on it
    screenshot "$1" >/dev/null
    [ "$(drawn_pixels "$SHOTS/$1.png")" -ge "$DRAWN_AT_LEAST" ]
}
# The negative control of the count: the same screen before the player.
shows_nothing() {  # png what
    expect_eq "$2: pixels drawn on the empty screen" 0 "$(drawn_pixels "$1")"
}

# What quorvellaagent-mode prints, as root.
mode_report() { in_container quorvellaagent-mode; }

#!/usr/bin/env bash
# The Debian package under a real systemd: each case boots this machine's
# own systemd as PID 1 of a throwaway container (container.sh) and drives
# the package as an admin or an image builder would, then reads the unit's
# state, the journal and the players' pids.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
. "$(dirname "$0")/package_lib.sh"

# --- cases -----------------------------------------------------------------

# A first install enables and starts the agent; its first check launches
# the player. Restarts find the player, in each state, and the quiet window
# follows TZ from a drop-in: all five lines reach the journal.
first_install_starts_and_every_line_reaches_the_journal() {
    boot_fresh || return
    put_player busy
    install_pkg this
    expect_eq "enabled" enabled "$(enabled)"
    expect_eq "active" active "$(active)"
    wait_until "two lines" lines_count_at_least 2
    wait_until "a player" players_running
    in_container systemctl restart "$UNIT"
    wait_until "three lines" lines_count_at_least 3

    # The sleeping kind: the restarted agent finds one not running.
    put_player sleeping
    local busy
    busy=$(players)
    in_container kill "$busy"
    wait_until "no player" eval '[ -z "$(players)" ]'
    in_container systemctl restart "$UNIT"
    wait_until "a sleeping player" players_running
    in_container systemctl restart "$UNIT"
    wait_until "seven lines" lines_count_at_least 7

    drop_in quiet "Environment=TZ=$(quiet_zone)"
    in_container systemctl restart "$UNIT"
    wait_until "eight lines" lines_count_at_least 8
    expect_eq "journal" "Progress is not running|Start the process|Process is running|Progress is not running|Start the process|Process not in running modes|Start the process|Not checking" \
        "$(agent_lines)"
}

# Restart, stop and upgrade leave the players running; the restarted agent
# finds them (systemd says so), and an upgrade restarts the agent.
players_survive_restart_stop_and_upgrade() {
    boot_fresh || return
    put_player busy
    install_pkg this
    wait_until "a player" players_running
    local player agent
    player=$(players)
    agent=$(main_pid)

    in_container systemctl restart "$UNIT"
    expect_eq "players after restart" "$player" "$(players)"
    [ "$(main_pid)" != "$agent" ] || fail "restart kept the same agent"
    wait_until "systemd's note of the player" journal_has "Found left-over process"
    journal -u "$UNIT" | grep -q "Found left-over process .* (quorvellaplayer)" ||
        fail "no left-over note naming the player: $(journal -u "$UNIT" | grep left-over)"

    in_container systemctl stop "$UNIT"
    expect_eq "active after stop" inactive "$(active)"
    expect_eq "players after stop" "$player" "$(players)"
    journal -u "$UNIT" | grep -q "remains running after unit stopped" ||
        fail "no note of the player remaining"

    in_container systemctl start "$UNIT"
    agent=$(main_pid)
    expect_eq "the agent's argv[0] before the upgrade" "quorvellaagent-$THIS_VERSION" "$(agent_argv0)"
    install_pkg next
    expect_eq "version" "$NEXT_VERSION" "$(in_container dpkg-query -W -f='${Version}' quorvellaagent)"
    expect_eq "the agent's argv[0] after the upgrade" "quorvellaagent-$NEXT_VERSION" "$(agent_argv0)"
    expect_eq "the agent's command name" quorvellaagent "$(in_container cat "/proc/$(main_pid)/comm")"
    expect_eq "active after upgrade" active "$(active)"
    expect_eq "enabled after upgrade" enabled "$(enabled)"
    [ "$(main_pid)" != "$agent" ] || fail "the upgrade did not restart the agent"
    expect_eq "players after upgrade" "$player" "$(players)"
}

# Status lines that can't be written end the agent with 101; systemd starts
# it again 5 seconds later.
exit_101_is_restarted() {
    boot_fresh || return
    install_pkg this
    drop_in full "StandardOutput=file:/dev/full"
    in_container systemctl restart "$UNIT"
    wait_until "a restart" eval '[ "$(in_container systemctl show -P NRestarts "$UNIT")" -ge 1 ]'
    journal -u "$UNIT" | grep -q "Main process exited, code=exited, status=101" ||
        fail "no exit status 101 in the journal"
    journal_has "quorvellaagent: printing to standard output failed: No space left on device" ||
        fail "no message in the journal"
    expect_eq "restart delay" 5s "$(in_container systemctl show -P RestartUSec "$UNIT")"
}

# The admin's choice holds over an upgrade: disabled stays disabled and
# stopped; masked stays masked, and the upgrade succeeds.
upgrade_keeps_disabled_and_masked() {
    boot_fresh || return
    install_pkg this
    in_container systemctl disable --now "$UNIT" >/dev/null 2>&1
    install_pkg next
    expect_eq "disabled: enabled" disabled "$(enabled)"
    expect_eq "disabled: active" inactive "$(active)"
    dpkg_in -i "$QA_DEBS/this.deb" || fail "downgrade of a disabled unit failed"
    expect_eq "disabled after a reinstall" disabled "$(enabled)"

    in_container systemctl mask "$UNIT" >/dev/null 2>&1
    dpkg_in -i "$QA_DEBS/next.deb" || fail "upgrade with a masked unit failed: $(cat "$WORK/dpkg.log")"
    expect_eq "masked: dpkg" "install ok installed" \
        "$(in_container dpkg-query -W -f='${Status}' quorvellaagent)"
    expect_eq "masked: enabled" masked "$(enabled)"
    expect_eq "masked: active" inactive "$(active)"
}

# Remove stops the agent and leaves the players; purge leaves no file and
# no link of the package behind, in either mode.
remove_and_purge() {
    boot_fresh || return
    put_player busy
    install_pkg this
    wait_until "a player" players_running
    local player
    player=$(players)
    dpkg_in -r quorvellaagent || fail "remove failed"
    expect_eq "active after remove" inactive "$(active)"
    expect_eq "players after remove" "$player" "$(players)"
    dpkg_in -P quorvellaagent || fail "purge failed"
    expect_eq "left after purge" "" "$(leftovers)"

    # Nor with session mode chosen: what quorvellaagent-mode wrote goes too.
    install_pkg this
    in_container useradd --create-home qakiosk
    in_container quorvellaagent-mode session qakiosk >"$WORK/mode.log" 2>&1 ||
        fail "quorvellaagent-mode session: $(cat "$WORK/mode.log")"
    dpkg_in -P quorvellaagent || fail "purge in session mode failed"
    expect_eq "left after purge in session mode" "" "$(leftovers)"
}

# Installed into an image with no systemd running (a chroot, dpkg --root):
# the unit is enabled, so the agent runs from the first boot. A purge there
# leaves nothing.
image_build_runs_at_first_boot() {
    local how
    for how in chroot root; do
        trap_poweroff
        container_create "qa-$$-$how"
        cp "$DEB" "$CT_ROOT/var/cache/this.deb"
        if [ "$how" = chroot ]; then
            chroot "$CT_ROOT" dpkg -i /var/cache/this.deb >"$WORK/dpkg.log" 2>&1
        else
            dpkg --root="$CT_ROOT" -i "$CT_ROOT/var/cache/this.deb" >"$WORK/dpkg.log" 2>&1
        fi || fail "$how: install failed: $(cat "$WORK/dpkg.log")"
        [ -L "$CT_ROOT/etc/systemd/system/multi-user.target.wants/$UNIT" ] ||
            fail "$how: not enabled in the image"
        container_boot || { fail "$how: no boot"; return; }
        expect_eq "$how: active at first boot" active "$(active)"
        wait_until "$how: first check" lines_count_at_least 2
        container_poweroff
    done
    container_create "qa-$$-purge"
    install_in_image
    chroot "$CT_ROOT" dpkg -P quorvellaagent >"$WORK/dpkg.log" 2>&1 || fail "offline purge failed"
    expect_eq "left after an offline purge" "" \
        "$(cd "$CT_ROOT" && find etc lib usr var -xdev -name '*quorvellaagent*' -not -path 'var/cache/*')"
    container_poweroff
}

# An image builder's policy-rc.d forbids starting services: the package is
# enabled but not started.
policy_rc_d_is_honoured() {
    boot_fresh || return
    printf '#!/bin/sh\nexit 101\n' | in_container tee /usr/sbin/policy-rc.d >/dev/null
    in_container chmod +x /usr/sbin/policy-rc.d
    install_pkg this
    expect_eq "enabled" enabled "$(enabled)"
    expect_eq "active" inactive "$(active)"
}

# The README's way to stop the players with the agent.
stop_with_the_players() {
    boot_fresh || return
    put_player busy
    install_pkg this
    wait_until "a player" players_running
    in_container systemctl stop "$UNIT"
    in_container systemctl kill --kill-who=all "$UNIT"
    wait_until "players gone" eval '[ -z "$(players)" ]'
    expect_eq "active" inactive "$(active)"
    expect_eq "enabled" enabled "$(enabled)"
}

cases first_install_starts_and_every_line_reaches_the_journal \
    players_survive_restart_stop_and_upgrade exit_101_is_restarted \
    upgrade_keeps_disabled_and_masked remove_and_purge image_build_runs_at_first_boot \
    policy_rc_d_is_honoured stop_with_the_players

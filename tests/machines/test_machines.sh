#!/usr/bin/env bash
# The machines the systemd tests boot (machine.sh): several booted at once
# from this host's root are separate machines, a reboot or a power cut
# keeps the disk and nothing else, a boot that goes wrong says so, and a
# powered-off machine leaves no mount, cgroup or process behind.
. "$(dirname "$0")/../e2e/lib.sh" "$@"
. "$(dirname "$0")/machine.sh"
MACHINE_SH=$(cd "$(dirname "$0")" && pwd)/machine.sh

if [ -z "${case_name:-}" ]; then
    require_sandbox
    command -v systemd-nspawn >/dev/null ||
        skip_unless_ci "no systemd-nspawn on this machine (apt-get install systemd-container)"
    [ -x /lib/systemd/systemd ] || skip_unless_ci "no systemd on this machine (apt-get install systemd)"
fi

# What a machine leaves on the host while it exists, one per line, for
# checking that poweroff takes it all away: its mounts, its cgroup
# directories, its processes, its directories.
machine_traces() {  # name
    local dir cgroup pid
    dir=$(machine_dir "$1")
    findmnt -rn -o TARGET | grep -F "$dir/" | sed 's/^/mount /'
    findmnt -rn -o TARGET | grep -qxF "$dir" && echo "mount $dir"
    cgroup=$(cat "$dir/cgroup" 2>/dev/null)
    for cgroup in $cgroup /sys/fs/cgroup/systemd/${cgroup#*/unified/}; do
        [ ! -d "$cgroup" ] || echo "path $cgroup"
    done
    for pid in $(cat "$dir/nspawn" "$dir/leader" 2>/dev/null); do
        [ ! -d "/proc/$pid" ] || echo "process $pid"
    done
    for dir in "$dir" "/run/systemd/nspawn/propagate/$1"; do
        [ ! -e "$dir" ] || echo "path $dir"
    done
}

# Those of the traces still there.
still_there() {  # traces
    local kind what
    while read -r kind what; do
        case $kind in
            mount) findmnt -rn -o TARGET | grep -qxF "$what" && echo "mount $what" ;;
            path) [ ! -e "$what" ] || echo "path $what" ;;
            process) machines_alive "$what" && echo "process $what" ;;
        esac
    done <<<"$1"
}

# What a command prints in each machine, one machine's output a field of
# a line separated by |.
on_each() {  # name... -- command...
    local machines=() name
    while [ "$1" != -- ]; do
        machines+=("$1")
        shift
    done
    shift
    for name in "${machines[@]}"; do
        echo "$(in_machine "$name" "$@" 2>/dev/null)"
    done | paste -sd'|'
}

# --- cases -----------------------------------------------------------------

# Three machines from the host's root, booted in parallel, one of them on a
# network of its own. Each has its own host name, machine id, PID 1, disk
# and /opt; the host's /opt is seen by none; each reads its own journal.
three_machines_at_once_are_independent() {
    trap 'status=$?; machine_poweroff_all; end_case $status' EXIT
    local m names=(qa-one qa-two qa-three) mark=qa-mark-$RANDOM-$$ traces=""
    echo host >"/opt/$mark"
    for m in "${names[@]}"; do
        machine_create "$m" || { fail "$m: not created"; return; }
    done
    echo before-boot >"$(machine_root qa-one)/etc/$mark"
    echo opt >"$(machine_dir qa-one)/opt/$mark"
    machine_boot_start qa-one
    machine_boot_start qa-two
    machine_boot_start qa-three --private-network
    for m in "${names[@]}"; do
        machine_boot_wait "$m" || { fail "$m: no boot"; return; }
    done
    in_machine qa-two touch "/var/tmp/$mark"

    local ids="" leaders="" host_net
    host_net=$(readlink /proc/self/ns/net)
    for m in "${names[@]}"; do
        expect_eq "$m: host name" "$m" "$(in_machine "$m" hostname)"
        expect_eq "$m: PID 1" systemd "$(in_machine "$m" cat /proc/1/comm)"
        expect_eq "$m: the leader's pid" 1 "$(awk '/^NSpid:/ { print $NF }' "/proc/$(machine_leader "$m")/status")"
        ids+="$(in_machine "$m" cat /etc/machine-id) "
        leaders+="$(machine_leader "$m") "
        in_machine "$m" journalctl --no-pager -o cat -b _PID=1 | grep -q '^Startup finished' ||
            fail "$m: no start-up in its journal"
        expect_eq "$m: environment" "DEBIAN_FRONTEND LANG PATH SYSTEMD_COLORS SYSTEMD_PAGER" \
            "$(in_machine "$m" env | cut -d= -f1 | sort | paste -sd' ')"
        echo "$m: $(machine_pss "$m") kB"
        traces+=$(machine_traces "$m")$'\n'
    done
    expect_eq "distinct machine ids" 3 "$(tr ' ' '\n' <<<"$ids" | sort -u | grep -c .)"
    expect_eq "distinct leaders" 3 "$(tr ' ' '\n' <<<"$leaders" | sort -u | grep -c .)"
    expect_eq "files written before boot" "before-boot||" "$(on_each "${names[@]}" -- cat "/etc/$mark")"
    expect_eq "files written inside" "|/var/tmp/$mark|" "$(on_each "${names[@]}" -- ls "/var/tmp/$mark")"
    [ ! -e "/var/tmp/$mark" ] || fail "a machine wrote to the host's disk"
    expect_eq "/opt" "$mark||" "$(on_each "${names[@]}" -- ls -A /opt)"
    local nets
    nets=$(on_each "${names[@]}" -- readlink /proc/self/ns/net)
    expect_eq "networks of the first two" "$host_net|$host_net" "${nets%|*}"
    [[ ${nets##*|} == net:* ]] && [ "${nets##*|}" != "$host_net" ] ||
        fail "the third has no network of its own: $nets"

    for m in "${names[@]}"; do
        grep -qx "mount $(machine_root "$m")" <<<"$traces" || fail "$m: no root mounted: $traces"
        grep -qx "process $(machine_leader "$m")" <<<"$traces" || fail "$m: no PID 1: $traces"
        grep -qxF "path $(cat "$(machine_dir "$m")/cgroup")" <<<"$traces" || fail "$m: no cgroup: $traces"
    done
    machine_poweroff_all
    expect_eq "left after poweroff" "" "$(still_there "$traces")"
    [ ! -e "$MACHINES_DIR" ] || fail "$MACHINES_DIR is left"
}

# A reboot keeps what was written to the disk and to /opt, and loses /run;
# the machine keeps its name and id, with a new PID 1.
reboot_keeps_the_disk() {
    trap 'status=$?; machine_poweroff_all; end_case $status' EXIT
    machine_create qa-reboot && machine_boot qa-reboot || { fail "no boot"; return; }
    expect_eq "a second boot at once" "machine: qa-reboot runs already" "$(machine_boot qa-reboot 2>&1)"
    in_machine qa-reboot sh -c 'echo disk >/var/tmp/kept; echo opt >/opt/kept; echo run >/run/gone'
    local leader id
    leader=$(machine_leader qa-reboot)
    id=$(in_machine qa-reboot cat /etc/machine-id)
    machine_reboot qa-reboot || { fail "no reboot"; return; }
    expect_eq "after a reboot" "disk opt" \
        "$(in_machine qa-reboot cat /var/tmp/kept /opt/kept /run/gone 2>/dev/null | paste -sd' ')"
    expect_eq "machine id" "$id" "$(in_machine qa-reboot cat /etc/machine-id)"
    expect_eq "host name" qa-reboot "$(in_machine qa-reboot hostname)"
    [ "$(machine_leader qa-reboot)" != "$leader" ] || fail "the same PID 1 after a reboot"
    machines_alive "$leader" && fail "the first PID 1 still runs"
    # /var/log/journal is made at the first boot: the journal is kept too.
    expect_eq "boots in the journal" 2 \
        "$(in_machine qa-reboot journalctl --list-boots --no-pager | grep -cE '^ *-?[0-9]+ [0-9a-f]{32} ')"
}

# Boots that go wrong: nspawn refuses a root with no system in it, and a
# system that never gets to running (its default target the emergency
# shell). Each boot fails and says why; the machine still powers off clean.
a_failed_boot_says_why() {
    trap 'status=$?; machine_poweroff_all; end_case $status' EXIT
    local bare=$WORK/bare traces out
    mkdir -p "$bare/usr" "$bare/etc"
    machine_create qa-bare "$bare" || { fail "bare: not created"; return; }
    machine_create qa-emergency || { fail "emergency: not created"; return; }
    ln -sfn /lib/systemd/system/emergency.target "$(machine_root qa-emergency)/etc/systemd/system/default.target"
    local name why
    while read -r name why; do
        out=$(machine_boot "$name") && fail "$name: booted"
        grep -qF "$why" <<<"$out" || fail "$name: no [$why] in [$out]"
        traces=$(machine_traces "$name")
        machine_poweroff "$name"
        expect_eq "$name: left after poweroff" "" "$(still_there "$traces")"
    done <<'EOF'
qa-bare nspawn ended
qa-emergency state [maintenance]
EOF
}

# A machine whose shutdown never ends (a service that will not stop) is
# killed once the wait for it runs out, and leaves nothing either.
a_hung_shutdown_is_killed() {
    trap 'status=$?; machine_poweroff_all; end_case $status' EXIT
    machine_create qa-hung || { fail "not created"; return; }
    local etc traces out
    etc=$(machine_root qa-hung)/etc/systemd/system
    printf '[Service]\nExecStart=sleep infinity\nExecStop=sleep infinity\nTimeoutStopSec=infinity\n' \
        >"$etc/qa-hang.service"
    ln -s ../qa-hang.service "$etc/multi-user.target.wants/qa-hang.service"
    machine_boot qa-hung || { fail "no boot"; return; }
    expect_eq "the service that hangs" active "$(in_machine qa-hung systemctl is-active qa-hang.service)"
    traces=$(machine_traces qa-hung)
    out=$(MACHINE_STOP_TIMEOUT=3 machine_poweroff qa-hung 2>&1)
    expect_eq "what poweroff said" "machine qa-hung: no poweroff in 3s, killed" "$out"
    expect_eq "left after poweroff" "" "$(still_there "$traces")"
}

# A power cut: the machine killed with no shutdown, whether its PID 1 is
# still there or the caller has killed it already (nspawn may then have
# ended before machine_kill looks). Either way what its boot made goes, the
# disk keeps what was written without a sync, and it boots again.
a_power_cut_keeps_the_disk() {
    trap 'status=$?; machine_poweroff_all; end_case $status' EXIT
    local how traces out leader nspawn
    machine_create qa-cut || { fail "not created"; return; }
    expect_eq "a cut before any boot" "machine qa-cut: not booted" "$(machine_kill qa-cut 2>&1)"
    for how in running leader-killed-first; do
        machine_boot qa-cut || { fail "$how: no boot"; return; }
        in_machine qa-cut sh -c "echo $how >/var/tmp/kept-$how"
        # The disk and its mounts stay: its processes and cgroups go.
        traces=$(machine_traces qa-cut | grep -E '^(process |path /sys/fs/cgroup/)')
        leader=$(machine_leader qa-cut)
        if [ "$how" = leader-killed-first ]; then
            read -r nspawn <"$(machine_dir qa-cut)/nspawn"
            kill -KILL "$leader"
            machines_wait_gone "$nspawn" 30 || fail "$how: nspawn outlived its machine"
        fi
        out=$(machine_kill qa-cut 2>&1) || fail "$how: machine_kill failed: $out"
        expect_eq "$how: what the cut said" "" "$out"
        expect_eq "$how: left after the cut" "" "$(still_there "$traces")"
        machine_boot qa-cut || { fail "$how: no boot after the cut"; return; }
        expect_eq "$how: written before the cut" "$how" "$(in_machine qa-cut cat "/var/tmp/kept-$how")"
        [ "$(machine_leader qa-cut)" != "$leader" ] || fail "$how: the same PID 1 after the cut"
        machines_shutdown qa-cut
    done
}

# Names and roots that make no machine.
create_refuses_bad_names_and_roots() {
    trap 'status=$?; machine_poweroff_all; end_case $status' EXIT
    local name root
    while read -r name root; do
        machine_create "$name" "$root" 2>/dev/null && fail "[$name] from $root was made"
    done <<EOF
bad_name /
-dash /
$(printf 'x%.0s' {1..64}) /
qa-nowhere $WORK/nowhere
EOF
    machine_create qa-twice && machine_create qa-twice 2>/dev/null && fail "the same name made twice"
    expect_eq "in a machine not booted" 125 "$(in_machine qa-twice true 2>/dev/null; echo $?)"
}

# A machine made at any hour of the day sees a local time that stays clear
# of the agent's quiet window (00:59 to 01:05) for the 90 minutes a suite
# may take from there; whatever the hour, its zone file is one the C
# library reads.
local_time_keeps_clear_of_the_quiet_window() {
    local at root=$WORK/zone-root epoch local_min k
    for at in 00:30 00:59 01:03 03:59 04:00 12:00 21:59 22:00 23:40; do
        rm -rf "$root"
        mkdir -p "$root/etc"
        ln -s /usr/share/zoneinfo/Etc/UTC "$root/etc/localtime"
        epoch=$(date -u -d "2026-12-16 $at" +%s)
        LD_PRELOAD=$LIBFAKETIME FAKETIME="@$(date -u -d "@$epoch" '+%F %T')" TZ=UTC \
            bash -c '. "$1"; machine_keep_clear_of_quiet_window "$2"' _ "$MACHINE_SH" "$root" ||
            { fail "$at: no zone written"; continue; }
        local_min=$(TZ=":$root/etc/localtime" date -d "@$epoch" '+%-H * 60 + %-M')
        local_min=$((local_min))
        for ((k = 0; k <= 90; k++)); do
            case $(((local_min + k) % 1440)) in
                59 | 6[0-5]) fail "$at UTC: local $((local_min / 60)):$((local_min % 60)) reaches the window"
                    break ;;
            esac
        done
    done
}

cases local_time_keeps_clear_of_the_quiet_window three_machines_at_once_are_independent reboot_keeps_the_disk a_failed_boot_says_why \
    a_hung_shutdown_is_killed a_power_cut_keeps_the_disk create_refuses_bad_names_and_roots

# Booted machines for tests: each one a systemd running as PID 1 under
# systemd-nspawn, as many at once as memory allows (some 20 MB each from
# this host's root: 11 MB of processes, 8 MB of disk, mostly the journal
# kept in its /var/log/journal). Sourced
# by a test that runs as root in a private mount namespace (unshare --mount,
# as require_sandbox in tests/e2e/lib.sh makes it): every mount made here
# goes with that namespace.
#
#   machine_create NAME [LOWER_ROOT]  makes the machine's disk: an overlay of
#                          LOWER_ROOT (default /, this host's own root),
#                          read-only, under a tmpfs that takes every write.
#                          Prints nothing.
#   machine_root NAME      prints its / as seen from here: writable before
#                          boot (chroot into it, copy files in) and after
#   machine_dir NAME       prints its scratch directory: opt/ there is the
#                          machine's /opt, console.log its console
#   machine_boot NAME [systemd-nspawn options...]
#                          boots it and waits until systemd says the system
#                          is running (or degraded); otherwise fails with the
#                          end of the console. The options (--private-network,
#                          say: machines share this host's network unless
#                          given it) hold for its reboots too.
#   machine_boot_start NAME [options...] / machine_boot_wait NAME
#                          the same in two halves, to boot many in parallel
#   in_machine NAME CMD... runs a command inside, as root, in a clean
#                          environment; stdin and stdout are the caller's
#   machine_leader NAME    prints the host's pid of its PID 1
#   machine_pss NAME       prints the proportional set size, in kB, of all
#                          its processes
#   machine_sum_kb NAME FILE FIELD  the same for any kB field of /proc/PID/FILE
#   machine_reboot NAME    shuts it down and boots it again; its disk is kept
#   machine_poweroff NAME  shuts it down and removes it, disk and all
#   machine_kill NAME      cuts its power: SIGKILL to its PID 1, which the
#                          kernel passes to every process of the machine;
#                          no unit stops, nothing is unmounted or synced.
#                          Its disk is kept as the processes left it, to
#                          boot again
#   machine_poweroff_all   the same for every machine made here
#   retry_for SECONDS INTERVAL CMD...
#                          runs the command every INTERVAL seconds until it
#                          succeeds, for at most SECONDS: fails when time
#                          runs out (the tests' waits on machines use it)
#
# What a machine is lives in files under $MACHINES_DIR/NAME, so every
# function works for any machine and from subshells. The first
# machine_create makes MACHINES_DIR, unless the caller set it: call it in
# the shell that owns the machines, not in a subshell of its own.
#
# Each machine has its own PID, mount, UTS, IPC and cgroup namespaces, a
# cgroup2 tree of its own, tmpfs on /run and /tmp (gone at a reboot, as on
# a real machine), its own /opt (the host's is never seen there, and what is
# written there outlives a reboot), its own journal, hostname and machine
# id. A machine made from this host's / has the host's units that have no
# business in it (databases, timers, gettys, sshd) masked.
#
# machine_create writes the machine's name to its /etc/hostname and a fresh
# id to its /etc/machine-id. MACHINE_BOOT_TIMEOUT and MACHINE_STOP_TIMEOUT
# (seconds, default 300 and 60) bound the waits for a boot and for a
# shutdown, after which the machine is killed. bench.sh here measures what
# a machine costs.
#
# Booting many: each booted systemd holds about 9 inotify instances, and the
# kernel allows 128 per user by default; the first boot raises the host's
# limits (fs.inotify.max_user_instances and max_user_watches) and leaves
# them raised.

MACHINE_BOOT_TIMEOUT=${MACHINE_BOOT_TIMEOUT:-300}
MACHINE_STOP_TIMEOUT=${MACHINE_STOP_TIMEOUT:-60}

retry_for() {  # seconds interval command...
    local interval=$2 tries i
    tries=$(awk -v seconds="$1" -v interval="$2" 'BEGIN { printf "%d", seconds / interval }')
    shift 2
    for ((i = 0; i < tries; i++)); do
        "$@" && return 0
        sleep "$interval"
    done
    return 1
}

# Every function here works the same under the caller's set -e: each
# failure it expects is handled where it happens ("local -" keeps the
# change of options to the function).

# --- state -----------------------------------------------------------------

machine_dir() { echo "${MACHINES_DIR:-}/$1"; }
machine_root() { echo "${MACHINES_DIR:-}/$1/root"; }
machine_leader() { cat "${MACHINES_DIR:-}/$1/leader" 2>/dev/null; }

# The cgroup2 hierarchy: /sys/fs/cgroup itself, or beside the v1 ones.
machines_unified() {
    if [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ]; then
        echo /sys/fs/cgroup
    else
        echo /sys/fs/cgroup/unified
    fi
}

# The cgroup directory that holds the machines' own, named after
# MACHINES_DIR so that fleets made from different directories never meet.
machines_cgroup_base() {
    echo "$(machines_unified)/qa-machines-$(printf %s "$MACHINES_DIR" | cksum | cut -d' ' -f1)"
}

# Alive and not a zombie: a powered-off nspawn stays a zombie until the
# shell that started it reaps it, which may not be this one.
machines_alive() {  # pid
    local stat
    [ -n "$1" ] || return 1
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

machines_setup() {
    local -
    set +e
    if [ -z "${MACHINES_DIR:-}" ]; then
        MACHINES_DIR=$(mktemp -d /tmp/qa-machines.XXXXXX)
        export MACHINES_DIR
    fi
    mkdir -p "$MACHINES_DIR"
    # nspawn keeps a directory per machine and its lock files there; on this
    # namespace's own tmpfs they never reach the host's /run. It stays
    # mounted, shared by all machines made here, until the namespace ends.
    mkdir -p /run/systemd/nspawn
    mountpoint -q /run/systemd/nspawn || mount -t tmpfs -o mode=755 tmpfs /run/systemd/nspawn
}

# --- the disk --------------------------------------------------------------

# Units of the host that have no business in a machine made of its root.
machines_mask_host_units() {  # root
    local etc=$1/etc/systemd/system link unit
    # A host image may forbid starting services (Docker's images do); a
    # booted machine starts them.
    rm -f "$1/usr/sbin/policy-rc.d"
    for link in "$etc"/*.wants/*; do
        [ -e "$link" ] || [ -L "$link" ] || continue
        unit=${link##*/}
        ln -sfn /dev/null "$etc/$unit"
    done
    for unit in getty.target timers.target remote-fs.target console-getty.service \
        systemd-networkd.service systemd-resolved.service systemd-timesyncd.service \
        cron.service ssh.service docker.service containerd.service; do
        ln -sfn /dev/null "$etc/$unit"
    done
}

machine_create() {  # name [lower-root]
    local -
    set +e
    local name=$1 lower=${2:-/} dir root
    if ! [[ $name =~ ^[A-Za-z0-9][A-Za-z0-9-]{0,62}$ ]]; then
        echo "machine: [$name] is not a host name" >&2
        return 1
    fi
    [ -d "$lower/usr" ] || { echo "machine: no root at $lower" >&2; return 1; }
    machines_setup
    dir=$MACHINES_DIR/$name root=$dir/root
    [ ! -e "$dir" ] || { echo "machine: $name exists" >&2; return 1; }
    # The overlay is made here rather than by nspawn's --volatile=overlay:
    # tests write into the root before it boots, and what it wrote must
    # outlive a reboot, which --volatile's overlay (made at each boot) does
    # not allow.
    mkdir "$dir"
    mount -t tmpfs -o mode=755 tmpfs "$dir" || return 1
    mkdir "$dir/upper" "$dir/work" "$dir/root" "$dir/opt"
    echo "$lower" >"$dir/lower"
    mount -t overlay overlay -o "lowerdir=$lower,upperdir=$dir/upper,workdir=$dir/work" "$root" ||
        return 1
    mkdir -p "$root/opt"
    mount --bind "$dir/opt" "$root/opt" || return 1
    [ "$(realpath "$lower")" != / ] || machines_mask_host_units "$root"
    echo "$name" >"$root/etc/hostname"
    # A machine id of its own, kept over reboots: a root copied from this
    # host would otherwise share the host's; an empty one would make every
    # boot a first boot.
    tr -d - </proc/sys/kernel/random/uuid >"$dir/machine-id"
    cp "$dir/machine-id" "$root/etc/machine-id"
    machine_keep_clear_of_quiet_window "$root"
}

# The agent only writes "Not checking" for a few minutes after 00:59 local
# time, so a test that boots a machine near then would wait for checks that
# never come. Between 22:00 and 04:00 UTC the machine's local time is put
# twelve hours ahead, hours from the window; the rest of the day it stays
# UTC, as the roots have it. A compiled zone file is copied, not linked:
# the older roots need not hold the zone data.
machine_keep_clear_of_quiet_window() {  # root
    local utc_hour
    utc_hour=$(date -u +%-H)
    ((utc_hour >= 22 || utc_hour < 4)) || return 0
    rm -f "$1/etc/localtime"
    cp /usr/share/zoneinfo/Etc/GMT-12 "$1/etc/localtime" || return 1
    echo Etc/GMT-12 >"$1/etc/timezone"
}

# --- boot ------------------------------------------------------------------

machines_raise_inotify_limits() {
    local key want
    for key in max_user_instances:8192 max_user_watches:1048576; do
        want=${key#*:} key=/proc/sys/fs/inotify/${key%:*}
        [ "$(cat "$key")" -ge "$want" ] || echo "$want" >"$key"
    done
}

machine_boot_start() {  # name [nspawn options...]
    local -
    set +e
    local name=$1 dir=${MACHINES_DIR:-}/$1 cgroup
    shift
    [ -d "$dir/root" ] || { echo "machine: no machine $name" >&2; return 1; }
    local running=""
    read -r running 2>/dev/null <"$dir/nspawn"
    ! machines_alive "$running" || { echo "machine: $name runs already" >&2; return 1; }
    [ "$#" -eq 0 ] || printf '%s\n' "$@" >"$dir/options"
    machines_raise_inotify_limits
    # A cgroup directory of its own: nspawn, which registers no scope with
    # a host systemd (there may be none), takes the cgroup it is started in
    # as the machine's, and splits it into its own part and the machine's.
    cgroup=$(machines_cgroup_base)/$name
    mkdir -p "$cgroup"
    echo "$cgroup" >"$dir/cgroup"
    rm -f "$dir/leader"
    local -a options=()
    [ ! -f "$dir/options" ] || mapfile -t options <"$dir/options"
    # SYSTEMD_NSPAWN_UNIFIED_HIERARCHY: a cgroup2 tree in the machine even
    # where the host mixes v1 and v2, as later systemd versions require.
    (
        echo "$BASHPID" >"$cgroup/cgroup.procs"
        SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 exec systemd-nspawn --quiet --boot \
            --directory="$dir/root" --machine="$name" --hostname="$name" --uuid="$(cat "$dir/machine-id")" \
            --keep-unit --register=no --console=read-only --link-journal=no \
            --resolv-conf=off --timezone=off "${options[@]}"
    ) </dev/null >>"$dir/console.log" 2>&1 &
    echo "$!" >"$dir/nspawn"
}

machines_boot_failed() {  # name why
    echo "machine $1: $2"
    tail -n 30 "${MACHINES_DIR:-}/$1/console.log"
    return 1
}

machine_boot_wait() {  # name
    local -
    set +e
    local name=$1 dir=${MACHINES_DIR:-}/$1 nspawn leader="" i state
    nspawn=$(cat "$dir/nspawn" 2>/dev/null)
    [ -n "$nspawn" ] || { echo "machine $name: not booting"; return 1; }
    # nspawn's one child is the machine's PID 1, once it has become systemd.
    for ((i = 0; i < MACHINE_BOOT_TIMEOUT * 10; i++)); do
        machines_alive "$nspawn" || machines_boot_failed "$name" "nspawn ended" || return
        read -r leader _ 2>/dev/null <"/proc/$nspawn/task/$nspawn/children" || true
        case $(cat "/proc/${leader:-0}/comm" 2>/dev/null) in
            systemd | init) break ;;
        esac
        leader=""
        sleep 0.1
    done
    [ -n "$leader" ] || machines_boot_failed "$name" "PID 1 never became systemd" || return
    echo "$leader" >"$dir/leader"
    for ((i = 0; i < MACHINE_BOOT_TIMEOUT * 10; i++)); do
        in_machine "$name" test -S /run/systemd/private 2>/dev/null && break
        machines_alive "$leader" || break
        sleep 0.1
    done
    state=$(in_machine "$name" timeout "$MACHINE_BOOT_TIMEOUT" systemctl is-system-running --wait 2>/dev/null)
    case $state in
        running | degraded) return 0 ;;
    esac
    machines_boot_failed "$name" "systemd did not finish booting (state [$state])"
}

machine_boot() {  # name [nspawn options...]
    machine_boot_start "$@" && machine_boot_wait "$1"
}

in_machine() {  # name command...
    local leader
    read -r leader 2>/dev/null <"${MACHINES_DIR:-}/$1/leader" || { echo "machine $1: not booted" >&2; return 125; }
    shift
    nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# The player's pids as the machine numbers them, sorted, on one line; an
# empty line when it has none. A machine that could not be asked prints
# "unreachable" and fails: that must never read as a machine without
# players (pgrep's own "none found" is told apart by what follows it).
machine_players() {  # name
    local out
    out=$(in_machine "$1" sh -c 'pgrep -x quorvellaplayer; [ $? -le 1 ] && echo listed' 2>/dev/null)
    [ "$(tail -n 1 <<<"$out")" = listed ] || { echo unreachable; return 1; }
    sed '$d' <<<"$out" | sort -n | paste -sd' '
}

# Every process of the machine: those under nspawn, and nspawn itself.
machines_pids() {  # name
    local cgroup
    cgroup=$(cat "${MACHINES_DIR:-}/$1/cgroup" 2>/dev/null) || return 0
    find "$cgroup" -name cgroup.procs -exec cat {} + 2>/dev/null
}

machine_pss() { machine_sum_kb "$1" smaps_rollup Pss; }

# The sum over a machine's processes of a kB field of a /proc/PID file; a
# process that ended meanwhile counts 0.
machine_sum_kb() {  # name file field
    local -
    set +e
    local pid total=0 kb
    for pid in $(machines_pids "$1"); do
        kb=$(awk -v field="$3:" '$1 == field { print $2 }' "/proc/$pid/$2" 2>/dev/null)
        total=$((total + ${kb:-0}))
    done
    echo "$total"
}

# --- shutdown --------------------------------------------------------------

machines_gone() { ! machines_alive "$1"; }
machines_wait_gone() { retry_for "$2" 0.1 machines_gone "$1"; }  # pid seconds
machines_empty() { [ -z "$(machines_pids "$1")" ]; }

# Asks the machine to power off, once, without waiting for it.
machines_ask_poweroff() {  # name
    local dir=${MACHINES_DIR:-}/$1 nspawn=""
    read -r nspawn 2>/dev/null <"$dir/nspawn"
    [ ! -e "$dir/stopping" ] && machines_alive "$nspawn" || return 0
    : >"$dir/stopping"
    # nspawn passes a SIGTERM on to the machine's systemd as SIGRTMIN+3, its
    # signal to halt: as systemctl halt inside would, with no process to
    # start there, and for a machine whose boot was not waited for too.
    kill -TERM "$nspawn" 2>/dev/null
    return 0
}

# Shuts the machine down and removes what its boot made; its disk stays.
machines_shutdown() {  # name
    local -
    set +e
    local dir=${MACHINES_DIR:-}/$1 nspawn="" leader="" cgroup="" v1
    read -r nspawn 2>/dev/null <"$dir/nspawn"
    read -r leader 2>/dev/null <"$dir/leader"
    if machines_alive "$nspawn"; then
        # A boot not waited for: its PID 1 is nspawn's child all the same.
        [ -n "$leader" ] || read -r leader _ 2>/dev/null <"/proc/$nspawn/task/$nspawn/children" || true
        machines_ask_poweroff "$1"
        if ! machines_wait_gone "$nspawn" "$MACHINE_STOP_TIMEOUT"; then
            echo "machine $1: no poweroff in ${MACHINE_STOP_TIMEOUT}s, killed" | tee -a "$dir/console.log" >&2
            # The end of PID 1 ends its whole PID namespace, and nspawn
            # with it.
            [ -z "$leader" ] || kill -KILL "$leader" 2>/dev/null
            machines_wait_gone "$nspawn" 10 || {
                kill -KILL "$nspawn" 2>/dev/null
                machines_wait_gone "$nspawn" 10
            }
        fi
    fi
    # Our own child: reap it.
    [ -z "$nspawn" ] || wait "$nspawn" 2>/dev/null
    read -r cgroup 2>/dev/null <"$dir/cgroup"
    if [ -n "$cgroup" ]; then
        retry_for 10 0.1 machines_empty "$1"
        # On a host that mixes v1 and v2, nspawn mirrors the machine's cgroup
        # in the named systemd hierarchy. Innermost first: a cgroup
        # directory goes only once it is empty.
        v1=/sys/fs/cgroup/systemd/${cgroup#"$(machines_unified)"/}
        find "$cgroup" "$v1" -depth -type d -exec rmdir {} + 2>/dev/null
    fi
    rm -f "$dir/nspawn" "$dir/leader" "$dir/cgroup" "$dir/stopping"
}

# The disk is a tmpfs: whatever a process wrote before the kill is on it,
# as on a disk whose writes all landed before the power went.
machine_kill() {  # name
    local -
    set +e
    local dir=${MACHINES_DIR:-}/$1 nspawn="" leader=""
    read -r nspawn 2>/dev/null <"$dir/nspawn"
    read -r leader 2>/dev/null <"$dir/leader"
    [ -n "$nspawn" ] || { echo "machine $1: not booted" >&2; return 1; }
    # Its PID 1 may be dead already, the kill given by the caller, and
    # nspawn may have ended with it (a zombie until it is reaped below).
    machines_alive "$nspawn" && kill -KILL "$leader" 2>/dev/null
    # nspawn ends once its machine has; then what its boot made goes.
    machines_wait_gone "$nspawn" 30 || { echo "machine $1: nspawn outlived its machine" >&2; return 1; }
    machines_shutdown "$1"
}

machine_reboot() {  # name
    machines_shutdown "$1"
    machine_boot "$1"
}

machine_poweroff() {  # name
    local -
    set +e
    local dir=${MACHINES_DIR:-}/$1
    [ -n "${MACHINES_DIR:-}" ] && [ -d "$dir" ] || return 0
    machines_shutdown "$1"
    umount "$dir/root/opt" 2>/dev/null
    umount "$dir/root" 2>/dev/null || umount -l "$dir/root"
    umount "$dir" 2>/dev/null || umount -l "$dir"
    rmdir "$dir"
    rm -rf "/run/systemd/nspawn/propagate/$1"
    machines_remove_base
}

# The directories that held the machines, once none is left.
machines_remove_base() {
    local base
    base=$(machines_cgroup_base)
    rmdir "$base" "/sys/fs/cgroup/systemd/${base#"$(machines_unified)"/}" "$MACHINES_DIR" 2>/dev/null
    return 0
}

# All machines shut down together: each is asked first, then each is
# waited for in turn.
machine_poweroff_all() {
    local -
    set +e
    [ -n "${MACHINES_DIR:-}" ] && [ -d "$MACHINES_DIR" ] || return 0
    local dir names=()
    for dir in "$MACHINES_DIR"/*/; do
        [ -d "$dir" ] || continue
        dir=${dir%/}
        names+=("${dir##*/}")
        machines_ask_poweroff "${dir##*/}"
    done
    for dir in "${names[@]}"; do
        machine_poweroff "$dir"
    done
    machines_remove_base
}

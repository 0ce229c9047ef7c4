# Boots this machine's own systemd as PID 1 of a throwaway container, for
# tests of how the package behaves under a real systemd. Sourced; the caller
# must already run in a private mount namespace (unshare --mount), so that
# every mount made here goes when it ends.
#
# The container's root is an overlay: the host's / below, read-only, and a
# tmpfs above that takes every write. It has its own PID, mount, UTS, IPC,
# network and cgroup namespaces, tmpfs on /run and /tmp, its own /opt (the
# host's is never touched), and the host's units that have no business there
# (databases, timers, gettys) masked.
#
#   container_create NAME  makes its root; sets CT_ROOT (its / seen from here),
#                          which can be changed before it boots
#   container_boot         boots it
#   in_container CMD...    runs a command inside, as root
#   container_reboot       shuts it down and boots it again, its disk kept
#   container_poweroff     powers it off and removes it

container_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
CT_PID1=""

container_prepare_root() {
    local etc=$CT_ROOT/etc/systemd/system link unit
    # A machine image may forbid starting services (Docker's images do);
    # the container is a booted machine, where they start.
    rm -f "$CT_ROOT/usr/sbin/policy-rc.d"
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

container_create() {  # name
    CT_NAME=$1
    CT_SCRATCH=$(mktemp -d /tmp/qa-systemd.XXXXXX)
    mount -t tmpfs -o mode=755 tmpfs "$CT_SCRATCH"
    mkdir "$CT_SCRATCH/upper" "$CT_SCRATCH/work" "$CT_SCRATCH/root" "$CT_SCRATCH/opt"
    mount -t overlay overlay \
        -o "lowerdir=/,upperdir=$CT_SCRATCH/upper,workdir=$CT_SCRATCH/work" "$CT_SCRATCH/root"
    CT_ROOT=$CT_SCRATCH/root
    container_prepare_root
}

container_boot() {
    local unified=/sys/fs/cgroup/unified
    [ "$(stat -fc %T /sys/fs/cgroup)" = cgroup2fs ] && unified=/sys/fs/cgroup
    CT_CGROUP=$unified/qa-systemd-$$-$CT_NAME
    mkdir "$CT_CGROUP"
    # script gives PID 1 a pty, which becomes the container's console.
    script -qfec "unshare --pid --fork --kill-child --mount --propagation private --uts --ipc --net \
        $container_dir/container_init.sh $CT_ROOT $CT_CGROUP $CT_NAME" /dev/null \
        </dev/null >"$CT_SCRATCH/console.log" 2>&1 &
    CT_SCRIPT_PID=$!

    # PID 1 moves itself into the scratch cgroup first thing.
    local i state=""
    for ((i = 0; i < 600; i++)); do
        read -r CT_PID1 _ <"$CT_CGROUP/cgroup.procs" 2>/dev/null && [ -n "$CT_PID1" ] && break
        sleep 0.05
    done
    [ -n "$CT_PID1" ] || { echo "container: PID 1 never started: $(cat "$CT_SCRATCH/console.log")"; return 1; }
    for ((i = 0; i < 600; i++)); do
        [ "$(cat "/proc/$CT_PID1/comm" 2>/dev/null)" = systemd ] &&
            in_container test -S /run/systemd/private 2>/dev/null && break
        sleep 0.05
    done
    state=$(in_container timeout 60 systemctl is-system-running --wait 2>/dev/null)
    case $state in
        running | degraded) return 0 ;;
    esac
    echo "container: systemd did not finish booting (state [$state])"
    tail -n 30 "$CT_SCRATCH/console.log"
    return 1
}

in_container() {
    nsenter -t "$CT_PID1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
        DEBIAN_FRONTEND=noninteractive SYSTEMD_PAGER= SYSTEMD_COLORS=0 "$@"
}

# Shuts the machine down and removes what its boot made; its root stays.
container_shutdown() {
    [ -n "$CT_PID1" ] || return 0
    in_container systemctl poweroff --no-block >/dev/null 2>&1
    local i
    for ((i = 0; i < 400; i++)); do
        kill -0 "$CT_SCRIPT_PID" 2>/dev/null || break
        sleep 0.05
    done
    if kill -0 "$CT_SCRIPT_PID" 2>/dev/null; then
        kill -KILL "$CT_PID1" 2>/dev/null
        wait "$CT_SCRIPT_PID" 2>/dev/null
    fi
    wait "$CT_SCRIPT_PID" 2>/dev/null
    # Innermost first: a cgroup directory goes only once it is empty.
    find "$CT_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null
    rmdir "$CT_CGROUP" 2>/dev/null
    CT_PID1=""
}

# The same machine, with what it wrote to its disk, booted again.
container_reboot() {
    container_shutdown
    container_boot
}

container_poweroff() {
    container_shutdown
    [ -n "${CT_ROOT:-}" ] || return 0
    umount -l "$CT_ROOT" "$CT_SCRATCH" 2>/dev/null
    rmdir "$CT_SCRATCH" 2>/dev/null
    CT_ROOT=""
}

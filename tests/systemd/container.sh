# One booted machine at a time for the tests of the package under a real
# systemd: this host's own systemd as PID 1, under systemd-nspawn
# (tests/machines/machine.sh). Sourced; the caller must already run in a
# private mount namespace (unshare --mount), so that every mount made here
# goes when it ends.
#
# Its root is an overlay: the host's / below, read-only, and a tmpfs above
# that takes every write. It has its own PID, mount, UTS, IPC, network and
# cgroup namespaces, tmpfs on /run and /tmp, its own /opt (the host's is
# never touched), and the host's units that have no business there
# (databases, timers, gettys) masked.
#
#   container_create NAME  makes its root; sets CT_ROOT (its / seen from
#                          here), which can be changed before it boots, and
#                          CT_SCRATCH, whose opt/ is its /opt
#   container_boot         boots it
#   in_container CMD...    runs a command inside, as root
#   container_reboot       shuts it down and boots it again, its disk kept
#   container_poweroff     cuts its power and removes it

. "$(dirname "${BASH_SOURCE[0]}")/../machines/machine.sh"

container_create() {  # name
    CT_NAME=$1
    machine_create "$CT_NAME" || return
    CT_ROOT=$(machine_root "$CT_NAME")
    CT_SCRATCH=$(machine_dir "$CT_NAME")
}

# A network of its own: the display servers of the session tests listen on
# abstract sockets, which a shared network namespace would share with the
# host.
container_boot() { machine_boot "$CT_NAME" --private-network; }
in_container() { in_machine "$CT_NAME" "$@"; }
container_reboot() { machine_reboot "$CT_NAME"; }

# Nothing is checked after it: the power is cut rather than waited for a
# shutdown, which a player deaf to SIGTERM or a hung file system holds up
# until the stop timeout kills the machine all the same.
container_poweroff() {
    [ -n "${CT_NAME:-}" ] || return 0
    machine_kill "$CT_NAME" >/dev/null 2>&1
    machine_poweroff "$CT_NAME"
    CT_NAME="" CT_ROOT=""
}

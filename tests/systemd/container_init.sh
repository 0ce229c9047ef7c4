#!/usr/bin/env bash
# Runs as PID 1 of a fresh PID namespace (see container.sh): puts itself in
# its own cgroup, makes the container's root from an overlay prepared by the
# caller, and execs systemd in it.
#   container_init.sh ROOT CGROUP NAME
# ROOT: the merged overlay; CGROUP: a scratch directory of the host's
# cgroup2 hierarchy, made for this container.
set -euo pipefail
root=$1 cgroup=$2 name=$3

if [ "${4:-}" != --in-cgroup-namespace ]; then
    # systemd wants a cgroup2 tree of its own: move into the scratch
    # directory, then make it this namespace's root.
    echo 0 >"$cgroup/cgroup.procs"
    exec unshare --cgroup "$0" "$root" "$cgroup" "$name" --in-cgroup-namespace
fi

mount --make-rprivate /
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount --bind "$root/proc/sys" "$root/proc/sys"
mount -o remount,bind,ro "$root/proc/sys"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"

# A /dev with the usual nodes, a private devpts, and this script's terminal
# (a pty that `script` made) as the console.
dev=$root/dev
mount -t tmpfs -o mode=755,nosuid tmpfs "$dev"
for node in null:1:3 zero:1:5 full:1:7 random:1:8 urandom:1:9 tty:5:0; do
    IFS=: read -r file major minor <<<"$node"
    mknod -m 666 "$dev/$file" c "$major" "$minor"
done
mkdir -m 755 "$dev/pts"
mkdir -m 1777 "$dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$dev/pts"
ln -s pts/ptmx "$dev/ptmx"
ln -s /proc/self/fd "$dev/fd"
ln -s /proc/self/fd/0 "$dev/stdin"
ln -s /proc/self/fd/1 "$dev/stdout"
ln -s /proc/self/fd/2 "$dev/stderr"
touch "$dev/console"
mount --bind "$(tty)" "$dev/console"

for dir in run tmp; do
    mount -t tmpfs -o mode=755,nosuid,nodev tmpfs "$root/$dir"
done
chmod 1777 "$root/tmp"
# /opt is the container's own, never the host's, and outlives a reboot: a
# directory beside the root, on the caller's scratch tmpfs.
mount --bind "$root/../opt" "$root/opt"

cd "$root"
mkdir -p .host-root
pivot_root . .host-root
cd /
umount -l /.host-root
rmdir /.host-root
exec env -i container="$name" /lib/systemd/systemd --system --unit=multi-user.target \
    </dev/console >/dev/console 2>&1

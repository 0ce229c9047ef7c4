#!/usr/bin/env bash
# What a machine costs: boots one machine alone, then N at once (default
# 10), from LOWER_ROOT (default this host's /), and prints the boot times
# and each machine's memory: the proportional and resident set sizes of its
# processes, and what its disk's tmpfs holds. Runs itself in a private PID
# and mount namespace; as root.
#   bench.sh [N [LOWER_ROOT]]
set -euo pipefail
if [ "${1:-}" != --inside ]; then
    exec unshare --pid --fork --mount-proc --mount --propagation private "$0" --inside "$@"
fi
shift
count=${1:-10} lower=${2:-/}
. "$(dirname "$0")/machine.sh"
trap machine_poweroff_all EXIT

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }

rss_kb() { machine_sum_kb "$1" status VmRSS; }

report() {  # name
    printf '%-10s PSS %6d kB  RSS %6d kB  disk %6d kB  processes %d\n' "$1" "$(machine_pss "$1")" \
        "$(rss_kb "$1")" "$(df -k --output=used "$(machine_dir "$1")" | tail -n 1)" \
        "$(machines_pids "$1" | grep -c .)"
}

machine_create bench-alone "$lower"
start=$(now)
machine_boot bench-alone
echo "one machine: booted in $(seconds "$start" "$(now)") s"
report bench-alone
machine_poweroff bench-alone

for ((i = 1; i <= count; i++)); do machine_create "bench-$i" "$lower"; done
start=$(now)
for ((i = 1; i <= count; i++)); do machine_boot_start "bench-$i"; done
for ((i = 1; i <= count; i++)); do machine_boot_wait "bench-$i"; done
echo "$count machines at once: all booted in $(seconds "$start" "$(now)") s"
for ((i = 1; i <= count; i++)); do report "bench-$i"; done
start=$(now)
machine_poweroff_all
echo "$count machines: all powered off in $(seconds "$start" "$(now)") s"

#!/usr/bin/env bash
# How the agent reads the process table, shown on crafted stat texts that a
# real kernel would rarely or never write: inside the namespace a tmpfs is
# mounted over /proc and filled with the rows below, and the agent's first
# status line shows what it made of them.
. "$(dirname "$0")/lib.sh" "$@"

R_PLAYER='42 (quorvellaplayer) R 1 42 42 0 -1 4194560 88 0 0 0'
S_PLAYER='42 (quorvellaplayer) S 1 42 42 0 -1 4194560 88 0 0 0'
LONG_TAIL=$(printf ' %s' $(seq 1 1500))

# expected first line <TAB> entries, each "path=stat text" separated by ";"
# (a path ending in "/" makes an empty directory, "file:" a plain file,
# "status:" the status text of that pid instead of the usual one of root's).
# Each stat text gets root's status unless its row gives one: the agent
# runs as root here and counts only root's processes.
TABLE=$(cat <<ROWS
Process is running	42=$R_PLAYER
Process not in running modes	42=$S_PLAYER
Process is running	42=42 (quorvellaplayer) R
Progress is not running	42=42 (quorvellaplayer\xff) R 1 42
Progress is not running	42=42 (quorvellaplayer R 1 42
Progress is not running	42=42 (quorvellaplayer)
Progress is not running	42=42 (quorvellaplayer)   
Progress is not running	42=42(quorvellaplayer)R
Process not in running modes	42=42 (a) R (quorvellaplayer) S 1
Process is running	42=42 ((quorvellaplayer) R 1
Progress is not running	42=42 (QUORVELLAPLAYER) R 1
Progress is not running	0=$R_PLAYER
Progress is not running	self=$R_PLAYER
Progress is not running	file:42=$R_PLAYER
Progress is not running	42/
Process not in running modes	7=7 (quorvellaplayer) S 1;7/task/8=8 (quorvellaplayer) R 1
Process is running	1=1 (init) S 0;5=5 (quorvellaplayer) Z 1;9=9 (quorvellaplayer) R 1$LONG_TAIL
Process is running	3=3 (quorvellaplayer\xff) S 1;4=4 (quorvellaplayer) R 1
Progress is not running	
Progress is not running	42=$R_PLAYER;status:42=Name:\tquorvellaplayer\nUid:\t1000\t1000\t1000\t1000\n
Progress is not running	42=$R_PLAYER;status:42=Uid:\t1000\t0\t0\t0\n
Progress is not running	42=$R_PLAYER;status:42=Uid:\t0\t1000\t0\t0\n
Progress is not running	42=$R_PLAYER;status:42=Uid:\t0\t0\t0\n
Progress is not running	42=$R_PLAYER;status:42=Uid:\t0\t0\t0\t0\nUid:\t0\t0\t0\t0\n
Progress is not running	42=$R_PLAYER;status:42=
Progress is not running	42=$R_PLAYER;status:42/
Process is running	42=$R_PLAYER;status:42=Name:\tquorvellaplayer\nState:\tR (running)\nUid:\t0\t0\t1000\t1000\nGid:\t5\t5\t5\t5\n
Process not in running modes	42=$R_PLAYER;status:42=Uid:\t1000\t1000\t1000\t1000\n;43=43 (quorvellaplayer) S 1
ROWS
)

fill_fake_proc() {  # entries
    local entry path text
    local -a parts=()
    IFS=';' read -ra parts <<<"$1"
    for entry in "${parts[@]}"; do
        path=${entry%%=*}
        text=${entry#*=}
        case $path in
            status:*/) rm -f "/proc/${path#status:}status" && mkdir -p "/proc/${path#status:}status" ;;
            status:*) printf '%b' "$text" >"/proc/${path#status:}/status" ;;
            */) mkdir -p "/proc/$path" ;;
            file:*) printf '%b' "$text" >"/proc/${path#file:}" ;;
            *)
                mkdir -p "/proc/$path" && printf '%b' "$text" >"/proc/$path/stat"
                printf 'Name:\tx\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n' >"/proc/$path/status"
                ;;
        esac
    done
}

crafted_stat_texts() {
    local expected entries row=0
    while IFS=$'\t' read -r expected entries; do
        row=$((row + 1))
        mount -t tmpfs tmpfs /proc || { fail "can't mount over /proc"; return; }
        fill_fake_proc "$entries"
        PATH=$RECORDER:$PATH start_agent
        wait_for_lines 1
        stop_agent
        umount /proc
        expect_eq "row $row [${entries:0:60}]" "$expected" "$(first_lines 1)"
    done <<<"$TABLE"
}

cases crafted_stat_texts

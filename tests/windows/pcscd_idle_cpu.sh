#!/usr/bin/env bash
# pcscd_idle_cpu.sh COMMAND [ARGS...]
# Inside tools/pcsc-rig: runs COMMAND, a program that waits for a card that does not come, and
# measures the CPU time (user and system) of the rig's pcscd over 4 s once the program has
# connected to it and settled. A program that asks PC/SC again and again without pausing makes
# pcscd spin with it; more than 0.2 s over the 4 s fails.
# Exit: COMMAND's; 3 when pcscd used more (the figure on standard error), 125 when pcscd or the
# program's connection to it could not be found.
set -uo pipefail

limit_ms=200 window_s=4 settle_s=1
# Tries at finding the connection, 0.1 s apart: the program under Wine takes a while to start.
connect_tries=600

pcscd_pid() {
    local comm dir
    for dir in /proc/[0-9]*; do
        read -r comm 2>/dev/null <"$dir/comm" || continue
        [ "$comm" = pcscd ] && { echo "${dir#/proc/}"; return 0; }
    done
    return 1
}

sockets() {
    find "/proc/$1/fd" -lname 'socket:*' 2>/dev/null | wc -l
}

# utime + stime, in clock ticks: fields 14 and 15 of /proc/PID/stat, counted after the name's
# closing parenthesis (the name may hold blanks).
cpu_ticks() {
    local stat rest
    read -r stat <"/proc/$1/stat" || return 1
    rest=${stat##*) }
    read -r -a fields <<<"$rest"
    echo $((fields[11] + fields[12]))
}

pcscd=$(pcscd_pid) || { echo "pcscd_idle_cpu: no pcscd in this namespace" >&2; exit 125; }
before=$(sockets "$pcscd")
"$@" 0<&0 &
program=$!

tries=0
while [ "$(sockets "$pcscd")" -le "$before" ]; do
    tries=$((tries + 1))
    if [ $tries -gt $connect_tries ] || ! kill -0 "$program" 2>/dev/null; then
        echo "pcscd_idle_cpu: the program never connected to pcscd" >&2
        kill "$program" 2>/dev/null
        wait "$program"
        exit 125
    fi
    sleep 0.1
done
sleep "$settle_s"
start=$(cpu_ticks "$pcscd")
sleep "$window_s"
end=$(cpu_ticks "$pcscd")
wait "$program"
code=$?

used_ms=$(((end - start) * 1000 / $(getconf CLK_TCK)))
if [ "$used_ms" -gt "$limit_ms" ]; then
    echo "pcscd_idle_cpu: pcscd used ${used_ms} ms of CPU in ${window_s} s while the program" \
        "waited (at most ${limit_ms} ms)" >&2
    exit 3
fi
exit $code

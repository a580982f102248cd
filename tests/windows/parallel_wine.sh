#!/usr/bin/env bash
# parallel_wine.sh REPO LINUX_BUILD PROGRAM.exe DRIVER.exe
# Reads in processes of their own under Wine 10 on the real PC/SC stack: the Windows
# nuvar-parallel-reads starts the Windows program once for each of two readers, both at once,
# with /log, and the Linux pair runs the same case beside it. Standard output (CR stripped) must
# be each read's lines whole, in the order the driver says the reads ended, every read's exit
# code 0, and each read's block of the report the same as the Linux one's.
set -euo pipefail
repo=$1 linux_build=$2 exe=$3 driver=$4

rig=$repo/tools/pcsc-rig
vcard=$linux_build/tests/rig/nuvar-vcard
waiter=$linux_build/tests/rig/nuvar-rig-wait
readers=("Virtual PCD 00 00" "Virtual PCD 00 01")
serials=(35 36)

scratch=$(mktemp -d /tmp/nuvar-wine-parallel.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The demo card, answering after 20 ms, its card serial ending in the given byte.
for i in 0 1; do
    sed "s/^\(answer 00 B2 07 00 00 = 07 05 04 71 22 09\) 35/\1 ${serials[i]}/" \
        "$repo/tools/demo-card.conf" >"$scratch/card$i.conf"
    echo "delay 20" >>"$scratch/card$i.conf"
done

# run SIDE DRIVER PROGRAM [RUNNER...]: the driver and the program side by side in the side's
# folder (the Wine chroot sees the folder of the program it runs), the driver run by RUNNER.
run() {
    local side=$1 work=$scratch/$1
    mkdir -p "$work"
    cp "$2" "$3" "$work/"
    local driver_copy=$work/$(basename "$2") program_copy=$work/$(basename "$3")
    shift 3
    [ $# -eq 0 ] || program_copy=$(printf 'Z:%s' "$program_copy" | tr / '\\')
    (cd "$work" && "$rig" --vcard "$vcard" --waiter "$waiter" --card "$scratch/card0.conf" \
        --card "$scratch/card1.conf" --timeout 60 -- "$@" "$driver_copy" \
        --reader "${readers[0]}" --reader "${readers[1]}" -- "$program_copy" /log \
        >"$scratch/$side.out" 2>"$scratch/$side.err" </dev/null)
    echo $? >"$scratch/$side.code"
    tr -d '\r' <"$scratch/$side.out" >"$scratch/$side.stdout"
}

set +e
run linux "$linux_build/tests/e2e/nuvar-parallel-reads" "$linux_build/nuvar-read-num"
run windows "$driver" "$exe" "$repo/tools/wine-chroot-run"
set -e

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

[ "$(cat "$scratch/windows.code")" = 0 ] || fail "exit code $(cat "$scratch/windows.code")"

# The readers in the order a side's driver says their reads ended, as numbers 0 and 1.
ends() {
    local word reader i
    while read -r word reader; do
        [ "$word" = ended ] || continue
        [ "${reader##* }" = 0 ] || fail "$1: a read ended with ${reader##* }"
        for i in 0 1; do
            [ "${reader% *}" = "${readers[i]}" ] && echo "$i"
        done
    done < <(tr -d '\r' <"$scratch/$1.err")
}
mapfile -t windows_ends < <(ends windows)
mapfile -t linux_ends < <(ends linux)
[ ${#windows_ends[@]} = 2 ] || fail "windows: not two reads ended: $(cat "$scratch/windows.err")"
[ ${#linux_ends[@]} = 2 ] || fail "linux: not two reads ended: $(cat "$scratch/linux.err")"

# Each read's lines, whole, in the order of the ends.
expected=""
for i in "${windows_ends[@]}"; do
    expected+=$'\n'"Serial Number: 04712209${serials[i]}"$'\nNUVAR: NV-DEMO.04A13C5E77108B\n'
done
cmp -s "$scratch/windows.stdout" <(printf '%s' "$expected") ||
    fail "standard output: $(od -c "$scratch/windows.stdout" | head -8)"

# Each read's block of the report, the same on both sides; the blocks in the order of the ends.
for side in linux windows; do
    csplit -s -z -f "$scratch/$side.block" "$scratch/$side/nuvar-parallel-reads.rep.txt" \
        '/^Card connected/' '{*}' || fail "$side: no report"
done
for k in 0 1; do
    for l in 0 1; do
        [ "${windows_ends[k]:-}" = "${linux_ends[l]:-}" ] || continue
        cmp -s "$scratch/windows.block0$k" "$scratch/linux.block0$l" ||
            fail "the report's block of ${readers[windows_ends[k]]} differs from Linux"
    done
done
[ ! -e "$scratch/windows.block02" ] || fail "windows: the report has more than two blocks"
cmp -s "$scratch/linux/nuvar-parallel-reads.plan.txt" \
    "$scratch/windows/nuvar-parallel-reads.plan.txt" || fail "plan.txt differs from Linux"
[ $failures -eq 0 ] && echo "ok: parallel reads"
exit $((failures > 0))

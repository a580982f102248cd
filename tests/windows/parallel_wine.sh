#!/usr/bin/env bash
# parallel_wine.sh MODE REPO LINUX_BUILD PROGRAM.exe DRIVER.exe
# Reads in processes of their own under Wine 10 on the real PC/SC stack, two readers at once
# with /log, the Linux programs running the same case beside it. MODE reads: the Windows
# nuvar-parallel-reads starts the Windows program once per reader; watch: the Windows program's
# --watch --count 2 of every reader. Standard output (CR stripped) must be each read's lines
# whole, the exit code 0, and each read's block of the report the same as the Linux one's, the
# blocks in the order of the lines. watch_wide: the watch from a folder whose name has letters of
# no ANSI code page, which its reads must start from all the same.
set -euo pipefail
mode=$1 repo=$2 linux_build=$3 exe=$4 driver=$5

rig=$repo/tools/pcsc-rig
vcard=$linux_build/tests/rig/nuvar-vcard
waiter=$linux_build/tests/rig/nuvar-rig-wait
readers=("Virtual PCD 00 00" "Virtual PCD 00 01")
serials=(35 36)

folder_suffix=""
if [ "$mode" = watch_wide ]; then
    mode=watch folder_suffix="-Ωкарта日本"
fi
scratch=$(mktemp -d /tmp/nuvar-wine-parallel.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

# The demo card, answering after 20 ms, its card serial ending in the given byte.
for i in 0 1; do
    sed "s/^\(answer 00 B2 07 00 00 = 07 05 04 71 22 09\) 35/\1 ${serials[i]}/" \
        "$repo/tools/demo-card.conf" >"$scratch/card$i.conf"
    echo "delay 20" >>"$scratch/card$i.conf"
done

# run SIDE DRIVER PROGRAM [RUNNER]: in the side's folder, with the driver and the program side by
# side (the Wine chroot sees the folder of the program it runs), run by RUNNER.
run() {
    local side=$1 work=$scratch/$1$folder_suffix runner=("${@:4}")
    mkdir -p "$work"
    cp "$2" "$3" "$work/"
    local driver_copy=$work/$(basename "$2") program_copy=$work/$(basename "$3") command
    [ ${#runner[@]} -eq 0 ] || program_copy=$(printf 'Z:%s' "$program_copy" | tr / '\\')
    if [ "$mode" = reads ]; then
        command=("$driver_copy" --reader "${readers[0]}" --reader "${readers[1]}" --
            "$program_copy" /log)
    else
        command=("$work/$(basename "$3")" --watch --count 2 /log)
    fi
    (cd "$work" && "$rig" --vcard "$vcard" --waiter "$waiter" --card "$scratch/card0.conf" \
        --card "$scratch/card1.conf" --timeout 60 -- "${runner[@]}" "${command[@]}" \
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

# The readers in the order of a side's result lines, as numbers 0 and 1.
order() {
    local line i
    while read -r line; do
        for i in 0 1; do
            [ "$line" = "Serial Number: 04712209${serials[i]}" ] && echo "$i"
        done
    done <"$scratch/$1.stdout"
}
mapfile -t windows_order < <(order windows)
mapfile -t linux_order < <(order linux)
for side in linux windows; do
    [ "$(cat "$scratch/$side.code")" = 0 ] ||
        fail "$side: exit code $(cat "$scratch/$side.code"): $(cat "$scratch/$side.err")"
done
[ ${#windows_order[@]} = 2 ] && [ "${windows_order[0]}" != "${windows_order[1]}" ] ||
    fail "windows: not each card once: $(cat "$scratch/windows.stdout")"

# Each read's lines, whole.
expected=""
for i in "${windows_order[@]}"; do
    expected+=$'\n'"Serial Number: 04712209${serials[i]}"$'\nNUVAR: NV-DEMO.04A13C5E77108B\n'
done
cmp -s "$scratch/windows.stdout" <(printf '%s' "$expected") ||
    fail "standard output: $(od -c "$scratch/windows.stdout" | head -8)"

# Each read's block of the report, the same on both sides, in the order of its lines.
report=nuvar-parallel-reads
[ "$mode" = reads ] || report=nuvar-read-num
for side in linux windows; do
    csplit -s -z -f "$scratch/$side.block" "$scratch/$side$folder_suffix/$report.rep.txt" \
        '/^Card connected/' '{*}' || fail "$side: no report"
done
for k in 0 1; do
    for l in 0 1; do
        [ "${windows_order[k]:-}" = "${linux_order[l]:-}" ] || continue
        cmp -s "$scratch/windows.block0$k" "$scratch/linux.block0$l" ||
            fail "the report's block of ${readers[windows_order[k]]} differs from Linux"
    done
done
[ ! -e "$scratch/windows.block02" ] || fail "windows: the report has more than two blocks"
cmp -s "$scratch/linux$folder_suffix/$report.plan.txt" \
    "$scratch/windows$folder_suffix/$report.plan.txt" ||
    fail "plan.txt differs from Linux"
[ $failures -eq 0 ] && echo "ok: parallel $mode"
exit $((failures > 0))

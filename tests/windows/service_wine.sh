#!/usr/bin/env bash
# service_wine.sh CASE REPO LINUX_BUILD PROGRAM.exe
# The program as a service manager runs it, under Wine 10 on the real PC/SC stack: Ctrl-C (which
# Wine hands the program as CTRL_C_EVENT) in the middle of a one-shot run's read, a watch's read's
# process stopped with SIGSTOP (its time limit, and Ctrl-C beside it), and sixteen readers
# watched at once; the records that a read left by the service, ended or interrupted gets.
set -euo pipefail
case_name=$1 repo=$2 linux_build=$3 exe=$4

rig=$repo/tools/pcsc-rig
vcard=$linux_build/tests/rig/nuvar-vcard
waiter=$linux_build/tests/rig/nuvar-rig-wait
for needed in "$vcard" "$waiter"; do
    [ -x "$needed" ] || { echo "missing $needed: build the Linux tree first" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/nuvar-wine-service.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
cp "$exe" "$scratch/"
program=$scratch/$(basename "$exe")

# The demo card, each answer after DELAY ms.
card() {
    grep -v '^#' "$repo/tools/demo-card.conf" >"$scratch/card-$1.conf"
    echo "delay $1" >>"$scratch/card-$1.conf"
    echo "$scratch/card-$1.conf"
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The driver inside the rig: the program in the background, then ACT (a shell command that
# may use $watch, the Windows program's process, and read_process, which waits for its read's
# process and prints it), then the program's exit code and how long it took after ACT.
cat >"$scratch/drive.sh" <<'DRIVE'
#!/usr/bin/env bash
program=$1 act=$2
shift 2
cd "$(dirname "$program")"
"$NUVAR_WINE_RUN" "$program" "$@" >out.txt 2>err.txt &
runner=$!
process_of() {
    local tries=600 pid
    while [ $tries -gt 0 ]; do
        pid=$(pgrep -f -- "$1" | head -n 1)
        [ -n "$pid" ] && echo "$pid" && return 0
        sleep 0.05
        tries=$((tries - 1))
    done
    return 1
}
watch=$(process_of "^[^ ]*nuvar-read-num[.]exe")
read_process() { process_of 'nuvar-read-num.exe -aVirtual PCD'; }
eval "$act"
start=$(date +%s%N)
wait "$runner"
echo "$? $(( ($(date +%s%N) - start) / 1000000 ))" >result.txt
DRIVE
chmod +x "$scratch/drive.sh"

# run ACT CARD... -- ARGS...: the program with ARGS under the rig with these cards.
run() {
    local act=$1 cards=()
    shift
    while [ "$1" != -- ]; do
        cards+=(--card "$1")
        shift
    done
    shift
    NUVAR_WINE_RUN=$repo/tools/wine-chroot-run "$rig" --vcard "$vcard" --waiter "$waiter" \
        "${cards[@]}" --timeout 90 -- "$scratch/drive.sh" "$program" "$act" "$@" ||
        fail "the rig ended with $?"
    read -r code took <"$scratch/result.txt"
    out=$(tr -d '\r' <"$scratch/out.txt")
    err=$(tr -d '\r' <"$scratch/err.txt")
}

case $case_name in
    interrupt_mid_read)
        # The read takes some 4 s; Ctrl-C after 2: it finishes, its record is written.
        run "sleep 2; kill -INT \$watch" "$(card 400)" -- "-aVirtual PCD 00 00" --json
        [ "$code" = 0 ] || fail "exit code $code: $err"
        [ "$(grep -c '"outcome":"read"' <<<"$out")" = 1 ] || fail "no record of the read: $out"
        [ -z "$err" ] || fail "standard error: $err" ;;
    stopped_read)
        run "kill -STOP \$(read_process)" "$(card 300)" -- --watch --read-timeout 2 --count 1
        [ "$code" = 1 ] || fail "exit code $code: $err"
        [ "$err" = "nuvar-read-num: the read of Virtual PCD 00 00 took longer than 2 s: ended" ] ||
            fail "standard error: $err" ;;
    interrupt_stopped_read)
        run "kill -STOP \$(read_process); sleep 1; kill -INT \$watch" "$(card 300)" -- --watch
        [ "$code" = 1 ] || fail "exit code $code: $err"
        [ "$took" -lt 8000 ] || fail "took $took ms after Ctrl-C"
        expected="nuvar-read-num: the read of Virtual PCD 00 00 did not end within 5000 ms of"
        expected+=" CTRL_C_EVENT: interrupted"
        [ "$err" = "$expected" ] || fail "standard error: $err" ;;
    sixteen_readers)
        cards=()
        for i in $(seq 16); do
            cards+=("$(card 20)")
        done
        run "" "${cards[@]}" -- --watch --count 16 --timeout 60
        [ "$code" = 0 ] || fail "exit code $code: $err"
        [ "$(grep -c '^Serial Number: 0471220935$' <<<"$out")" = 16 ] ||
            fail "not sixteen reads: $out"
        # Sixteen cards with the same numbers: each after the first is a card read before.
        read_before=$(for _ in $(seq 15); do
            echo "nuvar-read-num: card 0471220935 was read before (read 1)"
        done)
        [ "$err" = "$read_before" ] || fail "standard error: $err" ;;
    # pcscd stops while the card answers slowly: the read's record says the service was lost,
    # a failure that passes; the exit code is the design's.
    service_lost_mid_read)
        run "sleep 2; \"\$NUVAR_RIG_CONTROL\" stop" "$(card 1500)" -- "-aVirtual PCD 00 00" --json
        [ "$code" != 0 ] || fail "exit code $code: $err"
        grep -q '"outcome":"service_lost",.*"retryable":true' <<<"$out" ||
            fail "no record of the service lost: $out" ;;
    # A read's process past its time limit, and one that Ctrl-C ends: each has its record. A
    # card that answers every 3 s keeps the read going (a process stopped with SIGSTOP is not
    # always ended in time under Wine, which stopped_read and interrupt_stopped_read meet).
    ended_read_record)
        run "" "$(card 3000)" -- --watch --read-timeout 2 --count 1 --json
        [ "$code" = 1 ] || fail "exit code $code: $err"
        grep -q '"sequence":1,.*"outcome":"not_started","message":"the read of Virtual PCD 00 00 took longer than 2 s: ended",.*"retryable":true' <<<"$out" ||
            fail "no record of the read ended: $out" ;;
    interrupted_read_record)
        run "read_process >/dev/null; sleep 1; kill -INT \$watch" "$(card 3000)" -- --watch \
            --json
        [ "$code" = 1 ] || fail "exit code $code: $err"
        grep -q '"sequence":1,.*"outcome":"interrupted",.*"retryable":true' <<<"$out" ||
            fail "no record of the read interrupted: $out" ;;
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
[ $failures -eq 0 ] && echo "ok: $case_name"
exit $((failures > 0))

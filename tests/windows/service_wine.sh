#!/usr/bin/env bash
# service_wine.sh CASE REPO LINUX_BUILD PROGRAM.exe
# The program as a service manager runs it, under Wine 10 on the real PC/SC stack: Ctrl-C (which
# Wine hands the program as CTRL_C_EVENT) in the middle of a one-shot run's read, a watch's read's
# process stopped with SIGSTOP (its time limit, and Ctrl-C beside it), sixteen readers watched
# at once; CTRL_BREAK from a program in the same console (tests/windows/console_event.c), and the
# watch ended by TerminateProcess while a read or a hook runs: neither outlives it; --events while
# pcscd restarts; the records that a read left by the service, ended or interrupted gets.
set -euo pipefail
case_name=$1 repo=$2 linux_build=$3 exe=$4

rig=$repo/tools/pcsc-rig
vcard=$linux_build/tests/rig/nuvar-vcard
waiter=$linux_build/tests/rig/nuvar-rig-wait
for needed in "$vcard" "$waiter"; do
    [ -x "$needed" ] || { echo "missing $needed: build the Linux tree first" >&2; exit 1; }
done

scratch=$(mktemp -d /tmp/nuvar-wine-service.XXXXXX)
# KEEP=1 keeps the scratch folder for a look afterwards.
trap '[ -n "${KEEP:-}" ] || rm -rf "$scratch"' EXIT
build=$(dirname -- "$exe")
cp "$exe" "$build/tests/windows/nuvar-console-event.exe" "$build/tests/harness/hook_probe.exe" \
    "$scratch/"
program=$scratch/$(basename "$exe")

# The demo card, each answer after DELAY ms, its commands logged in card-DELAY.log (which
# read_process waits for).
card() {
    grep -v '^#' "$repo/tools/demo-card.conf" >"$scratch/card-$1.conf"
    echo "delay $1" >>"$scratch/card-$1.conf"
    echo "log $scratch/card-$1.log" >>"$scratch/card-$1.conf"
    echo "$scratch/card-$1.conf"
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The driver inside the rig: the program in the background (with NUVAR_EVENT set, started by
# nuvar-console-event with that action, which it takes once the file "gate" is made), then ACT
# (a shell command that may use $watch, the Windows program's process, read_process and
# hook_process, which wait for its read's or its hook's process and print it, and gone, which
# says whether a process has ended), then the program's exit code and how long it took after
# ACT. read_process returns only once the read has sent the card its first command: before
# that the process may still be Wine's loader, and the watch's CreateProcessW waits for it,
# so a SIGSTOP there stops Wine's start of the process, not the read, and the watch with it.
cat >"$scratch/drive.sh" <<'DRIVE'
#!/usr/bin/env bash
program=$1 act=$2
shift 2
cd "$(dirname "$program")"
if [ -n "${NUVAR_EVENT:-}" ]; then
    "$NUVAR_WINE_RUN" "$(dirname "$program")/nuvar-console-event.exe" "$NUVAR_EVENT" gate \
        "$(basename "$program")" "$@" >out.txt 2>err.txt &
else
    "$NUVAR_WINE_RUN" "$program" "$@" >out.txt 2>err.txt &
fi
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
# The card's log has a line: a read has begun (the card answers it after its delay).
first_command() {
    local tries=600 log
    while [ $tries -gt 0 ]; do
        for log in card-*.log; do
            [ -s "$log" ] && return 0
        done
        sleep 0.05
        tries=$((tries - 1))
    done
    echo "drive.sh: no command reached the card in 30 s" >&2
    return 1
}
# Wine names a started process by its Windows command line once it has begun; until then it
# is "/usr/lib/wine/wine64 PROGRAM ...".
read_process() { first_command && process_of '^[^ ]*nuvar-read-num[.]exe -aVirtual PCD'; }
hook_process() { process_of '^[^ ]*hook_probe[.]exe'; }
# Ended within a second: gone, or a zombie nobody reaps.
gone() {
    local tries=50
    while [ $tries -gt 0 ]; do
        [ -e "/proc/$1" ] || return 0
        [ "$(sed 's/.*) //' "/proc/$1/stat" | cut -c1)" = Z ] && return 0
        sleep 0.02
        tries=$((tries - 1))
    done
    return 1
}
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
    code=none took=0
    read -r code took <"$scratch/result.txt" || fail "no result"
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
    # The two CTRL_BREAK cases are not in CTest: under Wine 10 the event reaches the program
    # (the run stops after the read in progress, exit code 0, the report whole), but its JSON
    # record never reaches standard output, which it does without the event and after Ctrl-C.
    ctrl_break)
        # CTRL_BREAK in the middle of a one-shot run's read: it finishes, its record is written.
        NUVAR_EVENT=break run "sleep 2; touch gate" "$(card 400)" -- "-aVirtual PCD 00 00" --json
        [ "$code" = 0 ] || fail "exit code $code: $err"
        [ "$(grep -c '"outcome":"read"' <<<"$out")" = 1 ] || fail "no record of the read: $out"
        grep -qx 'ended after [0-9]* ms' <<<"$err" || fail "standard error: $err" ;;
    ctrl_break_stopped_read)
        # CTRL_BREAK beside a read's process that is stopped: the watch ends within the bound.
        NUVAR_EVENT=break run "kill -STOP \$(read_process); touch gate" "$(card 300)" -- --watch
        [ "$code" = 1 ] || fail "exit code $code: $err"
        ended=$(sed -n 's/^ended after \([0-9]*\) ms$/\1/p' <<<"$err")
        [ -n "$ended" ] && [ "$ended" -lt 8000 ] || fail "not ended in time: $err"
        expected="nuvar-read-num: the read of Virtual PCD 00 00 did not end within 5000 ms of"
        expected+=" CTRL_BREAK_EVENT: interrupted"
        grep -qxF "$expected" <<<"$err" || fail "standard error: $err" ;;
    terminated_during_read)
        # The watch ended by TerminateProcess while a read's process reads slowly: the job of
        # the reads, closed with the watch, ends it.
        NUVAR_EVENT=terminate run \
            "r=\$(read_process); touch gate; sleep 0.5; gone \$r || echo \$r >survivor.txt" \
            "$(card 1000)" -- --watch
        [ ! -e "$scratch/survivor.txt" ] || fail "the read's process outlived the watch"
        grep -qx 'ended after [0-9]* ms' <<<"$err" || fail "standard error: $err" ;;
    terminated_during_hook)
        # The same while a hook of --exec hangs: the hook's job ends it too.
        HOOK_PROBE_MODE=hang NUVAR_WINE_ENV=HOOK_PROBE_MODE NUVAR_EVENT=terminate run \
            "h=\$(hook_process); touch gate; sleep 0.5; gone \$h || echo \$h >survivor.txt" \
            "$(card 20)" -- "-aVirtual PCD 00 00" --watch --exec hook_probe.exe \
            --exec-timeout 600
        [ ! -e "$scratch/survivor.txt" ] || fail "the hook outlived the watch"
        grep -qx 'ended after [0-9]* ms' <<<"$err" || fail "standard error: $err" ;;
    events_pcscd_restart)
        # --events while pcscd restarts under the watch: the service lost and back told, the
        # card that stayed in read again, every line a JSON object numbered on without a gap.
        act='until grep -q "\"outcome\"" out.txt; do sleep 0.1; done'
        act+='; "$NUVAR_RIG_CONTROL" restart "Virtual PCD 00 00"'
        run "$act" "$(card 20)" -- "-aVirtual PCD 00 00" --watch --count 2 --timeout 60 --json \
            --events
        [ "$code" = 0 ] || fail "exit code $code: $err"
        kinds=$(python3 -c '
import json, sys
kinds = []
for number, line in enumerate(sys.stdin.read().splitlines(), 1):
    item = json.loads(line)
    assert item["sequence"] == number, line
    if "event" in item:
        assert list(item)[:4] == ["schema_version", "event", "sequence", "time"], line
        assert item["schema_version"] == "1.0", line
    kinds.append(item.get("event", "record"))
print(" ".join(kinds))' <<<"$out") || fail "not a stream of numbered JSON lines: $out"
        [[ "$kinds" == "ready card_inserted record "*"service_lost "*"service_back "* ]] ||
            fail "events: $kinds"
        [[ "$kinds" == *" card_inserted record stopping" ]] || fail "events: $kinds"
        [ "$(grep -o '"serial_number":"0471220935"' <<<"$out" | wc -l)" = 2 ] ||
            fail "not two records: $out"
        [[ "$err" == *"lost the PC/SC service"*"the PC/SC service is back" ]] ||
            fail "standard error: $err" ;;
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

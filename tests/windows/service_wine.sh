#!/usr/bin/env bash
# service_wine.sh CASE REPO LINUX_BUILD PROGRAM.exe
# The program as a service manager runs it, under Wine 10 on the real PC/SC stack: Ctrl-C (which
# Wine hands the program as CTRL_C_EVENT) in the middle of a one-shot run's read, a watch's read's
# process stopped with SIGSTOP (its time limit, and Ctrl-C beside it), sixteen readers
# watched at once, and --events while pcscd restarts.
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
        [ -z "$err" ] || fail "standard error: $err" ;;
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
    *) echo "unknown case $case_name" >&2; exit 2 ;;
esac
[ $failures -eq 0 ] && echo "ok: $case_name"
exit $((failures > 0))

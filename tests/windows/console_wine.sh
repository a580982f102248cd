#!/usr/bin/env bash
# console_wine.sh LOCALE REPO LINUX_BUILD PROGRAM.exe
# The console of the Windows program under Wine 10, with a terminal as the console: a card
# whose OTP read is refused, traced with /log. Wine redraws the screen with cursor sequences,
# so the screen is compared (tmux capture-pane), not the bytes: the Windows program's screen
# must read as the Linux program's in the same terminal, whatever code page the console has
# (437 under C.UTF-8, 866 under ru_RU.UTF-8), and the error text must show in red. With
# NO_COLOR set, both screens must hold the same text without a single colour.
set -euo pipefail
locale=$1 repo=$2 linux_build=$3 exe=$4

rig=$repo/tools/pcsc-rig
vcard=$linux_build/tests/rig/nuvar-vcard
waiter=$linux_build/tests/rig/nuvar-rig-wait
for needed in "$vcard" "$waiter" "$linux_build/nuvar-read-num"; do
    [ -x "$needed" ] || { echo "missing $needed: build the Linux tree first" >&2; exit 1; }
done
command -v tmux >/dev/null || { echo "tmux is not installed" >&2; exit 1; }

scratch=$(mktemp -d /tmp/nuvar-wine-console.XXXXXX)
# A tmux server of this test's own, on its own socket.
socket=nuvar-console-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$scratch"' EXIT
sed 's/^answer 80 FE 06 00 = .*/answer 80 FE 06 00 00 = 69 85/' "$repo/tools/demo-card.conf" \
    >"$scratch/card.conf"

# screen SIDE COLOURS PROGRAM...: the screen after the run, in $scratch/SIDE.screen (text) and
# SIDE.colours (with the colours as SGR sequences); COLOURS is "colours" or "no-colours"
# (NO_COLOR=1), whatever the environment of this test says.
screen() {
    local side=$1 colours=$2
    shift 2
    local environment="env -u NO_COLOR"
    [ "$colours" = colours ] || environment="env NO_COLOR=1"
    mkdir -p "$scratch/$side"
    local done=$scratch/$side.done
    printf -v command '%q ' "$rig" --vcard "$vcard" --waiter "$waiter" \
        --card "$scratch/card.conf" --timeout 60 -- "$@"
    tmux -L "$socket" new-session -d -s "$side" -x 120 -y 60 \
        "cd $scratch/$side && LANG=$locale $environment $command; echo EXIT=\$? >$done; sleep 600"
    for _ in $(seq 600); do
        [ -e "$done" ] && break
        sleep 0.1
    done
    [ -e "$done" ] || { echo "the $side run did not end"; exit 1; }
    tmux -L "$socket" capture-pane -p -t "$side" | sed -e 's/ *$//' -e '/^$/d' >"$scratch/$side.screen"
    tmux -L "$socket" capture-pane -p -e -t "$side" >"$scratch/$side.colours"
    echo "$(cat "$done")" >>"$scratch/$side.screen"
}

screen linux colours "$linux_build/nuvar-read-num" "-aVirtual PCD 00 00" /log
screen windows colours "$repo/tools/wine-chroot-run" "$exe" "-aVirtual PCD 00 00" /log
screen linux-plain no-colours "$linux_build/nuvar-read-num" "-aVirtual PCD 00 00" /log
screen windows-plain no-colours "$repo/tools/wine-chroot-run" "$exe" "-aVirtual PCD 00 00" /log

status=0
if ! cmp -s "$scratch/linux.screen" "$scratch/windows.screen"; then
    echo "FAIL: the Windows screen differs from the Linux one:"
    diff "$scratch/linux.screen" "$scratch/windows.screen" | head -20 || true
    status=1
fi
for text in "Card connected with T=0" "VERIFY: Read OTP" "SW1=69; SW2=85" \
    "Error! Wrong card inserted!" "EXIT=2"; do
    grep -qF -- "$text" "$scratch/windows.screen" || { echo "FAIL: no '$text' on screen"; status=1; }
done
# Red (attribute 12) for the error text.
grep -qF $'\e[91mInvalid status' "$scratch/windows.colours" ||
    { echo "FAIL: the error text is not red"; status=1; }
# NO_COLOR: the same text, and no colour anywhere on either screen.
for side in linux-plain windows-plain; do
    cmp -s "$scratch/linux.screen" "$scratch/$side.screen" || {
        echo "FAIL: the $side screen differs from the coloured one:"
        diff "$scratch/linux.screen" "$scratch/$side.screen" | head -20 || true
        status=1
    }
    ! grep -q $'\e\[[0-9;]*[1-9][0-9;]*m' "$scratch/$side.colours" ||
        { echo "FAIL: the $side screen has colours with NO_COLOR"; status=1; }
done
[ $status -eq 0 ] && echo "ok: console under $locale"
exit $status

#!/usr/bin/env bash
# timer_order.sh TIMER
# The process timer's rounds: every round runs each command once, the rounds come in more than
# one order, the same seed gives the same orders and the table names the seed. Asserts no time.
set -euo pipefail
timer=$1
scratch=$(mktemp -d /tmp/nuvar-timer-order.XXXXXX)
trap 'rm -rf "$scratch"' EXIT

rounds=40
for name in A B C D; do
    printf '%s\t/bin/sh\t-c\techo %s >>%s/log\n' "$name" "$name" "$scratch"
done >"$scratch/commands"

# orders SEED: the table, and the rounds' orders one a line (the warm-up runs left out).
orders() {
    : >"$scratch/log"
    "$timer" --seed "$1" "$rounds" "$scratch" "$scratch/commands" >"$scratch/table.$1"
    tail -n +5 "$scratch/log" | paste -d '' - - - -
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

first=$(orders 7)
[ "$(wc -l <<<"$first")" = "$rounds" ] || fail "$(wc -l <<<"$first") rounds, not $rounds"
! grep -qvxE 'ABCD|ABDC|ACBD|ACDB|ADBC|ADCB|BACD|BADC|BCAD|BCDA|BDAC|BDCA|CABD|CADB|CBAD|CBDA|CDAB|CDBA|DABC|DACB|DBAC|DBCA|DCAB|DCBA' \
    <<<"$first" || fail "a round that does not run each command once: $(echo $first)"
# 40 rounds of 24 orders: a shuffle that works shows many of them, and A first in some only.
distinct=$(sort -u <<<"$first" | wc -l)
[ "$distinct" -ge 10 ] || fail "only $distinct orders in $rounds rounds"
a_first=$(grep -c '^A' <<<"$first" || true)
[ "$a_first" -lt "$rounds" ] && [ "$a_first" -gt 0 ] || fail "A came first in $a_first rounds"
[ "$(orders 7)" = "$first" ] || fail "seed 7 gave other orders the second time"
[ "$(orders 8)" != "$first" ] || fail "seeds 7 and 8 gave the same orders"
grep -q 'every round in a new random order, seed 7;' "$scratch/table.7" ||
    fail "the table does not name the seed: $(cat "$scratch/table.7")"
"$timer" --seed x 1 "$scratch" "$scratch/commands" 2>/dev/null && fail "--seed x was taken"

[ $failures -eq 0 ] && echo "ok: $distinct orders in $rounds rounds, repeated by the seed"
exit $((failures > 0))

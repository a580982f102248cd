#!/usr/bin/env bash
# Every exported function is documented in the header: a comment directly above its
# declaration that gives its arguments or its result.
# usage: check_header_docs.sh EXPORTS_LIST HEADER
set -euo pipefail

exports=$1
header=$2
failures=0
for name in $(grep -o 'CIO[A-Za-z0-9]*' "$exports"); do
    comment=$(awk -v name="$name" '
        /\/\*/ { block = ""; inside = 1 }
        inside { block = block $0 "\n" }
        /\*\// { inside = 0; last = block; ended = NR }
        $0 ~ ("^CIO_API .*[ *]" name "\\(") { if (ended == NR - 1) printf "%s", last; exit }
    ' "$header")
    if ! grep -qE '@param|@return' <<<"$comment"; then
        echo "FAIL: $name has no comment with @param or @return right above it" >&2
        failures=$((failures + 1))
    fi
done
[ $failures -eq 0 ] || exit 1
echo "every exported function is documented"

#!/usr/bin/env bash
# check_exports.sh EXPORTS_LIST SHARED_LIBRARY PROGRAM
# The shared library exports exactly the listed functions; the program exports each of them.
set -euo pipefail
list=$1 library=$2 program=$3

expected=$(grep -o 'CIO[A-Za-z0-9]*' "$list" | sort)
[ "$(echo "$expected" | wc -l)" -eq 22 ] || { echo "the list does not hold 22 names"; exit 1; }

actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
if [ "$actual" != "$expected" ]; then
    echo "libcardio exports differ from the list:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi

program_exports=$(nm -D --defined-only "$program" | awk '$2 == "T" {print $3}' | sort)
missing=$(comm -23 <(echo "$expected") <(echo "$program_exports"))
if [ -n "$missing" ]; then
    echo "the program does not export: $missing"
    exit 1
fi
echo "ok: 22 functions"

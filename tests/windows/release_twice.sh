#!/usr/bin/env bash
# release_twice.sh REPO
# The Windows release of one tree, built twice from scratch in two folders of different names
# (the way tools/windows-folder builds it, without the tests), then zipped by tools/windows-zip:
# the two zips must be the same bytes. When they differ, the files that differ are named.
set -euo pipefail
repo=$1
scratch=$(mktemp -d /tmp/nuvar-release-twice.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$repo" log -1 --format=%ct)}

for side in first second-build; do
    cmake -S "$repo" -B "$scratch/$side" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        --toolchain "$repo/cmake/mingw-w64.cmake" -DNUVAR_BUILD_TESTS=OFF >"$scratch/$side.log" &&
        cmake --build "$scratch/$side" -j "$(($(nproc) / 2 + 1))" >>"$scratch/$side.log" &&
        "$repo/tools/windows-zip" "$scratch/$side" "$scratch/$side-zip" >>"$scratch/$side.log" ||
        { tail -n 30 "$scratch/$side.log"; exit 1; }
done
first=$(ls "$scratch"/first-zip/*.zip)
second=$(ls "$scratch"/second-build-zip/*.zip)
if cmp -s "$first" "$second" &&
    cmp -s "$scratch/first-zip/SHA256SUMS" "$scratch/second-build-zip/SHA256SUMS"; then
    echo "ok: $(basename "$first") is the same twice ($(sha256sum <"$first" | cut -c 1-16)...)"
    exit 0
fi
echo "FAIL: the two zips differ"
mkdir "$scratch/a" "$scratch/b"
(cd "$scratch/a" && unzip -q "$first") && (cd "$scratch/b" && unzip -q "$second")
diff -r "$scratch/a" "$scratch/b" || true
# In a binary that differs, the sections that differ.
objdump=x86_64-w64-mingw32-objdump
for file in $(cd "$scratch/a" && find . -name '*.exe' -o -name '*.dll'); do
    cmp -s "$scratch/a/$file" "$scratch/b/$file" && continue
    for section in $("$objdump" -h "$scratch/a/$file" | awk '$1 ~ /^[0-9]+$/ {print $2}'); do
        cmp -s <("$objdump" -s -j "$section" "$scratch/a/$file" | tail -n +4) \
            <("$objdump" -s -j "$section" "$scratch/b/$file" | tail -n +4) ||
            echo "$file: section $section differs"
    done
    cmp -s <("$objdump" -p "$scratch/a/$file") <("$objdump" -p "$scratch/b/$file") ||
        diff <("$objdump" -p "$scratch/a/$file") <("$objdump" -p "$scratch/b/$file") | head -n 10
done
exit 1

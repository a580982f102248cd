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
exit 1

#!/usr/bin/env bash
# The program and the rig's programs build as tools/demo builds them: the tests off, and
# GoogleTest out of reach (find_package cannot find it), so that nothing of the tests' own
# packages is needed. The virtual card then reads the demo card's configuration.
# usage: build_without_tests.sh SOURCE_DIR C_COMPILER CXX_COMPILER
set -euo pipefail

source_dir=$1 c_compiler=$2 cxx_compiler=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/nuvar-build-without-tests.XXXXXXXX")
trap 'rm -rf -- "$work"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

build=$work/build
if ! { cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER="$c_compiler" -DCMAKE_CXX_COMPILER="$cxx_compiler" \
        -DNUVAR_BUILD_TESTS=OFF -DNUVAR_BUILD_RIG=ON -DNUVAR_WERROR=ON \
        -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON &&
    cmake --build "$build" -j "$(nproc)" --target nuvar-read-num nuvar-vcard nuvar-rig-wait \
        nuvar-rig-client
} >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    fail "the build without the tests failed"
fi

[ ! -e "$build/CTestTestfile.cmake" ] || fail "the build without the tests has tests"
"$build/tests/rig/nuvar-vcard" --check "$source_dir/tools/demo-card.conf" ||
    fail "the virtual card refuses the demo card"
[[ $("$build/nuvar-read-num" --version) == "nuvar-read-num "* ]] ||
    fail "the program built without the tests does not answer --version"
echo "built without the tests: nuvar-read-num, nuvar-vcard, nuvar-rig-wait, nuvar-rig-client"

#!/bin/sh
# Every test: installs what is missing, then builds the firmware image with
# its checks, and builds and tests the native tools (fvtool, formats) and the
# i386 host flavour (the module on the emulated board), each also under ASan
# and UBSan; then the scripts of scripts/test.d/.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
export ASAN_OPTIONS=detect_leaks=0
# Tests that run the shipped image beside the host build fail (instead of
# skipping) when it is missing: it is built first, below.
export PEI_REQUIRE_IMAGE=1
jobs=$(nproc 2>/dev/null || echo 2)

# Each part says how long it took, so a slow one shows in the CI log.
started=$(date +%s)
part_start=$started
summary=""
part() {
    now=$(date +%s)
    if [ -n "${part_name:-}" ]; then
        echo "   ($part_name: $((now - part_start)) s)"
        summary="$summary $part_name $((now - part_start))s,"
    fi
    part_name="$1"
    part_start=$now
    [ -n "$1" ] && echo "== $1"
    return 0
}

# Which kind of machine this is, for the log.
if /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
    echo "i386 programs run natively here; fvtool and the formats tests are native ($(uname -m))"
else
    echo "i386 programs run through qemu-i386 here (the kernel cannot run them); fvtool and the formats tests are native ($(uname -m))"
fi

part "firmware image"
./scripts/build.sh firmware

for preset in tools tools-asan host host-asan; do
    part "$preset"
    ./scripts/build.sh "$preset"
    log="build/$preset/ctest.log"
    if ! ctest --preset "$preset" --output-on-failure -j"$jobs" >"$log" 2>&1; then
        grep -v -E '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' "$log" | tail -n 200
        echo "$preset: tests failed (full log in $log)"
        exit 1
    fi
    tail -n 3 "$log"
done

for extra in scripts/test.d/*.sh; do
    [ -e "$extra" ] || continue
    part "$(basename "$extra" .sh)"
    sh "$extra"
done
part ""
echo "all tests passed in $(($(date +%s) - started)) s:${summary%,}"

#!/bin/sh
# Image runs work however an i386 program is started, on either kind of
# machine: through scripts/run-i386 with the mode it picks; started directly
# (where the kernel runs i386 programs natively, the program starts itself
# again under qemu-i386: peisim, a test program with image rows, an image
# fuzz target's replay); with qemu forced; and with run-i386's probe failing
# as on a machine whose kernel cannot run them. Forced native still stops
# with the one-line reason. Prints the modes each case went through.
set -eu
cd "$(dirname "$0")/../.."
unset PEI_I386_MODE PEI_I386_RESTARTED
export ASAN_OPTIONS=detect_leaks=0
image=build/firmware/PlatformPei.efi
[ -f "$image" ] || ./scripts/build.sh firmware
[ -x build/host/peisim ] || ./scripts/build.sh host
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
note="image runs cannot work in a native i386 process here; starting again under qemu-i386"

if /lib/ld-linux.so.2 --help >/dev/null 2>&1; then
    native=yes
    echo "the kernel runs i386 programs natively: run-i386 picks native"
else
    native=no
    echo "the kernel cannot run i386 programs: run-i386 picks qemu-i386"
fi

# check NAME RESTART EXPECT COMMAND...: runs COMMAND, which must succeed and
# print EXPECT; RESTART (yes/no) says whether it must have started again
# under qemu-i386.
check() {
    name=$1 restart=$2 expect=$3
    shift 3
    if ! "$@" >"$work/out" 2>"$work/err" || ! grep -q "$expect" "$work/out"; then
        tail -n 20 "$work/err" >&2
        echo "i386_modes: $name: the image run failed ($*)" >&2
        exit 1
    fi
    got=no
    grep -q "$note" "$work/err" && got=yes
    if [ "$got" != "$restart" ]; then
        echo "i386_modes: $name: started again under qemu-i386: $got, expected $restart" >&2
        exit 1
    fi
    if [ "$got" = yes ]; then
        echo "  $name: native, then started again under qemu-i386: ok"
    else
        echo "  $name: ok without starting again"
    fi
}

boot="ModuleEntry returned EFI_SUCCESS"
check "peisim through run-i386" $native "$boot" \
    ./scripts/run-i386 build/host/peisim boot --image "$image"
check "peisim, PEI_I386_MODE=qemu" no "$boot" \
    env PEI_I386_MODE=qemu ./scripts/run-i386 build/host/peisim boot --image "$image"
# run-i386 as it runs where the i386 loader cannot run.
sed "s|/lib/ld-linux.so.2|$work/no-loader|" scripts/run-i386 >"$work/run-i386"
check "peisim through run-i386 whose probe fails" no "$boot" \
    sh "$work/run-i386" build/host/peisim boot --image "$image"

if [ $native = no ]; then
    echo "  started natively, PEI_I386_MODE=native: do not apply (the kernel cannot run i386 programs)"
    exit 0
fi
check "peisim started natively" yes "$boot" build/host/peisim boot --image "$image"
# Without address randomisation a native process's stack ends at 0xFFFFE000
# and covers the word below the dummy IDT base the kernel gives: that word
# is still no place for image runs.
if setarch -R true 2>/dev/null; then
    check "peisim started natively, stack at the top" yes "$boot" \
        setarch -R build/host/peisim boot --image "$image"
else
    echo "  peisim started natively, stack at the top: does not apply (setarch -R is refused here)"
fi
check "test_image started natively" yes "PASSED" \
    build/host/test_image --gtest_filter='PeisimImage.*'
check "fuzz_cmos_image replay started natively" yes "replayed" \
    build/host/fuzz/fuzz_cmos_image "$(ls -d fuzz/corpus/cmos/* | head -n 1)"

# refused NAME REASON COMMAND...: COMMAND must stop with the image run's
# one-line reason, ending in REASON, without starting again.
refused() {
    name=$1 reason=$2
    shift 2
    rc=0
    "$@" >"$work/out" 2>"$work/err" || rc=$?
    if [ $rc -eq 0 ] || grep -q "$note" "$work/err" ||
        ! grep -q "image runs need the word below the CPU's IDT.*$reason" "$work/err"; then
        cat "$work/err" >&2
        echo "i386_modes: $name: expected the image run to stop with its reason ($reason)" >&2
        exit 1
    fi
    echo "  $name: native only, stops with status $rc and its reason: ok"
}
refused "peisim, PEI_I386_MODE=native" "PEI_I386_MODE=native keeps the program native" \
    env PEI_I386_MODE=native ./scripts/run-i386 build/host/peisim boot --image "$image"
# A new start that still cannot run images does not start again (no loop).
refused "peisim already started again" "even after starting again under qemu-i386" \
    env PEI_I386_RESTARTED=1 build/host/peisim boot --image "$image"

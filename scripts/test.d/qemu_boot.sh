#!/bin/sh
# The module in real firmware: OVMF (IA32) under QEMU, two boots in each
# placement (three in OVMF's PEI volume, run in place from flash, and the
# negative run of an unrebased volume; docs/qemu.md). The full report goes to
# a log; its summary is printed, and the whole report when something fails.
set -eu
cd "$(dirname "$0")/../.."
[ -f build/firmware/Companion.efi ] || ./scripts/build.sh firmware
[ -f build/host/peisim ] || ./scripts/build.sh host
[ -f build/tools/fvtool ] || ./scripts/build.sh tools
# What the lookup comparison (scripts/qemu_perf.py) writes into the flash;
# the comparison itself takes minutes and is run by hand.
if ! python3 scripts/test_qemu_perf.py >build/test-qemu-perf.log 2>&1; then
    cat build/test-qemu-perf.log
    echo "qemu perf tools: failed"
    exit 1
fi
log=build/qemu-boot.log
if ! python3 scripts/qemu_boot.py >"$log" 2>&1; then
    cat "$log"
    echo "qemu boot: failed (report in $log)"
    exit 1
fi
grep -E "^(after-memory|apriori|before-platform|flash|c-consumer)" "$log"

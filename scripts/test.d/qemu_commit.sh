#!/bin/sh
# A setting written through SETTING_PPI in one OVMF boot is committed into
# the store by the DXE driver StoreCommitDxe and answered from the store
# after a reset (scripts/qemu_commit.py, docs/qemu.md). About 20 s.
set -eu
cd "$(dirname "$0")/../.."
[ -f build/firmware/StoreCommitDxe.ffs ] || ./scripts/build.sh firmware
[ -f build/host/peisim ] || ./scripts/build.sh host
log=build/qemu-commit.log
if ! python3 scripts/qemu_commit.py >"$log" 2>&1; then
    cat "$log"
    echo "qemu commit: failed (report in $log)"
    exit 1
fi
tail -n 1 "$log"

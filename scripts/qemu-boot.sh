#!/bin/sh
# Boots the module in real firmware: OVMF (IA32) under QEMU, with the
# companion PEIM, in each placement, twice (docs/qemu.md). Installs what is
# missing, builds the host and firmware presets, then runs scripts/qemu_boot.py
# with the arguments given (--placement NAME, --json, --timeout SECONDS,
# --work DIR).
#
# With --perf first, compares setting lookups with EDK2's variable service
# instruction by instruction instead (scripts/qemu_perf.py, its arguments
# after --perf; docs/performance.md).
#
# With --commit first, runs the commit placement instead: a setting written
# in boot 1 is committed by the DXE driver StoreCommitDxe and answered from
# the store in boot 2 (scripts/qemu_commit.py, its arguments after --commit;
# docs/qemu.md).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh host firmware >&2
if [ "${1:-}" = "--perf" ]; then
    shift
    exec python3 scripts/qemu_perf.py "$@"
fi
if [ "${1:-}" = "--commit" ]; then
    shift
    exec python3 scripts/qemu_commit.py "$@"
fi
exec python3 scripts/qemu_boot.py "$@"

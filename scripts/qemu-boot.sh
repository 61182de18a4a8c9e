#!/bin/sh
# Boots the module in real firmware: OVMF (IA32) under QEMU, with the
# companion PEIM, in each placement, twice (docs/qemu.md). Installs what is
# missing, builds the host and firmware presets, then runs scripts/qemu_boot.py
# with the arguments given (--placement NAME, --json, --timeout SECONDS,
# --work DIR).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh host firmware >&2
exec python3 scripts/qemu_boot.py "$@"

#!/bin/sh
# The shipped image's instruction counts against their record
# (bench/insn_counts.json): fails when a figure grows by more than 2 % or a
# case is added or gone. Counts do not move with the machine's load. A change
# that moves a figure on purpose records them again
# (scripts/record_insn_counts.sh) and says why in its commit message.
set -eu
cd "$(dirname "$0")/../.."
python3 scripts/test_insn_count.py
[ -f build/firmware/PlatformPei.efi ] || ./scripts/build.sh firmware
[ -f build/host/bench/pei_insn_count ] || ./scripts/build.sh host
exec python3 scripts/insn_count.py --program build/host/bench/pei_insn_count \
    --image build/firmware/PlatformPei.efi --quiet --build image --check bench/insn_counts.json

#!/bin/sh
# Records the instruction counts of both builds (the shipped image, which
# scripts/test.d/insn_counts.sh holds to the record, and the host build, for
# comparison) in bench/insn_counts.json. Run it in the change that moves a
# figure on purpose and say why in that commit's message.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh host firmware
program=build/host/bench/pei_insn_count
python3 scripts/insn_count.py --program "$program" --image build/firmware/PlatformPei.efi \
    --build image --record bench/insn_counts.json
python3 scripts/insn_count.py --program "$program" --build host --record bench/insn_counts.json

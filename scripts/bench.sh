#!/bin/sh
# Runs every benchmark of bench/ on the emulated platform and prints the table
# of times and ratios. Extra arguments go to the benchmark program (for
# example --benchmark_filter=ReadSetting). Installs and builds what is missing.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh host
out="build/host/bench/results.json"
./scripts/run-i386 build/host/bench/pei_bench --benchmark_out="$out" \
    --benchmark_out_format=json "$@" >build/host/bench/console.txt 2>&1
python3 scripts/bench_table.py "$out"

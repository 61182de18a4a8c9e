#!/bin/sh
# Runs every benchmark of bench/ on the emulated platform and counts the
# instructions of the same operations in the shipped image and in the host
# build (scripts/insn_count.py), then prints the table of times, ratios and
# counts. Extra arguments go to the benchmark
# program (for example --benchmark_filter=ReadSetting); the counts are always
# taken for every case. Installs and builds what is missing.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh host firmware
out="build/host/bench/results.json"
console="build/host/bench/console.txt"
rm -f "$out"
# The program's own output goes to the console file; when it fails or runs
# nothing (an unknown flag, a filter that matches no benchmark), its words
# are shown instead of a bare exit status or a table of nothing.
if ! ./scripts/run-i386 build/host/bench/pei_bench --benchmark_out="$out" \
    --benchmark_out_format=json "$@" >"$console" 2>&1; then
    tail -n 20 "$console" >&2
    echo "bench.sh: the benchmark program failed (its output: $console)" >&2
    exit 1
fi
if ! grep -q '"run_type"' "$out" 2>/dev/null; then
    tail -n 20 "$console" >&2
    echo "bench.sh: no benchmark ran (its output: $console)" >&2
    exit 1
fi
program=build/host/bench/pei_insn_count
counts_image="build/host/bench/insn_counts.image.json"
counts_host="build/host/bench/insn_counts.host.json"
rm -f "$counts_image" "$counts_host"
python3 scripts/insn_count.py --program "$program" --image build/firmware/PlatformPei.efi \
    --quiet --json "$counts_image"
python3 scripts/insn_count.py --program "$program" --quiet --json "$counts_host"
python3 scripts/bench_table.py "$out" --counts image="$counts_image" --counts host="$counts_host"

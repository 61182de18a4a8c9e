#!/bin/bash
# Builds the fuzz targets (preset `fuzz`: clang -m32, libFuzzer, ASan, UBSan),
# replays every committed corpus input once, then fuzzes each target.
#
#   scripts/fuzz.sh [--seconds N] [--parallel N] [--workers N] [--keep DIR] [target ...]
#
# --seconds   fuzzing time per target (default 15)
# --parallel  fuzzing processes run at the same time (default 1)
# --workers   fuzzing processes per target, sharing its corpus (default 1)
# --keep DIR  copy each target's grown corpus to DIR/<target>/ at the end
# Targets default to every fuzz/targets/*.cpp. A crash, a sanitizer report or
# a failed property stops with status 1; the input is saved under
# build/fuzz/findings/. Each target's executions are printed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=15
parallel=1
workers=1
keep=""
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --parallel) parallel="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --keep) keep="$2"; shift 2 ;;
    -*) echo "fuzz.sh: unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
    esac
done
# libFuzzer reads -max_total_time=abc (or 0) as "no limit": a bad number
# would fuzz for ever instead of stopping.
for opt in seconds parallel workers; do
    if ! [[ "${!opt}" =~ ^[0-9]+$ && "${!opt}" =~ [1-9] ]]; then
        echo "fuzz.sh: --$opt needs a whole number of at least 1, not '${!opt}'" >&2
        exit 2
    fi
done
if [ ${#targets[@]} -eq 0 ]; then
    for f in fuzz/targets/*.cpp; do
        targets+=("$(basename "$f" .cpp)")
    done
fi

./scripts/build.sh fuzz

# Under qemu-i386 a guest may be given memory above 3 GiB, which the i386
# sanitizer runtime does not cover; long runs then stop on a false report.
# Keeping the guest below 3 GiB avoids it (ignored when running natively).
export QEMU_RESERVED_VA=0xC0000000
# Leak detection hangs under qemu-i386; everything else stays on.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:quarantine_size_mb=16"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# The working corpora live on tmpfs where there is one: 32-bit programs under
# qemu cannot list directories of some host file systems (ext4 answers
# readdir with 64-bit offsets), and libFuzzer lists its corpus directories.
work=$(mktemp -d -p /dev/shm 2>/dev/null || mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=build/fuzz/findings
mkdir -p "$findings"

for t in "${targets[@]}"; do
    bin=build/fuzz/fuzz/fuzz_$t
    corpus=fuzz/corpus/$t
    if [ ! -x "$bin" ] || [ ! -d "$corpus" ]; then
        echo "fuzz.sh: target $t needs build/fuzz/fuzz/fuzz_$t and fuzz/corpus/$t/" >&2
        exit 1
    fi
    # Replay: each committed input once, named on the command line (works
    # whatever the file system).
    if ! ./scripts/run-i386 "$bin" -runs=0 "$corpus"/* >"$work/$t.replay.log" 2>&1; then
        tail -n 40 "$work/$t.replay.log"
        echo "fuzz.sh: $t fails on its committed corpus" >&2
        exit 1
    fi
    echo "replayed $(ls "$corpus" | wc -l) inputs of $t"
    mkdir -p "$work/$t"
    cp "$corpus"/* "$work/$t/"
done

fuzz_one() {
    local t="${1%:*}" w="${1#*:}"
    # FUZZ_SEED fixes libFuzzer's mutation sequence (the CI run sets it, so
    # a red run can be repeated); without it every run explores afresh.
    ./scripts/run-i386 "build/fuzz/fuzz/fuzz_$t" ${FUZZ_SEED:+-seed=$((FUZZ_SEED + w))} \
        -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$findings/$t-" "$work/$t" >"$work/$t.$w.log" 2>&1
}
export -f fuzz_one
export seconds work findings FUZZ_SEED

status=0
for t in "${targets[@]}"; do
    for w in $(seq 1 "$workers"); do
        echo "$t:$w"
    done
done | xargs -P "$parallel" -I{} bash -c 'fuzz_one {}' || status=1

for t in "${targets[@]}"; do
    # Executions: a worker's final count, or its last status line when it
    # stopped on a finding.
    runs=0
    for log in "$work/$t".*.log; do
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        [ -n "$n" ] || n=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$log" | tail -n 1)
        runs=$((runs + ${n:-0}))
    done
    if grep -q -E 'ERROR|CHECK failed|property failed|runtime error|SUMMARY:' "$work/$t".*.log; then
        grep -h -E -B2 -A30 'ERROR|CHECK failed|property failed|runtime error' "$work/$t".*.log | head -n 60 || true
        echo "fuzz.sh: $t found a fault; the input is in $findings/" >&2
        status=1
    fi
    echo "fuzzed $t: $runs executions in ${seconds}s x $workers worker(s)"
    if [ -n "$keep" ]; then
        mkdir -p "$keep/$t"
        cp "$work/$t"/* "$keep/$t/"
    fi
done
exit $status

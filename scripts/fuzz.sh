#!/bin/bash
# Builds the fuzz targets (preset `fuzz`: clang -m32, libFuzzer, ASan, UBSan,
# for fuzz/targets/, which run module code; preset `tools-fuzz`: the same as
# native programs, for fuzz/formats/, which drive formats/ and the tools),
# replays every committed corpus input once, then fuzzes each target.
#
#   scripts/fuzz.sh [--seconds N] [--parallel N] [--workers N] [--keep DIR] [target ...]
#
# --seconds   fuzzing time per target (default 15)
# --parallel  fuzzing processes run at the same time (default 1)
# --workers   fuzzing processes per target, sharing its corpus (default 1)
# --keep DIR  copy each target's grown corpus to DIR/<target>/ at the end
# Targets default to every fuzz/targets/*.cpp and fuzz/formats/*.cpp, with
# <name>_image beside each
# one built a second time to boot the shipped image (it shares <name>'s
# corpus). A crash, a sanitizer report or a failed property stops that
# worker and the run ends with status 1; the input is saved under
# build/fuzz/findings/. A stop whose saved input passes
# when replayed is a stop of the tools, not a finding (libFuzzer's scheduler
# and the sanitizer runtime stop now and then under qemu-i386): the input
# goes to build/fuzz/tool-stops/ and the worker starts again on the grown
# corpus until its time is up. Each target's executions (over all restarts)
# and tool stops are printed at the end.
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
    for f in fuzz/targets/*.cpp fuzz/formats/*.cpp; do
        targets+=("$(basename "$f" .cpp)")
        # The variant that boots the shipped image (fuzz/CMakeLists.txt).
        if grep -q PEI_FUZZ_IMAGE "$f"; then
            targets+=("$(basename "$f" .cpp)_image")
        fi
    done
fi

# The native targets (fuzz/formats/) and the i386 ones (fuzz/targets/).
is_native() { [ -f "fuzz/formats/${1%_image}.cpp" ]; }
binary() {
    if is_native "$1"; then
        echo "build/tools-fuzz/fuzz/fuzz_$1"
    else
        echo "build/fuzz/fuzz/fuzz_$1"
    fi
}
export -f is_native binary
need_native=0
need_i386=0
for t in "${targets[@]}"; do
    if is_native "$t"; then need_native=1; else need_i386=1; fi
done
[ "$need_native" -eq 0 ] || ./scripts/build.sh tools-fuzz
[ "$need_i386" -eq 0 ] || ./scripts/build.sh fuzz
# The image variants boot build/firmware/PlatformPei.efi.
for t in "${targets[@]}"; do
    if [[ "$t" == *_image ]] && [ ! -f build/firmware/PlatformPei.efi ]; then
        ./scripts/build.sh firmware
        break
    fi
done

# Under qemu-i386 the i386 sanitizer runtime covers [0, 3 GiB) only; the
# programs themselves keep their allocations there (host/high_memory.h), so
# every target runs with the whole space, which the image variants need
# (device registers, flash at its real addresses).
# The command that runs target $1's program.
launcher() {
    if is_native "$1"; then
        # A native program: leak detection works here.
        echo "env ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=1"
    else
        echo "./scripts/run-i386"
    fi
}
export -f launcher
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
    bin=$(binary "$t")
    corpus=fuzz/corpus/${t%_image}
    if [ ! -x "$bin" ] || [ ! -d "$corpus" ]; then
        echo "fuzz.sh: target $t needs $bin and $corpus/" >&2
        exit 1
    fi
    # Replay: each committed input once, named on the command line (works
    # whatever the file system).
    if ! $(launcher "$t") "$bin" -runs=0 "$corpus"/* >"$work/$t.replay.log" 2>&1; then
        tail -n 40 "$work/$t.replay.log"
        echo "fuzz.sh: $t fails on its committed corpus" >&2
        exit 1
    fi
    echo "replayed $(ls "$corpus" | wc -l) inputs of $t"
    mkdir -p "$work/$t"
    cp "$corpus"/* "$work/$t/"
done

tool_stops=build/fuzz/tool-stops
mkdir -p "$tool_stops"

# One worker: fuzzes target $t for $seconds, starting again after each tool
# stop, and writes what it did to $work/$t.$w.result: executions, tool stops,
# and "finding" when it stopped on one.
fuzz_one() {
    local t="${1%:*}" w="${1#*:}"
    local bin
    bin=$(binary "$t")
    local deadline=$((SECONDS + seconds)) execs=0 stops=0 run=0 finding=0
    while [ $((deadline - SECONDS)) -ge 1 ]; do
        run=$((run + 1))
        local log="$work/$t.$w.$run.log" prefix="$work/$t.$w.$run-"
        # FUZZ_SEED fixes libFuzzer's mutation sequence (the CI run sets it,
        # so a red run can be repeated); without it every run explores
        # afresh. A restart takes another seed.
        local rc=0
        $(launcher "$t") "$bin" ${FUZZ_SEED:+-seed=$((FUZZ_SEED + w + 1000 * (run - 1)))} \
            -max_total_time=$((deadline - SECONDS)) -timeout=20 -rss_limit_mb=2048 \
            -print_final_stats=1 -artifact_prefix="$prefix" "$work/$t" >"$log" 2>&1 || rc=$?
        # Executions: the run's final count, or its last status line.
        local n
        n=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
        [ -n "$n" ] || n=$(sed -n 's/^#\([0-9][0-9]*\)[[:space:]].*/\1/p' "$log" | tail -n 1)
        execs=$((execs + ${n:-0}))
        [ "$rc" -ne 0 ] || continue
        local saved
        saved=$(sed -n 's/.*Test unit written to //p' "$log" | tail -n 1)
        if [ -n "$saved" ] && [ -f "$saved" ] &&
            $(launcher "$t") "$bin" -timeout=20 "$saved" >"$log.replay" 2>&1; then
            # The input passes on its own: the tools stopped, not the module.
            stops=$((stops + 1))
            mv "$saved" "$tool_stops/$t-$(basename "$saved" | sed "s/^$t\.$w\.$run-//")"
            echo "$log" >>"$work/$t.$w.stops"
            continue
        fi
        finding=1
        local kept=""
        if [ -n "$saved" ] && [ -f "$saved" ]; then
            kept="$findings/$t-$(basename "$saved" | sed "s/^$t\.$w\.$run-//")"
            mv "$saved" "$kept"
        fi
        echo "$log $kept" >"$work/$t.$w.finding"
        break
    done
    echo "$execs $stops $finding" >"$work/$t.$w.result"
}
export -f fuzz_one
export seconds work findings tool_stops FUZZ_SEED

for t in "${targets[@]}"; do
    for w in $(seq 1 "$workers"); do
        echo "$t:$w"
    done
done | xargs -P "$parallel" -I{} bash -c 'fuzz_one {}' || true

status=0
for t in "${targets[@]}"; do
    runs=0
    stops=0
    for w in $(seq 1 "$workers"); do
        read -r n s f <"$work/$t.$w.result" || { n=0; s=0; f=1; }
        runs=$((runs + n))
        stops=$((stops + s))
        if [ "$f" -ne 0 ]; then
            log="" kept=""
            read -r log kept <"$work/$t.$w.finding" 2>/dev/null || true
            if [ -n "$log" ]; then
                grep -h -E -B2 -A30 'ERROR|CHECK failed|property failed|runtime error|deadly signal' \
                    "$log" | head -n 60 || tail -n 20 "$log"
            fi
            if [ -n "$kept" ]; then
                echo "fuzz.sh: $t found a fault; the input is $kept" >&2
            else
                echo "fuzz.sh: $t (worker $w) stopped without saving an input" >&2
            fi
            status=1
        fi
        if [ -f "$work/$t.$w.stops" ]; then
            while read -r log; do
                why=$(grep -h -m 1 -E 'ERROR|CHECK failed|deadly signal|Floating|out-of-memory|timeout' \
                    "$log" || echo "stopped")
                echo "tool stop in $t (worker $w, input passes on replay): $why"
            done <"$work/$t.$w.stops"
        fi
    done
    echo "fuzzed $t: $runs executions in ${seconds}s x $workers worker(s), $stops tool stop(s)"
    if [ -n "$keep" ]; then
        mkdir -p "$keep/$t"
        cp "$work/$t"/* "$keep/$t/"
    fi
done
exit $status

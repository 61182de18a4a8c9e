#!/usr/bin/env python3
"""Prints the benchmark table with its ratios from Google Benchmark JSON.

Under an emulator absolute times mean little, so every figure that matters is
a ratio of two benchmarks measured in the same run; the table gives the CPU
time of each benchmark and, where one is defined, its ratio to a baseline.
Beside them go the exact instruction counts of the same operations
(scripts/insn_count.py --json) of each build given, and their ratios.

    bench_table.py results.json [--counts BUILD=counts.json ...] [--markdown]
"""
import argparse
import json
import sys

# (benchmark, baseline, what the ratio says, goal or None). A goal holds for
# the ratio of instruction counts (times under an emulator are too noisy).
RATIOS = [
    ("BM_StoreWalk", "BM_BarePass", "full store walk / bare pass over the same bytes", 3.0),
    ("BM_FlashSeam", "BM_StoreWalk", "emulated seam requests of one walk / full store walk", None),
    ("BM_ReadSetting_Pending", "BM_ReadSetting_Cmos", "read: pending record / CMOS", None),
    ("BM_ReadSetting_StoreFirst", "BM_ReadSetting_Cmos", "read: store, first record / CMOS", None),
    ("BM_ReadSetting_StoreMiddle", "BM_ReadSetting_StoreFirst", "read: store, middle / first record", None),
    ("BM_ReadSetting_StoreLast", "BM_ReadSetting_StoreFirst", "read: store, last / first record", None),
    ("BM_ReadSetting_StoreLast", "BM_StoreWalk", "read: store, last record / full store walk", None),
    ("BM_ReadSetting_DefaultsAfterMiss", "BM_StoreWalk", "read: defaults after a full miss / store walk", None),
    ("BM_ReadSetting_PackedBool", "BM_ReadSetting_StoreMiddle", "read: packed boolean / store, middle", None),
    ("BM_WriteSetting_InPlace", "BM_WriteSetting_New", "write: in place / new record", None),
    ("BM_WriteSetting_Replaced", "BM_WriteSetting_New", "write: replaced (larger) / new record", None),
    ("BM_ModuleEntry_LaterBoot", "BM_ModuleEntry_FirstBoot", "ModuleEntry: later boot / first boot", None),
]


# The counted operation (scripts/insn_count.py) of each benchmark that has
# one. The store walk is counted as a read of a key found nowhere: the walk
# and the few hundred instructions of the CMOS, pending and defaults
# look-ups around it. The emulated seam and the benchmark board's boots have
# no counted twin.
COUNTED = {
    "BM_StoreWalk": "ReadSetting/Missing",
    "BM_BarePass": "BarePass",
    "BM_ReadSetting_Cmos": "ReadSetting/Cmos",
    "BM_ReadSetting_Pending": "ReadSetting/Pending",
    "BM_ReadSetting_StoreFirst": "ReadSetting/StoreFirst",
    "BM_ReadSetting_StoreMiddle": "ReadSetting/StoreMiddle",
    "BM_ReadSetting_StoreLast": "ReadSetting/StoreLast",
    "BM_ReadSetting_DefaultsAfterMiss": "ReadSetting/DefaultsAfterMiss",
    "BM_ReadSetting_PackedBool": "ReadSetting/PackedBool",
    "BM_WriteSetting_New": "WriteSetting/New",
    "BM_WriteSetting_InPlace": "WriteSetting/InPlace",
    "BM_WriteSetting_Replaced": "WriteSetting/Replaced",
}


def load_counts(specs):
    """[(build, {case: count}, document)] from BUILD=FILE arguments."""
    builds = []
    for spec in specs:
        build, sep, path = spec.partition("=")
        if not sep or not build or not path:
            sys.exit(f"bench_table.py: --counts {spec}: expected BUILD=FILE")
        try:
            with open(path) as f:
                doc = json.load(f)
            counts = doc["counts"]
        except (OSError, ValueError, KeyError, TypeError) as e:
            sys.exit(f"bench_table.py: {path}: no instruction counts ({e})")
        builds.append((build, counts, doc))
    return builds


def base_name(name):
    """The benchmark's name without its /iterations:N or other arguments."""
    return name.split("/", 1)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--markdown", action="store_true")
    ap.add_argument("--counts", action="append", default=[], metavar="BUILD=FILE",
                    help="instruction counts of a build (scripts/insn_count.py --json)")
    args = ap.parse_args()
    data = json.load(open(args.results))
    builds = load_counts(args.counts)
    times = {}
    decoded = None
    for b in data.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration" or "error_occurred" in b:
            continue
        unit = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        times[base_name(b["name"])] = b["cpu_time"] * unit
        if "decoded_fraction" in b:
            decoded = b["decoded_fraction"]

    ctx = data.get("context", {})
    print(f"host: {ctx.get('num_cpus', '?')} CPUs at {ctx.get('mhz_per_cpu', '?')} MHz, "
          f"{ctx.get('library_build_type', '?')} library")
    width = max([len(n) for n in times] + [10])

    def count_of(counts, bench):
        case = COUNTED.get(bench)
        return counts.get(case) if case else None

    def cell(v, fmt):
        return "" if v is None else format(v, fmt)

    if args.markdown:
        head = "| Benchmark | CPU time (ns) |" + "".join(f" instructions, {b} |" for b, _, _ in builds)
        print("\n" + head + "\n|---|---:|" + "---:|" * len(builds))
        for name, t in times.items():
            extra = "".join(f" {cell(count_of(c, name), 'd')} |" for _, c, _ in builds)
            print(f"| {name} | {t:.0f} |{extra}")
    else:
        head = f"\n{'benchmark':<{width}}  {'CPU ns':>12}"
        head += "".join(f"  {'insns ' + b:>14}" for b, _, _ in builds)
        print(head)
        for name, t in times.items():
            extra = "".join(f"  {cell(count_of(c, name), 'd'):>14}" for _, c, _ in builds)
            print(f"{name:<{width}}  {t:>12.0f}{extra}")

    rows = []
    for bench, base, what, goal in RATIOS:
        if bench not in times or base not in times or times[base] == 0:
            continue
        r = times[bench] / times[base]
        # The same ratio in instructions, for each build counted.
        insns = []
        for _, counts, _ in builds:
            a, b = count_of(counts, bench), count_of(counts, base)
            insns.append(a / b if a is not None and b else None)
        verdict = ""
        if goal is not None:
            judged = [f"{b} {'met' if i <= goal else 'MISSED'}"
                      for (b, _, _), i in zip(builds, insns) if i is not None]
            verdict = f"instructions <= {goal:.1f}: " + (", ".join(judged) or "not counted")
        rows.append((what, r, insns, verdict))
    if decoded is not None:
        # Not a time: the share of the region's bytes the walk reads, against
        # the bare pass that reads them all.
        rows.append(("full store walk / bare pass, flash bytes read", decoded,
                     [None] * len(builds), ""))
    if args.markdown:
        print("\n| Ratio | Time |" + "".join(f" Instructions, {b} |" for b, _, _ in builds) +
              " Goal |\n|---|---:|" + "---:|" * len(builds) + "---|")
        for what, r, insns, verdict in rows:
            extra = "".join(f" {cell(i, '.3f')} |" for i in insns)
            print(f"| {what} | {r:.3f} |{extra} {verdict} |")
    else:
        w = max([len(w) for w, _, _, _ in rows] + [5])
        print(f"\n{'ratio':<{w}}  {'time':>7}" + "".join(f"  {'insns ' + b:>12}" for b, _, _ in builds)
              + "  goal")
        for what, r, insns, verdict in rows:
            extra = "".join(f"  {cell(i, '.3f'):>12}" for i in insns)
            print(f"{what:<{w}}  {r:>7.3f}{extra}  {verdict}")

    # Every counted operation, with the walk's figure per region byte.
    if builds:
        names = []
        for _, counts, _ in builds:
            names += [n for n in counts if n not in names]
        w = max(len(n) for n in names)
        print("\ninstructions executed in the module (scripts/insn_count.py)")
        if args.markdown:
            print("\n| Operation |" + "".join(f" {b} |" for b, _, _ in builds) + "\n|---|" +
                  "---:|" * len(builds))
            for n in names:
                print(f"| {n} |" + "".join(f" {cell(c.get(n), 'd')} |" for _, c, _ in builds))
            print()
        else:
            print(f"{'operation':<{w}}" + "".join(f"  {b:>12}" for b, _, _ in builds))
            for n in names:
                print(f"{n:<{w}}" + "".join(f"  {cell(c.get(n), 'd'):>12}" for _, c, _ in builds))
        for b, _, doc in builds:
            if "walk_vs_bare" in doc:
                print(f"{b}: store walk {doc['walk_per_byte']:.2f} instructions per region byte, "
                      f"bare pass {doc['bare_per_byte']:.2f}: {doc['walk_vs_bare']:.2f} x "
                      f"(goal <= 3.0: {'met' if doc['walk_vs_bare'] <= 3.0 else 'MISSED'})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

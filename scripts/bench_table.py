#!/usr/bin/env python3
"""Prints the benchmark table with its ratios from Google Benchmark JSON.

Under an emulator absolute times mean little, so every figure that matters is
a ratio of two benchmarks measured in the same run; the table gives the CPU
time of each benchmark and, where one is defined, its ratio to a baseline.

    bench_table.py results.json [--markdown]
"""
import argparse
import json
import sys

# (benchmark, baseline, what the ratio says, goal or None)
RATIOS = [
    ("BM_StoreWalk", "BM_BarePass", "full store walk / bare pass over the same bytes", 1.0),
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


def base_name(name):
    """The benchmark's name without its /iterations:N or other arguments."""
    return name.split("/", 1)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    ap.add_argument("--markdown", action="store_true")
    args = ap.parse_args()
    data = json.load(open(args.results))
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
    if args.markdown:
        print("\n| Benchmark | CPU time (ns) |\n|---|---:|")
        for name, t in times.items():
            print(f"| {name} | {t:.0f} |")
    else:
        print(f"\n{'benchmark':<{width}}  {'CPU ns':>12}")
        for name, t in times.items():
            print(f"{name:<{width}}  {t:>12.0f}")

    rows = []
    for bench, base, what, goal in RATIOS:
        if bench not in times or base not in times or times[base] == 0:
            continue
        r = times[bench] / times[base]
        verdict = ""
        if goal is not None:
            ok = r <= goal
            verdict = f"goal <= {goal:.1f}: {'met' if ok else 'MISSED'}"
        rows.append((what, r, verdict))
    if decoded is not None:
        # Not a time: the share of the region's bytes the walk reads, against
        # the bare pass that reads them all.
        rows.append(("full store walk / bare pass, flash bytes read", decoded, ""))
    if args.markdown:
        print("\n| Ratio | Value | Goal |\n|---|---:|---|")
        for what, r, verdict in rows:
            print(f"| {what} | {r:.3f} | {verdict} |")
    else:
        w = max([len(w) for w, _, _ in rows] + [5])
        print(f"\n{'ratio':<{w}}  {'value':>7}  goal")
        for what, r, verdict in rows:
            print(f"{what:<{w}}  {r:>7.3f}  {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Exact instruction counts of the module's operations, under qemu-i386.

The counting program (bench/insn_count/insn_count.cpp) runs each case and
calls a begin and an end marker around its one operation. qemu-i386 runs it
one instruction per translation block and logs every executed instruction
whose address lies in the module's code or in the markers
(`-singlestep -d exec,nochain -dfilter RANGES`); this script counts the
logged instructions between each pair of marker calls. Counts do not depend
on the machine's load: the same build gives the same figures.

    insn_count.py --program PROG [--image FILE] [--fresh] [--cases NAME,...]
                  [--json OUT] [--record FILE --build NAME]
                  [--check FILE --build NAME]
    insn_count.py --markdown FILE      the record as the table of docs/performance.md

--record writes the counts into the record file under the build's name
(other builds' figures are kept); --check fails (status 1) when a figure of
the record grows by more than 2 %, or when the cases run and the cases
recorded differ. Bad input: one line on stderr and status 2.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# A recorded figure may grow by this share before the check fails.
TOLERANCE = 0.02

# The store walk and what it is measured against (instructions per byte of
# the region).
WALK_CASE = "ReadSetting/Missing"
BARE_CASE = "BarePass"
WALK_GOAL = 3.0

TRACE = re.compile(rb"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")


class Failure(Exception):
    """A problem that ends the run: its text is the one line printed."""


def qemu_command():
    """qemu-i386 with the option that makes every instruction a block of
    its own (qemu 8 renamed -singlestep to -one-insn-per-tb)."""
    try:
        out = subprocess.run(["qemu-i386", "-h"], capture_output=True, text=True).stdout
    except OSError as e:
        raise Failure(f"qemu-i386: {e.strerror}")
    one = "-one-insn-per-tb" if "-one-insn-per-tb" in out else "-singlestep"
    return ["qemu-i386", "-L", "/", one]


def program_args(args):
    extra = []
    if args.image:
        extra += ["--image", args.image]
    return extra


def program_failure(args, stderr, status):
    """The program's last word on stderr (it names itself), else its status."""
    lines = stderr.strip().splitlines()
    return Failure(lines[-1] if lines else f"{args.program}: exit status {status}")


def run_program(args, program_argv, with_image=True):
    """Runs the counting program plainly; its stdout."""
    cmd = (["qemu-i386", "-L", "/", args.program] + (program_args(args) if with_image else []) +
           program_argv)
    try:
        p = subprocess.run(cmd, capture_output=True, text=True)
    except OSError as e:
        raise Failure(f"{cmd[0]}: {e.strerror}")
    if p.returncode != 0:
        raise program_failure(args, p.stderr, p.returncode)
    return p.stdout


def read_ranges(args):
    ranges = {}
    for line in run_program(args, ["--ranges"]).splitlines():
        parts = line.split()
        if len(parts) == 3:
            ranges[parts[0]] = (int(parts[1], 16), int(parts[2], 16))
        elif len(parts) == 2:
            ranges[parts[0]] = int(parts[1], 0)
    for key in ("module", "marks", "begin", "end", "region_bytes"):
        if key not in ranges:
            raise Failure(f"{args.program}: --ranges names no '{key}'")
    return ranges


def cut_log(lines, begin, end, marks):
    """The counts of logged instructions between each call of the begin
    marker and the next call of the end marker (the markers' own
    instructions, in the range `marks` = (start, size), not counted)."""
    counts = []
    inside = None
    for line in lines:
        m = TRACE.match(line)
        if not m:
            continue
        pc = int(m.group(1), 16)
        if pc == begin:
            if inside is not None:
                raise Failure("log: a begin marker inside an operation")
            inside = 0
        elif pc == end:
            if inside is None:
                raise Failure("log: an end marker outside an operation")
            counts.append(inside)
            inside = None
        elif inside is not None and not marks[0] <= pc < marks[0] + marks[1]:
            inside += 1
    if inside is not None:
        raise Failure("log: an operation without its end marker")
    return counts


def count(args, cases):
    """Runs the cases under qemu with the instruction log; {case: count}."""
    ranges = read_ranges(args)
    begin, end, marks = ranges["begin"], ranges["end"], ranges["marks"]
    counted = [ranges["module"]] + ([ranges["bare"]] if "bare" in ranges else [])
    # Each marker's first instruction is enough to cut the log; its other
    # instructions are logged too and skipped.
    dfilter = ",".join(f"0x{a:x}+0x{n:x}" for a, n in counted + [marks])

    with tempfile.TemporaryDirectory(prefix="insn_count.") as tmp:
        # The log goes through a pipe: a boot logs tens of megabytes.
        fifo = os.path.join(tmp, "exec.log")
        os.mkfifo(fifo)
        out_path = os.path.join(tmp, "stdout")
        err_path = os.path.join(tmp, "stderr")
        with open(out_path, "w") as out, open(err_path, "w") as err:
            cmd = (qemu_command() + ["-d", "exec,nochain", "-dfilter", dfilter, "-D", fifo,
                                     args.program] + program_args(args) +
                   (["--fresh"] if args.fresh else []) + cases)
            proc = subprocess.Popen(cmd, stdout=out, stderr=err)
            log_error = None
            try:
                with open(fifo, "rb") as log:
                    counts = cut_log(log, begin, end, marks)
            except Failure as e:
                log_error = e
                proc.kill()  # it would wait for a reader of its log for ever
            except BaseException:
                proc.kill()
                raise
            finally:
                status = proc.wait()
        # The program's own word first: a case that fails ends the log early.
        if status > 0 or (status != 0 and log_error is None):
            with open(err_path) as err:
                raise program_failure(args, err.read(), status)
        if log_error is not None:
            raise log_error
        with open(out_path) as out:
            done = out.read().split()
    if done != cases or len(counts) != len(cases):
        raise Failure(f"{args.program}: {len(counts)} operations logged for {len(cases)} cases")
    result = dict(zip(cases, counts))
    return result, ranges["region_bytes"]


def walk_figures(counts, region_bytes):
    """(walk per byte, bare pass per byte, ratio) or None."""
    if WALK_CASE not in counts or BARE_CASE not in counts or counts[BARE_CASE] == 0:
        return None
    walk = counts[WALK_CASE] / region_bytes
    bare = counts[BARE_CASE] / region_bytes
    return walk, bare, walk / bare


def load_record(path):
    try:
        with open(path) as f:
            record = json.load(f)
    except OSError as e:
        raise Failure(f"{path}: {e.strerror}")
    except json.JSONDecodeError as e:
        raise Failure(f"{path}: line {e.lineno}: not JSON ({e.msg})")
    if not isinstance(record, dict):
        raise Failure(f"{path}: not a JSON object")
    return record


def check(counts, record, build, path):
    """Problems of this run against the record, one line each."""
    recorded = record.get(build, {}).get("counts")
    if not isinstance(recorded, dict):
        return [f"{path}: no counts recorded for the {build} build"]
    problems = []
    for name in sorted(set(recorded) - set(counts)):
        problems.append(f"{name}: recorded but not run")
    for name in sorted(set(counts) - set(recorded)):
        problems.append(f"{name}: run but not recorded ({counts[name]} instructions)")
    for name in counts:
        if name not in recorded:
            continue
        old, new = recorded[name], counts[name]
        if new > old * (1 + TOLERANCE):
            problems.append(f"{name}: {new} instructions, recorded {old} "
                            f"(+{100.0 * (new - old) / old:.1f} %, more than {100 * TOLERANCE:.0f} %)")
    return problems


def print_table(counts, region_bytes, record=None, build=None):
    recorded = (record or {}).get(build, {}).get("counts", {}) if build else {}
    w = max(len(n) for n in counts)
    head = f"{'case':<{w}}  {'instructions':>12}"
    if recorded:
        head += f"  {'recorded':>10}  change"
    print(head)
    for name, n in counts.items():
        line = f"{name:<{w}}  {n:>12}"
        if name in recorded and recorded[name]:
            old = recorded[name]
            line += f"  {old:>10}  {100.0 * (n - old) / old:+.1f} %"
        print(line)
    fig = walk_figures(counts, region_bytes)
    if fig:
        walk, bare, ratio = fig
        verdict = "met" if ratio <= WALK_GOAL else "MISSED"
        print(f"\nstore walk: {walk:.2f} instructions per region byte, bare pass {bare:.2f}: "
              f"{ratio:.2f} x the bare pass (goal <= {WALK_GOAL:.1f}: {verdict})")


def print_markdown(record):
    """The record's figures as a Markdown table, the builds side by side."""
    builds = [b for b in ("image", "host") if isinstance(record.get(b), dict)]
    builds += [b for b in record if isinstance(record[b], dict) and b not in builds]
    names = []
    for b in builds:
        names += [n for n in record[b].get("counts", {}) if n not in names]
    print("| Operation |" + "".join(f" {b} |" for b in builds) +
          (" image / host |" if builds[:2] == ["image", "host"] else ""))
    print("|---|" + "---:|" * (len(builds) + (builds[:2] == ["image", "host"])))
    for n in names:
        row = [record[b].get("counts", {}).get(n) for b in builds]
        line = f"| {n} |" + "".join(f" {'' if v is None else v} |" for v in row)
        if builds[:2] == ["image", "host"]:
            line += f" {row[0] / row[1]:.2f} |" if row[0] and row[1] else " |"
        print(line)
    for b in builds:
        doc = record[b]
        if "walk_vs_bare" in doc:
            print(f"\n{b}: store walk {doc['walk_per_byte']:.2f} instructions per region byte, "
                  f"bare pass {doc['bare_per_byte']:.2f}: {doc['walk_vs_bare']:.2f} times the bare pass")


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--markdown":
        try:
            print_markdown(load_record(sys.argv[2]))
        except Failure as e:
            print(f"insn_count.py: {e}", file=sys.stderr)
            return 2
        return 0
    ap = argparse.ArgumentParser(description="Exact instruction counts under qemu-i386")
    ap.add_argument("--program", required=True, help="the counting program (pei_insn_count)")
    ap.add_argument("--image", help="count the given PE32 image in place of the host build")
    ap.add_argument("--fresh", action="store_true",
                    help="boot a board for every case (slower; the counts must not change)")
    ap.add_argument("--cases", help="comma-separated case names (default: all)")
    ap.add_argument("--json", help="write the counts here")
    ap.add_argument("--quiet", action="store_true", help="print no table")
    ap.add_argument("--build", help="the build's name in the record (image or host)")
    ap.add_argument("--record", help="write the counts into this record file")
    ap.add_argument("--check", help="compare the counts with this record file")
    args = ap.parse_args()
    try:
        if (args.record or args.check) and not args.build:
            raise Failure("--record and --check need --build")
        if not os.access(args.program, os.R_OK):
            raise Failure(f"{args.program}: no such program (build the host preset first)")
        if args.image and not os.access(args.image, os.R_OK):
            raise Failure(f"{args.image}: cannot read the image")
        record = load_record(args.check) if args.check else None
        if args.cases:
            cases = [c for c in args.cases.split(",") if c]
        else:
            cases = run_program(args, ["--list"], with_image=False).split()
        counts, region_bytes = count(args, cases)
    except Failure as e:
        print(f"insn_count.py: {e}", file=sys.stderr)
        return 2

    if not args.quiet:
        print_table(counts, region_bytes, record, args.build)
    result = {"counts": counts, "region_bytes": region_bytes}
    fig = walk_figures(counts, region_bytes)
    if fig:
        result["walk_per_byte"], result["bare_per_byte"], result["walk_vs_bare"] = (
            round(fig[0], 3), round(fig[1], 3), round(fig[2], 3))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=2)
            f.write("\n")
    if args.record:
        try:
            stored = load_record(args.record) if os.path.exists(args.record) else {}
        except Failure as e:
            print(f"insn_count.py: {e}", file=sys.stderr)
            return 2
        stored[args.build] = result
        tmp = args.record + ".tmp"
        with open(tmp, "w") as f:
            json.dump(stored, f, indent=2)
            f.write("\n")
        os.replace(tmp, args.record)
        print(f"recorded the {args.build} build's counts in {args.record}")
    if record is not None:
        problems = check(counts, record, args.build, args.check)
        if problems:
            for p in problems:
                print(f"insn_count.py: {p}", file=sys.stderr)
            print(f"insn_count.py: the counts differ from {args.check}; if the change is meant, "
                  f"record them again (scripts/record_insn_counts.sh) and say why in the commit "
                  f"message", file=sys.stderr)
            return 1
        recorded = record[args.build]["counts"]
        for name, n in counts.items():
            if n < recorded[name] * (1 - TOLERANCE):
                print(f"{name}: {n} instructions, recorded {recorded[name]} "
                      f"({100.0 * (n - recorded[name]) / recorded[name]:+.1f} %): worth recording")
        print(f"no figure grew by more than {100 * TOLERANCE:.0f} % over {args.check}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

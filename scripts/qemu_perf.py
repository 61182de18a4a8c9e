#!/usr/bin/env python3
"""Setting lookups against EDK2's variable service, in OVMF IA32 under QEMU.

For each store size (16 records, 64, and as many as the module's store region
holds) the variable flash gets both stores with the same records in the same
order: EDK2's authenticated variable store (what PeiVariable reads) and the
module's "QNVS" region in the spare block, one setting per record (id
0x200 + i, 44 data bytes, all under one GUID; EDK2's variable of the same
record is named "Setting0200" and so on). A table behind the store volume
asks the companion PEIM for the comparison: at the end of PEI it reads the
first, middle and last record and a missing one through
EFI_PEI_READ_ONLY_VARIABLE2_PPI.GetVariable and through SETTING_PPI's
ReadSetting, each call twice in a row, each between two marker routines that
write port 0x80. The machine runs one instruction per translation block with
every executed instruction logged (`-singlestep -d exec,nochain`, OVMF's SEC
volume left out by `-dfilter`); the instructions between the markers are
counted (a "Stopped execution of TB chain" line takes back the line before
it: that instruction is logged again when it runs), every answer is checked
against the records, and the table with the ratio is printed.

    qemu_perf.py [--work DIR] [--json] [--sizes 16,64,most] [--module FFS]

Exit status: 0 when every answer is right and ours costs at most half of
EDK2's in every row; 1 when an answer is wrong, a row misses that goal or a
boot does not end; 2 for bad arguments or a missing tool or file.
"""
import argparse
import array
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot as qb  # noqa: E402
import edk2_var_store  # noqa: E402

# The records (bench/insn_count/insn_count.cpp builds the same module store
# for its ReadSetting/Peer* cases).
PEER_GUID = "5C1E9A70-3B2D-4F86-A41E-7D90C3B5E228"
FIRST_ID = 0x0200
DATA_SIZE = 44
ATTRIBUTES = 7  # non-volatile, boot service and run time access
STORE_SIZE = 0x7000  # the module's primary store region (host::kDefaultStoreSize)
TARGETS = ["first", "middle", "last", "missing"]
CALLS = 2
GOAL = 0.5

# The comparison's table (companion/perf.cpp: PERF_TABLE) behind the store
# volume in the variable flash.
PERF_TABLE_BASE = qb.STORE_VOLUME_BASE + qb.STORE_VOLUME_SIZE
PERF_SIGNATURE = b"PEERPERF"
NAME_CHARS = 30
MARKER_SIZE = 16  # each marker routine lies in 16 bytes from its address
EFI_NOT_FOUND = 0x8000000E
SEC_VOLUME = 0xFFFCC000  # OVMF's SEC volume, up to 4 GiB: not logged
TIMEOUT = 600


class Failure(Exception):
    """Bad arguments, a missing tool or file: exit status 2."""


def record_data(index):
    return bytes((index + j) & 0xFF for j in range(DATA_SIZE))


def variable_name(index):
    return "Setting%04X" % (FIRST_ID + index)


def qnvs_record(index):
    """The module's record of setting `index`: id-keyed, 1-byte attributes,
    group number and data size, 2-byte id; the first carries the GUID."""
    flags = 0x02 | (0x04 if index == 0 else 0)
    codes = 0x04  # widths 1, 1, 2, 1
    out = bytes([0xFF & ~0x05, 0xFF & ~flags, 0xFF & ~codes, 0xFF & ~ATTRIBUTES, 0xFF & ~1])
    if index == 0:
        out += uuid.UUID(PEER_GUID).bytes_le
    out += struct.pack("<H", 0xFFFF & ~(FIRST_ID + index))
    out += bytes([0xFF & ~DATA_SIZE]) + record_data(index)
    return out


def qnvs_region(records):
    """The region of `records` records (None: as many as fit) and the count."""
    body = bytearray()
    n = 0
    while records is None or n < records:
        r = qnvs_record(n)
        if 9 + len(body) + len(r) > STORE_SIZE:
            if records is not None:
                raise Failure("%d records do not fit the module's store region" % records)
            break
        body += r
        n += 1
    header = b"QNVS" + struct.pack("<I", 0xFFFFFFFF & ~STORE_SIZE) + bytes([0x7C])
    return header + bytes(body) + b"\xff" * (STORE_SIZE - 9 - len(body)), n


def target_index(target, records):
    return {"first": 0, "middle": records // 2, "last": records - 1, "missing": records}[target]


def perf_table(records):
    out = PERF_SIGNATURE + struct.pack("<II", len(TARGETS), CALLS) + uuid.UUID(PEER_GUID).bytes_le
    for target in TARGETS:
        i = target_index(target, records)
        name = variable_name(i).encode("utf-16-le")
        out += struct.pack("<I", FIRST_ID + i) + name + bytes(2 * NAME_CHARS - len(name))
    return out


def build_variables(base, records, path):
    """The variable flash with both stores of `records` records (None: as
    many as the module's region holds) and the table; the record count."""
    flash = bytearray(base)
    region, n = qnvs_region(records)
    at = qb.STORE_BASE - qb.VARS_BASE
    flash[at:at + STORE_SIZE] = region
    try:
        edk2_var_store.fill_store(flash, [(variable_name(i), PEER_GUID, ATTRIBUTES,
                                           record_data(i)) for i in range(n)])
    except edk2_var_store.StoreError as e:
        raise Failure("%s: %s" % (qb.OVMF_VARS, e))
    table = perf_table(n)
    at = PERF_TABLE_BASE - qb.VARS_BASE
    if flash[at:at + len(table)] != b"\xff" * len(table):
        raise Failure("%s: the flash behind the store volume (%#x) is not erased" %
                      (qb.OVMF_VARS, at))
    flash[at:at + len(table)] = table
    with open(path, "wb") as f:
        f.write(flash)
    return n


# ------------------------------------------------------------- the boot ----

def read_log(fifo, pcs, problems):
    """Reads QEMU's instruction log from the pipe into `pcs` (guest
    addresses in execution order)."""
    try:
        with open(fifo, "rb") as log:
            for line in log:
                if line.startswith(b"Trace"):
                    start = line.index(b"/", line.index(b"[")) + 1
                    pcs.append(int(line[start:line.index(b"/", start)], 16))
                elif line.startswith(b"Stopped execution of TB chain") and pcs:
                    pcs.pop()
    except (OSError, ValueError) as e:
        problems.append("the instruction log: %s" % e)


def boot(image, variables, work, name):
    """One boot with the instruction log; (debug console text, pcs, problems)."""
    log = os.path.join(work, "debugcon-%s.log" % name)
    fifo = os.path.join(work, "exec-%s.log" % name)
    for p in (log, fifo):
        if os.path.exists(p):
            os.remove(p)
    os.mkfifo(fifo)
    cmd = ["qemu-system-i386", "-machine", "q35,smm=on,accel=tcg", "-m", "256",
           "-global", "driver=cfi.pflash01,property=secure,value=on",
           "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + image,
           "-drive", "if=pflash,format=raw,unit=1,file=" + variables,
           "-chardev", "file,id=debugcon,path=" + log,
           "-device", "isa-debugcon,iobase=0xe9,chardev=debugcon",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-display", "none", "-serial", "none", "-monitor", "none", "-nodefaults",
           "-singlestep", "-d", "exec,nochain", "-dfilter", "0+%#x" % SEC_VOLUME, "-D", fifo]
    pcs = array.array("L")
    problems = []
    reader = threading.Thread(target=read_log, args=(fifo, pcs, problems))
    reader.start()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        _, err = proc.communicate(timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        problems.append("%s: the boot did not end within %d s" % (name, TIMEOUT))
    reader.join()
    if proc.returncode != qb.EXIT_PASS and not problems:
        problems.append("%s: QEMU ended with status %s %s" % (name, proc.returncode,
                                                               (err or "").strip()[:200]))
    text = ""
    if os.path.exists(log):
        with open(log, "rb") as f:
            text = f.read().decode("ascii", errors="replace")
    os.remove(fifo)
    return text, pcs, problems


def cut(pcs, begin, end):
    """Instructions between each begin marker and the next end marker, the
    markers' own left out."""
    counts = []
    inside = None
    for pc in pcs:
        if begin <= pc < begin + MARKER_SIZE:
            if pc == begin:
                inside = 0
        elif end <= pc < end + MARKER_SIZE:
            if pc == end and inside is not None:
                counts.append(inside)
                inside = None
        elif inside is not None:
            inside += 1
    return counts


def measure(tools, image, base, size):
    """One store size: its boot, answers checked; a dict for the table."""
    name = "perf-%s" % size
    variables = os.path.join(tools.work, "vars-%s.fd" % name)
    n = build_variables(base, None if size == "most" else int(size), variables)
    text, pcs, problems = boot(image, variables, tools.work, name)
    marks = None
    answers = []
    for line in text.splitlines():
        tag = line.split()[0] if line.strip() else ""
        if tag == "PERF-MARKS":
            marks = qb.fields(line)
        elif tag == "PERF":
            answers.append(qb.fields(line))
        elif tag == "PERF-FAIL":
            problems.append("%s: the companion: %s" % (name, line.strip()))
    result = {"records": n, "size": size, "rows": [], "problems": problems,
              "hobs": int(marks["hobs"]) if marks else None}
    if marks is None:
        problems.append("%s: the companion never reported its markers" % name)
        return result
    counts = cut(pcs, int(marks["begin"], 16), int(marks["end"], 16))
    if len(counts) != len(answers) or len(answers) != len(TARGETS) * 2 * CALLS:
        problems.append("%s: %d calls counted, %d answers, %d expected" % (
            name, len(counts), len(answers), len(TARGETS) * 2 * CALLS))
        return result
    by = {}
    for a, c in zip(answers, counts):
        target = TARGETS[int(a["target"])]
        i = target_index(target, n)
        status = int(a["status"], 16)
        data = bytes.fromhex(a["data"]) if a["data"] != "-" else b""
        if target == "missing":
            ok = status == EFI_NOT_FOUND
        else:
            ok = status == 0 and int(a["size"]) == DATA_SIZE and data == record_data(i)
        if not ok:
            problems.append("%s: %s record, %s call %s: status %#x size %s data %s" % (
                name, target, a["service"], a["call"], status, a["size"], a["data"][:24]))
        by.setdefault(target, {}).setdefault(a["service"], []).append(c)
    for target in TARGETS:
        edk2, ours = by[target]["edk2"], by[target]["ours"]
        ratio = max(o / e for o, e in zip(ours, edk2))
        result["rows"].append({"target": target, "edk2": edk2, "ours": ours,
                               "ratio": round(ratio, 3)})
    return result


def print_table(results, out):
    out.write("Instructions per call at the end of PEI (OVMF IA32 under QEMU; "
              "calls 1 / 2 in a row; ratio: the larger of ours / EDK2's)\n\n")
    out.write("| records | target | EDK2 | ours | ours / EDK2 |\n|---|---|---:|---:|---:|\n")
    for r in results:
        for row in r["rows"]:
            out.write("| %d | %s | %s | %s | %.2f%s |\n" % (
                r["records"], row["target"], " / ".join("{:,}".format(c) for c in row["edk2"]),
                " / ".join("{:,}".format(c) for c in row["ours"]), row["ratio"],
                "" if row["ratio"] <= GOAL else " **over %.1f**" % GOAL))
    hobs = sorted({r["hobs"] for r in results if r["hobs"] is not None})
    out.write("\nHOBs in the list at the calls: %s\n" % ", ".join(str(h) for h in hobs))


def main():
    ap = argparse.ArgumentParser(description="Setting lookups against EDK2's variable "
                                 "service in OVMF under QEMU, instruction by instruction.")
    ap.add_argument("--work", help="keep the images and logs in this directory")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    ap.add_argument("--module", help="the module's FFS file to boot (default: the build's "
                    "PlatformPei.ffs), e.g. an earlier build's for a before-and-after table")
    ap.add_argument("--sizes", default="16,64,most",
                    help="store sizes in records, comma-separated; 'most': as many as fit")
    args = ap.parse_args()
    sizes = args.sizes.split(",")
    for s in sizes:
        if s != "most" and (not s.isdigit() or int(s) < 1):
            print("qemu_perf.py: --sizes: %r is not a record count or 'most'" % s,
                  file=sys.stderr)
            return 2
    work = args.work or tempfile.mkdtemp(prefix="qemu-perf-")
    try:
        os.makedirs(work, exist_ok=True)
        tools = qb.Tools(qb.ROOT, work)
        if args.module:
            if not os.path.exists(args.module):
                raise Failure("%s: no such file" % args.module)
            tools.module_ffs = os.path.abspath(args.module)
        image, _ = qb.build_image(tools, "after-memory", {})
        base_path, _ = qb.build_vars(tools)
        with open(base_path, "rb") as f:
            base = f.read()
        results = [None] * len(sizes)

        def run(k):
            results[k] = measure(tools, image, base, sizes[k])

        threads = [threading.Thread(target=run, args=(k,)) for k in range(len(sizes))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if any(r is None for r in results):
            raise Failure("a measurement stopped early")
    except (Failure, qb.Failure) as e:
        print("qemu_perf.py: %s" % e, file=sys.stderr)
        return 2
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    problems = [p for r in results for p in r["problems"]]
    ok = not problems and all(row["ratio"] <= GOAL for r in results for row in r["rows"])
    if args.json:
        json.dump({"results": results, "goal": GOAL, "pass": ok}, sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        print_table(results, sys.stdout)
        for p in problems:
            print("FAIL %s" % p)
        print("pass" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

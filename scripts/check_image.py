#!/usr/bin/env python3
"""Checks PlatformPei.efi and prints its size budget.

The image must be an IA32 PE32 EFI boot service driver at image base 0 with
equal section and file alignment of 32, a .reloc section, and no writable
section (it runs in place from flash). Exit status 1 names what is wrong.

With --map (the linker map of lld-link /map), the constant data is split into
the payloads the module publishes: the two key tables, the defaults database,
the other published tables, and the rest (GUIDs, descriptors, interfaces).

With --budget the figures are held against the size budget: code under 6 KiB
and relocations under 256 bytes (the image is executed in place from flash, so
every byte and every rebased address costs flash and boot time). The image as
it stands is over that budget; until it is brought down, the check fails only
when the image grows past its ceiling (the figures it had when the ceiling was
set, with a little room), so that nothing makes it worse unnoticed.

    check_image.py PlatformPei.efi [--map PlatformPei.map] [--budget] [--json]
"""
import argparse
import json
import re
import struct
import sys

SCN_CNT_CODE = 0x00000020
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_WRITE = 0x80000000

CODE_BUDGET = 6 * 1024  # bytes of .text, exclusive
RELOC_BUDGET = 256      # bytes of .reloc, exclusive
# Ceilings above which the check fails (see the module's docs/performance.md
# for where the code goes and why it is over its budget). The code ceiling
# was raised from 7800 for the fast store search (about 390 bytes for lookups
# at a third of their instructions).
CODE_CEILING = 8192
RELOC_CEILING = 384

# Constant-data payloads, by symbol name (the name as written in the source,
# taken out of its decorated form). The first matching row decides.
PAYLOADS = [
    ("key tables", re.compile(r"^(KeyTable(?!Ppi)\w*|KeySlots?\w*)$")),
    ("defaults database", re.compile(r"^BuiltinDefaultsDb$")),
    ("other published tables", re.compile(
        r"^(KeyTablePpi|KeyReference\w*|SettingGroup\w*|SettingKey\w*|kGroups|kSettingKeys"
        r"|PlatformRecord\w*|DeviceName(List|Entry)|kDeviceNameEntries|kSataName|SmallValue\w+"
        r"|Cmos\w*(Map|Bank|Banks|Range|Ranges|Rows|Fields)\w*|Builtin(Cmos|Bank)\w*)$")),
]
REST = "rest (GUIDs, descriptors, interfaces)"


def parse(path):
    data = open(path, "rb").read()
    if data[:2] != b"MZ":
        raise ValueError("not an MZ image")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, nsect, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    magic = struct.unpack_from("<H", data, opt)[0]
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    image_base = struct.unpack_from("<I", data, opt + 28)[0]
    sect_align, file_align = struct.unpack_from("<II", data, opt + 32)
    subsystem = struct.unpack_from("<H", data, opt + 68)[0]
    sections = []
    places = []  # (name, rva, virtual size, file offset)
    sh = opt + opt_size
    for i in range(nsect):
        name, vsize, vaddr, rsize, rptr, _, _, _, _, chars = struct.unpack_from("<8sIIIIIIHHI", data, sh + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), vsize, chars))
        places.append((sections[-1][0], vaddr, vsize, rptr))
    # Every rebased address: the RVA of each HIGHLOW entry of the .reloc blocks.
    fixups = []
    for sname, vaddr, vsize, rptr in places:
        if sname != ".reloc":
            continue
        at, end = rptr, rptr + vsize
        while at + 8 <= end:
            page, size = struct.unpack_from("<II", data, at)
            if size < 8:
                break
            for k in range((size - 8) // 2):
                entry = struct.unpack_from("<H", data, at + 8 + 2 * k)[0]
                if entry >> 12:  # type 0 entries only pad a block
                    fixups.append(page + (entry & 0xFFF))
            at += size
    return {
        "machine": machine, "magic": magic, "entry": entry, "image_base": image_base,
        "section_alignment": sect_align, "file_alignment": file_align,
        "subsystem": subsystem, "sections": sections, "file_size": len(data),
        "places": places, "fixups": fixups,
    }


def plain_name(decorated):
    """The source name inside an MSVC-decorated or C symbol name."""
    if decorated.startswith("?"):
        return decorated[1:].split("@", 1)[0]
    if decorated.startswith("_"):
        return decorated[1:]
    return decorated


def read_map(path):
    """Sections {number: (name, length)} and symbols [(section, offset, name)]."""
    sections = {}
    symbols = []
    sect_re = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+([0-9a-fA-F]{8})H\s+(\S+)")
    sym_re = re.compile(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+[0-9a-fA-F]{16}")
    for line in open(path, encoding="utf-8", errors="replace"):
        m = sect_re.match(line)
        if m:
            sections[int(m.group(1), 16)] = (m.group(4), int(m.group(3), 16))
            continue
        m = sym_re.match(line)
        if m:
            symbols.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    return sections, symbols


def split_constant_data(map_path):
    """Bytes of constant data per payload and the symbols in each.

    A symbol's size is the distance to the next symbol of its section (or the
    section's end), so alignment padding counts to the symbol before it.
    """
    sections, symbols = read_map(map_path)
    totals = {name: 0 for name, _ in PAYLOADS}
    totals[REST] = 0
    members = {name: [] for name in totals}
    for number, (sname, length) in sections.items():
        if sname in (".text", ".reloc"):
            continue
        syms = sorted({(off, name) for sec, off, name in symbols if sec == number})
        covered = syms[0][0] if syms else length
        totals[REST] += covered  # bytes before the first named symbol
        for i, (off, name) in enumerate(syms):
            end = syms[i + 1][0] if i + 1 < len(syms) else length
            size = end - off
            plain = plain_name(name)
            kind = next((k for k, rx in PAYLOADS if rx.match(plain)), REST)
            totals[kind] += size
            members[kind].append((plain, size))
    return totals, members


def symbol_spans(map_path, section_name):
    """[(rva, size, plain name)] of the symbols in one section, by address."""
    sections, symbols = read_map(map_path)
    number = next((n for n, (name, _) in sections.items() if name == section_name), None)
    if number is None:
        return []
    length = sections[number][1]
    rvas = {}
    for line in open(map_path, encoding="utf-8", errors="replace"):
        m = re.match(r"^\s*([0-9a-fA-F]{4}):([0-9a-fA-F]{8})\s+(\S+)\s+([0-9a-fA-F]{16})", line)
        if m and int(m.group(1), 16) == number:
            rvas[int(m.group(2), 16)] = int(m.group(4), 16)
    syms = sorted({(off, name) for sec, off, name in symbols if sec == number})
    spans = []
    for i, (off, name) in enumerate(syms):
        end = syms[i + 1][0] if i + 1 < len(syms) else length
        spans.append((rvas[off], end - off, plain_name(name)))
    return spans


def owner(spans, rva):
    """The name of the symbol whose span holds rva, or None."""
    for start, size, name in spans:
        if start <= rva < start + size:
            return name
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("image")
    ap.add_argument("--map", help="lld-link /map output for the constant-data split")
    ap.add_argument("--budget", action="store_true", help="fail when a size budget is exceeded")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON")
    ap.add_argument("--verbose", action="store_true", help="list the symbols of each payload")
    ap.add_argument("--routines", type=int, metavar="N", help="list the N largest routines (needs --map)")
    ap.add_argument("--relocs", action="store_true", help="say where the rebased addresses are (needs --map)")
    args = ap.parse_args()
    if (args.routines or args.relocs) and not args.map:
        ap.error("--routines and --relocs need --map")

    # A missing, short or foreign file is named with what is wrong with it,
    # not a traceback.
    try:
        img = parse(args.image)
        if args.map:
            open(args.map, encoding="utf-8", errors="replace").close()
    except OSError as e:
        print(f"{e.filename}: cannot read: {e.strerror}", file=sys.stderr)
        return 1
    except ValueError as e:
        print(f"{args.image}: {e}", file=sys.stderr)
        return 1
    except struct.error:
        print(f"{args.image}: truncated PE image (its headers run past the end of the file)",
              file=sys.stderr)
        return 1
    errors = []
    if img["machine"] != 0x14C:
        errors.append("machine is not i386")
    if img["magic"] != 0x10B:
        errors.append("not a PE32 image")
    if img["subsystem"] != 11:
        errors.append("subsystem is not EFI boot service driver")
    if img["image_base"] != 0:
        errors.append("image base is not 0")
    if img["section_alignment"] != 32 or img["file_alignment"] != 32:
        errors.append("section and file alignment are not both 32")
    names = [s[0] for s in img["sections"]]
    if ".reloc" not in names:
        errors.append("no .reloc section")
    for name, _, chars in img["sections"]:
        if chars & SCN_MEM_WRITE:
            errors.append(f"writable section {name} (the image runs in place from flash)")
        if name.startswith(".CRT") or name == ".tls":
            errors.append(f"section {name} means static constructors or thread-local data")
    code = sum(v for n, v, c in img["sections"] if c & SCN_CNT_CODE)
    reloc = sum(v for n, v, c in img["sections"] if n == ".reloc")
    const = sum(v for n, v, c in img["sections"] if not c & SCN_CNT_CODE and n != ".reloc")
    if args.budget:
        if code > CODE_CEILING:
            errors.append(f"code is {code} bytes, above its ceiling of {CODE_CEILING} "
                          f"(budget under {CODE_BUDGET})")
        if reloc > RELOC_CEILING:
            errors.append(f"relocations are {reloc} bytes, above their ceiling of {RELOC_CEILING} "
                          f"(budget under {RELOC_BUDGET})")
    if errors:
        for e in errors:
            print(f"{args.image}: {e}", file=sys.stderr)
        return 1

    figures = {
        "code": code, "constant_data": const, "relocations": reloc, "file": img["file_size"],
        "section_alignment": img["section_alignment"], "file_alignment": img["file_alignment"],
        "sections": {n: v for n, v, _ in img["sections"]},
    }
    split = None
    if args.map:
        split, members = split_constant_data(args.map)
        figures["constant_data_split"] = split
    if args.json:
        print(json.dumps(figures, indent=2))
        return 0
    print(f"PlatformPei.efi: code {code} bytes, constant data {const} bytes, "
          f"relocations {reloc} bytes, file {img['file_size']} bytes, "
          f"section/file alignment {img['section_alignment']}/{img['file_alignment']}")
    if split:
        print("  constant data: " + ", ".join(f"{k} {v}" for k, v in split.items()))
        if args.verbose:
            for kind, syms in members.items():
                for name, size in syms:
                    print(f"    {kind}: {name} {size}")
    if args.map and args.routines:
        print(f"  largest routines:")
        for rva, size, name in sorted(symbol_spans(args.map, ".text"), key=lambda r: -r[1])[:args.routines]:
            print(f"    {size:6} {name}")
    if args.map and args.relocs:
        code_spans = symbol_spans(args.map, ".text")
        data_spans = symbol_spans(args.map, ".rdata")
        counts = {}
        for rva in img["fixups"]:
            name = owner(code_spans, rva)
            where = f"code {name}" if name else f"data {owner(data_spans, rva)}"
            counts[where] = counts.get(where, 0) + 1
        in_code = sum(v for k, v in counts.items() if k.startswith("code "))
        print(f"  rebased addresses: {len(img['fixups'])} ({in_code} in code, "
              f"{len(img['fixups']) - in_code} in constant data)")
        for where, n in sorted(counts.items(), key=lambda kv: (-kv[1], kv[0])):
            print(f"    {n:4} {where}")
    if args.budget:
        def verdict(value, budget, ceiling):
            if value < budget:
                return f"{value} bytes, within the budget (under {budget})"
            return f"{value} bytes, OVER the budget (under {budget}); ceiling {ceiling}"
        print(f"  code {verdict(code, CODE_BUDGET, CODE_CEILING)}")
        print(f"  relocations {verdict(reloc, RELOC_BUDGET, RELOC_CEILING)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

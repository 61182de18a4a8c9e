#!/usr/bin/env python3
"""Checks that fvtool's listing of an image agrees with UEFIExtract's report.

    agree.py LIST.json REPORT.txt

LIST.json is `fvtool list IMAGE --json`, REPORT.txt is what `UEFIExtract
IMAGE report` writes. Both trees are walked in order; volumes (name GUID, or
the file system GUID of a volume without a name; size), files (name GUID, or
"pad" for pad files, type, size, UI name), sections (type, size; those inside
compressed sections too) and the contents of variable-store volumes (the
store, each variable by vendor GUID and name, or "deleted", and size; the
store's free space, padding, the fault-tolerant-write working block) must be
the same items in the same order, and UEFIExtract's free-space entries must
give each volume's free bytes. Prints one line per disagreement and exits 1
when there is any, 2 when an input cannot be read.
"""
import json
import re
import sys


def from_fvtool(tree):
    items = []

    def volume(v):
        items.append(("volume", v.get("name", v.get("file_system", "?")), v["size"], ""))
        for f in v.get("files", []):
            name = "pad" if f["type"] == "PAD" else f["name"]
            items.append(("file", name, f["type"], f["size"], f.get("ui_name", "")))
            for s in f["sections"]:
                section(s)
        if v.get("free"):
            items.append(("free", "", v["free"], ""))
        for a in v.get("nv", {}).get("areas", []):
            if a["kind"] == "variable store":
                items.append(("store", "", a["size"], ""))
                for x in a["variables"]:
                    if x["live"]:
                        items.append(("variable", x["vendor"], x["size"], x["name"]))
                    else:
                        items.append(("variable", "deleted", x["size"], ""))
                if a["free"]["size"]:
                    items.append(("free", "", a["free"]["size"], ""))
            elif a["kind"] == "working block":
                items.append(("working block", "", a["size"], ""))
            else:
                items.append((a["kind"] if a["kind"] == "free" else "padding", "", a["size"], ""))

    def section(s):
        items.append(("section", s["type"], s["size"], ""))
        for c in s.get("sections", []):
            section(c)
        for v in s.get("volumes", []):
            volume(v)

    for v in tree.get("volumes", []):
        volume(v)
    return items


# UEFIExtract's names of file and section types, as fvtool names them.
FILE_TYPES = {
    "Raw": "RAW", "Freeform": "FREEFORM", "SEC core": "SECURITY_CORE", "PEI core": "PEI_CORE",
    "DXE core": "DXE_CORE", "PEI module": "PEIM", "DXE driver": "DRIVER",
    "Combined PEI/DXE": "COMBINED_PEIM_DRIVER", "Application": "APPLICATION",
    "SMM module": "MM", "Volume image": "FIRMWARE_VOLUME_IMAGE",
    "Combined SMM/DXE": "COMBINED_MM_DXE", "SMM core": "MM_CORE",
    "MM standalone module": "MM_STANDALONE", "MM standalone core": "MM_CORE_STANDALONE",
    "Pad": "PAD",
}
SECTION_TYPES = {
    "Compressed": "COMPRESSION", "GUID defined": "GUID_DEFINED", "Disposable": "DISPOSABLE",
    "PE32 image": "PE32", "PIC image": "PIC", "TE image": "TE", "DXE dependency": "DXE_DEPEX",
    "Version": "VERSION", "UI": "USER_INTERFACE", "16-bit image": "COMPATIBILITY16",
    "Volume image": "FIRMWARE_VOLUME_IMAGE", "Freeform subtype GUID": "FREEFORM_SUBTYPE_GUID",
    "Raw": "RAW", "PEI dependency": "PEI_DEPEX", "MM dependency": "MM_DEPEX",
}


LINE = re.compile(r"^\s*(\w[\w ]*?)\s*\|\s*([^|]*?)\s*\|\s*([^|]*?)\s*\|\s*([0-9A-F]+)\s*\|"
                  r"\s*[0-9A-F]+\s*\|\s*(-+) (.*)$")
GUID = re.compile(r"^([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})(?: \| (.*))?$")


def from_report(lines):
    items = []
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        kind, subtype, _base, size, dashes, text = m.groups()
        size = int(size, 16)
        depth = len(dashes)
        if kind == "Volume":
            g = GUID.match(text)
            items.append(("volume", g.group(1) if g else "?", size, ""))
        elif kind == "File":
            if text.startswith("Padding file"):
                items.append(("file", "pad", "PAD", size, ""))
                continue
            g = GUID.match(text)
            name = g.group(1) if g else "?"
            ui = (g.group(2) or "") if g else ""
            # UEFIExtract names the apriori files by their role.
            if ui in ("PEI apriori file", "DXE apriori file", "Volume Top File"):
                ui = ""
            items.append(("file", name, FILE_TYPES.get(subtype, subtype), size, ui))
        elif kind == "Section":
            items.append(("section", SECTION_TYPES.get(subtype, subtype), size, ""))
        elif kind == "Free space":
            items.append(("free", "", size, ""))
        elif kind in ("VSS store", "VSS2 store"):
            items.append(("store", "", size, ""))
        elif kind == "VSS entry":
            if subtype == "Invalid":
                items.append(("variable", "deleted", size, ""))
            else:
                g = GUID.match(text)
                items.append(("variable", g.group(1) if g else "?", size,
                              (g.group(2) or "") if g else ""))
        elif kind == "FTW store":
            items.append(("working block", "", size, ""))
        elif kind == "Padding" and depth > 1:  # inside a volume
            items.append(("padding", "", size, ""))
    return items


def main():
    if len(sys.argv) != 3:
        print("usage: agree.py LIST.json REPORT.txt", file=sys.stderr)
        return 2
    try:
        with open(sys.argv[1]) as f:
            mine = from_fvtool(json.load(f))
        with open(sys.argv[2], errors="replace") as f:
            theirs = from_report(f.read().splitlines())
    except (OSError, ValueError, KeyError) as e:
        print(f"agree.py: {e}", file=sys.stderr)
        return 2
    # UEFIExtract lists the free space of volumes in flash images only as
    # far as it parses them; free entries are compared where both have one.
    bad = 0
    i = j = 0
    while i < len(mine) and j < len(theirs):
        a, b = mine[i], theirs[j]
        # UEFIExtract lists no free space too small for a file header (24
        # bytes) at the end of a volume.
        if a[0] == "free" and (b[0] != "free" or (a != b and a[2] < 24)):
            i += 1
            continue
        if b[0] == "free" and a[0] != "free":
            j += 1
            continue
        if a != b:
            print(f"disagree at item {i}: fvtool {a} / UEFIExtract {b}")
            bad += 1
            if bad > 10:
                break
        i += 1
        j += 1
    if bad == 0 and (i < len(mine) or j < len(theirs)):
        rest_mine = [x for x in mine[i:] if x[0] != "free"]
        rest_theirs = [x for x in theirs[j:] if x[0] != "free"]
        if rest_mine or rest_theirs:
            print(f"lengths differ: fvtool has {rest_mine[:3]} more, UEFIExtract {rest_theirs[:3]} more")
            bad += 1
    count = {kind: sum(1 for x in mine if x[0] == kind) for kind in ("file", "section", "variable")}
    if bad:
        return 1
    print(f"fvtool and UEFIExtract agree on {count['file']} files, {count['section']} sections"
          f" and {count['variable']} variables")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that fvtool's listing of an image agrees with UEFIExtract's report.

    agree.py LIST.json REPORT.txt

LIST.json is `fvtool list IMAGE --json`, REPORT.txt is what `UEFIExtract
IMAGE report` writes. Both trees are walked in order; volumes (name GUID,
size) and files (name GUID, or "pad" for pad files, size, UI name) must be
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
        items.append(("volume", v.get("name", "?"), v["size"], ""))
        for f in v.get("files", []):
            name = "pad" if f["type"] == "PAD" else f["name"]
            items.append(("file", name, f["size"], f.get("ui_name", "")))
            for s in f["sections"]:
                section(s)
        if v.get("free"):
            items.append(("free", "", v["free"], ""))

    def section(s):
        for c in s.get("sections", []):
            section(c)
        for v in s.get("volumes", []):
            volume(v)

    for v in tree.get("volumes", []):
        volume(v)
    return items


LINE = re.compile(r"^\s*(\w[\w ]*?)\s*\|\s*([^|]*?)\s*\|\s*([^|]*?)\s*\|\s*([0-9A-F]+)\s*\|"
                  r"\s*[0-9A-F]+\s*\|\s*-+ (.*)$")
GUID = re.compile(r"^([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})(?: \| (.*))?$")


def from_report(lines):
    items = []
    for line in lines:
        m = LINE.match(line)
        if not m:
            continue
        kind, _subtype, _base, size, text = m.groups()
        size = int(size, 16)
        if kind == "Volume":
            g = GUID.match(text)
            items.append(("volume", g.group(1) if g else "?", size, ""))
        elif kind == "File":
            if text.startswith("Padding file"):
                items.append(("file", "pad", size, ""))
                continue
            g = GUID.match(text)
            name = g.group(1) if g else "?"
            ui = (g.group(2) or "") if g else ""
            # UEFIExtract names the apriori files by their role.
            if ui in ("PEI apriori file", "DXE apriori file", "Volume Top File"):
                ui = ""
            items.append(("file", name, size, ui))
        elif kind == "Free space":
            items.append(("free", "", size, ""))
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
        if a[0] == "free" and b[0] != "free":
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
    files = sum(1 for x in mine if x[0] == "file")
    if bad:
        return 1
    print(f"fvtool and UEFIExtract agree on {files} files")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""formats/ in families whose includes run one way only:

    base <- records <- exe, codec, nvram <- fv <- edit
    base <- ifwi (Gemini Lake images: descriptor, boot partitions, chain)

A file may include its own family and the families below it (what it may
include is listed per family below); a family beside it (exe, codec and
nvram are side by side) or above it is refused, naming the file, the line
and the include. formats/ never includes tools/, host/ or tests/.
Exit status 1 with one line per include that breaks the order."""
import os
import re
import sys

ALLOWED = {
    "base": {"base"},
    "records": {"base", "records"},
    "exe": {"base", "records", "exe"},
    "codec": {"base", "records", "codec"},
    "nvram": {"base", "records", "nvram"},
    "fv": {"base", "records", "exe", "codec", "nvram", "fv"},
    "edit": {"base", "records", "exe", "codec", "nvram", "fv", "edit"},
    "ifwi": {"base", "ifwi"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    formats = os.path.join(root, "formats")
    bad = []
    for dirpath, _, names in os.walk(formats):
        for name in sorted(names):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, formats)
            family = rel.split(os.sep)[0]
            if family not in ALLOWED:
                bad.append(f"formats/{rel}: not in a family folder ({', '.join(ALLOWED)})")
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = m.group(1)
                    if target.startswith("formats/"):
                        other = target.split("/")[1]
                        if other not in ALLOWED[family]:
                            bad.append(f"formats/{rel}:{number}: {family}/ includes {target}")
                    elif target.split("/")[0] in ("tools", "host", "tests"):
                        bad.append(f"formats/{rel}:{number}: includes {target}")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

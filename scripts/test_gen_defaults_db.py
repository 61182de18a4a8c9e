#!/usr/bin/env python3
"""Checks that gen_defaults_db.py accepts the real source and refuses broken
ones with a message naming the broken rule."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIR = os.path.join(ROOT, "module", "settings", "defaults")
GENERATOR = os.path.join(ROOT, "scripts", "gen_defaults_db.py")


def run(source, tmp):
    path = os.path.join(tmp, "builtin_defaults.json")
    with open(path, "w") as f:
        json.dump(source, f)
    out = os.path.join(tmp, "db.bin")
    proc = subprocess.run([sys.executable, GENERATOR, "--binary", path, out], capture_output=True, text=True)
    return proc.returncode, proc.stderr, out


def setup_var(src):
    return next(v for v in src["variables"] if v["name"] == "Setup")


def break_image_byte(src, tmp):
    # The byte of the first "Setup" field (offset 0) no longer equals its default.
    with open(os.path.join(tmp, "setup_image.hex")) as f:
        lines = f.readlines()
    for i, line in enumerate(lines):
        if line.startswith("0000:"):
            first = line[6:8]
            lines[i] = line[:6] + ("7E" if first != "7E" else "7D") + line[8:]
    with open(os.path.join(tmp, "setup_image.hex"), "w") as f:
        f.writelines(lines)


def duplicate_id(src, tmp):
    src["id_defaults"][0]["values"][0]["ids"].append("0x420")


def wrong_count(src, tmp):
    src["expected_counts"]["FieldCount"] = 214


def small_data_area(src, tmp):
    src["data_area_size"] = 2000


def field_past_variable(src, tmp):
    setup_var(src)["fields"].append(["0x420", 2701, 1])


def unknown_name(src, tmp):
    src["name_pool"].remove("UsbSupport")


def duplicate_variable(src, tmp):
    src["variables"].append(dict(setup_var(src)))


CASES = [
    ("image differs from an id default", break_image_byte, "consistency of image and id defaults"),
    ("an id listed twice", duplicate_id, "unique ids in a group"),
    ("a count differs", wrong_count, "expected counts: FieldCount is 215"),
    ("data area too small", small_data_area, "data area size"),
    ("field past its variable", field_past_variable, "fields inside their variable"),
    ("name missing from the pool", unknown_name, "name reference"),
    ("variable listed twice", duplicate_variable, "unique named variables"),
]


def missing_hex_file(src, tmp):
    os.remove(os.path.join(tmp, "setup_image.hex"))


def fractional_offset(src, tmp):
    # A variable without an image, so only the packing meets the value.
    network = next(v for v in src["variables"] if v["name"] == "NetworkStackVar")
    network["fields"][1][1] = 0.5


def guid_not_text(src, tmp):
    src["guids"][0]["guid"] = 5


# Sources the generator cannot read at all: it stops with one line that says
# what is wrong, never with a Python traceback.
MALFORMED = [
    ("hex dump missing", missing_hex_file, "setup_image.hex"),
    ("field offset not a whole number", fractional_offset, "malformed source"),
    ("GUID given as a number", guid_not_text, "malformed source"),
]


def main():
    failures = 0
    with open(os.path.join(SOURCE_DIR, "builtin_defaults.json")) as f:
        original = json.load(f)
    with tempfile.TemporaryDirectory() as tmp:
        shutil.copy(os.path.join(SOURCE_DIR, "setup_image.hex"), tmp)
        rc, err, out = run(original, tmp)
        if rc != 0 or os.path.getsize(out) != 9275:
            print("FAIL: the real source is refused: %s" % err)
            failures += 1
        for name, mutate, rule in CASES:
            src = json.loads(json.dumps(original))
            shutil.copy(os.path.join(SOURCE_DIR, "setup_image.hex"), tmp)
            mutate(src, tmp)
            rc, err, _ = run(src, tmp)
            if rc == 0 or "rule broken" not in err or rule not in err:
                print("FAIL: %s: exit %d, message %r" % (name, rc, err.strip()))
                failures += 1
        for name, mutate, text in MALFORMED:
            src = json.loads(json.dumps(original))
            shutil.copy(os.path.join(SOURCE_DIR, "setup_image.hex"), tmp)
            mutate(src, tmp)
            rc, err, _ = run(src, tmp)
            if rc != 1 or "Traceback" in err or not err.startswith("gen_defaults_db: ") or text not in err:
                print("FAIL: %s: exit %d, message %r" % (name, rc, err.strip()))
                failures += 1
    if failures:
        return 1
    print("defaults generator: %d broken and %d malformed sources refused" % (len(CASES), len(MALFORMED)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

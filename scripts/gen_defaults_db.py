#!/usr/bin/env python3
"""Builds the module's built-in defaults database from its readable source.

Input: module/settings/defaults/builtin_defaults.json (variables with their
fields, id defaults, images, GUIDs and the name pool) and the hex dumps it
names. Output: a C++ source defining BuiltinDefaultsDb, the database block in
the module's layout:

    16-byte header (eight u16 counts), then without padding: named-variable
    table (16 bytes each), field table (12), group table (8), id table (8),
    image table (8), GUID table (16), field order (u16), name pool (UTF-16),
    data area (bytes).

The tool sorts the tables the way the lookups need them (named variables in
named order, groups by their GUID's stored bytes, ids unsigned within a
group, the GUID table by stored bytes), shares equal values in the data area
and refuses to write anything when a rule is broken: the message names the
rule. Python 3 standard library only.

Usage: gen_defaults_db.py SOURCE.json OUTPUT.cpp
       gen_defaults_db.py --binary SOURCE.json OUTPUT.bin
"""

import json
import os
import struct
import sys


class RuleBroken(Exception):
    pass


def fail(rule, detail):
    raise RuleBroken("%s: %s" % (rule, detail))


# ---------------------------------------------------------------- values --

def guid_bytes(text):
    """Registry text XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX to the stored form."""
    parts = text.split("-")
    if [len(p) for p in parts] != [8, 4, 4, 4, 12]:
        fail("GUID text", "malformed GUID %r" % text)
    try:
        d1 = int(parts[0], 16)
        d2 = int(parts[1], 16)
        d3 = int(parts[2], 16)
        tail = bytes.fromhex(parts[3] + parts[4])
    except ValueError:
        fail("GUID text", "malformed GUID %r" % text)
    return struct.pack("<IHH", d1, d2, d3) + tail


def parse_bytes(text, where):
    """Bytes written as hex pairs; "zeros:N" stands for N zero bytes."""
    out = bytearray()
    for token in text.split():
        if token.startswith("zeros:"):
            try:
                out += bytes(int(token[6:], 10))
            except ValueError:
                fail("value syntax", "%s: bad token %r" % (where, token))
        else:
            if len(token) != 2:
                fail("value syntax", "%s: bad byte %r" % (where, token))
            try:
                out.append(int(token, 16))
            except ValueError:
                fail("value syntax", "%s: bad byte %r" % (where, token))
    return bytes(out)


def parse_id(text, where):
    try:
        value = int(text, 16) if isinstance(text, str) else int(text)
    except ValueError:
        fail("id syntax", "%s: bad id %r" % (where, text))
    if not 0 <= value <= 0xFFFFFFFF:
        fail("id range", "%s: id %r does not fit 32 bits" % (where, text))
    return value


def read_hex_file(path):
    """A hex dump: 'OFFSET: b0 b1 ...' lines; '#' starts a comment line."""
    data = bytearray()
    with open(path, encoding="ascii") as f:
        for number, line in enumerate(f, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            offset_text, _, rest = line.partition(":")
            try:
                offset = int(offset_text, 16)
            except ValueError:
                fail("hex dump", "%s:%d: no offset" % (path, number))
            if offset != len(data):
                fail("hex dump", "%s:%d: offset 0x%X, expected 0x%X" % (path, number, offset, len(data)))
            data += parse_bytes(rest, "%s:%d" % (path, number))
    return bytes(data)


def check_u16(value, what):
    if not 0 <= value <= 0xFFFF:
        fail("16-bit field", "%s is %d, above 65535" % (what, value))
    return value


# ------------------------------------------------------------ named order --

def named_key(name, guid):
    """Sort key of the named order: UTF-16 code units (a name that ends
    sorts first), then the GUID's stored bytes."""
    units = list(struct.unpack("<%dH" % len(name), name.encode("utf-16-le")))
    return (units, guid)


# ---------------------------------------------------------------- builder --

def build(source, source_dir):
    counts = source["expected_counts"]

    # GUID table, ascending by stored bytes.
    guid_entries = []
    aliases = {}
    for entry in source["guids"]:
        stored = guid_bytes(entry["guid"])
        if any(stored == g for g, _ in guid_entries):
            fail("unique GUIDs", "GUID %s listed twice" % entry["guid"])
        guid_entries.append((stored, entry["guid"]))
        if "alias" in entry:
            if entry["alias"] in aliases:
                fail("unique GUID aliases", "alias %s used twice" % entry["alias"])
            aliases[entry["alias"]] = stored
    guid_entries.sort()
    guid_index = {g: i for i, (g, _) in enumerate(guid_entries)}

    def guid_of(ref, where):
        if ref in aliases:
            return aliases[ref]
        try:
            stored = guid_bytes(ref)
        except RuleBroken:
            fail("GUID reference", "%s names unknown GUID %r" % (where, ref))
        if stored not in guid_index:
            fail("GUID reference", "%s names a GUID missing from the GUID table: %s" % (where, ref))
        return stored

    # Name pool, in the order given; names are found by their first code unit.
    pool_offsets = {}
    pool_units = []
    for name in source["name_pool"]:
        if name in pool_offsets:
            fail("unique pool names", "name %r listed twice" % name)
        if "\0" in name:
            fail("pool names", "name %r holds a NUL" % name)
        pool_offsets[name] = len(pool_units)
        pool_units += list(struct.unpack("<%dH" % len(name), name.encode("utf-16-le"))) + [0]

    def name_offset(name, where):
        if name not in pool_offsets:
            fail("name reference", "%s names %r, which is not in the name pool" % (where, name))
        return check_u16(pool_offsets[name], "name offset of %r" % name)

    # Id defaults: groups ascending by stored GUID bytes, ids unsigned.
    groups = []
    id_values = {}  # (stored guid, id) -> bytes
    for group in source["id_defaults"]:
        g = guid_of(group["guid"], "id group")
        if any(g == other for other, _ in groups):
            fail("one group per GUID", "GUID %s has two id groups" % group["guid"])
        entries = []
        for value_row in group["values"]:
            value = parse_bytes(value_row["value"], "id default value")
            if not value:
                fail("id defaults", "an empty value in group %s" % group["guid"])
            for raw in value_row["ids"]:
                setting_id = parse_id(raw, "id group %s" % group["guid"])
                if (g, setting_id) in id_values:
                    fail("unique ids in a group", "id 0x%X listed twice under %s" % (setting_id, group["guid"]))
                id_values[(g, setting_id)] = value
                entries.append((setting_id, value))
        entries.sort(key=lambda e: e[0])
        groups.append((g, entries))
    groups.sort(key=lambda grp: grp[0])

    # Named variables in named order, with their fields.
    variables = []
    for var in source["variables"]:
        g = guid_of(var["guid"], "variable %s" % var["name"])
        field_guid = guid_of(var["field_guid"], "fields of %s" % var["name"])
        fields = []
        rows = var["fields"]
        if rows and rows[0] == ["id", "offset", "size"]:
            rows = rows[1:]
        for raw_id, offset, size in rows:
            setting_id = parse_id(raw_id, "field of %s" % var["name"])
            if size <= 0 or offset < 0 or offset + size > var["size"]:
                fail("fields inside their variable",
                     "%s: field 0x%X at %d size %d passes the variable's %d bytes"
                     % (var["name"], setting_id, offset, size, var["size"]))
            fields.append((setting_id, field_guid, offset, size))
        variables.append({"name": var["name"], "guid": g, "size": var["size"], "fields": fields})
    variables.sort(key=lambda v: named_key(v["name"], v["guid"]))
    for a, b in zip(variables, variables[1:]):
        if named_key(a["name"], a["guid"]) == named_key(b["name"], b["guid"]):
            fail("unique named variables", "%s is listed twice with one GUID" % a["name"])

    # Images.
    images = []
    for img in source["images"]:
        g = guid_of(img["guid"], "image %s" % img["name"])
        if "hex_file" in img:
            data = read_hex_file(os.path.join(source_dir, img["hex_file"]))
        else:
            data = parse_bytes(img["bytes"], "image %s" % img["name"])
        images.append({"name": img["name"], "guid": g, "data": data})

    # Consistency: where a variable has an image, the image's bytes at every
    # field equal the field's id default, and the sizes agree.
    for img in images:
        for var in variables:
            if var["name"] != img["name"] or var["guid"] != img["guid"]:
                continue
            if len(img["data"]) != var["size"]:
                fail("image size equals variable size",
                     "%s: image %d bytes, variable %d" % (var["name"], len(img["data"]), var["size"]))
            for setting_id, fg, offset, size in var["fields"]:
                default = id_values.get((fg, setting_id))
                if default is None:
                    fail("consistency of image and id defaults",
                         "%s: field 0x%X has no id default" % (var["name"], setting_id))
                if len(default) != size or img["data"][offset:offset + size] != default:
                    fail("consistency of image and id defaults",
                         "%s: bytes at offset %d (%s) differ from the default of id 0x%X (%s)"
                         % (var["name"], offset, img["data"][offset:offset + size].hex(" "), setting_id,
                            default.hex(" ")))

    # Data area: id values in id-table order, then the images; a value whose
    # bytes equal one already placed shares its place.
    data = bytearray()
    placed = {}

    def place(value):
        if value in placed:
            return placed[value]
        offset = len(data)
        data.extend(value)
        placed[value] = offset
        return offset

    id_records = []
    group_records = []
    for g, entries in groups:
        first = len(id_records)
        for setting_id, value in entries:
            id_records.append((setting_id, check_u16(place(value), "data offset"),
                               check_u16(len(value), "size of id 0x%X" % setting_id)))
        group_records.append((guid_index[g], check_u16(first, "first id"), check_u16(len(entries), "ids in group")))
    image_records = []
    for img in images:
        image_records.append((name_offset(img["name"], "image"), guid_index[img["guid"]],
                              check_u16(place(img["data"]), "data offset"),
                              check_u16(len(img["data"]), "size of image %s" % img["name"])))
    data_size = source["data_area_size"]
    if len(data) > data_size:
        fail("data area size", "the values need %d bytes, the data area has %d" % (len(data), data_size))
    data += bytes(data_size - len(data))

    # Field table (runs in named-variable order) and field order.
    field_records = []
    var_records = []
    for index, var in enumerate(variables):
        if index > 0x1FFF:
            fail("item index", "more than 8192 named variables")
        first = len(field_records)
        for setting_id, fg, offset, size in var["fields"]:
            field_records.append((setting_id, guid_index[fg], check_u16(offset, "field offset"),
                                  check_u16(size, "field size"), index))
        var_records.append((name_offset(var["name"], "variable"), guid_index[var["guid"]],
                            check_u16(var["size"], "size of %s" % var["name"]), check_u16(first, "first field"),
                            check_u16(len(var["fields"]), "fields of %s" % var["name"])))
    field_order = sorted(range(len(field_records)), key=lambda i: (field_records[i][0], i))

    header = {
        "VariableCount": len(var_records),
        "FieldCount": len(field_records),
        "GroupCount": len(group_records),
        "IdEntryCount": len(id_records),
        "ImageCount": len(image_records),
        "GuidCount": len(guid_entries),
        "NamePoolChars": len(pool_units),
        "DataSize": len(data),
    }
    for key, value in header.items():
        check_u16(value, key)
        if key not in counts:
            fail("expected counts", "%s has no expected value in the source" % key)
        if counts[key] != value:
            fail("expected counts", "%s is %d, the source expects %d" % (key, value, counts[key]))

    out = bytearray()
    out += struct.pack("<8H", *header.values())
    for r in var_records:
        out += struct.pack("<5H6x", *r)
    for r in field_records:
        out += struct.pack("<IHHHH", *r)
    for r in group_records:
        out += struct.pack("<HHH2x", *r)
    for r in id_records:
        out += struct.pack("<IHH", *r)
    for r in image_records:
        out += struct.pack("<4H", *r)
    for g, _ in guid_entries:
        out += g
    out += struct.pack("<%dH" % len(field_order), *field_order)
    out += struct.pack("<%dH" % len(pool_units), *pool_units)
    out += data
    return bytes(out)


def emit_cpp(db, source_name):
    lines = [
        "// Generated by scripts/gen_defaults_db.py from %s; do not edit." % source_name,
        '#include "settings/defaults_db.h"',
        "",
        "static_assert(BUILTIN_DEFAULTS_DB_SIZE == %d, \"database size changed: update defaults_db.h\");" % len(db),
        "",
        "alignas(4) constexpr uint8_t BuiltinDefaultsDb[BUILTIN_DEFAULTS_DB_SIZE] = {",
    ]
    for i in range(0, len(db), 16):
        lines.append("    " + ", ".join("0x%02X" % b for b in db[i:i + 16]) + ",")
    lines.append("};")
    return "\n".join(lines) + "\n"


def main(argv):
    binary = False
    args = argv[1:]
    if args and args[0] == "--binary":
        binary = True
        args = args[1:]
    if len(args) != 2:
        sys.stderr.write(__doc__)
        return 2
    source_path, output_path = args
    try:
        with open(source_path, encoding="utf-8") as f:
            source = json.load(f)
        db = build(source, os.path.dirname(os.path.abspath(source_path)))
    except RuleBroken as e:
        sys.stderr.write("gen_defaults_db: %s: rule broken: %s\n" % (source_path, e))
        return 1
    except OSError as e:
        # The source itself or a hex dump it names cannot be read.
        sys.stderr.write("gen_defaults_db: %s: cannot read: %s\n" % (source_path, e))
        return 1
    except (KeyError, TypeError, ValueError, AttributeError, struct.error) as e:
        # A value of the wrong kind: a number where text belongs, a fraction
        # where a whole number belongs, and the like.
        sys.stderr.write("gen_defaults_db: %s: malformed source: %s\n" % (source_path, e))
        return 1
    if binary:
        content = db
    else:
        content = emit_cpp(db, os.path.basename(source_path)).encode("ascii")
    with open(output_path, "wb") as f:
        f.write(content)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, valid example of what the target parses, so the fuzzer
starts from inputs that reach deep into the parser. Run it again after
changing a target's input format; the files it writes are committed.
"""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def guid(text):
    a, b, c, d, e = text.split("-")
    return struct.pack("<IHH", int(a, 16), int(b, 16), int(c, 16)) + bytes.fromhex(d + e)


PLATFORM_SETTING = guid("417ACEE0-6FA9-4A82-99D7-F9B1DD271E48")
SETUP = guid("EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9")


def comp(value, width):
    return bytes((~b) & 0xFF for b in value.to_bytes(width, "little"))


def code(width):
    return {1: 0, 2: 1, 4: 2}[width]


def record(rtype=0x05, group=1, guid_bytes=None, ident=None, name=None, ascii_name=False,
           data=b"\x01", attributes=7, widths=(1, 1, 2, 1), reported=False):
    aw, gw, nw, dw = widths
    flags = 0
    if ascii_name:
        flags |= 1
    if ident is not None:
        flags |= 2
    if guid_bytes is not None:
        flags |= 4
    if reported:
        flags |= 0x10
    codes = (code(aw) << 6) | (code(gw) << 4) | (code(nw) << 2) | code(dw)
    out = bytes([(~rtype) & 0xFF, (~flags) & 0xFF, (~codes) & 0xFF])
    out += comp(attributes, aw) + comp(group, gw)
    if guid_bytes is not None:
        out += guid_bytes
    if ident is not None:
        out += comp(ident, nw)
    else:
        raw = name.encode("ascii") if ascii_name else name.encode("utf-16-le")
        out += comp(len(raw), nw) + raw
    out += comp(len(data), dw) + data
    return out


def region(records, size=None, state=0x7C):
    body = b"".join(records)
    total = size if size is not None else 9 + len(body) + 16
    header = b"QNVS" + comp(total, 4) + bytes([state])
    image = header + body
    return image + b"\xff" * max(0, total - len(image))


def write(target, name, data):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def store_seeds():
    # control: mode, key choice, pick (u32), free id (u32), free GUID (16),
    # name length, name chars, caller size; then the region.
    def control(mode=0, keys=3, pick=0, ident=0x501, caller=16):
        return bytes([mode, keys]) + struct.pack("<II", pick, ident) + PLATFORM_SETTING + bytes([0, caller])

    basic = region([
        record(guid_bytes=PLATFORM_SETTING, ident=0x501, data=b"\x01\x02\x03\x04"),
        record(ident=0x420, data=b"\x07"),
        record(rtype=0x15, ident=0x9042, data=b"\xaa\xbb"),
        record(rtype=0x55, ident=0x501, data=b"\x09"),
        record(group=2, guid_bytes=SETUP, name="Setup", data=bytes(range(32)), widths=(4, 2, 1, 2)),
        record(group=2, name="Lang", ascii_name=True, data=b"en", reported=True),
        record(ident=0x1420, data=struct.pack("<I", 0xFFFFFFF8)),
    ])
    write("store", "basic", control() + basic)
    write("store", "by_name", control(keys=3, pick=0x0500) + basic)
    write("store", "adopt_header", control(mode=2) + basic)
    write("store", "at_top_oversize", control(mode=5) + basic)
    many = region([record(group=1 + (i % 3), guid_bytes=guid("0000%04X-0000-4000-8000-000000000000" % i),
                          ident=0x100 + i, data=bytes([i])) for i in range(40)])
    write("store", "many_guids", control(keys=1, pick=5, ident=0x105) + many)
    damaged = bytearray(basic)
    damaged[9 + 30] ^= 0xFF
    write("store", "damaged", control() + bytes(damaged))
    write("store", "erased", control() + region([], size=64))


def main():
    store_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())

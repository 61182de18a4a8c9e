#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Each seed is a small, valid example of what the target parses, so the fuzzer
starts from inputs that reach deep into the parser. Run it again after
changing a target's input format; the files it writes are committed.
"""
import os
import struct
import sys
import zlib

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


def trace_seeds():
    # existing HOB count; per HOB: size kind, size (u16, or none when the kind
    # gives it), used mode + value,
    # fill, other HOB?; then: limit space?, new-HOB fill; then appends:
    # size kind (+ value), type, handle (u32), fill.
    def append(kind, extra=b"", rtype=1, handle=0xFFF81234, fill=0x30):
        return bytes([kind]) + extra + bytes([rtype]) + struct.pack("<I", handle) + bytes([fill])

    identity = append(7, struct.pack("<H", 83)) + append(7, struct.pack("<H", 85))
    write("trace_log", "fresh_log", bytes([0, 0, 0xAF]) + identity)
    # Another module's log of 1024 bytes, 200 in use; a record that fills it exactly.
    existing = bytes([1, 64]) + struct.pack("<H", 1024) + bytes([2, 196, 0x11, 0])
    write("trace_log", "existing_log", existing + bytes([0, 0xAF]) + identity + append(1))
    # UsedBytes beyond the data, then around the 1020-byte and largest records.
    broken = bytes([2, 200, 3, 5, 0x22, 1, 7, 1, 64]) + struct.pack("<H", 300) + bytes([0]) + \
        struct.pack("<I", 0xFFFFFFF0) + bytes([0x33, 0])
    write("trace_log", "broken_used", broken + bytes([0, 0xAF]) + append(3, b"\x01") + append(4, b"\x01") +
          append(5, b"\x02") + append(6, b"\x03"))
    write("trace_log", "no_space", bytes([0, 1]) + struct.pack("<I", 600) + bytes([0xAF]) + identity +
          append(3, b"\x02"))


def flash_seeds():
    # flags (1 directory, 2 second directory, 4 volume bytes, 8 limit HOB
    # space), directory length (u16) and bytes, volume length (u8) and bytes,
    # HOB space (u16).
    def entry(name, value, size, base):
        return name.encode("ascii").ljust(12, b"\0") + struct.pack("<III", value, size, base)

    def seed(flags, directory, volume=b"", space=0):
        return bytes([flags]) + struct.pack("<H", len(directory)) + directory + bytes([len(volume)]) + volume + \
            struct.pack("<H", space)

    def fv(header_length=0x48, ext_offset=0, ext_size=0):
        h = bytearray(b"\0" * 16 + b"\x8c\x8c\xe5\x8d" + b"\0" * 12)
        h += struct.pack("<Q", 0x11000) + b"_FVH" + struct.pack("<IHHHBB", 0, header_length, 0, ext_offset, 0, 2)
        h += struct.pack("<IIII", 0x11, 0x1000, 0, 0)
        if ext_offset:
            h = h.ljust(ext_offset, b"\xff") + b"\x11" * 16 + struct.pack("<I", ext_size)
        return bytes(h)

    areas = entry("VAROFW", 0, 0x11000, 0xFFF00000) + entry("NvStorage", 0, 0xC0000, 0xFF317000) + \
        entry("VAROPM", 0, 0x40000, 0xFFEC0000) + entry("VARODATA", 0xDAF000, 0x10000, 0xFFEB0000)
    write("flash_layout", "directory", seed(5, struct.pack("<I", 4) + areas, fv()))
    write("flash_layout", "no_directory", seed(4, b"", fv(ext_offset=0x48, ext_size=0x20)))
    write("flash_layout", "count_past_hob", seed(1, struct.pack("<I", 200) + areas))
    top = entry("VAROFW", 0, 0x1000, 0xFFFFFFD0) + entry("VAROPM", 0, 0, 0xFFEC0000) + \
        entry("VARODATA", 0x1234, 0, 0xFFEB0000) + entry("NvStorage", 0, 0, 0)
    write("flash_layout", "near_top", seed(5, struct.pack("<I", 4) + top, fv()[:48]))
    write("flash_layout", "duplicates_and_prefix", seed(7, struct.pack("<I", 3) + entry("VARO", 1, 2, 3) +
                                                        entry("VAROFW", 0, 1, 0xFF800000) + areas))
    write("flash_layout", "no_space", seed(13, struct.pack("<I", 4) + areas, fv(), 150))
    # A directory too short for its Count: the second one counts.
    write("flash_layout", "short_directory", seed(7, b"\x04\x00\x00", fv()))


def setting_seeds():
    # board (bit 0 small HOB space, bit 1 trusted CMOS), then calls:
    # op (bit 0 read; write with bits 1-2 set passes no data), GUID choice
    # (0 platform, 1 other, 2 defaults-mode, 3 + 16 bytes), key pick (below
    # 200: the pool, else + u32), size kind (+ value), fill.
    pool = [0x100, 0x501, 0x9042, 0x2504, 0x1420, 0x24DA, 2, 0x420, 0x3001, 0x101, 0xD001]

    def key(i, g=0):
        return bytes([g, pool.index(i)])

    def wr(i, kind=7, extra=b"\x03", g=0, fill=0x40):
        return bytes([0]) + key(i, g) + bytes([kind]) + extra + bytes([fill])

    def rd(i, kind=7, extra=b"\x0f", g=0):
        return bytes([1]) + key(i, g) + bytes([kind]) + extra + bytes([0xEE])

    grow = wr(0x100, 7, b"\x01") + wr(0x100, 7, b"\x03") + rd(0x100) + wr(0x100, 0, b"") + \
        rd(0x100) + wr(0x100, 0, b"")
    write("setting_ppi", "grow_and_delete", bytes([0]) + grow)
    cache = rd(0x9042) + rd(0x9042) + wr(0x9042, 7, b"\x01") + rd(0x501) + rd(0x501, 7, b"\x00")
    write("setting_ppi", "read_cache", bytes([2]) + cache)
    once = wr(0x2504) + wr(0x2504) + wr(0x2504, 0, b"") + wr(0x3001) + wr(0x24DA, 7, b"\x00") + \
        rd(0x1420) + rd(2)
    write("setting_ppi", "write_once_and_cmos", bytes([0]) + once)
    limits = wr(0x100, 1, b"") + wr(0x100, 2, b"") + wr(0x100, 3, b"\x01") + wr(0x100, 3, b"\x02") + \
        wr(0x100, 5, b"\x00") + rd(0x9042, 1, b"") + rd(0x9042, 2, b"")
    write("setting_ppi", "sixteen_bit_limits", bytes([0]) + limits)
    write("setting_ppi", "small_hob_space", bytes([1]) + limits + grow)
    write("setting_ppi", "null_data", bytes([0]) + bytes([6]) + key(0x100) + bytes([7, 3, 0]) + wr(0x100, 0, b""))
    # Board bit 7: other modules' HOBs too short for what is read from them
    # (count - 1, then per HOB: Name, u16 length, bytes): a pending record
    # one byte short of its header, a map with no data, on the board
    # without CMOS tables.
    pending = struct.pack("<HHI", 1, 0, 8) + PLATFORM_SETTING + struct.pack("<I", 0x100) + b"\x01\x00\x00"
    short = bytes([1]) + bytes([0]) + struct.pack("<H", 31) + pending + bytes([1]) + struct.pack("<H", 0)
    write("setting_ppi", "short_hobs", bytes([0x80 | 6]) + short + rd(0x100) + wr(0x100) + rd(0x100) + rd(2))
    # Board bit 6: pending records of other modules (count - 1, then per
    # record: GUID bit, pool index, room / 8, flags, Capacity kind + value,
    # Size kind + value), the last one against unreadable memory. Here
    # Capacity 4096 over 8 bytes of room, Size 9 over Capacity 8, and an
    # all-ones Capacity with Size 8192: read, write in place, write of a
    # larger value, delete.
    def foreign(i, room, capacity, size):
        return bytes([1, pool.index(i), room // 8, 0]) + capacity + size
    records = bytes([2]) + foreign(0x100, 8, b"\x02" + struct.pack("<I", 4096), b"\x00\x05") + \
        foreign(0x101, 8, b"\x00", b"\x01") + \
        foreign(0x420, 8, b"\x03", b"\x03" + struct.pack("<I", 8192))
    calls = rd(0x100, 9, b"\x3f") + wr(0x100, 9, b"\x03") + rd(0x100, 9, b"\x3f") + rd(0x101, 9, b"\x3f") + \
        wr(0x101, 9, b"\x3f") + rd(0x101, 9, b"\x3f") + rd(0x420, 2, b"") + wr(0x420, 0, b"") + rd(0x420, 2, b"")
    write("setting_ppi", "foreign_records", bytes([0x40]) + records + calls)
    # Board bit 5: an op with bit 7 first changes the counts of one of the
    # module's records (index, Capacity or Size, kind + value): Capacity 4096
    # over 8 bytes of room, then Size above the room of its successor.
    def altered(op, what, claim):
        return bytes([op | 0x80, 0, what]) + claim
    calls = wr(0x100, 9, b"\x07") + altered(0, 1, b"\x02" + struct.pack("<I", 4096)) + \
        key(0x100) + bytes([9, 15, 0x50]) + altered(1, 0, b"\x02\x10") + key(0x100) + bytes([9, 0x3f, 0xEE]) + \
        rd(0x100, 9, b"\x3f")
    write("setting_ppi", "altered_records", bytes([0x20]) + calls)


def cmos_seeds():
    # CMOS fill, count + CMOS bytes, store kind (bit 0 request enable, bit 1
    # backup of a length chosen by bits 2-4, bit 6 event word) + backup
    # bytes + event word, boots - 1, then per boot: what (bit 0 request, bit
    # 1 bank table, bit 2 preserve list), request kind, bank table, preserve
    # list, progress-code PPI. Bits 3 to 7 of what cut other modules' HOBs
    # short: 0x10 a short request in front (+ length), 0x08 the request's
    # length, 0x20 the preserve HOB's length, 0x40 a short preserve HOB
    # behind it (+ length), 0x80 short HOBs of other Names (count - 1, then
    # Name, u16 length per HOB).
    def boot(what=0, kind=200, extra=b"", progress=0):
        return bytes([what, kind]) + extra + bytes([progress]) if what & 1 else bytes([what]) + extra + \
            bytes([progress])

    write("cmos", "blank_two_boots", bytes([0, 0, 0, 1]) + boot() + boot(progress=1))
    write("cmos", "trusted_state", bytes([0, 0x70]) + bytes(0x6F) + bytes([0xA5]) + bytes([0, 0]) + boot())
    write("cmos", "accept_request", bytes([0x33, 0, 1, 0]) + boot(1, 0))
    backup = bytes(range(13))
    # A request takes effect on the bank table it names: one bank on the RTC
    # ports with two checksum ranges.
    rtc_bank = bytes([0, 2]) + bytes([0x0F, 0x50, 0x7E, 0x7F]) + bytes([0x20, 0x30, 0x7C, 0x7D]) + bytes([1])
    write("cmos", "restore_backup", bytes([0, 0, 3]) + backup + bytes([1]) + boot(3, 64, rtc_bank) + boot())
    write("cmos", "backup_too_short", bytes([0, 0, 3 | (1 << 2)]) + bytes(12) + bytes([0]) + boot(3, 64, rtc_bank))
    write("cmos", "accept_bad_sums", bytes([0x11, 0, 1, 0]) + boot(3, 0, rtc_bank))
    bank = bytes([2, 3]) + bytes([0x10, 0x20, 0x7E, 0x7F]) + bytes([0x30, 0x40, 0x7C, 0x7D]) + \
        bytes([0x21, 0x7F]) + bytes([1])
    write("cmos", "bank_override", bytes([0, 0, 1, 0]) + boot(3, 64, bank))
    preserve = bytes([3]) + bytes([0, 0x20, 0, 0x6F, 0, 0x7F])
    write("cmos", "preserve_list", bytes([0x5A, 0, 0x40, 7, 0, 1]) + boot(4, 0, preserve) + boot())
    # A request of 8 bytes in front of a whole one that accepts (the bank
    # table read from a short one would lie nowhere); a preserve HOB of 19
    # bytes behind a whole one; a context of 8 bytes.
    short = bytes([0x10 | 0x40 | 0x80 | 5, 8, 0]) + preserve + bytes([19]) + bytes([0, 0]) + \
        struct.pack("<H", 8)
    write("cmos", "short_hobs", bytes([0, 0, 0, 1]) + short + bytes([0]) + boot())


def pe32(sections, relocs=(), entry=0x200, image_base=0, subsystem=11, machine=0x14C,
         characteristics=0x2102, align=32):
    """A small IA32 PE32 driver: `sections` are (name, rva, virtual_size, data,
    flags); `relocs` are (page, [entries]) blocks placed in a .reloc section
    behind the others."""
    sections = list(sections)
    up = lambda x: (x + align - 1) // align * align
    if relocs:
        body = b""
        for page, entries in relocs:
            body += struct.pack("<II", page, 8 + 2 * len(entries)) + struct.pack("<%dH" % len(entries), *entries)
        end = max(rva + max(vs, len(d)) for _, rva, vs, d, _ in sections)
        sections.append((".reloc", up(end), len(body), body, 0x42000040))
    opt = 0x58
    table = opt + 224
    headers = up(table + 40 * len(sections))
    raw, at = [], headers
    for _, _, _, d, _ in sections:
        raw.append(at)
        at = up(at + len(d))
    size_of_image = up(max(rva + max(vs, len(d)) for _, rva, vs, d, _ in sections))
    f = bytearray(at)
    f[0:2] = b"MZ"
    struct.pack_into("<I", f, 0x3C, 0x40)
    f[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", f, 0x44, machine, len(sections), 0, 0, 0, 224, characteristics)
    struct.pack_into("<H", f, opt, 0x10B)
    struct.pack_into("<I", f, opt + 16, entry)
    struct.pack_into("<III", f, opt + 28, image_base, align, align)
    struct.pack_into("<II", f, opt + 56, size_of_image, headers)
    struct.pack_into("<H", f, opt + 68, subsystem)
    struct.pack_into("<I", f, opt + 92, 16)
    for i, (name, rva, vs, d, flags) in enumerate(sections):
        h = table + 40 * i
        f[h:h + len(name)] = name.encode()
        struct.pack_into("<IIII", f, h + 8, vs, rva, up(len(d)), raw[i] if d else 0)
        struct.pack_into("<I", f, h + 36, flags)
        f[raw[i]:raw[i] + len(d)] = d
        if name == ".reloc":
            struct.pack_into("<II", f, opt + 96 + 8 * 5, rva, vs)
    return bytes(f)


def pe32_seeds():
    text = bytearray([0xC3] * 0x40)
    struct.pack_into("<I", text, 0x10, 0x260)
    code = (".text", 0x200, 0x40, bytes(text), 0x60000020)
    data = (".data", 0x240, 0x40, bytes([0x11] * 0x20), 0xC0000040)
    write("pe32_loader", "small_driver", pe32([code, data], [(0x200, [0x3010, 0])]))
    write("pe32_loader", "no_relocations", pe32([code, data]))
    write("pe32_loader", "linked_elsewhere",
          pe32([code, data], [(0x200, [0x3010, 0x3020]), (0x240, [0x3000])], image_base=0x10000))
    flat = (".text", 0x1C0, 0x40, bytes(text), 0x60000020)
    write("pe32_loader", "flat", pe32([flat, (".rdata", 0x200, 0x40, bytes(0x40), 0x40000040)],
                                      [(0x1C0, [0x3010, 0x3014])], entry=0x1C0))
    write("pe32_loader", "application", pe32([code], subsystem=10))
    # The shipped image, when it has been built.
    shipped = os.path.join(os.path.dirname(ROOT), "..", "build", "firmware", "PlatformPei.efi")
    if os.path.exists(shipped):
        with open(shipped, "rb") as f:
            write("pe32_loader", "shipped_image", f.read())


def te_of(pe):
    """The TE form of a flat PE32 or PE32+ image: the headers up to the
    section table replaced by a TE header."""
    lfanew = struct.unpack_from("<I", pe, 0x3C)[0]
    machine, count = struct.unpack_from("<HH", pe, lfanew + 4)
    opt_size = struct.unpack_from("<H", pe, lfanew + 20)[0]
    opt = lfanew + 24
    plus = struct.unpack_from("<H", pe, opt)[0] == 0x20B
    entry, code = struct.unpack_from("<II", pe, opt + 16)
    base = struct.unpack_from("<Q", pe, opt + 24)[0] if plus else struct.unpack_from("<I", pe, opt + 28)[0]
    subsystem = struct.unpack_from("<H", pe, opt + 68)[0]
    dirs = opt + (112 if plus else 96)
    reloc = struct.unpack_from("<II", pe, dirs + 40)
    debug = struct.unpack_from("<II", pe, dirs + 48)
    stripped = opt + opt_size
    header = struct.pack("<2sHBBHIIQIIII", b"VZ", machine, count, subsystem, stripped, entry, code,
                         base, *reloc, *debug)
    return header + pe[stripped:]


def exe_image_seeds():
    text = bytearray([0xC3] * 0x40)
    struct.pack_into("<I", text, 0x10, 0x220)
    flat = pe32([(".text", 0x1C0, 0x40, bytes(text), 0x60000020),
                 (".rdata", 0x200, 0x40, bytes(0x40), 0x40000040)],
                [(0x1C0, [0x3010, 0x3014])], entry=0x1C0)
    write("exe_images", "flat_pe32", flat)
    write("exe_images", "te", te_of(flat))
    # The sample program of the formats tests, linked by lld-link for every
    # machine (the ARM one marked as EDK2 marks ARM images), when built.
    samples = os.path.join(os.path.dirname(ROOT), "..", "build", "host", "exe_samples")
    for machine in ("x86", "x64", "arm64", "arm"):
        path = os.path.join(samples, machine + "_low.efi")
        if os.path.exists(path):
            with open(path, "rb") as f:
                pe = bytearray(f.read())
            lfanew = struct.unpack_from("<I", pe, 0x3C)[0]
            if struct.unpack_from("<H", pe, lfanew + 4)[0] == 0x1C4:
                struct.pack_into("<H", pe, lfanew + 4, 0x1C2)
            write("exe_images", machine, bytes(pe))
            write("exe_images", machine + "_te", te_of(bytes(pe)))


# ------------------------------------------------------------------ fvtool --
FFS2 = guid("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
LZMA_GUID = guid("EE4E5898-3914-4259-9D6E-DC7BD79403CF")


def fv_section(stype, data):
    return struct.pack("<I", (4 + len(data)) | (stype << 24)) + data


def fv_sections(*sections):
    out = b""
    for sec in sections:
        out += b"\0" * (-len(out) % 4) + sec
    return out


def ffs_file(name, ftype, data, attributes=0):
    size = 24 + len(data)
    header = bytearray(name + bytes([0, 0xAA, ftype, attributes]) + size.to_bytes(3, "little") + b"\xF8")
    header[16] = (-(sum(header) - 0xAA - 0xF8)) & 0xFF
    return bytes(header) + data


def ffs_pad(size):
    return ffs_file(b"\xFF" * 16, 0xF0, b"\xFF" * (size - 24))


def volume(name, length, files):
    header = bytearray(b"\0" * 16 + FFS2 + struct.pack("<Q", length) + b"_FVH" +
                       struct.pack("<IHHHBB", 0x0004FEFF, 0x48, 0, 0x48, 0, 2) +
                       struct.pack("<IIII", length // 16, 16, 0, 0))
    total = sum(struct.unpack("<%dH" % (len(header) // 2), header))
    struct.pack_into("<H", header, 50, (-total) & 0xFFFF)
    body = bytes(header) + name + struct.pack("<I", 20)
    for f in files:
        body += b"\xFF" * (-len(body) % 8)
        # Data aligned on 128 bytes for files that ask (attribute 0x10).
        if f[19] & 0x38 and (len(body) + 24) % 128:
            pad = (len(body) + 48 + 127) // 128 * 128 - 24 - len(body)
            body += ffs_pad(pad)
        body += f
    return body + b"\xFF" * (length - len(body))


def lzma_alone(data):
    import lzma
    stream = bytearray(lzma.compress(data, format=lzma.FORMAT_ALONE, filters=[
        {"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": 1 << 16, "lc": 3, "lp": 0, "pb": 2}]))
    stream[5:13] = struct.pack("<Q", len(data))
    return bytes(stream)


def small_pe32(base):
    """A flat IA32 PE32 image: headers, .text at 0x200 holding a pointer to
    RVA 0x220 at 0x210 (a HIGHLOW relocation), .reloc at 0x240."""
    f = bytearray(0x260)
    f[0:2] = b"MZ"
    struct.pack_into("<I", f, 0x3C, 0x40)
    f[0x40:0x44] = b"PE\0\0"
    struct.pack_into("<HHIIIHH", f, 0x44, 0x14C, 2, 0, 0, 0, 224, 0x2102)
    opt = 0x58
    struct.pack_into("<H", f, opt, 0x10B)
    struct.pack_into("<I", f, opt + 16, 0x200)          # entry
    struct.pack_into("<I", f, opt + 28, base)           # ImageBase
    struct.pack_into("<II", f, opt + 32, 32, 32)        # alignments
    struct.pack_into("<II", f, opt + 56, 0x260, 0x200)  # SizeOfImage, SizeOfHeaders
    struct.pack_into("<H", f, opt + 68, 11)
    struct.pack_into("<I", f, opt + 92, 16)
    struct.pack_into("<II", f, opt + 96 + 8 * 5, 0x240, 12)
    table = opt + 224
    f[table:table + 8] = b".text\0\0\0"
    struct.pack_into("<IIIIIIHHI", f, table + 8, 0x40, 0x200, 0x40, 0x200, 0, 0, 0, 0, 0x60000020)
    f[table + 40:table + 48] = b".reloc\0\0"
    struct.pack_into("<IIIIIIHHI", f, table + 48, 12, 0x240, 0x20, 0x240, 0, 0, 0, 0, 0x42000040)
    f[0x200:0x210] = b"\xC3" * 16
    struct.pack_into("<I", f, 0x210, base + 0x220)
    struct.pack_into("<IIHH", f, 0x240, 0x200, 12, 0x3000 | 0x10, 0)
    return bytes(f)


def peim(name, base):
    # RAW pad so that the image starts 32 bytes into the file data.
    data = fv_sections(fv_section(0x19, b"\0" * 0x18), fv_section(0x10, small_pe32(base)),
                       fv_section(0x15, "Peim\0".encode("utf-16-le")))
    return ffs_file(name, 0x06, data, attributes=0x10)


def fvtool_seeds():
    # Control bytes: volume pick, where (0 end, 1 before, 2 after; /3 picks
    # the anchor), payload (size, bit 6: 128-byte alignment); then the image.
    inner_name = guid("6A5B4C3D-0000-4000-8000-00000000F001")
    outer_name = guid("0E000000-0000-4000-8000-0000000000E0")
    a = guid("AAAAAAAA-0000-4000-8000-000000000001")
    b = guid("BBBBBBBB-0000-4000-8000-000000000002")
    raw_a = ffs_file(a, 0x02, fv_section(0x19, b"\x11" * 10))
    raw_b = ffs_file(b, 0x02, fv_section(0x19, b"\x22" * 20))
    plain = volume(inner_name, 0x400, [raw_a, raw_b])
    write("fvtool", "plain_volume", bytes([0, 1, 0x45]) + plain)
    # A volume whose only file holds an LZMA section with the plain volume.
    inner = fv_sections(fv_section(0x19, b"\0" * 12), fv_section(0x17, plain))
    guided = struct.pack("<I", (24 + len(lzma_alone(inner))) | (0x02 << 24)) + LZMA_GUID + \
        struct.pack("<HH", 24, 1) + lzma_alone(inner)
    fv_image = ffs_file(guid("F0000000-0000-4000-8000-00000000000F"), 0x0B, guided)
    write("fvtool", "compressed_volume", bytes([1, 2, 0x10]) + volume(outer_name, 0x800, [fv_image]))
    # A flash image (ending at 4 GiB) with a PEIM linked where it sits, and
    # a second volume behind it.
    flash_len = 0x1000
    first = volume(outer_name, 0x800, [raw_a, peim(b, 0)])
    base = 0x100000000 - flash_len
    image_at = first.index(b"MZ")
    first = volume(outer_name, 0x800, [raw_a, peim(b, base + image_at)])
    second = volume(inner_name, 0x800, [raw_b])
    write("fvtool", "flash_image", bytes([0, 1, 0x02]) + first + second)
    # The same with the PEIM as a TE image (linked where it sits: RVA 0
    # StrippedSize - 40 bytes before its header), so that an insert in front
    # of it moves a TE image; and, when the host build has made the X64
    # sample program, a volume with it as a PE32+ PEIM behind a RAW file.
    def te_peim(name, at):
        te = bytearray(te_of(small_pe32(0)))
        stripped = struct.unpack_from("<H", te, 6)[0]
        struct.pack_into("<Q", te, 16, (at + 40 - stripped) % 2**64)
        return ffs_file(name, 0x06, fv_sections(fv_section(0x12, bytes(te))))
    probe = volume(outer_name, 0x800, [raw_a, te_peim(b, 0)])
    te_at = base + probe.index(b"VZ")
    write("fvtool", "te_flash_image",
          bytes([0, 1, 0x02]) + volume(outer_name, 0x800, [raw_a, te_peim(b, te_at)]) + second)
    x64 = os.path.join(os.path.dirname(ROOT), "..", "build", "host", "exe_samples", "x64_low.efi")
    if os.path.exists(x64):
        with open(x64, "rb") as f:
            pe = bytearray(f.read())
        opt = struct.unpack_from("<I", pe, 0x3C)[0] + 24
        struct.pack_into("<Q", pe, opt + 24, 0x180000000)
        data = fv_sections(fv_section(0x19, b"\0" * 0x18), fv_section(0x10, bytes(pe)))
        write("fvtool", "pe32plus_volume",
              bytes([0, 1, 0x02]) + volume(inner_name, 0x800, [raw_a, ffs_file(b, 0x06, data)]))


# ------------------------------------------------------------------- tiano --
# A text of ours compressed by EDK2's EfiCompress and TianoCompress (made by
# hand; tests/formats/tiano_test.cpp holds the same bytes), and "PEI" by
# EfiCompress, which also decodes as Tiano.
TEXT_EFI = bytes.fromhex(
    "a60000003d01000000ac5b76adb521be067dc559c70c8623ae730ba656aed6415b0d8f1ce1a98011d4008da4"
    "e729d69a954c68b9f5a1d84973c4653ccedc2fd5e8d8e2d3547a9bc37af45737bd2c071115a74a9dac7e49ec"
    "22de8bb2ac012620854cb13a86913089222b05e86826ce39de9150c2e4e00e980fd94dce9f660fdfb676d671"
    "38054898c96a0ca321a156648d76973ee62cdb385bbaf7328ff7e7fe97be430f9bc6d143ef8f78930000")
TEXT_TIANO = bytes.fromhex(
    "a60000003d01000000ac5b76adb521be067dc559c70c8623ae730ba656aed6415b0d8f1ce1a98011ca0046d2"
    "7394eb4d4aa6345cfad0ec24b9e2329e676e17eaf46c7169aa3d4de1bd7a2b9bde9603888ad3a54ed63f24f6"
    "116f45d95600931042a6589d43489844911582f43413671cef48a8617270074c07eca6e74fb307efdb3b6b38"
    "9c02a44c64b5065190d0ab3246bb4b9f73166d9c2ddd7b9947fbf3ff4bdf2187cde368a1f7c7bc498000")
PEI_EFI = bytes.fromhex("0d000000030000000003282c68a3863038e00e0000")


def tiano_seeds():
    write("tiano", "text_efi", TEXT_EFI)
    write("tiano", "text_tiano", TEXT_TIANO)
    write("tiano", "pei_both", PEI_EFI)


# --------------------------------------------------------------- var_store --
def nv_body(authenticated, variables, store_size=0x300, body_size=0x800, block_at=0x400):
    sig = guid("AAF32C78-947B-439A-A180-2E144EC37792" if authenticated
               else "DDCF3616-3275-4164-98B6-FE85707FFE7D")
    store = sig + struct.pack("<IBBHI", store_size, 0x5A, 0xFE, 0, 0)
    vendor = guid("8BE4DF61-93CA-11D2-AA0D-00E098032B8C")
    for name, state, attributes, data in variables:
        store += b"\xff" * (-len(store) % 4)
        raw_name = (name + "\0").encode("utf-16-le")
        if authenticated:
            header = struct.pack("<HBBIQ16sIII", 0x55AA, state, 0, attributes, 1, bytes(16), 0,
                                 len(raw_name), len(data)) + vendor
        else:
            header = struct.pack("<HBBIII", 0x55AA, state, 0, attributes, len(raw_name),
                                 len(data)) + vendor
        store += header + raw_name + data
    body = store + b"\xff" * (block_at - len(store))
    queue = 0x100
    block = guid("9E58292B-7C68-497D-A0CE-6500FD9F1B95") + struct.pack("<IB3sQ", 0xFFFFFFFF, 0xFF,
                                                                      b"\xff" * 3, queue)
    crc = zlib.crc32(block)
    block = block[:16] + struct.pack("<I", crc) + b"\xfe" + block[21:]
    body += block + b"\xff" * queue
    return body + b"\xff" * (body_size - len(body))


def var_store_seeds():
    variables = [("Boot0000", 0x3C, 7, b"\x01\x02"), ("Boot0000", 0x3F, 7, b"\x03\x04\x05"),
                 ("Lang", 0x3F, 6, b"eng")]
    write("var_store", "plain", bytes([0]) + nv_body(False, variables))
    write("var_store", "authenticated", bytes([0]) + nv_body(True, variables))


# ------------------------------------------- fvtool: what is not FFS or LZMA --
# The RAW section and volume-image section of the "compressed_volume" seed,
# compressed by our own EFI/Tiano encoder (formats/codec/tiano.h) as each variant.
INNER_EFI = bytes.fromhex(
    "8d000000140400000065525aba35fef6e3968d060a8321190938323125c192c721064e464232b232b2923214"
    "666779d949c9e978c9495ff8a0ae4242f83f7ca4e9204ad0b181803cb58bc3eb675b2c67096ae3937d7bb9e3"
    "e817eb3e9a73b53c2c3465b5a02a838e37d7666d1a8f546df3ebda290f284e2f99c45adca1880ef70fc5ddf6"
    "44e44f8eac263ce63df31e6fc482083f80")
INNER_TIANO = bytes.fromhex(
    "8d000000140400000065525aba35fef6e3968d060a8321190938323125c192c721064e464232b232b2923214"
    "666779d949c9e978c9495ff8a0ae4242f83f7ca4e490256858c0c01e5ac5e1f5b3ad963384b571c9bebddcf1"
    "f40bf59f4d39da9e161a32dad01541c71bebb3368d47aa36f9f5ed1487942717cce22d6e50c4077b87e2eefb"
    "227227c756131e731ef98f37e241041fc0")
TIANO_GUID = guid("A31280AD-481E-41B6-95E8-127F4C984779")
NV_DATA = guid("FFF12B8D-7696-4C8B-A985-2747075B4F50")


def nv_volume(body, length=0x1000):
    header = bytearray(b"\0" * 16 + NV_DATA + struct.pack("<Q", length) + b"_FVH" +
                       struct.pack("<IHHHBB", 0x0004FEFF, 0x48, 0, 0, 0, 2) +
                       struct.pack("<IIII", length // 0x1000, 0x1000, 0, 0))
    total = sum(struct.unpack("<%dH" % (len(header) // 2), header))
    struct.pack_into("<H", header, 50, (-total) & 0xFFFF)
    image = bytes(header) + body
    return image + b"\xFF" * (length - len(image))


def fvtool_reader_seeds():
    outer_name = guid("0E000000-0000-4000-8000-0000000000E0")
    fv_file = guid("F0000000-0000-4000-8000-00000000000F")
    plain_size = struct.unpack("<I", INNER_EFI[4:8])[0]
    compression = fv_section(0x01, struct.pack("<IB", plain_size, 1) + INNER_EFI)
    write("fvtool", "efi_compressed_volume",
          bytes([1, 2, 0x10]) + volume(outer_name, 0x800, [ffs_file(fv_file, 0x0B, compression)]))
    guided = struct.pack("<I", (24 + len(INNER_TIANO)) | (0x02 << 24)) + TIANO_GUID + \
        struct.pack("<HH", 24, 1) + INNER_TIANO
    write("fvtool", "tiano_compressed_volume",
          bytes([1, 2, 0x10]) + volume(outer_name, 0x800, [ffs_file(fv_file, 0x0B, guided)]))
    # A flash image: a variable-store volume, then an FFS volume.
    variables = [("Lang", 0x3F, 7, b"eng"), ("Timeout", 0x3F, 7, b"\x05\x00")]
    ffs = volume(outer_name, 0x400, [ffs_file(guid("AAAAAAAA-0000-4000-8000-000000000001"), 0x02,
                                              fv_section(0x19, b"\x11" * 10))])
    write("fvtool", "variable_store", bytes([0, 0, 0x02]) +
          nv_volume(nv_body(True, variables, 0x300, 0xFB8, 0x800 - 0x48)) + ffs)


def ifwi_cpd(name, entries):
    """A revision-1 $CPD directory: entries (name, offset, bytes)."""
    header = struct.pack("<4sIBBBB4s", b"$CPD", len(entries), 1, 1, 0x10, 0, name)
    table = b"".join(struct.pack("<12sIII", n, o, len(d), 0) for n, o, d in entries)
    out = bytearray(header + table)
    out[11] = (-sum(out)) & 0xFF
    end = max(o + len(d) for _, o, d in entries)
    out += b"\xff" * (end - len(out))
    for _, o, d in entries:
        out[o:o + len(d)] = d
    return bytes(out)


def ifwi_image():
    """A 64 KiB Gemini Lake-like image: descriptor, LBP1 with UEP, IBBP
    (IBBP.man, BPM.met, IBBL, IBB), UCOD and an S-BPDT listing OBBP. The
    manifest's signature is not a real one."""
    img = bytearray(b"\xff" * 0x10000)
    struct.pack_into("<IIII", img, 0x10, 0x0FF0A55A, 0x00040003, 0x10100208, 0x30)
    for i in range(16):
        struct.pack_into("<I", img, 0x40 + 4 * i, 0x7FFF)
    struct.pack_into("<II", img, 0x40, 0, 0x000F0001)
    lbp = 0x1000

    def bpdt(at, entries):
        struct.pack_into("<IHHII4H", img, at, 0x55AA, len(entries), 1, 0, 0, 0, 0, 0, 0)
        for i, e in enumerate(entries):
            struct.pack_into("<HHII", img, at + 24 + 12 * i, *e)

    vol = volume(guid("11111111-2222-3333-4444-555555555555"), 0x400,
                 [ffs_file(guid("AAAAAAAA-0000-4000-8000-000000000002"), 0x06,
                           fv_section(0x19, b"\x22" * 12))])
    bpm = struct.pack("<III", 0x13, 120, 3) + b"".join(
        struct.pack("<HH", 2, 32) + bytes([i]) * 32 for i in range(3))
    man = bytearray(0x284)
    struct.pack_into("<IIIIIII4s", man, 0, 4, 0xA1, 0x10000, 0, 0x8086, 0x20261215,
                     (0x284 + 0x68) // 4, b"$MN2")
    struct.pack_into("<II", man, 0x78, 64, 1)
    man[0x80:0x180] = bytes(range(256))
    struct.pack_into("<I", man, 0x180, 0x10001)
    man += struct.pack("<II4sI16sI16s", 0x0F, 0x68, b"IBBP", 0, bytes(16), 0, bytes(16))
    man += struct.pack("<12sBBHI", b"BPM.met", 3, 2, 32, len(bpm)) + bytes(32)
    ibbp = ifwi_cpd(b"IBBP", [(b"IBBP.man", 0x70, bytes(man)), (b"BPM.met", 0x380, bpm),
                              (b"IBBL", 0x1000, vol), (b"IBB", 0x2000, vol)])
    patch = bytearray(0x100)
    struct.pack_into("<IIIIIIIII", patch, 0, 1, 0x38, 0x12152026, 0x706A1, 0, 1, 1, 0xD0, 0x100)
    struct.pack_into("<I", patch, 16, (-sum(struct.unpack("<64I", patch))) & 0xFFFFFFFF)
    ucod = ifwi_cpd(b"UCOD", [(b"upatch1", 0x30, bytes(patch))])
    obbp = ifwi_cpd(b"OBBP", [(b"OBB", 0x1000, vol)])
    bpdt(lbp, [(17, 0, 0x200, 40), (4, 0, 0x1000, 0x3000), (3, 0, 0x4000, 0x1000),
               (5, 0, 0x5000, 0x1000)])
    bpdt(lbp + 0x5000, [(6, 0, 0x6000, 0x2000)])
    struct.pack_into("<II", img, lbp + 0x200, 0x50455524, 0)
    for at, data in ((0x1000, ibbp), (0x4000, ucod), (0x6000, obbp)):
        img[lbp + at:lbp + at + len(data)] = data
    return bytes(img)


def ifwi_seeds():
    image = ifwi_image()
    write("ifwi", "small_image", bytes([0]) + image)
    damaged = bytearray(image)
    damaged[0x1000 + 0x1000 + 11] ^= 0x55  # the IBBP directory's checksum
    struct.pack_into("<H", damaged, 0x1000 + 0x5000 + 4, 300)  # an S-BPDT too long
    write("ifwi", "damaged", bytes([1]) + bytes(damaged))


def store_writer_seeds():
    # start (0 blank, 1 default board, 2 header + record bytes), then steps:
    # change count - 1, per change key, how (bits 0-1 = 3: delete; bit 7: a
    # u16 size follows, else size from bits 2-5), [size], fill; then the cut
    # (u16, 0 none, else operation + 1) and how it ends (0..4).
    def change(key, size=2, fill=0x10, delete=False):
        if delete:
            return bytes([key, 3])
        if size > 16:
            return bytes([key, 0x80]) + struct.pack("<H", size - 1) + bytes([fill])
        return bytes([key, (size - 1) << 2, fill])

    def step(changes, cut=0, mode=0):
        return bytes([len(changes) - 1]) + b"".join(changes) + struct.pack("<H", cut) + bytes([mode])

    write("store_writer", "blank_updates",
          bytes([0]) + step([change(1), change(2, 5), change(0x11, 3)]) + step([change(1, 4), change(2, delete=True)]))
    write("store_writer", "default_cut_torn",
          bytes([1]) + step([change(3), change(0x0E, 6)]) + step([change(3, 9), change(4)], cut=3, mode=2))
    write("store_writer", "reclaim_cut_erase",
          bytes([0]) + step([change(1, 5000, 1), change(2, 5000, 2), change(3, 5000, 3)]) +
          step([change(1, 5000, 4), change(2, 5000, 5)], cut=1, mode=3) +
          step([change(4, 4000, 6)], cut=30, mode=1))
    write("store_writer", "damaged_records",
          bytes([2]) + struct.pack("<H", 40) +
          record(guid_bytes=guid("5E0D6A41-7B2C-4C1E-9A3F-0D5B6C7E8F90"), ident=1, data=b"\x01") +
          bytes([0xFF, 0x00, 0x12]) + b"\x00" * 7 +
          step([change(1, 2)]))


def main():
    ifwi_seeds()
    pe32_seeds()
    exe_image_seeds()
    store_seeds()
    cmos_seeds()
    setting_seeds()
    trace_seeds()
    flash_seeds()
    trace_seeds()
    fvtool_seeds()
    tiano_seeds()
    var_store_seeds()
    fvtool_reader_seeds()
    store_writer_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())

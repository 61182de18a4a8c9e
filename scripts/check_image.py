#!/usr/bin/env python3
"""Checks PlatformPei.efi and prints its size line.

The image must be an IA32 PE32 EFI boot service driver at image base 0 with
equal section and file alignment of 32, a .reloc section, and no writable
section (it runs in place from flash). Exit status 1 names what is wrong.
"""
import struct
import sys

SCN_CNT_CODE = 0x00000020
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_WRITE = 0x80000000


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
    sh = opt + opt_size
    for i in range(nsect):
        name, vsize, vaddr, rsize, rptr, _, _, _, _, chars = struct.unpack_from("<8sIIIIIIHHI", data, sh + 40 * i)
        sections.append((name.rstrip(b"\0").decode(), vsize, chars))
    return {
        "machine": machine, "magic": magic, "entry": entry, "image_base": image_base,
        "section_alignment": sect_align, "file_alignment": file_align,
        "subsystem": subsystem, "sections": sections, "file_size": len(data),
    }


def main():
    path = sys.argv[1]
    img = parse(path)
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
    if errors:
        for e in errors:
            print(f"{path}: {e}", file=sys.stderr)
        return 1
    print(f"PlatformPei.efi: code {code} bytes, constant data {const} bytes, "
          f"relocations {reloc} bytes, file {img['file_size']} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())

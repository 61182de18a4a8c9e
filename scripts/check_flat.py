#!/usr/bin/env python3
"""Checks that a PE32 image can be run where it sits in a firmware volume.

Before memory exists, the PEI Foundation runs an image in place: the image's
address is that of its section data in the volume, and loading it zero-fills
each section's virtual size beyond its raw data over whatever follows. So an
image runs in place only when it is flat: every section's file data at its
RVA, no section larger in memory than in the file, headers included at RVA 0.
It must also be an IA32 image with base relocations and no writable section
(the image may sit in read-only flash).

    check_flat.py IMAGE.efi

Exit status 0 when flat; 1 with one line per fault; 2 when the file is not a
PE32 image.
"""
import struct
import sys

SCN_MEM_WRITE = 0x80000000


def faults(data):
    if data[:2] != b"MZ":
        raise ValueError("not an MZ image")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise ValueError("no PE signature")
    machine, nsect, _, _, _, opt_size, _ = struct.unpack_from("<HHIIIHH", data, pe + 4)
    opt = pe + 24
    if struct.unpack_from("<H", data, opt)[0] != 0x10B:
        raise ValueError("not a PE32 optional header")
    out = []
    if machine != 0x14C:
        out.append("machine %#x is not IA32" % machine)
    size_of_headers = struct.unpack_from("<I", data, opt + 60)[0]
    reloc_dir = struct.unpack_from("<II", data, opt + 96 + 5 * 8)
    if reloc_dir[1] == 0:
        out.append("no base relocations")
    sh = opt + opt_size
    for i in range(nsect):
        name, vsize, vaddr, rsize, rptr, _, _, _, _, chars = struct.unpack_from(
            "<8sIIIIIIHHI", data, sh + 40 * i)
        name = name.rstrip(b"\0").decode(errors="replace")
        if rptr != vaddr:
            out.append("section %s: file data at %#x, RVA %#x" % (name, rptr, vaddr))
        if vsize > rsize:
            out.append("section %s: %#x bytes in memory, %#x in the file (zero-filled tail)"
                       % (name, vsize, rsize))
        if rptr + rsize > len(data):
            out.append("section %s: runs past the end of the file" % name)
        if chars & SCN_MEM_WRITE:
            out.append("section %s is writable" % name)
        if vaddr < size_of_headers:
            out.append("section %s overlaps the headers" % name)
    return out


def main():
    if len(sys.argv) != 2:
        print("usage: check_flat.py IMAGE.efi", file=sys.stderr)
        return 2
    path = sys.argv[1]
    try:
        data = open(path, "rb").read()
        found = faults(data)
    except (OSError, ValueError, struct.error) as e:
        print("check_flat.py: %s: %s" % (path, e), file=sys.stderr)
        return 2
    for f in found:
        print("check_flat.py: %s: %s" % (path, f), file=sys.stderr)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

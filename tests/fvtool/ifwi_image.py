#!/usr/bin/env python3
"""Builds a 16 MiB Gemini Lake-like flash image for the tests.

The descriptor comes from Debian's ifdtool (from a 4 KiB seed, with the
board's region layout), the boot partition tables from Debian's ifwitool
(each subpartition added to a seed BPDT). What those tools cannot make is
made here: the "$CPD" directories of IBBP, OBBP and UCOD, the IBBP.man
manifest signed with a test key through openssl, BPM.met with the SHA-256
of IBBL, IBB and OBB (hashlib), the UEP record with the OEM key's hash and a
microcode patch.

    ifwi_image.py OUT --key KEY.pem --ibbl FV --ibb FV --obb FV [--lbp2]

--lbp2 puts OBBP into a second logical boot partition's S-BPDT, as the
board's own layout does; without it OBBP sits in LBP1's S-BPDT.
"""
import argparse
import hashlib
import lzma
import os
import shutil
import struct
import subprocess
import sys
import tempfile

SIZE = 0x1000000
BIOS = (0x1000, 0xF7F000)  # base, end
DE1 = (0xF7F000, 0xFFF000)


def tool(name):
    path = shutil.which(name) or os.path.join("/usr/sbin", name)
    if not os.path.exists(path):
        sys.exit(f"ifwi_image.py: {name} is missing: install Debian's coreboot-utils")
    return path


def run(*args, **kw):
    done = subprocess.run(args, capture_output=True, text=True, **kw)
    if done.returncode != 0:
        sys.exit(f"ifwi_image.py: {' '.join(args)} failed:\n{done.stdout}{done.stderr}")


def align(v, a):
    return (v + a - 1) // a * a


def cpd(name, entries, total=None):
    """A revision-1 $CPD subpartition: entries (name, bytes, alignment)."""
    header = 16 + 24 * len(entries)
    body = bytearray()
    table = []
    at = header
    for ename, data, al in entries:
        at = align(at, al)
        table.append((ename, at, len(data)))
        body += b"\xff" * (at - header - len(body)) + data
        at += len(data)
    size = align(at, 0x1000) if total is None else total
    out = bytearray(b"\xff" * size)
    out[0:16] = struct.pack("<4sIBBBB4s", b"$CPD", len(entries), 1, 1, 0x10, 0, name.encode())
    for i, (ename, off, length) in enumerate(table):
        struct.pack_into("<12sIII", out, 16 + 24 * i, ename.encode(), off, length, 0)
    out[header:header + len(body)] = body
    out[11] = (-sum(out[0:header])) & 0xFF
    return bytes(out)


def key_parts(key):
    """Modulus (big-endian bytes) and exponent of a PEM key, from openssl."""
    text = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-modulus"], check=True,
                          capture_output=True, text=True).stdout
    modulus = bytes.fromhex(text.strip().split("=", 1)[1])
    pub = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-text"], check=True,
                         capture_output=True, text=True).stdout
    exponent = int(pub.split("publicExponent: ", 1)[1].split(" ", 1)[0])
    return modulus, exponent


def oem_key_hash(modulus, exponent):
    return hashlib.sha256(modulus[::-1] + struct.pack("<I", exponent)).digest()


def boot_policy(ibbl, ibb, obb):
    out = struct.pack("<III", 0x13, 120, 3)
    for part in (ibbl, ibb, obb):
        out += struct.pack("<HH", 2, 32) + hashlib.sha256(part).digest()
    return out


def manifest(bpm, key, work):
    modulus, exponent = key_parts(key)
    ext = struct.pack("<II4sI16sI16s", 0x0F, 0x68, b"IBBP", 0, b"\x00" * 16, 0, b"\x00" * 16)
    ext += struct.pack("<12sBBHI", b"BPM.met", 3, 2, 32, len(bpm))
    ext += hashlib.sha256(bpm).digest()[::-1]
    size = 0x284 + len(ext)
    head = bytearray(0x284)
    struct.pack_into("<IIIIIII4sI4HI", head, 0, 4, 0xA1, 0x10000, 0, 0x8086, 0x20261215,
                     size // 4, b"$MN2", 0, 1, 0, 0, 1, 0)
    struct.pack_into("<II", head, 0x78, 64, 1)
    head[0x80:0x180] = modulus[::-1]
    struct.pack_into("<I", head, 0x180, exponent)
    signed = bytes(head[0:0x80]) + ext
    path = os.path.join(work, "signed.bin")
    with open(path, "wb") as f:
        f.write(signed)
    sig = subprocess.run(["openssl", "dgst", "-sha256", "-sign", key, path], check=True,
                         capture_output=True).stdout
    head[0x184:0x284] = sig[::-1]
    return bytes(head) + ext, oem_key_hash(modulus, exponent)


def microcode():
    data = bytearray(0x400)
    struct.pack_into("<IIIIIIIII", data, 0, 1, 0x38, 0x12152026, 0x706A1, 0, 1, 0x01, 0x3D0,
                     0x400)
    for i in range(48, 0x400, 4):
        struct.pack_into("<I", data, i, (i * 0x9E3779B1) & 0xFFFFFFFF)
    total = sum(struct.unpack("<256I", data)) & 0xFFFFFFFF
    struct.pack_into("<I", data, 16, (-total) & 0xFFFFFFFF)
    return bytes(data)


def bpdt_seed(size, lbp2):
    """The BIOS region with LBP1 (and LBP2) as BPDTs holding only an empty
    S-BPDT: ifwitool cannot make a BPDT from nothing."""
    region = bytearray(b"\xff" * size)

    def header(n):
        return struct.pack("<IHHII4H", 0x55AA, n, 1, 0, 0, 0, 0, 0, 0)

    for at in [0] + ([lbp2] if lbp2 else []):
        region[at:at + 24] = header(1)
        region[at + 24:at + 36] = struct.pack("<HHII", 5, 0, 0x200, 24)
        region[at + 0x200:at + 0x218] = header(0)
    return region


def volumes_of(data):
    """(offset, bytes) of each volume found by its signature in data."""
    out, at = [], 0
    while True:
        at = data.find(b"_FVH", at)
        if at < 0:
            return out
        start = at - 0x28
        length = struct.unpack_from("<Q", data, start + 0x20)[0]
        if start >= 0 and start + length <= len(data):
            out.append((start, data[start:start + length]))
            at = start + length
        else:
            at += 4


def ovmf_volumes(code):
    """IBBL and IBB from Debian's OVMF IA32 code image: its SEC volume (which
    ends in the reset vector) and its PEI volume, taken out of the LZMA
    section it sits in."""
    vols = volumes_of(code)
    sec = vols[-1][1]
    main_volume = vols[0][1]
    lzma_guid = bytes.fromhex("98584eee143959429d6edc7bd79403cf")
    at = main_volume.find(lzma_guid)
    data_offset = struct.unpack_from("<H", main_volume, at + 16)[0]
    section = at - 4
    size = int.from_bytes(main_volume[section:section + 3], "little")
    plain = lzma.decompress(main_volume[section + data_offset:section + size],
                            format=lzma.FORMAT_ALONE)
    pei = volumes_of(plain)[0][1]
    return sec, pei


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--key", required=True)
    ap.add_argument("--ibbl")
    ap.add_argument("--ibb")
    ap.add_argument("--ovmf", help="take IBBL and IBB from this OVMF IA32 code image")
    ap.add_argument("--obb", required=True)
    ap.add_argument("--lbp2", action="store_true")
    ap.add_argument("--ibbp-slack", type=lambda v: int(v, 0), default=0x10000,
                    help="free bytes at the end of IBBP")
    a = ap.parse_args()
    ifdtool, ifwitool = tool("ifdtool"), tool("ifwitool")
    obb = open(a.obb, "rb").read()
    if a.ovmf:
        ibbl, ibb = ovmf_volumes(open(a.ovmf, "rb").read())
    else:
        ibbl, ibb = (open(p, "rb").read() for p in (a.ibbl, a.ibb))

    with tempfile.TemporaryDirectory() as work:
        # 1. The descriptor: a seed, then ifdtool lays out the regions.
        seed = bytearray(b"\xff" * SIZE)
        struct.pack_into("<IIII", seed, 0x10, 0x0FF0A55A, 0x00040003, 0x10100208, 0x30)
        struct.pack_into("<I", seed, 0x30, 5)
        for i in range(16):
            struct.pack_into("<I", seed, 0x40 + 4 * i, 0x7FFF)
        struct.pack_into("<III", seed, 0x40, 0, 0x00010001, 0x7FFF)
        struct.pack_into("<I", seed, 0x54, ((DE1[1] - 1) >> 12) << 16 | DE1[0] >> 12)
        with open(os.path.join(work, "seed.bin"), "wb") as f:
            f.write(seed)
        with open(os.path.join(work, "layout.txt"), "w") as f:
            f.write(f"00000000:00000fff fd\n{BIOS[0]:08x}:{BIOS[1] - 1:08x} bios\n"
                    f"{DE1[0]:08x}:{DE1[1] - 1:08x} de\n")
        run(ifdtool, "-p", "glk", "-n", "layout.txt", "-O", "desc.bin", "seed.bin", cwd=work)

        # 2. The subpartitions.
        bpm = boot_policy(ibbl, ibb, obb)
        man, key_hash = manifest(bpm, a.key, work)
        ibbp = cpd("IBBP", [("IBBP.man", man, 1), ("BPM.met", bpm, 0x80), ("IBBL", ibbl, 0x1000),
                            ("IBB", ibb, 0x1000)])
        ibbp += b"\xff" * a.ibbp_slack
        parts = {
            "IBBP": ibbp,
            "UCOD": cpd("UCOD", [("upatch1", microcode(), 0x10)]),
            "OBBP": cpd("OBBP", [("OBB", obb, 0x1000)]),
            "UEP": struct.pack("<II32s", 0x50455524, 0, key_hash) + b"\x00" * (0x108 - 40),
        }
        for name, data in parts.items():
            with open(os.path.join(work, name + ".bin"), "wb") as f:
                f.write(data)

        # 3. The BIOS region: ifwitool adds each one to the seed's BPDTs.
        bios_size = BIOS[1] - BIOS[0]
        lbp2 = (bios_size // 2) & ~0xFFF if a.lbp2 else 0
        with open(os.path.join(work, "bios.bin"), "wb") as f:
            f.write(bpdt_seed(bios_size, lbp2))
        for name in ("UEP", "UCOD", "IBBP", "OBBP"):
            extra = ["-s"] if name == "OBBP" and a.lbp2 else []
            run(ifwitool, "bios.bin", "add", "-f", name + ".bin", "-n", name, *extra, cwd=work)

        image = bytearray(open(os.path.join(work, "desc.bin"), "rb").read())
        bios = open(os.path.join(work, "bios.bin"), "rb").read()
        image[BIOS[0]:BIOS[1]] = bios[:bios_size]
    with open(a.out, "wb") as f:
        f.write(image)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Makes and checks the binary package an EDK2 platform build takes a PEIM
from: NAME.inf (a binary INF), NAME.efi and, when the module waits for PPIs,
NAME.depex (docs/edk2.md).

    edk2_package.py make --name NAME --image NAME.efi --guid GUID
                         [--depex PPI-GUID...] [--version TEXT] -o DIR
    edk2_package.py check DIR/NAME.inf --ffs NAME.ffs

`make` writes the INF, a copy of the image and the depex (PUSH of each PPI,
AND after the second and every later one, END) into DIR, and removes a
.depex left there by an earlier build that had one.

`check` holds the package against the FFS file the build made of the same
image, which is what EDK2's GenFfs must make of the package: the INF's
FILE_GUID is the file's name, BASE_NAME and VERSION_STRING its UI and
VERSION sections, the PE32 file its PE32 section and the .depex file its
PEI_DEPEX section (both present or both absent); every file the INF names
exists; the image has one CodeView (RSDS) debug record naming NAME.pdb,
a file name without a folder, which EDK2's PeiCore prints as NAME.efi.

Exit status: 0 when the package is sound, 1 with one line per fault, 2 when
an input cannot be read or is not what it should be (nothing is written then).
"""
import argparse
import os
import struct
import sys
import uuid

INF_VERSION = "0x0001001B"
SECTION_PE32 = 0x10
SECTION_VERSION = 0x14
SECTION_UI = 0x15
SECTION_PEI_DEPEX = 0x1B
FFS_ATTRIB_LARGE_FILE = 0x01
DEPEX_PUSH, DEPEX_AND, DEPEX_END = 0x02, 0x03, 0x08
DEBUG_TYPE_CODEVIEW = 2
DEBUG_DIRECTORY = 6


class BadInput(Exception):
    """An input that cannot be read or parsed; the message names it."""


def guid_list(items):
    """GUIDs from arguments that may hold CMake lists (';' between items)."""
    return [g for item in items for g in item.split(";") if g]


def guid_bytes(text, where):
    try:
        return uuid.UUID(text).bytes_le
    except ValueError:
        raise BadInput(f"{where}: '{text}' is not a GUID")


def build_depex(ppis):
    """The PEI depex that waits for every PPI of the list."""
    out = bytearray()
    for i, ppi in enumerate(ppis):
        out += bytes([DEPEX_PUSH]) + guid_bytes(ppi, "--depex")
        if i > 0:
            out.append(DEPEX_AND)
    if ppis:
        out.append(DEPEX_END)
    return bytes(out)


def inf_text(name, guid, version, depex):
    lines = [
        "## @file",
        f"#  {name} as a binary PEIM: list this file in the platform's FDF",
        "#  (INF <folder>/" + name + ".inf in the PEI volume). Made by the firmware",
        "#  build with the image beside it; rebuild instead of editing.",
        "##",
        "",
        "[Defines]",
        f"  INF_VERSION    = {INF_VERSION}",
        f"  BASE_NAME      = {name}",
        f"  FILE_GUID      = {guid.upper()}",
        "  MODULE_TYPE    = PEIM",
        f"  VERSION_STRING = {version}",
        "",
        "[Binaries.IA32]",
        f"  PE32|{name}.efi|*",
    ]
    if depex:
        lines.append(f"  PEI_DEPEX|{name}.depex|*")
    return "\n".join(lines) + "\n"


def read_bytes(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise BadInput(f"{path}: cannot read: {e.strerror}")


def write_atomic(path, data):
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def make(args):
    name = args.name
    guid_bytes(args.guid, "--guid")
    depex = build_depex(guid_list(args.depex))
    image = read_bytes(args.image)
    os.makedirs(args.output, exist_ok=True)
    write_atomic(os.path.join(args.output, name + ".efi"), image)
    depex_path = os.path.join(args.output, name + ".depex")
    if depex:
        write_atomic(depex_path, depex)
    elif os.path.exists(depex_path):
        os.remove(depex_path)
    write_atomic(os.path.join(args.output, name + ".inf"),
                 inf_text(name, args.guid, args.version, depex).encode())
    print(f"wrote {os.path.join(args.output, name + '.inf')} "
          f"({'depex of ' + str(len(depex)) + ' bytes' if depex else 'no depex'})")
    return 0


def read_inf(path):
    """({define: value}, [(binary type, file name)]) of a binary INF."""
    try:
        text = read_bytes(path).decode("utf-8")
    except UnicodeDecodeError as e:
        raise BadInput(f"{path}: not UTF-8 text ({e.reason} at byte {e.start})")
    defines, binaries, section = {}, [], None
    for number, raw in enumerate(text.splitlines(), 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            section = line.strip("[]").strip().lower()
        elif section == "defines":
            key, sep, value = line.partition("=")
            if not sep:
                raise BadInput(f"{path}:{number}: '{line}' is not KEY = VALUE")
            defines[key.strip()] = value.strip()
        elif section == "binaries.ia32":
            fields = [f.strip() for f in line.split("|")]
            if len(fields) < 2:
                raise BadInput(f"{path}:{number}: '{line}' is not TYPE|FILE|TARGET")
            binaries.append((fields[0], fields[1]))
    return defines, binaries


def ffs_sections(data, path):
    """{section type: body} of an FFS file (the first section of each type)."""
    if len(data) < 24:
        raise BadInput(f"{path}: {len(data)} bytes, shorter than an FFS header")
    attributes = data[19]
    size = int.from_bytes(data[20:23], "little")
    at = 24
    if attributes & FFS_ATTRIB_LARGE_FILE:
        size, at = struct.unpack_from("<Q", data, 24)[0], 32
    if size > len(data) or size < at:
        raise BadInput(f"{path}: file size {size:#x} does not fit its {len(data):#x} bytes")
    sections = {}
    while at + 4 <= size:
        length, kind = int.from_bytes(data[at:at + 3], "little"), data[at + 3]
        head = 4
        if length == 0xFFFFFF:
            length, head = struct.unpack_from("<I", data, at + 4)[0], 8
        if length < head or at + length > size:
            raise BadInput(f"{path}: section at {at:#x} runs past the file")
        sections.setdefault(kind, data[at + head:at + length])
        at = (at + length + 3) & ~3
    return data[:16], sections


def utf16(body):
    return body.decode("utf-16-le").split("\0", 1)[0]


def codeview_records(image):
    """The (GUID, age, name) of each CodeView RSDS debug record of a PE32 image."""
    try:
        pe = struct.unpack_from("<I", image, 0x3C)[0]
        if image[:2] != b"MZ" or image[pe:pe + 4] != b"PE\0\0":
            raise BadInput("not a PE image")
        opt = pe + 24
        if struct.unpack_from("<H", image, opt)[0] != 0x10B:
            raise BadInput("not a PE32 image")
        count = struct.unpack_from("<I", image, opt + 92)[0]
        if count <= DEBUG_DIRECTORY:
            return []
        rva, size = struct.unpack_from("<II", image, opt + 96 + 8 * DEBUG_DIRECTORY)
        nsect, opt_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
        start = rva
        for i in range(nsect):
            vsize, vaddr, _, rptr = struct.unpack_from("<IIII", image, opt + opt_size + 40 * i + 8)
            if vaddr <= rva < vaddr + vsize:
                start = rva - vaddr + rptr
        records = []
        for entry in range(start, start + size - 27, 28):
            kind, length, _, offset = struct.unpack_from("<IIII", image, entry + 12)
            if kind != DEBUG_TYPE_CODEVIEW:
                continue
            record = image[offset:offset + length]
            if record[:4] != b"RSDS" or len(record) < 25:
                records.append((None, None, None))
                continue
            name = record[24:].split(b"\0", 1)[0].decode("latin-1")
            records.append((record[4:20], struct.unpack_from("<I", record, 20)[0], name))
        return records
    except struct.error:
        raise BadInput("truncated PE image")


def check(args):
    inf = args.inf
    folder = os.path.dirname(inf) or "."
    defines, binaries = read_inf(inf)
    ffs = read_bytes(args.ffs)
    ffs_name, sections = ffs_sections(ffs, args.ffs)

    faults = []
    for key in ("INF_VERSION", "BASE_NAME", "FILE_GUID", "MODULE_TYPE", "VERSION_STRING"):
        if key not in defines:
            faults.append(f"[Defines] has no {key}")
    if defines.get("MODULE_TYPE", "PEIM") != "PEIM":
        faults.append(f"MODULE_TYPE is {defines['MODULE_TYPE']}, not PEIM")
    name = defines.get("BASE_NAME", "")
    if "FILE_GUID" in defines:
        try:
            if guid_bytes(defines["FILE_GUID"], "FILE_GUID") != ffs_name:
                faults.append(f"FILE_GUID {defines['FILE_GUID']} is not the FFS file's name "
                              f"{str(uuid.UUID(bytes_le=ffs_name)).upper()}")
        except BadInput as e:
            faults.append(str(e))
    if SECTION_UI in sections and utf16(sections[SECTION_UI]) != name:
        faults.append(f"BASE_NAME {name} is not the FFS file's UI name {utf16(sections[SECTION_UI])}")
    if SECTION_VERSION in sections and utf16(sections[SECTION_VERSION][2:]) != defines.get("VERSION_STRING"):
        faults.append(f"VERSION_STRING {defines.get('VERSION_STRING')} is not the FFS file's "
                      f"version {utf16(sections[SECTION_VERSION][2:])}")

    files = {}
    for kind, file_name in binaries:
        path = os.path.join(folder, file_name)
        if not os.path.isfile(path):
            faults.append(f"[Binaries.IA32] names {file_name}, which is not in {folder}")
            continue
        files.setdefault(kind, read_bytes(path))
    expect = [("PE32", SECTION_PE32, "PE32"), ("PEI_DEPEX", SECTION_PEI_DEPEX, "PEI_DEPEX")]
    for kind, section, label in expect:
        if kind in files and section in sections and files[kind] != sections[section]:
            faults.append(f"the {kind} file differs from the FFS file's {label} section")
        elif kind in files and section not in sections:
            faults.append(f"the INF has a {kind} file, the FFS file no {label} section")
        elif kind not in files and section in sections:
            faults.append(f"the FFS file has a {label} section, the INF no {kind} file")
    depex_file = os.path.join(folder, name + ".depex")
    if "PEI_DEPEX" not in files and os.path.exists(depex_file):
        faults.append(f"{name}.depex lies in the package but the INF does not name it")

    if "PE32" in files:
        try:
            records = codeview_records(files["PE32"])
        except BadInput as e:
            records = []
            faults.append(f"the PE32 file: {e}")
        want = name + ".pdb"
        if len(records) != 1:
            faults.append(f"the image has {len(records)} CodeView debug records, not one")
        elif records[0][2] is None:
            faults.append("the image's CodeView debug record is not an RSDS record")
        elif records[0][2] != want:
            faults.append(f"the image's CodeView record names '{records[0][2]}', not '{want}'")

    for fault in faults:
        print(f"{inf}: {fault}", file=sys.stderr)
    return 1 if faults else 0


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="command", required=True)
    mk = sub.add_parser("make", help="write the package")
    mk.add_argument("--name", required=True, help="BASE_NAME and the files' stem")
    mk.add_argument("--image", required=True, help="the PE32 image")
    mk.add_argument("--guid", required=True, help="FILE_GUID, the FFS file's name")
    mk.add_argument("--depex", nargs="*", default=[], help="PPI GUIDs the module waits for")
    mk.add_argument("--version", default="1.0", help="VERSION_STRING")
    mk.add_argument("-o", dest="output", required=True, help="the package folder")
    ck = sub.add_parser("check", help="hold a package against its FFS file")
    ck.add_argument("inf")
    ck.add_argument("--ffs", required=True)
    args = ap.parse_args()
    try:
        return make(args) if args.command == "make" else check(args)
    except BadInput as e:
        print(f"edk2_package.py: {e}", file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks the consumer package PlatformPeiPkg (the .dec and the C headers
other modules include to call the module; docs/edk2.md).

    check_package.py dec PKG-DIR [--module ROOT]
    check_package.py headers PKG-DIR --stand-in DIR [--json]

`dec` checks the declaration as EDK2's tools read it, and against the
module: PACKAGE_NAME is the folder's name and PACKAGE_GUID well formed;
every [Guids] and [Ppis] entry is a C name gXxxGuid with a well-formed
initializer; names and values are unique over the whole package (the
PACKAGE_GUID among them); every entry is declared `extern EFI_GUID` by
exactly one header under Include/, which defines the same value as a
`#define NAME_GUID` initializer, and every GUID a header defines is
declared; every value is one the module's sources name (MakeGuid and
MakeHobName in module/). With --module, the last check runs.

`headers` compiles every header alone (a C file that includes only it) in
C99 with -Wall -Wextra -Werror against the stand-in PiPei.h, for IA32 with
clang in the MSVC layout of the module's image and with gcc -m32
-malign-double (EDK2's GCC rule), and for X64 with gcc -m64. Then with a
plain gcc -m32, whose 64-bit fields are aligned to 4 bytes: every header
with a record holding a UINT64 must be refused by its own checks, every
other header must compile.

Exit status: 0 when everything holds, 1 with one line per fault, 2 when an
input cannot be read (a missing folder or .dec, no compiler).
"""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import uuid


class BadInput(Exception):
    pass


GUID_INIT = re.compile(
    r"^\{\s*0x([0-9a-fA-F]{1,8})\s*,\s*0x([0-9a-fA-F]{1,4})\s*,\s*0x([0-9a-fA-F]{1,4})\s*,"
    r"\s*\{((?:\s*0x[0-9a-fA-F]{1,2}\s*,){7}\s*0x[0-9a-fA-F]{1,2}\s*)\}\s*\}$")
C_NAME = re.compile(r"^g[A-Z][A-Za-z0-9]*Guid$")


def parse_init(text):
    """A C GUID initializer to the GUID's registry text, or None."""
    m = GUID_INIT.match(text.strip())
    if not m:
        return None
    d4 = [int(b, 16) for b in m.group(4).split(",")]
    return "%08X-%04X-%04X-%02X%02X-%s" % (int(m.group(1), 16), int(m.group(2), 16),
                                           int(m.group(3), 16), d4[0], d4[1],
                                           "".join("%02X" % b for b in d4[2:]))


def read_dec(path):
    """(defines, entries): entries are (section, name, value text, line)."""
    try:
        with open(path, encoding="ascii") as f:
            lines = f.read().splitlines()
    except (OSError, UnicodeDecodeError) as e:
        raise BadInput("%s: cannot be read (%s)" % (path, e))
    section, defines, entries = None, {}, []
    for n, raw in enumerate(lines, 1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("["):
            section = line.strip("[]").split(".")[0].strip()
            continue
        if "=" not in line:
            entries.append((section, line, None, n))
            continue
        name, value = (s.strip() for s in line.split("=", 1))
        if section == "Defines":
            defines[name] = value
        else:
            entries.append((section, name, value, n))
    return defines, entries


def header_guids(include):
    """{header path: ({macro: guid}, [extern names])} for every header."""
    out = {}
    for folder, _, files in os.walk(include):
        for name in sorted(files):
            if not name.endswith(".h"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="ascii") as f:
                text = f.read().replace("\\\n", " ")
            macros = {}
            for m in re.finditer(r"^#define\s+(\w+_GUID)\s+(\{.*\})\s*$", text, re.M):
                macros[m.group(1)] = parse_init(m.group(2)) or "malformed"
            externs = re.findall(r"^extern\s+EFI_GUID\s+(\w+)\s*;", text, re.M)
            out[os.path.relpath(path, os.path.dirname(include))] = (macros, externs)
    return out


def module_guids(root):
    """Every GUID the module's sources write as MakeGuid / MakeHobName text."""
    found = set()
    for folder, _, files in os.walk(os.path.join(root, "module")):
        for name in files:
            if name.endswith((".h", ".cpp")):
                with open(os.path.join(folder, name), encoding="utf-8") as f:
                    for g in re.findall(r'Make(?:Hob)?(?:Guid|Name)\("([0-9A-Fa-f-]{36})"',
                                        f.read()):
                        found.add(g.upper())
    return found


def check_dec(pkg, root):
    faults = []
    name = os.path.basename(os.path.normpath(pkg))
    dec = os.path.join(pkg, name + ".dec")
    if not os.path.isfile(dec):
        raise BadInput("%s: no %s.dec in the package folder" % (pkg, name))
    defines, entries = read_dec(dec)
    where = os.path.basename(dec)
    if defines.get("PACKAGE_NAME") != name:
        faults.append("%s: PACKAGE_NAME is %r, not the folder's name %r" % (
            where, defines.get("PACKAGE_NAME"), name))
    seen_values = {}
    try:
        seen_values[str(uuid.UUID(defines.get("PACKAGE_GUID", ""))).upper()] = "PACKAGE_GUID"
    except ValueError:
        faults.append("%s: PACKAGE_GUID %r is not a GUID" % (where, defines.get("PACKAGE_GUID")))
    for key in ("DEC_SPECIFICATION", "PACKAGE_VERSION"):
        if key not in defines:
            faults.append("%s: [Defines] has no %s" % (where, key))
    if not os.path.isdir(os.path.join(pkg, "Include")):
        faults.append("%s: no Include folder" % pkg)
    declared = {}
    for section, cname, value, line in entries:
        at = "%s:%d" % (where, line)
        if section not in ("Guids", "Ppis", "Includes"):
            faults.append("%s: entry in unexpected section [%s]" % (at, section))
            continue
        if section == "Includes":
            continue
        if value is None or not C_NAME.match(cname):
            faults.append("%s: %r is not a C name of the form gXxxGuid" % (at, cname))
            continue
        guid = parse_init(value)
        if guid is None:
            faults.append("%s: %s: %r is not a GUID initializer" % (at, cname, value))
            continue
        if cname in declared:
            faults.append("%s: %s is declared twice" % (at, cname))
        if guid in seen_values:
            faults.append("%s: %s has the value of %s (%s)" % (at, cname, seen_values[guid], guid))
        seen_values[guid] = cname
        declared[cname] = guid
    headers = header_guids(os.path.join(pkg, "Include"))
    owner = {}
    for path, (macros, externs) in sorted(headers.items()):
        for macro, guid in macros.items():
            if guid == "malformed":
                faults.append("%s: %s is not a GUID initializer" % (path, macro))
            elif guid not in declared.values():
                faults.append("%s: %s (%s) is declared in no .dec entry" % (path, macro, guid))
        for cname in externs:
            if cname in owner:
                faults.append("%s: %s is declared by %s too" % (path, cname, owner[cname]))
            owner[cname] = path
            if cname not in declared:
                faults.append("%s: extern %s has no .dec entry" % (path, cname))
            elif declared[cname] not in macros.values():
                faults.append("%s: %s is %s in the .dec, which no #define of the header gives" % (
                    path, cname, declared[cname]))
    for cname in declared:
        if cname not in owner:
            faults.append("%s: %s is declared by no header" % (where, cname))
    if root is not None:
        known = module_guids(root)
        for cname, guid in declared.items():
            if guid not in known:
                faults.append("%s: %s (%s) is no GUID of the module's sources" % (
                    where, cname, guid))
    return faults, {"guids": len(declared), "headers": len(headers)}


def compilers():
    """(label, command prefix, must-hold) for the header checks."""
    for tool in ("clang", "gcc"):
        if shutil.which(tool) is None:
            raise BadInput("%s is not installed (scripts/setup.sh installs it)" % tool)
    return [
        ("IA32 clang, MSVC layout", ["clang", "--target=i686-pc-windows-msvc"]),
        ("IA32 gcc -malign-double", ["gcc", "-m32", "-malign-double"]),
        ("X64 gcc", ["gcc", "-m64"]),
    ]


def compile_alone(prefix, header, include, stand_in, work):
    src = os.path.join(work, "alone.c")
    with open(src, "w") as f:
        f.write("#include <%s>\n" % header)
    cmd = prefix + ["-std=c99", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                    "-I", stand_in, "-I", include, src]
    r = subprocess.run(cmd, capture_output=True, text=True)
    return r.returncode == 0, (r.stderr.strip().splitlines() or [""])


def check_headers(pkg, stand_in):
    include = os.path.join(pkg, "Include")
    if not os.path.isdir(include):
        raise BadInput("%s: no Include folder" % pkg)
    if not os.path.isfile(os.path.join(stand_in, "PiPei.h")):
        raise BadInput("%s: no PiPei.h" % stand_in)
    headers = sorted(os.path.relpath(os.path.join(d, f), include).replace(os.sep, "/")
                     for d, _, files in os.walk(include) for f in files if f.endswith(".h"))
    faults, rows = [], []
    work = tempfile.mkdtemp(prefix="check-package-")
    try:
        for label, prefix in compilers():
            for h in headers:
                ok, err = compile_alone(prefix, h, include, stand_in, work)
                rows.append({"compiler": label, "header": h, "ok": ok})
                if not ok:
                    faults.append("%s: does not compile alone (%s): %s" % (h, label, err[0]))
        # The other layout rule: 64-bit fields aligned to 4 bytes.
        for h in headers:
            with open(os.path.join(include, h), encoding="ascii") as f:
                wide = re.search(r"^\s*UINT64\s", f.read(), re.M) is not None
            ok, err = compile_alone(["gcc", "-m32"], h, include, stand_in, work)
            rows.append({"compiler": "IA32 gcc without -malign-double", "header": h,
                         "ok": ok, "refusalExpected": wide})
            if wide and ok:
                faults.append("%s: compiles with 64-bit fields aligned to 4 bytes; its checks "
                              "must refuse that layout" % h)
            elif not wide and not ok:
                faults.append("%s: has no 64-bit field but does not compile with gcc -m32: %s" %
                              (h, err[0]))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return faults, {"headers": len(headers), "compiles": rows}


def main():
    ap = argparse.ArgumentParser(description="Check the consumer package PlatformPeiPkg.")
    sub = ap.add_subparsers(dest="command", required=True)
    d = sub.add_parser("dec", help="the declaration and the headers' GUIDs")
    d.add_argument("package")
    d.add_argument("--module", help="the repository, to hold the GUIDs against the module")
    h = sub.add_parser("headers", help="every header compiles alone")
    h.add_argument("package")
    h.add_argument("--stand-in", required=True, help="folder of the stand-in PiPei.h")
    for p in (d, h):
        p.add_argument("--json", action="store_true", help="print the report as JSON")
    args = ap.parse_args()
    try:
        if args.command == "dec":
            faults, report = check_dec(args.package, args.module)
        else:
            faults, report = check_headers(args.package, args.stand_in)
    except BadInput as e:
        print("check_package.py: %s" % e, file=sys.stderr)
        return 2
    report["faults"] = faults
    if args.json:
        json.dump(report, sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        for f in faults:
            print(f)
        if args.command == "dec":
            print("%s: %d GUIDs, %d headers: %s" % (
                args.package, report["guids"], report["headers"],
                "sound" if not faults else "%d faults" % len(faults)))
        else:
            refused = [r["header"] for r in report["compiles"] if r.get("refusalExpected")]
            print("%d headers compile alone in C99 for IA32 (clang MSVC layout, gcc "
                  "-malign-double) and X64 (gcc); %d refuse gcc -m32 without -malign-double: %s" % (
                      report["headers"], len(refused), "ok" if not faults else
                      "%d faults" % len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The EDK2 packages of the firmware build hold together, and the check the
build runs on them refuses a package that EDK2 would turn into another FFS
file than the build's (docs/edk2.md).

Needs build/firmware (./scripts/build.sh firmware). Makes a second firmware
build with a two-PPI depex in build/firmware-depex, so that the package's
.depex is held against the depex section fvtool made from the same list.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "scripts", "edk2_package.py")
BUILD = os.path.join(ROOT, "build", "firmware")
DEPEX_BUILD = os.path.join(ROOT, "build", "firmware-depex")
# Memory discovered, then the module's own setting PPI: any two GUIDs do.
DEPEX = ["F894643D-C449-42D1-8EA8-85BDD8C65BDE", "24C4C504-FD7E-4918-817F-33929762E543"]


def check(inf, ffs):
    proc = subprocess.run([sys.executable, TOOL, "check", inf, "--ffs", ffs],
                          capture_output=True, text=True)
    return proc.returncode, proc.stderr


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def edit_text(path, old, new):
    edit_bytes(path, old.encode(), new.encode(), count=-1)


def edit_bytes(path, old, new, count=1):
    data = read(path)
    assert old in data, (path, old)
    write(path, data.replace(old, new, count))


def drop_codeview(path):
    """Turns the image's CodeView debug entry into one of another type."""
    data = bytearray(read(path))
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    rva, size = struct.unpack_from("<II", data, pe + 24 + 96 + 8 * 6)
    for at in range(rva + 12, rva + size, 28):  # the Type fields; flat image: offset = RVA
        if struct.unpack_from("<I", data, at)[0] == 2:
            struct.pack_into("<I", data, at, 0x11)
    write(path, data)


class Edk2Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILD, "edk2", "PlatformPei", "PlatformPei.inf")):
            raise unittest.SkipTest("no build/firmware/edk2: run ./scripts/build.sh firmware first")
        subprocess.run(["cmake", "--preset", "firmware", "-B", DEPEX_BUILD,
                        "-DPEI_FFS_DEPEX=" + ";".join(DEPEX)], check=True, cwd=ROOT,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", DEPEX_BUILD, "--target", "edk2_package_PlatformPei",
                        "--", "--quiet"], check=True, cwd=ROOT, stdout=subprocess.DEVNULL)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(DEPEX_BUILD, ignore_errors=True)

    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp)

    def test_built_packages_hold_together(self):
        cases = [
            ("module", BUILD, "PlatformPei"),
            ("companion", BUILD, "Companion"),
            ("module with a depex", DEPEX_BUILD, "PlatformPei"),
        ]
        for label, build, name in cases:
            with self.subTest(label):
                inf = os.path.join(build, "edk2", name, name + ".inf")
                self.assertEqual(check(inf, os.path.join(build, name + ".ffs")), (0, ""))
        self.assertNotIn(b"PEI_DEPEX", read(os.path.join(BUILD, "edk2", "PlatformPei", "PlatformPei.inf")))
        self.assertIn(b"PEI_DEPEX|PlatformPei.depex|*",
                      read(os.path.join(DEPEX_BUILD, "edk2", "PlatformPei", "PlatformPei.inf")))
        # The depex changes the FFS file, never the image.
        self.assertEqual(read(os.path.join(BUILD, "PlatformPei.efi")), read(os.path.join(DEPEX_BUILD, "PlatformPei.efi")))

    def test_wrong_packages_are_refused(self):
        pkg = os.path.join(self.tmp, "PlatformPei")
        inf = os.path.join(pkg, "PlatformPei.inf")
        efi = os.path.join(pkg, "PlatformPei.efi")
        depex = os.path.join(pkg, "PlatformPei.depex")
        ffs = os.path.join(DEPEX_BUILD, "PlatformPei.ffs")
        guid = "89F10049-DD0E-48A3-A3CA-5B12EF8B8637"
        cases = [
            # The INF against the FFS file's header and sections
            ("another FILE_GUID", lambda: edit_text(inf, guid, guid[:-1] + "6"),
             "is not the FFS file's name"),
            ("another BASE_NAME", lambda: edit_text(inf, "BASE_NAME      = PlatformPei", "BASE_NAME = Platform"),
             "is not the FFS file's UI name"),
            ("another VERSION_STRING", lambda: edit_text(inf, "= 1.0", "= 1.1"), "is not the FFS file's version"),
            ("not a PEIM", lambda: edit_text(inf, "= PEIM", "= PEI_CORE"), "MODULE_TYPE is PEI_CORE"),
            ("no FILE_GUID", lambda: edit_text(inf, "FILE_GUID", "#"), "[Defines] has no FILE_GUID"),
            ("FILE_GUID not a GUID", lambda: edit_text(inf, guid, "PlatformPei"),
             "FILE_GUID: 'PlatformPei' is not a GUID"),
            # The files
            ("the depex missing", lambda: os.remove(depex), "names PlatformPei.depex, which is not in"),
            ("a depex byte changed", lambda: edit_bytes(depex, b"\x03\x08", b"\x04\x08"),
             "the PEI_DEPEX file differs from the FFS file's PEI_DEPEX section"),
            ("the depex left out of the INF", lambda: edit_text(inf, "PEI_DEPEX|", "# "),
             "the FFS file has a PEI_DEPEX section, the INF no PEI_DEPEX file"),
            ("another image", lambda: shutil.copy(os.path.join(BUILD, "Companion.efi"), efi),
             "the PE32 file differs from the FFS file's PE32 section"),
            # The debug record
            ("no CodeView record", lambda: drop_codeview(efi), "has 0 CodeView debug records"),
            ("a folder in the name", lambda: edit_bytes(efi, b"PlatformPei.pdb\0", b"b/PlatformPei.pd\0"),
             "the image's CodeView record names 'b/PlatformPei.pd', not 'PlatformPei.pdb'"),
        ]
        for label, damage, message in cases:
            with self.subTest(label):
                shutil.rmtree(pkg, ignore_errors=True)
                shutil.copytree(os.path.join(DEPEX_BUILD, "edk2", "PlatformPei"), pkg)
                damage()
                status, err = check(inf, ffs)
                self.assertEqual(status, 1, err)
                self.assertIn(message, err)

    def test_remaking_without_a_depex_removes_the_old_one(self):
        pkg = os.path.join(self.tmp, "PlatformPei")
        shutil.copytree(os.path.join(DEPEX_BUILD, "edk2", "PlatformPei"), pkg)
        subprocess.run([sys.executable, TOOL, "make", "--name", "PlatformPei", "--image",
                        os.path.join(BUILD, "PlatformPei.efi"), "--guid",
                        "89F10049-DD0E-48A3-A3CA-5B12EF8B8637", "-o", pkg], check=True,
                       stdout=subprocess.DEVNULL)
        self.assertFalse(os.path.exists(os.path.join(pkg, "PlatformPei.depex")))
        self.assertEqual(check(os.path.join(pkg, "PlatformPei.inf"), os.path.join(BUILD, "PlatformPei.ffs")),
                         (0, ""))

    def test_unreadable_inputs_stop_with_status_2(self):
        short = os.path.join(self.tmp, "short.ffs")
        write(short, b"\0" * 10)
        inf = os.path.join(BUILD, "edk2", "PlatformPei", "PlatformPei.inf")
        for label, args, message in [
            ("short FFS file", [inf, "--ffs", short], "shorter than an FFS header"),
            ("no INF", [os.path.join(self.tmp, "none.inf"), "--ffs", short], "cannot read"),
        ]:
            with self.subTest(label):
                proc = subprocess.run([sys.executable, TOOL, "check", *args], capture_output=True, text=True)
                self.assertEqual(proc.returncode, 2, proc.stderr)
                self.assertIn(message, proc.stderr)


if __name__ == "__main__":
    unittest.main()

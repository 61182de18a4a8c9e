#!/usr/bin/env python3
"""The consumer package the firmware build leaves (build/firmware/edk2/
PlatformPeiPkg) passes its checks, and the checks refuse damaged copies of
it: one row per fault, each naming the place (scripts/check_package.py).

Needs build/firmware (./scripts/build.sh firmware).
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "scripts", "check_package.py")
BUILT = os.path.join(ROOT, "build", "firmware", "edk2", "PlatformPeiPkg")
STAND_IN = os.path.join(ROOT, "package", "stand-in")


def run(*args):
    proc = subprocess.run([sys.executable, TOOL] + list(args), capture_output=True, text=True)
    return proc.returncode, proc.stdout + proc.stderr


def edit(path, old, new):
    with open(path) as f:
        text = f.read()
    assert old in text, (path, old)
    with open(path, "w") as f:
        f.write(text.replace(old, new, 1))


SETTING = "Include/Ppi/Setting.h"
DEC = "PlatformPeiPkg.dec"
SETTING_INIT = "{ 0x24c4c504, 0xfd7e, 0x4918, { 0x81, 0x7f, 0x33, 0x92, 0x97, 0x62, 0xe5, 0x43 } }"

# (name, file, text, replacement, what the fault line must say)
DEC_FAULTS = [
    ("duplicate value", DEC, "gGpioReadyPpiGuid              = { 0xb5fec9fa",
     "gGpioReadyPpiGuid              = { 0x24c4c504, 0xfd7e, 0x4918, { 0x81, 0x7f, 0x33, 0x92, "
     "0x97, 0x62, 0xe5, 0x43 } }\n  gUnusedGuid = { 0xb5fec9fa", "has the value of gSettingPpiGuid"),
    ("malformed initializer", DEC, "{ 0x24c4c504, 0xfd7e, 0x4918, { 0x81,",
     "{ 0x24c4c504, 0xfd7e, 0x4918, { 0x81, 0x99,", "is not a GUID initializer"),
    ("bad C name", DEC, "gSettingPpiGuid ", "SettingPpi ", "is not a C name"),
    ("package GUID", DEC, "5FDB11F6-B979-4C47-BA3E-EDE5F2ABEC66", "5FDB11F6-B979",
     "PACKAGE_GUID"),
    ("header value differs", SETTING, "0x24c4c504, 0xfd7e", "0x24c4c505, 0xfd7e",
     "is declared in no .dec entry"),
    ("extern without entry", SETTING, "extern EFI_GUID  gSettingPpiGuid;",
     "extern EFI_GUID  gSettingPpiGuid;\nextern EFI_GUID  gNowhereGuid;", "gNowhereGuid has no .dec entry"),
    ("entry without header", SETTING, "extern EFI_GUID  gSettingPpiGuid;", "",
     "gSettingPpiGuid is declared by no header"),
]


class ConsumerPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.isfile(os.path.join(BUILT, DEC)):
            raise unittest.SkipTest("%s is missing (./scripts/build.sh firmware)" % BUILT)

    def copy(self):
        work = tempfile.mkdtemp(prefix="pkg-")
        self.addCleanup(shutil.rmtree, work, True)
        pkg = os.path.join(work, "PlatformPeiPkg")
        shutil.copytree(BUILT, pkg)
        return pkg

    def test_the_built_package_is_sound(self):
        status, out = run("dec", BUILT, "--module", ROOT)
        self.assertEqual(status, 0, out)
        self.assertIn("sound", out)

    def test_every_header_compiles_alone_and_refuses_the_other_layout(self):
        status, out = run("headers", BUILT, "--stand-in", STAND_IN)
        self.assertEqual(status, 0, out)

    def test_damaged_declarations_are_refused(self):
        for name, path, old, new, says in DEC_FAULTS:
            with self.subTest(name):
                pkg = self.copy()
                edit(os.path.join(pkg, path), old, new)
                status, out = run("dec", pkg, "--module", ROOT)
                self.assertEqual(status, 1, out)
                self.assertIn(says, out)

    def test_a_guid_the_module_does_not_name_is_refused(self):
        pkg = self.copy()
        edit(os.path.join(pkg, DEC), SETTING_INIT, SETTING_INIT.replace("0xe5, 0x43", "0xe5, 0x44"))
        edit(os.path.join(pkg, SETTING), "0xe5, 0x43 } }", "0xe5, 0x44 } }")
        self.assertEqual(run("dec", pkg)[0], 0)
        status, out = run("dec", pkg, "--module", ROOT)
        self.assertEqual(status, 1, out)
        self.assertIn("gSettingPpiGuid (24C4C504-FD7E-4918-817F-33929762E544) is no GUID of the "
                      "module's sources", out)

    def test_a_header_that_loses_a_layout_check_is_refused(self):
        # Without its alignment check a header with 64-bit fields compiles
        # under the other layout rule: the header check must say so.
        pkg = self.copy()
        path = os.path.join(pkg, "Include", "Guid", "DataArea.h")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(re.sub(r"^STATIC_ASSERT \(ALIGNOF.*\n", "", text, flags=re.M))
        status, out = run("headers", pkg, "--stand-in", STAND_IN)
        self.assertEqual(status, 1, out)
        self.assertIn("Guid/DataArea.h: compiles with 64-bit fields aligned to 4 bytes", out)

    def test_missing_inputs_stop_with_status_2(self):
        self.assertEqual(run("dec", os.path.join(ROOT, "no-such-package"))[0], 2)
        self.assertEqual(run("headers", BUILT, "--stand-in", ROOT)[0], 2)


if __name__ == "__main__":
    unittest.main()

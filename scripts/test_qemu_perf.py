#!/usr/bin/env python3
"""Tests of what scripts/qemu_perf.py writes into the variable flash: the
module's store region (decoded by peisim, which shares nothing with the
script), EDK2's authenticated variable store (held to its layout) and the
companion's table. The boots themselves are not run here."""
import json
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import edk2_var_store  # noqa: E402
import qemu_perf  # noqa: E402

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
PEISIM = os.path.join(ROOT, "build", "host", "peisim")
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"


class ModuleStore(unittest.TestCase):
    def dump(self, region):
        if not os.path.exists(PEISIM):
            self.skipTest("build/host/peisim is not built")
        with tempfile.NamedTemporaryFile(suffix=".bin") as f:
            f.write(region)
            f.flush()
            out = subprocess.run([os.path.join(ROOT, "scripts", "run-i386"), PEISIM, "store",
                                  "dump", f.name, "--json"], capture_output=True, text=True,
                                 check=True).stdout
        return json.loads(out)

    def test_records_decode_as_the_module_reads_them(self):
        for records in (16, None):
            with self.subTest(records=records):
                region, n = qemu_perf.qnvs_region(records)
                self.assertEqual(len(region), qemu_perf.STORE_SIZE)
                dump = self.dump(region)
                self.assertTrue(dump["headerCurrent"])
                self.assertEqual(dump["stop"]["why"], "erased")
                got = dump["records"]
                self.assertEqual(len(got), n)
                if records is None:
                    # As many as fit: one more would not.
                    self.assertEqual(n, 550)
                    end = int(got[-1]["offset"], 16) + got[-1]["length"]
                    self.assertGreater(end + len(qemu_perf.qnvs_record(n)), qemu_perf.STORE_SIZE)
                for i, r in enumerate(got):
                    self.assertEqual(int(r["id"], 16), qemu_perf.FIRST_ID + i)
                    self.assertEqual(int(r["type"], 16), 0x05)
                    self.assertEqual(int(r["attributes"], 16), qemu_perf.ATTRIBUTES)
                    self.assertEqual(bytes.fromhex(r["data"]), qemu_perf.record_data(i))
                    self.assertEqual(r.get("guid"),
                                     "{%s}" % qemu_perf.PEER_GUID if i == 0 else None)

    def test_too_many_records_are_refused(self):
        with self.assertRaises(qemu_perf.Failure):
            qemu_perf.qnvs_region(551)


class Edk2Store(unittest.TestCase):
    def flash(self):
        if not os.path.exists(OVMF_VARS):
            self.skipTest(OVMF_VARS + " is not installed")
        with open(OVMF_VARS, "rb") as f:
            return bytearray(f.read())

    def test_variables_follow_the_store_header_on_4_byte_boundaries(self):
        flash = self.flash()
        variables = [("A", qemu_perf.PEER_GUID, 7, b"\x01"),
                     ("Setting0201", qemu_perf.PEER_GUID, 3, bytes(range(44)))]
        used = edk2_var_store.fill_store(flash, variables)
        start, end = edk2_var_store.store_bounds(flash)
        self.assertEqual(start, 0x48 + 28)
        at = start
        for name, guid, attributes, data in variables:
            self.assertEqual(at % 4, 0)
            (start_id, state, _, attr, _, _, _, name_size, data_size,
             vendor) = edk2_var_store.VARIABLE_HEADER.unpack_from(flash, at)
            self.assertEqual((start_id, state, attr), (0x55AA, 0x3F, attributes))
            self.assertEqual(uuid.UUID(bytes_le=vendor), uuid.UUID(guid))
            body = at + 60
            self.assertEqual(flash[body:body + name_size], (name + "\0").encode("utf-16-le"))
            self.assertEqual(flash[body + name_size:body + name_size + data_size], data)
            at = (body + name_size + data_size + 3) & ~3
        self.assertEqual(at - start, used)
        self.assertEqual(flash[at:end], b"\xff" * (end - at), "the rest of the store stays erased")

    def test_a_store_too_small_is_refused(self):
        flash = self.flash()
        big = [("V%d" % i, qemu_perf.PEER_GUID, 7, bytes(4000)) for i in range(80)]
        with self.assertRaises(edk2_var_store.StoreError):
            edk2_var_store.fill_store(flash, big)

    def test_flash_of_another_kind_is_refused(self):
        with self.assertRaises(edk2_var_store.StoreError):
            edk2_var_store.fill_store(bytearray(b"\xff" * 0x1000), [])


class Table(unittest.TestCase):
    def test_layout_matches_the_companions(self):
        table = qemu_perf.perf_table(550)
        self.assertEqual(table[:8], b"PEERPERF")
        count, calls = struct.unpack_from("<II", table, 8)
        self.assertEqual((count, calls), (4, 2))
        self.assertEqual(len(table), 32 + 64 * count)
        ids = [struct.unpack_from("<I", table, 32 + 64 * k)[0] for k in range(count)]
        self.assertEqual(ids, [0x200, 0x200 + 275, 0x200 + 549, 0x200 + 550])
        name = table[36:36 + 60].decode("utf-16-le").split("\0")[0]
        self.assertEqual(name, "Setting0200")


class Cut(unittest.TestCase):
    def test_counts_between_markers_leave_the_markers_out(self):
        begin, end = 0x1000, 0x2000
        pcs = [5, begin, begin + 1, 7, 8, 9, end, end + 2, 10, begin, 11, end]
        self.assertEqual(qemu_perf.cut(pcs, begin, end), [3, 1])


if __name__ == "__main__":
    unittest.main()

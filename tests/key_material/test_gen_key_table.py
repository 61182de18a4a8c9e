"""The key-table generator: what it makes of good key files and how it stops
the build on bad ones. Keys are built here as DER by hand, so the checks do
not depend on the generator's own reader or on any outside tool."""

import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import base64

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
GENERATOR = os.path.join(ROOT, "scripts", "gen_key_table.py")
FIRMWARE_IMAGE = os.path.join(ROOT, "build", "firmware", "PlatformPei.efi")

sys.path.insert(0, os.path.join(ROOT, "scripts"))
import gen_key_table  # noqa: E402


# ---- DER, written out by hand ----

def der(tag, body):
    n = len(body)
    if n < 0x80:
        length = bytes([n])
    else:
        raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(raw)]) + raw
    return bytes([tag]) + length + body


def der_int(value):
    raw = value.to_bytes(max(1, (value.bit_length() + 8) // 8), "big")  # leading 0 keeps it positive
    return der(0x02, raw)


def der_oid(text):
    arcs = [int(a) for a in text.split(".")]
    out = bytes([arcs[0] * 40 + arcs[1]])
    for a in arcs[2:]:
        chunk = [a & 0x7F]
        a >>= 7
        while a:
            chunk.insert(0, 0x80 | (a & 0x7F))
            a >>= 7
        out += bytes(chunk)
    return der(0x06, out)


def pkcs1(modulus, exponent):
    return der(0x30, der_int(modulus) + der_int(exponent))


def spki(modulus, exponent, oid="1.2.840.113549.1.1.1"):
    algorithm = der(0x30, der_oid(oid) + der(0x05, b""))
    return der(0x30, algorithm + der(0x03, b"\x00" + pkcs1(modulus, exponent)))


def pem(label, body):
    text = base64.b64encode(body).decode()
    lines = [text[i : i + 64] for i in range(0, len(text), 64)]
    return "-----BEGIN %s-----\n%s\n-----END %s-----\n" % (label, "\n".join(lines), label)


def modulus_of_bits(bits, seed):
    rng = random.Random(seed)
    return rng.getrandbits(bits) | (1 << (bits - 1)) | 1


# ---- Reading the generated source back ----

def generated_slots(text):
    """Per slot: (GUID initializer text, 256 modulus bytes, 256 exponent
    bytes, word0, word1), read from the generated C++ source."""
    slots = []
    for block in re.split(r"    // Slot \d+\n", text)[1:]:
        guid = re.search(r"\{0x[0-9A-F]+, 0x[0-9A-F]+, 0x[0-9A-F]+, \{[^}]*\}\}", block).group(0)
        arrays = re.findall(r"\{\n((?:\s+(?:0x[0-9A-F]{2}, )*0x[0-9A-F]{2},\n)+)\s+\}", block)
        modulus, exponent = [bytes(int(b, 16) for b in re.findall(r"0x([0-9A-F]{2})", a)) for a in arrays[:2]]
        words = re.findall(r"^\s+(0x[0-9A-F]+|\d+),$", block, re.M)
        slots.append((guid, modulus, exponent, int(words[-2], 0), int(words[-1], 0)))
    return slots


class Generator(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.keys = os.path.join(self.dir, "keys")
        os.mkdir(self.keys)
        self.out = os.path.join(self.dir, "key_table_data.cpp")
        self.moduli = [modulus_of_bits(2048, slot) for slot in range(25)]
        for slot, m in enumerate(self.moduli):
            self.write(slot, pem("PUBLIC KEY", spki(m, 65537)))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, slot, text, name=None):
        path = os.path.join(self.keys, name or "slot-%02d.pem" % slot)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_generator(self):
        return subprocess.run(
            [sys.executable, GENERATOR, "--keys-dir", self.keys, "--output", self.out],
            capture_output=True, text=True)

    def generated(self):
        result = self.run_generator()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.out) as f:
            return f.read()

    def test_table_holds_each_slots_key_big_endian_with_its_guid_and_words(self):
        # Slot 4 as a PKCS#1 key: both forms give the same table bytes.
        self.write(4, pem("RSA PUBLIC KEY", pkcs1(self.moduli[4], 65537)))
        text = self.generated()
        slots = generated_slots(text)
        self.assertEqual(len(slots), 25)
        exponent = bytes(253) + b"\x01\x00\x01"
        for slot, (guid, modulus, exp, word0, word1) in enumerate(slots):
            with self.subTest(slot=slot):
                self.assertEqual(modulus, self.moduli[slot].to_bytes(256, "big"))
                self.assertEqual(exp, exponent)
                self.assertEqual(word0, 512)
                self.assertEqual(word1, gen_key_table.SLOTS[slot][1])
        self.assertEqual(slots[0][0], "{0x7EC6C2B0, 0x3FE3, 0x42A0, {0xA3, 0x16, 0x22, 0xDD, 0x05, 0x17, 0xC1, 0xE8}}")
        self.assertEqual(slots[1][4], 0x221)
        # Emitted once, published twice.
        self.assertEqual(text.count("constexpr KEY_TABLE KeyTable = kKeyTableContent;"), 1)
        self.assertEqual(text.count("constexpr KEY_TABLE KeyTableCopy = kKeyTableContent;"), 1)
        self.assertIn("// End slot: all zero.\n    {},\n}};", text)

    def test_bad_key_file_stops_the_build_naming_the_file(self):
        m = self.moduli[7]
        cases = [
            ("not RSA", pem("PUBLIC KEY", spki(m, 65537, oid="1.2.840.10045.2.1")), "not an RSA key"),
            ("1024 bits", pem("PUBLIC KEY", spki(modulus_of_bits(1024, 1), 65537)), "1024 bits, not 2048"),
            ("2047 bits", pem("PUBLIC KEY", spki(modulus_of_bits(2047, 2), 65537)), "2047 bits, not 2048"),
            ("4096 bits", pem("RSA PUBLIC KEY", pkcs1(modulus_of_bits(4096, 3), 65537)), "4096 bits"),
            ("exponent 3", pem("PUBLIC KEY", spki(m, 3)), "exponent is 3, not 65537"),
            ("exponent 65539", pem("RSA PUBLIC KEY", pkcs1(m, 65539)), "exponent is 65539"),
            ("private key", pem("PRIVATE KEY", b"\x30\x00"), "private key"),
            ("certificate", pem("CERTIFICATE", spki(m, 65537)), "not an RSA public key"),
            ("no PEM block", "just text\n", "no PEM block"),
            ("bad base64", "-----BEGIN PUBLIC KEY-----\n@@@@\n-----END PUBLIC KEY-----\n", "base64"),
            ("DER cut short", pem("PUBLIC KEY", spki(m, 65537)[:-40]), "DER"),
            ("trailing bytes", pem("PUBLIC KEY", spki(m, 65537) + b"\x00"), "after"),
            ("two keys", pem("PUBLIC KEY", spki(m, 65537)) * 2, "more than one PEM block"),
        ]
        for name, text, reason in cases:
            with self.subTest(name):
                path = self.write(7, text)
                result = self.run_generator()
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(path, result.stderr)
                self.assertIn(reason, result.stderr)
                self.assertFalse(os.path.exists(self.out), "no table from a bad key")

    def test_missing_or_stray_key_file_stops_the_build_naming_the_file(self):
        os.remove(os.path.join(self.keys, "slot-13.pem"))
        result = self.run_generator()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(os.path.join(self.keys, "slot-13.pem") + ": is missing", result.stderr)

        self.write(13, pem("PUBLIC KEY", spki(self.moduli[13], 65537)))
        self.write(0, pem("PUBLIC KEY", spki(self.moduli[0], 65537)), name="slot-25.pem")
        result = self.run_generator()
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("slot-25.pem", result.stderr)

    def test_missing_keys_directory_stops_the_build_naming_it(self):
        missing = os.path.join(self.dir, "no-such-keys")
        result = subprocess.run(
            [sys.executable, GENERATOR, "--keys-dir", missing, "--output", self.out],
            capture_output=True, text=True)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn("gen_key_table: %s: " % missing, result.stderr)
        self.assertNotIn("Traceback", result.stderr)
        self.assertFalse(os.path.exists(self.out))


class CommittedKeys(unittest.TestCase):
    def test_committed_keys_are_public_and_make_a_table(self):
        keys = os.path.join(ROOT, "keys")
        for name in os.listdir(keys):
            with open(os.path.join(keys, name)) as f:
                self.assertNotIn("PRIVATE", f.read(), name)
        self.assertEqual(len(gen_key_table.load_keys(keys)), 25)

    @unittest.skipUnless(os.path.exists(FIRMWARE_IMAGE), "firmware image not built")
    def test_firmware_image_holds_two_copies_of_the_table(self):
        moduli = gen_key_table.load_keys(os.path.join(ROOT, "keys"))
        with open(FIRMWARE_IMAGE, "rb") as f:
            image = f.read()
        for slot in (0, 24):
            with self.subTest(slot=slot):
                self.assertEqual(image.count(moduli[slot]), 2)
        first_guid = bytes.fromhex("B0C2C67EE33FA042A31622DD0517C1E8")
        self.assertEqual(image.count(first_guid + moduli[0]), 2)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Builds the module's constant key table from the RSA public key files.

Each of the 25 filled slots of the key table takes its key from
<keys-dir>/slot-NN.pem (NN = 00 .. 24), a PEM file holding either a
SubjectPublicKeyInfo ("BEGIN PUBLIC KEY") or a PKCS#1 RSAPublicKey
("BEGIN RSA PUBLIC KEY"). Every key must be RSA with a 2048-bit modulus and
the public exponent 65537; anything else stops the build with a message that
names the file.

The output is one C++ source that defines the table content once and the two
published copies from it (KeyTable and KeyTableCopy).

Usage: gen_key_table.py --keys-dir DIR --output FILE
"""

import argparse
import base64
import binascii
import os
import re
import sys

MODULUS_BITS = 2048
MODULUS_BYTES = MODULUS_BITS // 8
EXPONENT = 65537
RSA_ENCRYPTION_OID = "1.2.840.113549.1.1.1"

# Slot order, KeyGuid and the word at offset 1044 of each filled slot.
SLOTS = [
    ("7EC6C2B0-3FE3-42A0-A316-22DD0517C1E8", 0x121),
    ("59B3E2F6-4E42-41F3-B1F4-446A84BFC6D0", 0x221),
    ("F6BAA1AC-39BC-4066-92F3-2471D1E7C5C6", 0x221),
    ("F4DD8E34-3011-40FE-A0B0-6D1FA21F2371", 0x121),
    ("3FC7228D-D3F7-47AF-B8BC-DABCB41252AD", 0x121),
    ("233AE3FB-DA68-4FD4-92CB-A6229A611D6F", 0x121),
    ("FD041960-0DC8-4B9F-8225-BBA9E37C71E0", 0x121),
    ("D7AD7296-FDC0-437E-AADA-EE784495DFE3", 0x121),
    ("D2954C7B-C4B7-4C85-8B74-BF34E363014E", 0x221),
    ("9CA4070B-F9C9-4CF0-AF42-799C2A93D9F5", 0x221),
    ("4D583FD3-F80E-4055-A145-9BEC16CB33B0", 0x221),
    ("50DB5F71-D62F-4CDD-9F4F-6ED51395D69D", 0x221),
    ("87C1BBDE-0FA7-4B63-BD20-46CD6C8A701D", 0x221),
    ("5034BAC4-0814-4F53-8050-7E20990D1638", 0x221),
    ("C22D63F4-F182-40FC-B238-E5F89FBF3B87", 0x221),
    ("7439ED9E-70D3-4B65-9E33-1963A7AD3C37", 0x121),
    ("07DEA4E5-C52D-4B43-A1B6-BDDCADBE1D45", 0x121),
    ("DC090EB9-0686-4BA1-8B97-2EC7C9BB0279", 0x121),
    ("D3719A49-AB5D-43E8-8328-EC2E4E676BF8", 0x121),
    ("3E3DF348-70A6-4A5A-8B8F-A2D2F66DD02C", 0x121),
    ("B4CB2C6B-C962-4F30-B0FB-BC9BC74B5CE8", 0x121),
    ("21EBEE98-CD62-4767-9CEC-843831A8E68A", 0x121),
    ("EDB80CB4-AD21-4999-9BA3-2F9CD4542852", 0x121),
    ("86EE5743-15F1-44EA-B9FF-F1E114E2AA4D", 0x121),
    ("961C856A-1D87-4766-85DB-D217876D5A5D", 0x121),
]
SLOT_WORD0 = 512


class KeyFileError(Exception):
    """A key file that cannot go into the table; the text says why."""


def slot_file_name(slot):
    return "slot-%02d.pem" % slot


# ---- PEM and DER ----

PEM_BLOCK = re.compile(
    r"-----BEGIN ([A-Z0-9 ]+)-----\s*(.*?)\s*-----END ([A-Z0-9 ]+)-----", re.DOTALL
)


def read_pem(text):
    """The label and DER bytes of the one PEM block in text."""
    blocks = PEM_BLOCK.findall(text)
    if not blocks:
        raise KeyFileError("no PEM block found")
    if len(blocks) > 1:
        raise KeyFileError("more than one PEM block; one key per file")
    label, body, end_label = blocks[0]
    if label != end_label:
        raise KeyFileError("PEM block begins with %r but ends with %r" % (label, end_label))
    if "PRIVATE" in label:
        raise KeyFileError("holds a private key; only public keys belong here")
    if ":" in body:
        raise KeyFileError("PEM headers (encrypted or annotated blocks) are not accepted")
    try:
        der = base64.b64decode("".join(body.split()), validate=True)
    except (binascii.Error, ValueError) as e:
        raise KeyFileError("bad base64 in the PEM block (%s)" % e)
    return label, der


class Der:
    """A reader over one DER value sequence."""

    def __init__(self, data, what="key"):
        self.data = data
        self.pos = 0
        self.what = what

    def at_end(self):
        return self.pos == len(self.data)

    def read(self, expect_tag, name):
        if self.pos + 2 > len(self.data):
            raise KeyFileError("DER ends early: %s missing" % name)
        tag = self.data[self.pos]
        first = self.data[self.pos + 1]
        p = self.pos + 2
        if first < 0x80:
            length = first
        else:
            count = first & 0x7F
            if count == 0 or count > 4 or p + count > len(self.data):
                raise KeyFileError("DER length of %s is malformed" % name)
            length = int.from_bytes(self.data[p : p + count], "big")
            p += count
        if p + length > len(self.data):
            raise KeyFileError("DER value of %s runs past its container" % name)
        if tag != expect_tag:
            raise KeyFileError("expected %s (tag 0x%02X), found tag 0x%02X" % (name, expect_tag, tag))
        self.pos = p + length
        return self.data[p : p + length]


SEQUENCE, INTEGER, BIT_STRING, NULL, OID = 0x30, 0x02, 0x03, 0x05, 0x06


def decode_oid(raw):
    if not raw:
        raise KeyFileError("empty algorithm identifier")
    arcs = [raw[0] // 40, raw[0] % 40] if raw[0] < 80 else [2, raw[0] - 80]
    value = 0
    for b in raw[1:]:
        value = (value << 7) | (b & 0x7F)
        if not b & 0x80:
            arcs.append(value)
            value = 0
    return ".".join(str(a) for a in arcs)


def decode_integer(raw, name):
    if not raw:
        raise KeyFileError("empty %s" % name)
    if raw[0] & 0x80:
        raise KeyFileError("%s is negative" % name)
    return int.from_bytes(raw, "big")


def parse_rsa_public_key(der):
    """(modulus, exponent) of a PKCS#1 RSAPublicKey."""
    outer = Der(der)
    body = Der(outer.read(SEQUENCE, "RSAPublicKey"))
    if not outer.at_end():
        raise KeyFileError("bytes after the RSAPublicKey")
    modulus = decode_integer(body.read(INTEGER, "modulus"), "modulus")
    exponent = decode_integer(body.read(INTEGER, "public exponent"), "public exponent")
    if not body.at_end():
        raise KeyFileError("RSAPublicKey has more than a modulus and an exponent")
    return modulus, exponent


def parse_subject_public_key_info(der):
    """(modulus, exponent) of a SubjectPublicKeyInfo holding an RSA key."""
    outer = Der(der)
    spki = Der(outer.read(SEQUENCE, "SubjectPublicKeyInfo"))
    if not outer.at_end():
        raise KeyFileError("bytes after the SubjectPublicKeyInfo")
    algorithm = Der(spki.read(SEQUENCE, "AlgorithmIdentifier"))
    oid = decode_oid(algorithm.read(OID, "algorithm"))
    if oid != RSA_ENCRYPTION_OID:
        raise KeyFileError("not an RSA key (algorithm %s)" % oid)
    if not algorithm.at_end():
        algorithm.read(NULL, "algorithm parameters")
    bits = spki.read(BIT_STRING, "subjectPublicKey")
    if not bits or bits[0] != 0:
        raise KeyFileError("subjectPublicKey has unused bits")
    return parse_rsa_public_key(bits[1:])


def load_key(path):
    """(modulus bytes, exponent) of the key in path; KeyFileError if unusable."""
    try:
        with open(path, "r", encoding="ascii") as f:
            text = f.read()
    except UnicodeDecodeError:
        raise KeyFileError("not a PEM text file")
    label, der = read_pem(text)
    if label == "PUBLIC KEY":
        modulus, exponent = parse_subject_public_key_info(der)
    elif label == "RSA PUBLIC KEY":
        modulus, exponent = parse_rsa_public_key(der)
    else:
        raise KeyFileError("not an RSA public key (PEM block %r)" % label)
    if modulus.bit_length() != MODULUS_BITS:
        raise KeyFileError("modulus is %d bits, not %d" % (modulus.bit_length(), MODULUS_BITS))
    if exponent != EXPONENT:
        raise KeyFileError("public exponent is %d, not %d" % (exponent, EXPONENT))
    return modulus.to_bytes(MODULUS_BYTES, "big"), exponent


def load_keys(keys_dir):
    """Modulus bytes of every slot in order. Raises SystemExit naming the
    first file that is missing or unusable."""
    expected = {slot_file_name(i) for i in range(len(SLOTS))}
    try:
        names = os.listdir(keys_dir)
    except OSError as e:
        fail(keys_dir, "cannot be read as the key directory (%s)" % e.strerror)
    stray = sorted(n for n in names if n.endswith(".pem") and n not in expected)
    if stray:
        fail(os.path.join(keys_dir, stray[0]), "is not the key file of any slot "
             "(expected slot-00.pem to slot-%02d.pem)" % (len(SLOTS) - 1))
    moduli = []
    for slot in range(len(SLOTS)):
        path = os.path.join(keys_dir, slot_file_name(slot))
        if not os.path.isfile(path):
            fail(path, "is missing: every slot needs its key file")
        try:
            modulus, _ = load_key(path)
        except KeyFileError as e:
            fail(path, str(e))
        moduli.append(modulus)
    return moduli


def fail(path, message):
    raise SystemExit("gen_key_table: %s: %s" % (path, message))


# ---- Output ----


def guid_initializer(text):
    d1, d2, d3, d4, d5 = text.split("-")
    tail = bytes.fromhex(d4 + d5)
    return "{0x%s, 0x%s, 0x%s, {%s}}" % (
        d1, d2, d3, ", ".join("0x%02X" % b for b in tail))


def bytes_initializer(data, indent):
    lines = []
    for i in range(0, len(data), 16):
        lines.append(indent + ", ".join("0x%02X" % b for b in data[i : i + 16]) + ",")
    return "{\n" + "\n".join(lines) + "\n" + indent[:-4] + "}"


def render(moduli):
    exponent = EXPONENT.to_bytes(MODULUS_BYTES, "big")
    out = [
        "// Generated by scripts/gen_key_table.py from keys/slot-00.pem .. slot-%02d.pem;"
        % (len(SLOTS) - 1),
        "// do not edit.",
        '#include "platform_data/platform_data.h"',
        "",
        "namespace {",
        "",
        "// The table content, emitted once; the two published copies below are",
        "// made from it.",
        "constexpr KEY_TABLE kKeyTableContent = {{",
    ]
    for slot, ((guid, word1), modulus) in enumerate(zip(SLOTS, moduli)):
        out.append("    // Slot %d" % slot)
        out.append("    {")
        out.append("        %s," % guid_initializer(guid))
        out.append("        %s," % bytes_initializer(modulus, " " * 12))
        out.append("        %s," % bytes_initializer(exponent, " " * 12))
        out.append("        {},")
        out.append("        %d," % SLOT_WORD0)
        out.append("        0x%X," % word1)
        out.append("    },")
    out.append("    // End slot: all zero.")
    out.append("    {},")
    out.append("}};")
    out.append("")
    out.append("} // namespace")
    out.append("")
    out.append("constexpr KEY_TABLE KeyTable = kKeyTableContent;")
    out.append("constexpr KEY_TABLE KeyTableCopy = kKeyTableContent;")
    out.append("")
    return "\n".join(out)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keys-dir", required=True)
    parser.add_argument("--output", required=True)
    args = parser.parse_args(argv)
    moduli = load_keys(args.keys_dir)
    text = render(moduli)
    # Rewrite only on change so that an unchanged table recompiles nothing.
    try:
        with open(args.output, "r", encoding="ascii") as f:
            if f.read() == text:
                return 0
    except FileNotFoundError:
        pass
    tmp = args.output + ".tmp"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(text)
    os.replace(tmp, args.output)
    return 0


if __name__ == "__main__":
    sys.exit(main())

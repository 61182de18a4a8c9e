#!/usr/bin/env python3
"""Judges fvtool on Gemini Lake images with tools we did not write.

    ifwi_check.py agree LIST.json REPORT.txt
        fvtool's listing (`fvtool list IMAGE --json`) against UEFIExtract's
        report, item for item: regions, subpartitions, directory entries,
        microcode and (through agree.py) every volume, file and section.
    ifwi_check.py chain IMAGE KEY.pem [--lbp2]
        the chain of trust recomputed without fvtool: ifwitool extracts
        IBBL, IBB, OBB, BPM.met, IBBP.man and UEP; hashlib hashes them;
        openssl verifies IBBP.man's signature with the key's public half.
    ifwi_check.py outside OLD NEW LIST.json PATH...
        OLD and NEW are byte-identical outside the named entries (offsets
        from OLD's listing).
    ifwi_check.py damaged IMAGE LIST.json FVTOOL
        damaged copies (cpd-checksum, hash-IBB, entry-bounds, sbpdt-bounds,
        signature, microcode-checksum): `FVTOOL verify` ends each with
        status 3 and names the damage in its JSON and its text.

Exits 1 on a disagreement (one line each), 2 on bad input.
"""
import hashlib
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import agree  # noqa: E402

REGIONS = {"Descriptor": "Descriptor", "BIOS": "BIOS", "DevExp1": "Device Expansion 1",
           "ME": "ME", "GbE": "GbE", "PDR": "PDR", "EC": "EC"}
# UEFIExtract's names of subpartitions, as fvtool names them.
SUBPARTITIONS = {"IBB": "IBBP", "OBB": "OBBP", "uCode": "UCOD", "UEP": "UEP", "S-BPDT": "S-BPDT",
                 "CSE BUP": "FTPR", "CSE RBE": "RBEP", "SMIP": "SMIP", "PMCP": "PMCP"}


def ifwitool():
    return shutil.which("ifwitool") or "/usr/sbin/ifwitool"


def fields(line):
    return [x.strip() for x in line.split("|")]


def volume_lines(lines):
    """The report's lines of volumes and what is inside them: the boot
    partitions' paddings around them are not items of a volume."""
    out, depth = [], None
    for line in lines:
        f = fields(line)
        if len(f) < 6 or not f[5].startswith("-"):
            continue
        d = len(f[5]) - len(f[5].lstrip("-"))
        if f[0] == "Volume" and depth is None:
            depth = d
        elif depth is not None and d <= depth:
            depth = None
        if depth is not None:
            out.append(line)
    return out


def agree_cmd(list_path, report_path):
    mine = json.load(open(list_path))
    lines = open(report_path, errors="replace").read().splitlines()
    theirs = {"region": [], "subpartition": [], "entry": [], "microcode": []}
    for line in lines:
        f = fields(line)
        if len(f) < 6:
            continue
        kind, subtype, base, size, name = f[0], f[1], f[2], f[3], f[5].lstrip("- ")
        try:
            base, size = int(base, 16), int(size, 16)
        except ValueError:
            continue
        if kind == "Region":
            theirs["region"].append((REGIONS.get(subtype, subtype), base, size))
        elif kind == "BPDT partition":
            short = name.split(" | ")[0]
            theirs["subpartition"].append((SUBPARTITIONS.get(short, short), base, size))
        elif kind == "CPD partition":
            theirs["entry"].append((name, base, size))
        elif kind == "Microcode":
            theirs["microcode"].append((base, size))
    ours = {"region": [], "subpartition": [], "entry": [], "microcode": []}
    for r in mine["regions"]:
        ours["region"].append((r["name"], r["base"], r["end"] - r["base"]))
    for p in mine["partitions"]:
        for s in p["subpartitions"]:
            if s["size"] == 0:
                continue
            ours["subpartition"].append((s["name"], s["offset"], s["size"]))
            for e in s.get("directory", {}).get("entries", []):
                ours["entry"].append((e["name"], s["offset"] + e["offset"], e["length"]))
            for m in s.get("microcode", []):
                ours["microcode"].append((m["offset"], m["size"]))
    bad = 0
    for kind in ours:
        a, b = sorted(ours[kind], key=str), sorted(theirs[kind], key=str)
        if a != b:
            print(f"{kind}s disagree: fvtool {sorted(set(a) - set(b))[:4]}, "
                  f"UEFIExtract {sorted(set(b) - set(a))[:4]}")
            bad += 1
    # The volumes, in the order of the image.
    volumes = sorted(mine["volumes"], key=lambda v: v["offset"])
    vmine = []
    for v in volumes:
        vmine += agree.from_fvtool(v["tree"])
    vtheirs = agree.from_report(volume_lines(lines))
    vmine = [x for x in vmine if x[0] != "free"]
    vtheirs = [x for x in vtheirs if x[0] != "free"]
    if vmine != vtheirs:
        for i, (a, b) in enumerate(zip(vmine, vtheirs)):
            if a != b:
                print(f"volumes disagree at item {i}: fvtool {a} / UEFIExtract {b}")
                break
        else:
            print(f"volumes: fvtool lists {len(vmine)} items, UEFIExtract {len(vtheirs)}")
        bad += 1
    if bad:
        return 1
    print(f"fvtool and UEFIExtract agree on {len(ours['region'])} regions, "
          f"{len(ours['subpartition'])} subpartitions, {len(ours['entry'])} directory entries, "
          f"{len(ours['microcode'])} microcode patches and {len(vmine)} volume items")
    return 0


def extract(image, work, name, entry=None, second=False):
    out = os.path.join(work, f"{name}-{entry}.bin")
    args = [ifwitool(), image, "extract", "-f", out, "-n", name]
    if entry:
        args += ["-d", "-e", entry]
    if second:
        args.append("-s")
    subprocess.run(args, check=True, capture_output=True)
    return open(out, "rb").read()


def chain_cmd(image, key, lbp2):
    bad = []
    with tempfile.TemporaryDirectory() as work:
        part = {e: extract(image, work, "IBBP", e) for e in ("IBBL", "IBB", "IBBP.man", "BPM.met")}
        obb = extract(image, work, "OBBP", "OBB", second=lbp2)
        uep = extract(image, work, "UEP")
        bpm, man = part["BPM.met"], part["IBBP.man"]
        for i, (name, data) in enumerate((("IBBL", part["IBBL"]), ("IBB", part["IBB"]),
                                          ("OBB", obb))):
            stored = bpm[12 + 36 * i + 4:12 + 36 * i + 36]
            if hashlib.sha256(data).digest() != stored:
                bad.append(f"BPM.met's hash of {name} is not the SHA-256 of {name}")
        spi = man[0x284:]
        module = spi[0x34:0x68]
        if module[:7] != b"BPM.met" or module[20:52] != hashlib.sha256(bpm).digest()[::-1]:
            bad.append("IBBP.man's module hash is not the SHA-256 of BPM.met (reversed)")
        size = struct.unpack_from("<I", man, 0x18)[0] * 4
        signed = man[0:0x80] + man[0x284:size]
        modulus, exponent = man[0x80:0x180], man[0x180:0x184]
        if hashlib.sha256(modulus + exponent).digest() != uep[8:40]:
            bad.append("UEP's OEM key hash is not the hash of IBBP.man's key")
        pub = os.path.join(work, "pub.pem")
        subprocess.run(["openssl", "rsa", "-in", key, "-pubout", "-out", pub], check=True,
                       capture_output=True)
        mod_text = subprocess.run(["openssl", "rsa", "-in", key, "-noout", "-modulus"],
                                  check=True, capture_output=True, text=True).stdout
        if bytes.fromhex(mod_text.strip().split("=", 1)[1])[::-1] != modulus:
            bad.append("IBBP.man's key is not the test key")
        for name, data in (("signed.bin", signed), ("sig.bin", man[0x184:0x284][::-1])):
            with open(os.path.join(work, name), "wb") as f:
                f.write(data)
        v = subprocess.run(["openssl", "dgst", "-sha256", "-verify", pub, "-signature",
                            os.path.join(work, "sig.bin"), os.path.join(work, "signed.bin")],
                           capture_output=True, text=True)
        if v.returncode != 0:
            bad.append("openssl: IBBP.man's signature does not verify: " + v.stdout.strip())
    for b in bad:
        print(b)
    if not bad:
        print("hashlib and openssl: IBBL, IBB, OBB, BPM.met hashes, OEM key hash and "
              "IBBP.man's signature verify")
    return 1 if bad else 0


def spans(listing, paths):
    out = []
    for path in paths:
        sub, entry = path.split("/")
        for p in listing["partitions"]:
            for s in p["subpartitions"]:
                if s["name"] != sub or "directory" not in s:
                    continue
                for e in s["directory"]["entries"]:
                    if e["name"] == entry:
                        out.append((s["offset"] + e["offset"], e["length"]))
    return out


def outside_cmd(old, new, list_path, paths):
    a, b = open(old, "rb").read(), open(new, "rb").read()
    if len(a) != len(b):
        print(f"sizes differ: {len(a):#x} / {len(b):#x}")
        return 1
    listing = json.load(open(list_path))
    at = 0
    for start, length in sorted(spans(listing, paths)) + [(len(a), 0)]:
        if a[at:start] != b[at:start]:
            first = next(i for i in range(at, start) if a[i] != b[i])
            print(f"bytes differ outside {', '.join(paths)}, the first at {first:#x}")
            return 1
        at = max(at, start + length)
    print(f"byte-identical outside {', '.join(paths)}")
    return 0


KINDS = ("cpd-checksum", "hash-IBB", "entry-bounds", "sbpdt-bounds", "signature",
         "microcode-checksum")


def damaged_cmd(image, list_path, fvtool):
    original = open(image, "rb").read()
    listing = json.load(open(list_path))
    bad = 0
    with tempfile.TemporaryDirectory() as work:
        for kind in KINDS:
            path = os.path.join(work, kind + ".bin")
            with open(path, "wb") as f:
                f.write(damage(bytearray(original), kind, listing))
            j = subprocess.run([fvtool, "verify", path, "--json"], capture_output=True, text=True)
            t = subprocess.run([fvtool, "verify", path], capture_output=True, text=True)
            names = [p["name"] for p in json.loads(j.stdout)["problems"]] if j.stdout else []
            if j.returncode != 3 or t.returncode != 3:
                print(f"verify of the {kind} copy ends with {j.returncode}, not 3: {j.stderr}")
                bad += 1
            elif kind not in names:
                print(f"the {kind} copy's problems are {names}")
                bad += 1
            elif f"\n  {kind}: " not in t.stdout:
                print(f"the text listing of the {kind} copy does not name it")
                bad += 1
    if not bad:
        print(f"each damaged copy named: {', '.join(KINDS)}")
    return 1 if bad else 0


def damage(data, kind, listing):
    subs = {s["name"]: s for p in listing["partitions"] for s in p["subpartitions"]
            if s["size"]}
    lbp1 = listing["partitions"][0]
    if kind == "cpd-checksum":
        data[subs["IBBP"]["offset"] + 11] ^= 0x5A
    elif kind == "hash-IBB":
        at, length = spans(listing, ["IBBP/IBB"])[0]
        data[at + length - 0x1000] ^= 0x01  # free space of the volume
    elif kind == "entry-bounds":
        # UCOD's BPDT entry made to run past LBP1's end.
        count = struct.unpack_from("<H", data, lbp1["offset"] + 4)[0]
        for i in range(count):
            at = lbp1["offset"] + 24 + 12 * i
            if struct.unpack_from("<H", data, at)[0] == 3:
                struct.pack_into("<I", data, at + 8, 0xF00000)  # past the BIOS end
    elif kind == "sbpdt-bounds":
        # LBP1's S-BPDT claims more entries than its 4 KiB hold.
        struct.pack_into("<H", data, lbp1["sbpdt_offset"] + 4, 400)
    elif kind == "signature":
        data[listing["chain"]["manifest"]["offset"] + 0x184 + 7] ^= 0x80
    elif kind == "microcode-checksum":
        m = subs["UCOD"]["microcode"][0]
        data[m["offset"] + 0x100] ^= 0x01
    return data


def main():
    args = sys.argv[1:]
    if args[:1] == ["agree"] and len(args) == 3:
        return agree_cmd(args[1], args[2])
    if args[:1] == ["chain"] and len(args) in (3, 4):
        return chain_cmd(args[1], args[2], "--lbp2" in args[3:])
    if args[:1] == ["outside"] and len(args) >= 5:
        return outside_cmd(args[1], args[2], args[3], args[4:])
    if args[:1] == ["damaged"] and len(args) == 4:
        return damaged_cmd(args[1], args[2], args[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())

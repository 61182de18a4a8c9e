#!/usr/bin/env python3
"""Boots the platform module in real firmware: OVMF (IA32) under QEMU.

For each placement the module and the companion PEIM are put into a copy of
the OVMF code image with fvtool, the "VAROFW" store volume of the emulated
default board is put into a copy of the variable flash, and the machine is
booted twice (a cold boot, then the companion's reset). The companion's report
on the debug console is parsed and held against what the module must do and
against what the emulated board (peisim) gives for the same boots.

Placements:
  after-memory     both files appended at the end of the PEI volume: they run
                   after OVMF's platform PEIM has installed memory
  apriori          appended and listed in the PEI apriori file: they run first,
                   before memory
  before-platform  inserted ahead of OVMF's platform PEIM: before memory
  c-consumer       after-memory, and the C test PEIM (consumer/, which includes
                   only the consumer package's headers) appended after the
                   module: its own checks are held too

    qemu_boot.py [--placement NAME ...] [--json] [--timeout SECONDS]
                 [--work DIR] [--image CODE.fd --placement NAME]

Exit status: 0 when every expectation holds in every placement; 1 when one
fails or a boot does not finish in time (the report says what was and was not
seen); 2 for bad arguments or a missing tool or file.
"""
import argparse
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
OVMF_CODE = "/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd"
OVMF_VARS = "/usr/share/OVMF/OVMF32_VARS_4M.fd"

# The machine, as the companion uses it (companion/companion.h).
EXIT_PASS = 0x10 * 2 + 1
EXIT_FAIL = 0x11 * 2 + 1
STORE_VOLUME_BASE = 0xFFC42000
STORE_VOLUME_SIZE = 0x11000
VARS_BASE = 0xFFC00000  # the variable flash ends where the code image begins
STORE_FLASH_BASE = 0xFFF00000  # "VAROFW" of the emulated default board
STORE_BASE = 0xFFC43000  # where the module must find the primary store region

COMPANION_GUID = "3C7D1E52-8B4A-4F06-A1D9-6E2F5B8C0A47"
PEI_VOLUME_GUID = "6938079B-B503-4E3D-9D24-B28337A25806"
OVMF_PLATFORM_PEIM = "222C386D-5ABC-4FB4-B124-FBB82488ACF4"

PLACEMENTS = {
    "after-memory": "appended at the end of the PEI volume (dispatched after memory)",
    "apriori": "listed in the PEI apriori file (dispatched first, before memory)",
    "before-platform": "inserted ahead of OVMF's platform PEIM (dispatched before memory)",
    "flash": "in a volume of its own in read-only flash, rebased, run in place before memory",
    "flash-te": "the same, the module as a TE image (fvtool ffs --te), rebased, run in place",
    "flash-unrebased": "the same volume not rebased, forced into place: must never install "
                       "its PPIs",
    "c-consumer": "after-memory, with the C test PEIM (built from PlatformPeiPkg's headers "
                  "alone) appended after the module",
}
DEFAULT_PLACEMENTS = ["after-memory", "apriori", "before-platform", "flash", "flash-te",
                      "flash-unrebased", "c-consumer"]
# The placements whose module runs in place from flash, rebased.
IN_FLASH = ("flash", "flash-te")

# Run in place: the module's volume sits as an FV image file behind the
# compressed file of the compact volume; OVMF's platform PEIM waits for
# SETTING_PPI, so that the module runs before memory is installed.
COMPACT_VOLUME_GUID = "48DB5E17-707C-472D-91CD-1613E7EF51B0"
COMPRESSED_FILE_GUID = "9E21FD93-9C72-4C15-8C4B-E77F1DB2D792"
FLASH_VOLUME_GUID = "5A1D3C0E-7B2F-4E8A-9C61-0D4F2B7E8A13"
FLASH_FILE_GUID = "7E2C5B19-0A4D-4C3F-8B6E-1F9D2A5C7E31"
SETTING_PPI_GUID = "24C4C504-FD7E-4918-817F-33929762E543"
FLASH_WINDOW = 0xFFC84000  # the code image, mapped to end at 4 GiB
UNREBASED_TIMEOUT = 12

# GUIDs the report names.
NAMES = {
    "EB916BD4-6691-4549-909E-08A7B60ABF0F": "TRACE_LOG",
    "14EBD956-6D12-469D-9EDA-A35589FBB6EE": "CMOS_BANKS",
    "5FA36425-AD27-46C0-8EC4-6BD664690774": "CMOS_MAP",
    "A41F77B5-E1C4-4629-BC8D-969054BED0B1": "NV_STORE_LAYOUT",
    "4D3BFFC6-04E6-4839-81AF-433546264006": "FLASH_REGIONS",
    "46E96683-44F4-4FEE-BF14-D824CF92BCAC": "DATA_AREA",
    "C6A7565B-5310-4C6A-B69F-A6E6C4533196": "DEFAULTS_DB",
    "60DF2749-2D3D-47D6-9495-1E591BFE86E5": "PLATFORM_RECORD",
    "41DF3B73-4B9A-4F91-BB72-637B4A0040B3": "KEY_REFERENCE",
    "3071CAC1-EB0D-4016-BA6C-88C9FE74B710": "SETTING_CONTEXT",
    "4CCD8083-0575-4EF8-AF23-CD77F96AAAC4": "PENDING_SETTING",
    "4F2DBEF2-CCB1-4CBD-BDCE-DA2039E9B40C": "FLASH_DIRECTORY",
    "B438D8A7-47EB-13D7-DB17-748D6B922212": "CMOS_REQUEST",
    "8F4A269A-7886-4B90-9AE4-E800AB04742F": "CMOS_PRESERVE",
    "3392B928-31E2-47EE-BFD0-BF6A19198BE4": "PLATFORM_STATUS_PPI",
    "441EEE11-A798-4786-BD71-F045B724082C": "DEVICE_NAME_LIST",
    "7A442304-8075-49D7-84D3-3A0DBAAD0555": "DEVICE_NAME_ENTRY",
    "D784C13F-0422-4634-B907-42392B855D45": "SMALL_VALUE_03",
    "032E1D91-09F6-41E9-9188-95A2B7D2D144": "SMALL_VALUE_0A06",
    "58CA3B18-89F7-425B-9183-B10EBE27AE68": "SMALL_VALUE_FF",
    "D7AAE6A1-FA3E-410F-ACD6-D1A10F9C593E": "KEY_TABLE_PPI",
    "D988358A-157F-43B7-9A7A-2757D663DCEB": "SETTING_GROUP_PPI",
    "24C4C504-FD7E-4918-817F-33929762E543": "SETTING_PPI",
    "B5FEC9FA-0B32-451E-8226-3AFC876728C1": "GPIO_READY_PPI",
    "417ACEE0-6FA9-4A82-99D7-F9B1DD271E48": "PLATFORM_SETTING_GUID",
    "8B698ACF-04EB-43BF-B797-270C58278C27": "DEFAULTS_MODE_GUID",
}
MODULE_HOBS = ["TRACE_LOG", "CMOS_BANKS", "CMOS_MAP", "NV_STORE_LAYOUT", "FLASH_REGIONS",
               "DATA_AREA", "DEFAULTS_DB", "PLATFORM_RECORD", "KEY_REFERENCE",
               "SETTING_CONTEXT", "PENDING_SETTING"]
MODULE_PPIS = ["PLATFORM_STATUS_PPI", "DEVICE_NAME_LIST", "DEVICE_NAME_ENTRY", "CMOS_BANKS",
               "CMOS_MAP", "NV_STORE_LAYOUT", "DEFAULTS_DB", "SMALL_VALUE_03",
               "SMALL_VALUE_0A06", "SMALL_VALUE_FF", "KEY_TABLE_PPI", "SETTING_GROUP_PPI",
               "SETTING_PPI", "GPIO_READY_PPI"]
STATUS_NAMES = {0: "EFI_SUCCESS", 0x80000002: "EFI_INVALID_PARAMETER",
                0x80000003: "EFI_UNSUPPORTED", 0x80000005: "EFI_BUFFER_TOO_SMALL",
                0x8000000E: "EFI_NOT_FOUND", 0x8000000F: "EFI_ACCESS_DENIED"}
CODE_NAMES = {0x92009803: "CODE_CMOS_NOT_INTACT", 0x92009802: "CODE_CMOS_DEFAULTS"}

# What differs from the Gemini Lake board on this machine.
BOARD_DIFFERENCES = [
    "no P2SB: its configuration space at 0xE0068000 reads 0 (not all ones), so the module "
    "takes it for visible and unhidden, finds no SBREG_BAR and uses sideband messages that "
    "go nowhere; every pad reads level 0 and no pad is an output",
    "the power-management status byte at 0xFE043020 reads 0: CmosIntact answers TRUE",
    "0xFFF00000 holds erased space of OVMF's compact volume; the store volume sits in the "
    "spare block of the variable flash at 0xFFC42000 and the companion's flash directory "
    "names it",
    "CMOS 0x10..0x7F holds what QEMU puts there (memory size at 0x34/0x35 among it); the "
    "module's restore clears it, and OVMF sizes memory from QEMU's configuration interface",
    "no CPU I/O provider in OVMF's PEI volume: the companion installs a port-backed one",
    "GPIO_REGISTRATION_PPI is the companion's, installed before the module's entry",
]


class Failure(Exception):
    """Bad arguments, a missing tool or file: exit status 2."""


def status_text(value):
    return "%s (0x%08X)" % (STATUS_NAMES.get(value, "status"), value) if value else "EFI_SUCCESS"


def name_of(guid):
    return NAMES.get(guid.upper(), guid.upper())


def guid_bytes(text):
    """A GUID in registry form to its stored little-endian bytes."""
    h = text.replace("-", "")
    d1, d2, d3 = int(h[0:8], 16), int(h[8:12], 16), int(h[12:16], 16)
    return struct.pack("<IHH", d1, d2, d3) + bytes.fromhex(h[16:32])


def guid_text(b):
    d1, d2, d3 = struct.unpack_from("<IHH", b, 0)
    rest = b[8:16].hex().upper()
    return "%08X-%04X-%04X-%s-%s" % (d1, d2, d3, rest[:4], rest[4:])


# ------------------------------------------------------------ the tools ----

class Tools:
    def __init__(self, root, work):
        self.root = root
        self.work = work
        self.run_i386 = os.path.join(root, "scripts", "run-i386")
        self.fvtool = os.path.join(root, "build", "tools", "fvtool")
        self.peisim = os.path.join(root, "build", "host", "peisim")
        self.companion = os.path.join(root, "build", "firmware", "Companion.efi")
        self.module_ffs = os.path.join(root, "build", "firmware", "PlatformPei.ffs")
        self.companion_ffs = os.path.join(root, "build", "firmware", "Companion.ffs")
        self.consumer_ffs = os.path.join(root, "build", "firmware", "Consumer.ffs")
        for path in (self.peisim, self.companion, OVMF_CODE, OVMF_VARS):
            if not os.path.exists(path):
                raise Failure("%s is missing (build the host and firmware presets; "
                              "scripts/setup.sh installs OVMF)" % path)
        if shutil.which("qemu-system-i386") is None:
            raise Failure("qemu-system-i386 is not installed (scripts/setup.sh installs it)")

    def host(self, program, *args, native=False):
        """Runs a program of the host build (i386, through run-i386) or of
        the tools build (native); its stdout, or Failure naming it."""
        cmd = ([] if native else [self.run_i386]) + [program] + [str(a) for a in args]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode != 0:
            raise Failure("%s %s failed: %s" % (os.path.basename(program), " ".join(
                str(a) for a in args), (r.stderr.strip() or r.stdout.strip())[:400]))
        return r.stdout

    def fv(self, *args):
        if not os.path.exists(self.fvtool):
            raise Failure("%s is missing (build the tools preset)" % self.fvtool)
        return self.host(self.fvtool, *args, native=True)


def ffs_name(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if len(head) < 24:
        raise Failure("%s: not an FFS file" % path)
    return guid_text(head[:16])


# The compact volume has room to spare: a fast compression level keeps the
# edits quick under an emulated host build.
LZMA_LEVEL = "1"


def build_image(tools, placement, built):
    """The OVMF code image with the companion and the module placed; `built`
    keeps the images made so far (the apriori image starts from the
    after-memory one)."""
    w = tools.work
    companion_ffs = tools.companion_ffs
    module_ffs = tools.module_ffs
    for path in (companion_ffs, module_ffs):
        if not os.path.exists(path):
            raise Failure("%s is missing (build the firmware preset)" % path)
    module_guid = ffs_name(module_ffs)
    image = os.path.join(w, "code-%s.fd" % placement)
    step = os.path.join(w, "step-%s.fd" % placement)
    edit = ["--lzma-level", LZMA_LEVEL, "-o"]
    if placement.startswith("flash"):
        return build_flash_image(tools, placement, built, edit), module_guid
    if placement == "c-consumer":
        if "after-memory" not in built:
            built["after-memory"] = build_image(tools, "after-memory", built)[0]
        if not os.path.exists(tools.consumer_ffs):
            raise Failure("%s is missing (build the firmware preset)" % tools.consumer_ffs)
        tools.fv("insert", built["after-memory"], tools.consumer_ffs, "--volume", PEI_VOLUME_GUID,
                 "--after", module_guid, *edit, image)
    elif placement == "apriori":
        if "after-memory" not in built:
            built["after-memory"] = build_image(tools, "after-memory", built)[0]
        tools.fv("apriori", built["after-memory"], "--volume", PEI_VOLUME_GUID, "--add",
                 COMPANION_GUID, "--add", module_guid, *edit, image)
    else:
        where = ["--before", OVMF_PLATFORM_PEIM] if placement == "before-platform" else []
        tools.fv("insert", OVMF_CODE, companion_ffs, "--volume", PEI_VOLUME_GUID, *where,
                 *edit, step)
        tools.fv("insert", step, module_ffs, "--volume", PEI_VOLUME_GUID, "--after",
                 COMPANION_GUID, *edit, image)
        os.remove(step)
    built[placement] = image
    return image, module_guid


def build_flash_image(tools, placement, built, edit):
    """The companion in the PEI volume, OVMF's platform PEIM waiting for
    SETTING_PPI, and the module in a volume of its own placed in flash."""
    w = tools.work
    if "flash-base" not in built:
        step = os.path.join(w, "step-flash.fd")
        base = os.path.join(w, "code-flash-base.fd")
        tools.fv("insert", OVMF_CODE, tools.companion_ffs, "--volume", PEI_VOLUME_GUID, *edit,
                 step)
        tools.fv("depex", step, OVMF_PLATFORM_PEIM, "--ppi", SETTING_PPI_GUID, *edit, base)
        os.remove(step)
        volume = os.path.join(w, "module-volume.fv")
        tools.fv("volume", tools.module_ffs, "--name", FLASH_VOLUME_GUID, "-o", volume)
        built["flash-base"] = (base, volume)
    base, volume = built["flash-base"]
    if placement == "flash-te":
        # The module's file again, its image a TE image.
        te_ffs = os.path.join(w, "module-te.ffs")
        efi = os.path.splitext(tools.module_ffs)[0] + ".efi"
        tools.fv("ffs", efi, "--guid", ffs_name(tools.module_ffs), "--name", "PlatformPei", "--te",
                 "-o", te_ffs)
        volume = os.path.join(w, "module-te-volume.fv")
        tools.fv("volume", te_ffs, "--name", FLASH_VOLUME_GUID, "-o", volume)
    image = os.path.join(w, "code-%s.fd" % placement)
    place = ["place", base, volume, "--volume", COMPACT_VOLUME_GUID, "--after",
             COMPRESSED_FILE_GUID, "--name", FLASH_FILE_GUID, "--json"]
    if placement in IN_FLASH:
        report = json.loads(tools.fv(*place, "-o", image))
    else:
        # Not rebased, the volume is refused; forced, it is placed as linked.
        refused = subprocess.run([tools.fvtool] + place +
                                 ["--no-rebase", "-o", image], capture_output=True, text=True)
        if refused.returncode != 2 or "linked at" not in refused.stderr:
            raise Failure("fvtool placed a volume that is not rebased without --force: %s" %
                          (refused.stderr.strip() or refused.stdout.strip())[:300])
        built["refusal"] = refused.stderr.strip()
        report = json.loads(tools.fv(*place, "--no-rebase", "--force", "-o", image))
    built["placement-" + placement] = report["placement"]
    return image


def placed_image(image, address):
    """ImageBase, entry point and size of the first PE32 or TE image of the
    volume placed at `address` in a code image that ends at 4 GiB; `sitsAt`
    is where its RVA 0 lies (a TE image's: StrippedSize - 40 bytes before
    its header)."""
    with open(image, "rb") as f:
        data = f.read()
    vol = address - (0x100000000 - len(data))
    header_length, = struct.unpack_from("<H", data, vol + 48)
    ext, = struct.unpack_from("<H", data, vol + 52)
    at = vol + (ext + struct.unpack_from("<I", data, vol + ext + 16)[0] if ext else header_length)
    at = (at + 7) & ~7
    while True:
        size = int.from_bytes(data[at + 20:at + 23], "little")
        if data[at + 18] != 0xF0:  # not a pad file
            break
        at = (at + size + 7) & ~7
    q = at + 24
    while q < at + size:
        sec = int.from_bytes(data[q:q + 3], "little")
        if data[q + 3] == 0x10:
            pe = q + 4
            opt = pe + struct.unpack_from("<I", data, pe + 0x3C)[0] + 24
            entry, = struct.unpack_from("<I", data, opt + 16)
            base, = struct.unpack_from("<I", data, opt + 28)
            size_of_image, = struct.unpack_from("<I", data, opt + 56)
            return {"imageBase": base, "entry": base + entry, "sizeOfImage": size_of_image,
                    "sitsAt": 0x100000000 - len(data) + pe}
        if data[q + 3] == 0x12:
            te = q + 4
            count, = struct.unpack_from("<B", data, te + 4)
            stripped, entry, _, base = struct.unpack_from("<HIIQ", data, te + 6)
            size_of_image = 0
            for i in range(count):
                vsize, va, raw = struct.unpack_from("<III", data, te + 40 + 40 * i + 8)
                size_of_image = max(size_of_image, va + max(vsize, raw))
            return {"imageBase": base, "entry": base + entry, "sizeOfImage": size_of_image,
                    "sitsAt": 0x100000000 - len(data) + te + 40 - stripped}
        q = (q + sec + 3) & ~3
    return None


def other_parsers(image, work):
    """What UEFIExtract and 7-Zip say of an image beyond what they say of
    OVMF's own: none of it when both accept it."""
    said = []

    def uefiextract(path):
        copy = os.path.join(work, "parsed-" + os.path.basename(path))
        shutil.copyfile(path, copy)
        r = subprocess.run(["UEFIExtract", copy, "report"], capture_output=True, text=True)
        for extra in (copy, copy + ".report.txt"):
            if os.path.exists(extra):
                os.remove(extra)
        return [l for l in (r.stdout + r.stderr).splitlines() if l.strip()], r.returncode

    if shutil.which("UEFIExtract"):
        base, _ = uefiextract(OVMF_CODE)
        lines, rc = uefiextract(image)
        extra = [l for l in lines if l not in base]
        if rc != 0 or extra:
            said.append("UEFIExtract: " + "; ".join(extra[:3] or ["status %d" % rc]))
    if shutil.which("7zz"):
        r = subprocess.run(["7zz", "t", image], capture_output=True, text=True)
        if "Everything is Ok" not in r.stdout:
            said.append("7-Zip: " + (r.stdout.strip().splitlines() or ["no answer"])[-1])
    return said


def build_vars(tools):
    """A copy of the variable flash with the store volume of the emulated
    default board in its spare block; also the emulated board's report of two
    boots, the expectation for the settings."""
    w = tools.work
    flash = os.path.join(w, "board-flash.bin")
    if os.path.exists(flash):
        os.remove(flash)
    report = json.loads(tools.host(tools.peisim, "boot", "--boots", "2", "--flash", flash,
                                   "--json"))
    with open(flash, "rb") as f:
        image = f.read()
    at = STORE_FLASH_BASE - (0x100000000 - len(image))
    volume = image[at:at + STORE_VOLUME_SIZE]
    with open(OVMF_VARS, "rb") as f:
        variables = bytearray(f.read())
    off = STORE_VOLUME_BASE - VARS_BASE
    if variables[off:off + STORE_VOLUME_SIZE] != b"\xff" * STORE_VOLUME_SIZE:
        raise Failure("%s: the spare block at %#x is not erased" % (OVMF_VARS, off))
    variables[off:off + STORE_VOLUME_SIZE] = volume
    path = os.path.join(w, "vars-with-store.fd")
    with open(path, "wb") as f:
        f.write(variables)
    return path, report


# ------------------------------------------------------------- booting ----

def boot(image, variables, work, name, timeout):
    """Runs the machine until it ends itself or the timeout passes."""
    log = os.path.join(work, "debugcon-%s.log" % name)
    run_vars = os.path.join(work, "vars-%s.fd" % name)
    shutil.copyfile(variables, run_vars)
    if os.path.exists(log):
        os.remove(log)
    cmd = ["qemu-system-i386", "-machine", "q35,smm=on,accel=tcg", "-m", "256",
           "-global", "driver=cfi.pflash01,property=secure,value=on",
           "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + image,
           "-drive", "if=pflash,format=raw,unit=1,file=" + run_vars,
           "-chardev", "file,id=debugcon,path=" + log,
           "-device", "isa-debugcon,iobase=0xe9,chardev=debugcon",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-display", "none", "-serial", "none", "-monitor", "none", "-nodefaults"]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    timed_out = False
    try:
        _, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        _, err = proc.communicate()
        timed_out = True
    seconds = time.monotonic() - start
    text = ""
    if os.path.exists(log):
        with open(log, "rb") as f:
            text = f.read().decode("ascii", errors="replace")
    return {"exit": None if timed_out else proc.returncode, "timedOut": timed_out,
            "seconds": round(seconds, 2), "log": text, "stderr": (err or "").strip(),
            "command": cmd}


# ------------------------------------------------------ the report parse ----

def fields(line):
    out = {}
    for token in line.split()[1:]:
        if "=" in token:
            k, v = token.split("=", 1)
            out[k] = v
    return out


def parse_log(text):
    """The companion's lines, grouped by boot."""
    boots = []
    cur = None
    for line in text.splitlines():
        if not line.strip():
            continue
        tag = line.split()[0]
        if tag == "COMPANION":
            cur = {"entry": fields(line), "checks": [], "hobs": [], "ppis": [], "settings": [],
                   "calls": [], "gpio": None, "statusCodes": [], "newHobs": [], "lines": 0,
                   "end": None, "moduleUse": None, "settingNotify": None, "cmos": {},
                   "module": None, "handovers": [], "consumerChecks": [], "consumer": {}}
            boots.append(cur)
        if cur is None:
            continue
        cur["lines"] += 1
        f = fields(line)
        if tag == "CHECK":
            parts = line.split()
            cur["checks"].append({"name": parts[1], "ok": parts[2] == "ok"})
        elif tag == "C-CHECK":
            parts = line.split()
            cur["consumerChecks"].append({"name": parts[1], "ok": parts[2] == "ok",
                                          "value": parts[3] if len(parts) > 3 else ""})
        elif tag == "C-CONSUMER":
            cur["consumer"][line.split()[1]] = line.strip()
        elif tag.startswith("CMOS-") and tag != "CMOS-WRITES":
            cur["cmos"][tag[5:]] = bytes.fromhex(line.split()[1])
        elif tag == "CMOS-WRITES":
            cur["cmosWrites"] = {k: int(v) for k, v in f.items()}
        elif tag == "HOB":
            cur["hobs"].append(f)
        elif tag == "NEW-HOB":
            cur["newHobs"].append(f)
        elif tag == "PPI":
            f["missing"] = line.rstrip().endswith("missing")
            cur["ppis"].append(f)
        elif tag == "SETTING":
            cur["settings"].append(f)
        elif tag == "CALL":
            cur["calls"].append(line[5:].strip())
        elif tag == "GPIO":
            cur["gpio"] = f
        elif tag == "GPIO-HANDOVER":
            cur["handovers"].append(f)
        elif tag == "STATUS-CODE":
            cur["statusCodes"].append(int(f["value"], 16))
        elif tag == "MODULE-USE":
            cur["moduleUse"] = {k: int(v) for k, v in f.items()}
        elif tag == "NOTIFY":
            cur["settingNotify"] = f
        elif tag == "MODULE":
            cur["module"] = f
        elif tag == "END-OF-PEI":
            cur["endOfPei"] = f
        elif tag in ("RESET", "EXIT"):
            cur["end"] = line.strip()
    return boots


def hob_list_bytes(boot):
    """The GUID HOBs whose data the report carries, as a HOB list."""
    out = bytearray()
    for h in boot["hobs"]:
        if "data" not in h:
            continue
        data = bytes.fromhex(h["data"]) if h["data"] != "-" else b""
        out += struct.pack("<HHI", 4, 24 + len(data), 0) + guid_bytes(h["guid"]) + data
    out += struct.pack("<HHI", 0xFFFF, 8, 0)
    return bytes(out)


# --------------------------------------------------------- expectations ----

def hexbytes(text):
    return " ".join(text[i:i + 2] for i in range(0, len(text), 2)) if text != "-" else ""


def expect_companion_end(want, boot, number):
    """The companion's own checks, and how each boot ends: the first in a
    reset, the second with the machine ended on a pass."""
    failed = [c["name"] for c in boot["checks"] if not c["ok"]]
    want("companion checks (%d)" % len(boot["checks"]), boot["checks"] and not failed,
         "failed: " + ", ".join(failed) if failed else "")
    end = boot["end"] or ""
    if number == 1:
        want("first boot ends in a reset", end.startswith("RESET"), end or "no reset seen")
    else:
        want("second boot ends the machine with a pass", end.startswith("EXIT pass"),
             end or "no exit seen")


def expect_consumer_boot(boot, number):
    """(name, ok, detail) for one boot of the c-consumer placement: the C
    test PEIM's checks, and the companion's. The consumer writes settings of
    its own, so the HOB list is no longer the emulated board's."""
    out = []

    def want(name, ok, detail=""):
        out.append({"name": name, "ok": bool(ok), "detail": detail})

    want("module dispatched and SETTING_PPI installed", boot["settingNotify"] is not None)
    consumer = boot["consumer"]
    want("C consumer entered after the module", "entry" in consumer, consumer.get("entry", ""))
    handed = "gpio-handover" in consumer
    want("GPIO interface handed to the C consumer's GPIO_REGISTRATION_PPI", handed,
         consumer.get("gpio-handover", "no hand-over seen"))
    failed = [c["name"] for c in boot["consumerChecks"] if not c["ok"]]
    want("C consumer checks (%d)" % len(boot["consumerChecks"]),
         len(boot["consumerChecks"]) >= 40 and not failed,
         "failed: " + ", ".join(failed) if failed else "")
    want("C consumer finished its report", "end" in consumer and "failed=0x00000000" in
         consumer.get("end", ""), consumer.get("end", "no end line"))
    expect_companion_end(want, boot, number)
    return out


def expect_boot(boot, number, placement, emulated, decoded):
    """(name, ok, detail) for one boot."""
    if placement == "c-consumer":
        return expect_consumer_boot(boot, number)
    out = []

    def want(name, ok, detail=""):
        out.append({"name": name, "ok": bool(ok), "detail": detail})

    want("companion entered", True)
    use = boot["moduleUse"]
    want("module dispatched and SETTING_PPI installed", boot["settingNotify"] is not None,
         "" if boot["settingNotify"] else "the module never installed its PPIs")
    if use is not None:
        before_memory = placement != "after-memory"
        want("module ran %s memory" % ("before" if before_memory else "after"),
             use["mem"] == (0 if before_memory else 1), "memory installed: %d" % use["mem"])
    names = [name_of(h.get("guid", "")) for h in boot["hobs"]]
    missing = [n for n in MODULE_HOBS if n not in names]
    want("module HOBs present", not missing, "missing: " + ", ".join(missing) if missing else
         ", ".join(MODULE_HOBS))
    if emulated is not None:
        ref = [(h.get("name"), h["length"]) for h in emulated.get("hobs", [])
               if h.get("by") == "module" and h.get("name") in MODULE_HOBS]
        got = [(name_of(h["guid"]), int(h["len"])) for h in boot["hobs"]
               if "guid" in h and name_of(h["guid"]) in MODULE_HOBS]
        want("module HOBs in the emulated board's order and lengths (%d bytes)" %
             sum(n for _, n in got), got == ref,
             "" if got == ref else "firmware %s; emulated %s" % (got, ref))
        ref_pool = sum(h["length"] for h in emulated.get("hobs", [])
                       if h.get("by") == "module" and h.get("type") == 7)
        if use is not None:
            want("module pool as on the emulated board (%d bytes)" % use["module-pool-bytes"],
                 use["module-pool-bytes"] == ref_pool, "emulated %d bytes" % ref_pool)
    layout = [h for h in decoded if h.get("name") == "NV_STORE_LAYOUT"]
    store = layout[0].get("fields", {}).get("StoreBase") if layout else None
    want("store found behind the companion's volume header",
         store is not None and int(store, 16) == STORE_BASE,
         "StoreBase %s, expected %#X" % (store, STORE_BASE))
    ppis = {name_of(p["guid"]) for p in boot["ppis"] if not p["missing"]}
    missing = [n for n in MODULE_PPIS if n not in ppis]
    want("module PPIs installed", not missing,
         "missing: " + ", ".join(missing) if missing else "%d PPIs" % len(MODULE_PPIS))
    # Settings against the emulated board's same boot.
    if emulated is not None:
        table = {(s["id"].lower(), s["guid"].split()[0].upper()): s
                 for s in emulated.get("settings", [])}
        diffs = []
        for s in boot["settings"]:
            key = ("0x%08x" % int(s["id"], 16), s["guid"].upper())
            ref = table.get(key)
            if ref is None:
                key = (key[0], name_of(s["guid"]))
                ref = table.get(key)
            value = hexbytes(s.get("value", "-")) if "value" in s else None
            if ref is None:
                diffs.append("%s not in the emulated table" % s["id"])
                continue
            if int(s["status"], 16) != ref["status"]["value"] or value != ref.get("value"):
                diffs.append("%s: %s %s, emulated %s %s" % (
                    s["id"], s["status"], value, ref["status"]["name"], ref.get("value")))
        want("settings as the emulated board gives them (%d)" % len(boot["settings"]),
             boot["settings"] and not diffs, "; ".join(diffs))
    cmos = boot["cmos"]
    before, after = cmos.get("BEFORE"), cmos.get("AFTER-MODULE")
    writes = use["cmos-data-writes"] if use else None
    if before is not None and after is not None:
        if number == 1:
            want("first boot: CMOS blank, defaults restored, state 0x5A",
                 before[0x6F] != 0x5A and after[0x6F] == 0x5A and after[0x79] == 0x5A
                 and writes, "state %#04x -> %#04x, 0x79 -> %#04x, %s CMOS data writes" % (
                     before[0x6F], after[0x6F], after[0x79], writes))
        else:
            want("second boot: defaults mode kept, no CMOS write",
                 before[0x6F] == 0x5A and after[0x6F] == 0x5A and writes == 0,
                 "state %#04x -> %#04x, %s CMOS data writes" % (before[0x6F], after[0x6F],
                                                                writes))
    gpio = boot["gpio"]
    want("GPIO interface handed over, GPIO_READY_PPI installed",
         gpio is not None and gpio.get("registrations") == "1" and gpio.get("ready") == "1",
         "registrations %s, ready %s" % (gpio.get("registrations"), gpio.get("ready"))
         if gpio else "no GPIO report")
    idt = [c for c in boot["checks"] if c["name"].startswith("services-at-idt-4")]
    want("PEI services pointer at IDT base - 4", idt and all(c["ok"] for c in idt),
         ", ".join("%s %s" % (c["name"][len("services-at-idt-4-"):], "ok" if c["ok"] else
                              "FAIL") for c in idt))
    if emulated is not None:
        ref_codes = [int(c["value"], 16) for c in emulated.get("statusCodes", [])]
        got = [c for c in boot["statusCodes"] if c in CODE_NAMES]
        want("status codes as the emulated board reports them", sorted(got) == sorted(ref_codes),
             "reported %s, emulated %s" % ([hex(c) for c in got], [hex(c) for c in ref_codes]))
    if placement in IN_FLASH:
        def in_flash(v):
            return v is not None and FLASH_WINDOW <= int(str(v), 16) < 0x100000000
        code = (boot["module"] or {}).get("code")
        image = boot.get("placedImage")
        inside = image is not None and code is not None and \
            image["imageBase"] <= int(code, 16) < image["imageBase"] + image["sizeOfImage"]
        want("module entry and code run in place from the flash window",
             image is not None and in_flash(hex(image["entry"])) and
             image["imageBase"] == image["sitsAt"] and inside,
             "entry 0x%08X, image at 0x%08X linked at 0x%08X, SETTING_PPI code %s" % (
                 image["entry"], image["sitsAt"], image["imageBase"], code)
             if image else "no image found at the placed volume")
        key_table = [p for p in boot["ppis"] if name_of(p["guid"]) == "KEY_TABLE_PPI"
                     and not p["missing"]]
        iface = key_table[0]["interface"] if key_table else None
        want("KEY_TABLE_PPI points into flash", in_flash(iface), "interface %s" % iface)
        fields = {h.get("name"): h.get("fields", {}) for h in decoded}
        db = fields.get("DEFAULTS_DB", {}).get("Database")
        want("defaults database HOB points into flash", in_flash(db), "Database %s" % db)
        record = fields.get("PLATFORM_RECORD", {}).get("PlatformRecord")
        want("platform record HOB points into flash", in_flash(record),
             "PlatformRecord %s" % record)
    expect_companion_end(want, boot, number)
    return out


def seen_summary(boots):
    """What a run that did not finish showed, and what it did not."""
    if not boots:
        return "the companion never ran (nothing on the debug console)"
    last = boots[-1]
    n = len(boots)
    if last["settingNotify"] is None:
        return "boot %d: the companion ran; the module never installed its PPIs" % n
    if last["moduleUse"] is None:
        return "boot %d: SETTING_PPI installed; the dispatch point after the module never ended" % n
    if last.get("endOfPei") is None:
        return "boot %d: the module ran; the end of PEI was never reached" % n
    if last["end"] is None:
        return "boot %d: end of PEI reached; the report never finished" % n
    if n == 1:
        return "boot 1 finished with a reset; the second boot never started"
    return "boot %d finished" % n


# ------------------------------------------------------------- printing ----

def decode_hobs(tools, boot, index, placement):
    path = os.path.join(tools.work, "hobs-%s-%d.bin" % (placement, index))
    with open(path, "wb") as f:
        f.write(hob_list_bytes(boot))
    decoded = json.loads(tools.host(tools.peisim, "hobs", path, "--json"))["hobs"]
    text = tools.host(tools.peisim, "hobs", path)
    return decoded, text


def print_boot(b, out):
    e = b["entry"]
    out.write("\nBoot %d%s\n" % (b["number"], " (cold)" if b["number"] == 1 else
                                 " (after the reset)"))
    out.write("  companion  entry %s  file %s  services %s  IDT %s  HOB list %s\n" % (
        e.get("entry"), e.get("file"), e.get("services"), e.get("idt"), e.get("hob-list")))
    if b["module"]:
        out.write("  module     code at %s  SETTING_PPI at %s\n" % (
            b["module"].get("code"), b["module"].get("setting-ppi")))
    use = b["moduleUse"]
    if use:
        out.write("  module use %s memory: GUID HOBs %d bytes, pool %d bytes (the dispatch "
                  "point's pool HOBs: %d, %d bytes), stack %d bytes below the PEIM entry "
                  "frame, %d CMOS data writes\n" % (
                      "before" if use["mem"] == 0 else "after", use["guid-hob-bytes"],
                      use["module-pool-bytes"], use["pool-hobs"], use["pool-bytes"],
                      use["stack-bytes"], use["cmos-data-writes"]))
    out.write("\n" + b["hobText"].rstrip() + "\n")
    ppis = [p for p in b["ppis"] if not p["missing"]]
    out.write("\nPPIs of the module (%d located)\n" % len(ppis))
    for p in b["ppis"]:
        label = name_of(p["guid"])
        if p["missing"]:
            out.write("  %-20s MISSING\n" % label)
            continue
        out.write("  %-20s #%s flags %-11s descriptor %-11s interface %s\n" % (
            label, p["instance"], p["flags"], p["descriptor"], p["interface"]))
    cmos = b["cmos"]
    before, after = cmos.get("BEFORE"), cmos.get("AFTER-MODULE")
    out.write("\nCMOS check\n")
    if before is not None and after is not None:
        out.write("  state %#04x -> %#04x  CMOS data writes by the module %s\n" % (
            before[0x6F], after[0x6F], b["moduleUse"]["cmos-data-writes"] if use else "?"))
        changed = [(i, before[i], after[i]) for i in range(0x10, 0x80) if before[i] != after[i]]
        out.write("  bytes changed (%d)" % len(changed))
        for n, (i, x, y) in enumerate(changed):
            out.write(("\n   " if n % 6 == 0 else "") + "  [%02X] %02X->%02X" % (i, x, y))
        out.write("\n")
    gpio = b["gpio"] or {}
    out.write("\nChipset\n  GPIO_REGISTRATION_PPI (companion) hand-overs %s, interface %s  "
              "GPIO_READY_PPI %s\n" % (gpio.get("registrations"), gpio.get("interface"),
                                       "installed" if gpio.get("ready") == "1" else
                                       "not installed"))
    out.write("\nStatus codes reported (%d)\n" % len(b["statusCodes"]))
    for c in b["statusCodes"]:
        out.write("  type 2 EFI_ERROR_CODE   0x%08X  %s\n" % (c, CODE_NAMES.get(c, "")))
    out.write("\nCalls after the module (companion)\n")
    for c in b["calls"]:
        out.write("  " + c + "\n")
    out.write("\nSettings read through SETTING_PPI at the end of PEI (%d)\n" % len(b["settings"]))
    out.write("  %-12s%-24s%-10s%-22svalue\n" % ("id", "guid", "source", "status"))
    for s in b["settings"]:
        st = int(s["status"], 16)
        out.write("  %-12s%-24s%-10s%-22s%s\n" % (
            "0x%08X" % int(s["id"], 16), name_of(s["guid"]), s.get("source", ""),
            STATUS_NAMES.get(st, "0x%08X" % st), hexbytes(s.get("value", "-"))
            if "value" in s else ""))
    if b["consumerChecks"]:
        out.write("\nC consumer (%d checks)\n" % len(b["consumerChecks"]))
        for c in b["consumerChecks"]:
            out.write("  %-4s %s %s\n" % ("ok" if c["ok"] else "FAIL", c["name"], c["value"]))
    out.write("\nExpectations\n")
    for x in b["expectations"]:
        out.write("  %-4s %s%s\n" % ("ok" if x["ok"] else "FAIL", x["name"],
                                     (": " + x["detail"]) if x["detail"] and
                                     (not x["ok"] or x["name"].startswith("first") or
                                      x["name"].startswith("second")) else ""))


# ----------------------------------------------------------------- main ----

def run_placement(tools, placement, image, variables, emulated, timeout, built):
    result = {"placement": placement, "where": PLACEMENTS[placement], "image": image}
    if image is None:
        image, module_guid = build_image(tools, placement, built)
        result["image"] = image
        result["moduleFile"] = module_guid
    parsers = other_parsers(image, tools.work)
    if placement == "flash-unrebased":
        timeout = min(timeout, UNREBASED_TIMEOUT)
    run = boot(image, variables, tools.work, placement, timeout)
    result["placement-address"] = built.get("placement-" + placement)
    if placement == "flash-unrebased":
        return unrebased_result(result, run, built, timeout, parsers)
    result["seconds"] = run["seconds"]
    result["qemuExit"] = run["exit"]
    result["timedOut"] = run["timedOut"]
    boots = parse_log(run["log"])
    problems = ["the image: " + p for p in parsers]
    if run["timedOut"]:
        problems.append("no end within %ds: %s" % (timeout, seen_summary(boots)))
    elif run["exit"] != EXIT_PASS:
        problems.append("QEMU ended with status %s (%s)" % (
            run["exit"], "the companion's fail" if run["exit"] == EXIT_FAIL else
            "not the companion's exit: " + (run["stderr"][-300:] or "no message")))
    if len(boots) != 2 and not run["timedOut"]:
        problems.append("%d boots seen, expected 2: %s" % (len(boots), seen_summary(boots)))
    ref_boots = emulated.get("boots", []) if emulated else []
    placed = None
    if placement in IN_FLASH and result.get("placement-address"):
        placed = placed_image(image, result["placement-address"]["address"])
        result["moduleImage"] = placed
    for i, b in enumerate(boots):
        b["number"] = i + 1
        b["placement"] = placement
        b["placedImage"] = placed
        decoded, text = decode_hobs(tools, b, i + 1, placement)
        b["hobText"] = text
        b["decodedHobs"] = decoded
        ref = ref_boots[min(i, len(ref_boots) - 1)] if ref_boots else None
        if ref is not None:
            sources = {s["id"].lower(): s.get("source", "") for s in ref.get("settings", [])}
            for s in b["settings"]:
                s["source"] = sources.get("0x%08x" % int(s["id"], 16), "")
        b["expectations"] = expect_boot(b, i + 1, placement, ref, decoded)
    result["boots"] = boots
    result["problems"] = problems
    failed = problems + ["boot %d: %s" % (b["number"], x["name"]) for b in boots
                         for x in b["expectations"] if not x["ok"]]
    result["failed"] = failed
    result["pass"] = not failed
    return result


def unrebased_result(result, run, built, timeout, parsers):
    """The negative run: the module, linked at 0 in read-only flash, must
    never install its PPIs, and the run must end at its timeout."""
    boots = parse_log(run["log"])
    result["seconds"] = run["seconds"]
    result["qemuExit"] = run["exit"]
    result["timedOut"] = run["timedOut"]
    result["boots"] = []
    seen = seen_summary(boots)
    result["seen"] = seen
    result["refusal"] = built.get("refusal", "")
    checks = [
        ("UEFIExtract and 7-Zip accept the image", not parsers, "; ".join(parsers)),
        ("fvtool refuses the volume without --force", bool(result["refusal"]),
         result["refusal"]),
        ("the run ends at its timeout (%ds)" % timeout, run["timedOut"],
         "QEMU exit %s" % run["exit"]),
        ("the companion ran and announced the volume",
         bool(boots) and "FLASH-VOLUME" in run["log"], seen),
        ("the module never installed its PPIs", bool(boots) and boots[-1]["settingNotify"] is None
         and len(boots) == 1, seen),
    ]
    result["expectations"] = [{"name": n, "ok": bool(ok), "detail": d} for n, ok, d in checks]
    result["problems"] = []
    result["failed"] = [x["name"] for x in result["expectations"] if not x["ok"]]
    result["pass"] = not result["failed"]
    return result


def json_ready(result):
    out = dict(result)
    out["boots"] = []
    for b in result["boots"]:
        c = {k: v for k, v in b.items() if k not in ("hobText", "cmos", "lines")}
        c["cmos"] = {k: v.hex().upper() for k, v in b["cmos"].items()}
        out["boots"].append(c)
    return out


def main():
    ap = argparse.ArgumentParser(description="Boot the module in OVMF under QEMU, twice, "
                                 "in each placement, and check the companion's report.")
    ap.add_argument("--placement", action="append", choices=sorted(PLACEMENTS),
                    help="placement to boot (default: all three)")
    ap.add_argument("--json", action="store_true", help="print the reports as JSON")
    ap.add_argument("--timeout", type=int, default=60,
                    help="seconds for the two boots of one placement (default 60)")
    ap.add_argument("--work", help="keep the images and logs in this directory")
    ap.add_argument("--image", help="boot this code image as it is (with one --placement)")
    args = ap.parse_args()
    placements = args.placement or DEFAULT_PLACEMENTS
    if args.image and len(placements) != 1:
        print("qemu_boot.py: --image needs exactly one --placement", file=sys.stderr)
        return 2
    if args.timeout <= 0:
        print("qemu_boot.py: --timeout must be a positive number of seconds", file=sys.stderr)
        return 2
    work = args.work or tempfile.mkdtemp(prefix="qemu-boot-")
    try:
        os.makedirs(work, exist_ok=True)
        tools = Tools(ROOT, work)
        variables, emulated = build_vars(tools)
        built = {}
        results = [run_placement(tools, p, args.image, variables, emulated, args.timeout, built)
                   for p in placements]
    except Failure as e:
        print("qemu_boot.py: %s" % e, file=sys.stderr)
        return 2
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    ok = all(r["pass"] for r in results)
    if args.json:
        json.dump({"placements": [json_ready(r) for r in results], "boardDifferences":
                   BOARD_DIFFERENCES, "pass": ok}, sys.stdout, indent=2)
        sys.stdout.write("\n")
    else:
        out = sys.stdout
        for r in results:
            out.write("== %s: %s\n" % (r["placement"], r["where"]))
            out.write("   %s in %.1f s, QEMU exit %s\n" % (
                "the run" if r["placement"] == "flash-unrebased" else "two boots",
                r["seconds"], "timeout" if r["timedOut"] else r["qemuExit"]))
            where = r.get("placement-address")
            if where:
                out.write("   module volume at 0x%08X (%#x bytes) in an FV image file at 0x%08X\n" % (
                    where["address"], where["length"], where["file_address"]))
            image = r.get("moduleImage")
            if image:
                out.write("   module image at 0x%08X (linked there), entry point 0x%08X\n" % (
                    image["sitsAt"], image["entry"]))
            if r["placement"] == "flash-unrebased":
                out.write("   seen: %s\n" % r["seen"])
                for x in r["expectations"]:
                    out.write("  %-4s %s%s\n" % ("ok" if x["ok"] else "FAIL", x["name"],
                                                 (": " + x["detail"]) if x["detail"] else ""))
            for b in r["boots"]:
                print_boot(b, out)
            for p in r["problems"]:
                out.write("\nFAIL %s\n" % p)
            out.write("\n")
        out.write("What differs from the Gemini Lake board\n")
        for d in BOARD_DIFFERENCES:
            out.write("  - " + d + "\n")
        out.write("\n")
        for r in results:
            out.write("%-16s %s  (%.1f s)%s\n" % (
                r["placement"], "pass" if r["pass"] else "FAIL", r["seconds"],
                "" if r["pass"] else ": " + "; ".join(r["failed"])))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

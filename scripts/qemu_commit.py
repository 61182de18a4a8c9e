#!/usr/bin/env python3
"""The commit run of qemu-boot.sh (--commit): a setting written through
SETTING_PPI in one boot of OVMF is answered from the store after a reset.

The code image gets the companion and the module in OVMF's PEI volume (as
the after-memory placement), the DXE driver StoreCommitDxe in OVMF's DXE
volume, and the emulated default board's store regions (no volume header)
in the free space of the compact volume at 0xFFF00000, which none of OVMF's
drivers writes. The machine runs with both pflash drives writable by
non-SMM code (the code drive a copy of the image, `secure=off`):

1. boot 1: the companion finds the store in the code flash, names it in
   its flash directory, writes settings (0x4001, 0x430, the write-once
   0x2504, deletes 0x420) and lets PEI end without a reset;
2. DXE: StoreCommitDxe commits the PENDING_SETTING records at the end of
   DXE and reports on the debug console; the script then resets the
   machine through QEMU's monitor (QEMU keeps CMOS and the flash);
3. boot 2: the companion reads 0x4001 (no pending record: the store
   answered), checks the write-once and deleted settings against the store,
   and ends the machine with its verdict.

    qemu_commit.py [--json] [--timeout SECONDS] [--work DIR]

Exit status 0 when every expectation holds, 1 when one fails or the run
times out, 2 when a tool or file is missing.
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot  # noqa: E402  (the tools, the image edits and the report parse)
from qemu_boot import Failure, fields  # noqa: E402

DXE_VOLUME_GUID = "7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1"
CODE_FLASH_STORE = 0xFFF00000
STORE_AREA = 0x10000  # both regions and their auxiliary blocks
BOARD_STORE = 0xFFF01000  # the default board's primary region, behind its volume header
COMMIT_SETTING = "0x00004001"


def store_offset(image):
    """Where the store area lies in a code image mapped below 4 GiB."""
    return CODE_FLASH_STORE - (0x100000000 - len(image))


def build(tools):
    """The code image with the companion, the module, the DXE driver and
    the store; the plain variable flash."""
    w = tools.work
    dxe_ffs = os.path.join(tools.root, "build", "firmware", "StoreCommitDxe.ffs")
    if not os.path.exists(dxe_ffs):
        raise Failure("%s is missing (build the firmware preset)" % dxe_ffs)
    image, _ = qemu_boot.build_image(tools, "after-memory", {})
    with_dxe = os.path.join(w, "code-commit-dxe.fd")
    tools.fv("insert", image, dxe_ffs, "--volume", DXE_VOLUME_GUID, "--lzma-level",
             qemu_boot.LZMA_LEVEL, "-o", with_dxe)
    flash = os.path.join(w, "board-flash-commit.bin")
    if os.path.exists(flash):
        os.remove(flash)
    tools.host(tools.peisim, "boot", "--flash", flash, "--json")
    with open(flash, "rb") as f:
        board = f.read()
    at = BOARD_STORE - (0x100000000 - len(board))
    store = board[at:at + STORE_AREA]
    with open(with_dxe, "rb") as f:
        code = bytearray(f.read())
    off = store_offset(code)
    if code[off:off + STORE_AREA] != b"\xff" * STORE_AREA:
        raise Failure("the code image's free space at %#x is not erased" % CODE_FLASH_STORE)
    code[off:off + STORE_AREA] = store
    path = os.path.join(w, "code-commit.fd")
    with open(path, "wb") as f:
        f.write(code)
    variables = os.path.join(w, "vars-commit.fd")
    shutil.copyfile(qemu_boot.OVMF_VARS, variables)
    return path, variables


def run(image, variables, work, timeout):
    """Boots, resets through the monitor once DXE has committed, and runs
    until the companion ends the machine or the timeout passes."""
    log = os.path.join(work, "debugcon-commit.log")
    monitor = os.path.join(work, "monitor-commit.sock")
    for path in (log, monitor):
        if os.path.exists(path):
            os.remove(path)
    cmd = ["qemu-system-i386", "-machine", "q35,smm=on,accel=tcg", "-m", "256",
           "-global", "driver=cfi.pflash01,property=secure,value=off",
           "-drive", "if=pflash,format=raw,unit=0,file=" + image,
           "-drive", "if=pflash,format=raw,unit=1,file=" + variables,
           "-chardev", "file,id=debugcon,path=" + log,
           "-device", "isa-debugcon,iobase=0xe9,chardev=debugcon",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=4",
           "-monitor", "unix:%s,server,nowait" % monitor,
           "-display", "none", "-serial", "none", "-nodefaults"]
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    reset_sent = False
    timed_out = False

    def text():
        if not os.path.exists(log):
            return ""
        with open(log, "rb") as f:
            return f.read().decode("ascii", errors="replace")

    while proc.poll() is None:
        if time.monotonic() - start > timeout:
            proc.kill()
            timed_out = True
            break
        if not reset_sent and "DXE-COMMIT status=" in text():
            # The commit line is written whole before the next one starts.
            time.sleep(0.2)
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.connect(monitor)
                s.sendall(b"system_reset\n")
                time.sleep(0.2)
            reset_sent = True
        time.sleep(0.1)
    _, err = proc.communicate()
    return {"exit": None if timed_out else proc.returncode, "timedOut": timed_out,
            "resetSent": reset_sent, "seconds": round(time.monotonic() - start, 2),
            "log": text(), "stderr": (err or "").strip()}


def check(result, before, image):
    """The expectations of the run, given the code image as it was before."""
    lines = result["log"].splitlines()
    boots, current = [], None
    commit = None
    for line in lines:
        tag = line.split(" ", 1)[0]
        if tag == "COMPANION":
            current = {"fields": fields(line), "settings": {}, "checks": {}, "commitSetting": None}
            boots.append(current)
        elif current is not None and tag == "SETTING":
            f = fields(line)
            current["settings"][f.get("id")] = f
        elif current is not None and tag == "CHECK":
            parts = line.split()
            if len(parts) >= 3:
                current["checks"][parts[1]] = parts[2]
        elif current is not None and tag == "COMMIT-SETTING":
            current["commitSetting"] = fields(line)
        elif line.startswith("DXE-COMMIT status="):
            commit = fields(line)
    expect = []

    def want(name, ok, detail=""):
        expect.append({"name": name, "ok": bool(ok), "detail": detail})

    want("two boots of the companion", len(boots) == 2, "%d seen" % len(boots))
    want("boot 1 handed over to DXE", "COMMIT-HANDOFF" in result["log"])
    want("StoreCommitDxe committed at the end of DXE",
         commit is not None and commit.get("status") == "0x00000000",
         json.dumps(commit) if commit else "no DXE-COMMIT line")
    if commit:
        want("the commit wrote and deleted settings",
             int(commit.get("written", 0)) >= 2 and int(commit.get("deleted", 0)) >= 1,
             "written=%s deleted=%s" % (commit.get("written"), commit.get("deleted")))
    want("the machine was reset after the commit", result["resetSent"])
    if len(boots) >= 1 and boots[0]["commitSetting"]:
        c = boots[0]["commitSetting"]
        want("boot 1: 0x4001 answered from its pending record",
             c.get("value") == "C011" and c.get("pending") == "1", json.dumps(c))
    if len(boots) == 2:
        c = boots[1]["commitSetting"] or {}
        want("boot 2: 0x4001 answered from the store (no pending record)",
             c.get("value") == "C011" and c.get("pending") == "0", json.dumps(c))
        failed = [k for k, v in boots[1]["checks"].items() if v != "ok"]
        want("boot 2: the companion's checks", not failed, ", ".join(failed))
    want("the companion ended the machine with a pass", result["exit"] == 33,
         "exit %s" % result["exit"])
    with open(image, "rb") as f:
        code = f.read()
    off = store_offset(code)
    want("the store in the code flash changed",
         code[off:off + STORE_AREA] != before[off:off + STORE_AREA])
    want("nothing else of the code flash changed",
         code[:off] + code[off + STORE_AREA:] == before[:off] + before[off + STORE_AREA:])
    return expect, boots, commit


def main():
    ap = argparse.ArgumentParser(description="A setting written in one OVMF boot, committed by "
                                 "StoreCommitDxe, answered from the store after a reset.")
    ap.add_argument("--json", action="store_true", help="print the report as JSON")
    ap.add_argument("--timeout", type=int, default=180, help="seconds for the run (default 180)")
    ap.add_argument("--work", help="keep the images and logs in this directory")
    args = ap.parse_args()
    work = args.work or tempfile.mkdtemp(prefix="qemu-commit-")
    try:
        os.makedirs(work, exist_ok=True)
        tools = qemu_boot.Tools(qemu_boot.ROOT, work)
        image, variables = build(tools)
        with open(image, "rb") as f:
            before = f.read()
        result = run(image, variables, work, args.timeout)
    except Failure as e:
        print("qemu_commit.py: %s" % e, file=sys.stderr)
        return 2
    expect, boots, commit = check(result, before, image)
    ok = all(e["ok"] for e in expect)
    if args.json:
        print(json.dumps({"pass": ok, "seconds": result["seconds"], "commit": commit,
                          "expectations": expect, "log": result["log"]}, indent=2))
    else:
        print("== commit: the store in the code flash at %#x, StoreCommitDxe in DXE (%.1f s)" %
              (CODE_FLASH_STORE, result["seconds"]))
        for line in result["log"].splitlines():
            if line.startswith(("DXE-COMMIT", "PENDING", "COMMIT-")):
                print("  " + line)
        for e in expect:
            print("  %-4s %s%s" % ("ok" if e["ok"] else "FAIL", e["name"],
                                   (": " + e["detail"]) if e["detail"] and not e["ok"] else ""))
        print("commit: %s" % ("pass" if ok else "FAIL"))
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

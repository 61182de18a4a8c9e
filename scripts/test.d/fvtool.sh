#!/bin/sh
# The volume tool on Debian's OVMF IA32 code image, checked by parsers we did
# not write: the module's FFS file (from the firmware build) inserted at the
# end of the PEI volume and before its memory-initialising PEIM, replaced,
# removed again, and inserted into the SEC volume, whose alignment attribute
# it raises. Every image produced must give UEFIExtract and 7-Zip no
# message or warning the original does not give, and fvtool's listing must
# agree with UEFIExtract's on volumes, files, sections, sizes and names.
# Debian's other firmware images (X64 code, the variable stores, AArch64 and
# ARM) are listed and checked against UEFIExtract too.
set -eu
cd "$(dirname "$0")/../.."
root=$(pwd)
ovmf=${PEI_OVMF_CODE:-/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd}
ffs=build/firmware/PlatformPei.ffs
if [ ! -f "$ovmf" ]; then
    echo "fvtool.sh: $ovmf is missing: install Debian's ovmf-ia32 (scripts/setup.sh does)" >&2
    exit 1
fi
if [ ! -f "$ffs" ] || [ ! -x build/tools/fvtool ]; then
    echo "fvtool.sh: needs $ffs and build/tools/fvtool (./scripts/build.sh tools firmware)" >&2
    exit 1
fi
# fvtool is a native program: no emulator between it and the images.
fvtool() { "$root/build/tools/fvtool" "$@"; }
# Edits recompress the 13 MB of the PEI and DXE volumes: the quick liblzma
# level keeps this run short (the default, 6, packs tighter and takes longer).
level="--lzma-level 1"

pei=6938079B-B503-4E3D-9D24-B28337A25806      # the PEI volume
platform=222C386D-5ABC-4FB4-B124-FBB82488ACF4 # OVMF's PEIM that installs memory
compact=9E21FD93-9C72-4C15-8C4B-E77F1DB2D792  # the file holding the LZMA section
module=$(fvtool list "$ffs" --json | python3 -c 'import json,sys; print(json.load(sys.stdin)["file"]["name"])')

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$ovmf" "$work/ovmf.fd"
cp "$ffs" "$work/module.ffs"
cd "$work"

# What the other parsers say of the original: their messages and warnings.
uefi_messages() { UEFIExtract "$1" report; }
sevenzip_warnings() { 7zz l "$1" | grep -i -E -A3 'warn|error' | grep -v -E '^(Physical Size|Tail Size) ='; }
uefi_messages ovmf.fd >base.uefi
sevenzip_warnings ovmf.fd >base.7z || true

check() {
    img=$1
    uefi_messages "$img" >"$img.uefi"
    if ! cmp -s base.uefi "$img.uefi"; then
        echo "fvtool.sh: UEFIExtract says more of $img than of the original:" >&2
        diff base.uefi "$img.uefi" >&2 || true
        exit 1
    fi
    sevenzip_warnings "$img" >"$img.7z" || true
    if ! cmp -s base.7z "$img.7z"; then
        echo "fvtool.sh: 7-Zip warns more of $img than of the original:" >&2
        diff base.7z "$img.7z" >&2 || true
        exit 1
    fi
    fvtool list "$img" --json >"$img.json"
    python3 "$root/tests/fvtool/agree.py" "$img.json" "$img.report.txt" >"$img.agree" || {
        cat "$img.agree" >&2
        echo "fvtool.sh: fvtool and UEFIExtract disagree on $img" >&2
        exit 1
    }
}
# 7-Zip lists the module's image (the data of its PE32 section) under its UI
# name with the size fvtool extracts.
sevenzip_has_module() {
    fvtool extract "$1" "$module" --section PE32 -o "$1.efi" >/dev/null
    size=$(wc -c <"$1.efi")
    if ! 7zz l -slt "$1" | grep -A2 -x "Path = .*/PlatformPei/1.efi" | grep -q -x "Size = $size"; then
        echo "fvtool.sh: 7-Zip does not list the module's $size-byte image in $1" >&2
        exit 1
    fi
}
seconds() { python3 -c 'import json,sys; print("%.1f" % json.load(open(sys.argv[1]))["seconds"])' "$1"; }
free_of() { python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
print(", ".join("%s free 0x%X -> 0x%X" % (v.get("name", "?")[:8], v["free_before"], v["free_after"]) for v in r["volumes"]))' "$1"; }
pei_volume() { fvtool extract "$1" "$compact" --section FIRMWARE_VOLUME_IMAGE -o "$2" >/dev/null; }

check ovmf.fd
echo "original: $(cat ovmf.fd.agree)"

fvtool insert ovmf.fd module.ffs --volume "$pei" $level -o end.fd --json >end.log
check end.fd
sevenzip_has_module end.fd
echo "insert at the end: $(seconds end.log) s, $(free_of end.log)"

fvtool insert ovmf.fd module.ffs --volume "$pei" --before "$platform" $level -o before.fd --json >before.log
check before.fd
sevenzip_has_module before.fd
rebased=$(python3 -c 'import json,sys; print(len(json.load(open(sys.argv[1]))["rebased"]))' before.log)
echo "insert before the platform PEIM: $(seconds before.log) s, $rebased images rebased, $(free_of before.log)"

# Replace: the module again, now with a depex (a different size).
fvtool ffs "$root/build/firmware/PlatformPei.efi" --guid "$module" --name PlatformPei \
    --depex F894643D-C449-42D1-8EA8-85BDD8C65BDE -o module-depex.ffs >/dev/null
fvtool replace end.fd "$module" module-depex.ffs $level -o replaced.fd --json >replaced.log
check replaced.fd
sevenzip_has_module replaced.fd
echo "replace: $(seconds replaced.log) s"

# Remove: the PEI volume comes back byte for byte.
fvtool remove before.fd "$module" $level -o removed.fd --json >removed.log
check removed.fd
pei_volume ovmf.fd pei.orig
pei_volume removed.fd pei.back
cmp pei.orig pei.back || { echo "fvtool.sh: insert then remove does not give the PEI volume back" >&2; exit 1; }
echo "remove: $(seconds removed.log) s, the PEI volume is back byte for byte"

# Extract after insert gives the FFS bytes back (left at its link address).
fvtool insert ovmf.fd module.ffs --volume "$pei" --no-rebase $level -o plain.fd >/dev/null
fvtool extract plain.fd "$module" -o back.ffs >/dev/null
cmp module.ffs back.ffs || { echo "fvtool.sh: extract after insert does not give the file back" >&2; exit 1; }
echo "extract after insert gives the file back"

# The SEC volume's attributes give 16-byte alignment, the module asks for 128:
# the insert raises the attribute (UEFIExtract would complain otherwise).
sec=763BED0D-DE9F-48F5-81F1-3E90E1B1A015
fvtool insert ovmf.fd module.ffs --volume "$sec" -o sec.fd --json >sec.log
check sec.fd
python3 -c '
import json, sys
r = json.load(open(sys.argv[1]))
sys.exit(0 if r.get("realigned") == {"from": 16, "to": 128} else 1)' sec.log || {
    echo "fvtool.sh: inserting into the SEC volume did not raise its alignment from 16 to 128" >&2
    exit 1
}
echo "insert into the SEC volume: its alignment raised from 0x10 to 0x80, no new message"

# Debian's other images, listed as UEFIExtract lists them.
for other in /usr/share/OVMF/OVMF_CODE_4M.secboot.fd /usr/share/OVMF/OVMF_VARS_4M.ms.fd \
    /usr/share/OVMF/OVMF32_VARS_4M.fd /usr/share/AAVMF/AAVMF_CODE.fd \
    /usr/share/AAVMF/AAVMF_VARS.ms.fd /usr/share/AAVMF/AAVMF32_CODE.fd; do
    if [ ! -f "$other" ]; then
        echo "fvtool.sh: $other is missing (scripts/setup.sh installs it)" >&2
        exit 1
    fi
    name=$(basename "$other")
    cp "$other" "$name"
    UEFIExtract "$name" report >/dev/null
    fvtool list "$name" --json >"$name.json"
    python3 "$root/tests/fvtool/agree.py" "$name.json" "$name.report.txt" >"$name.agree" || {
        cat "$name.agree" >&2
        echo "fvtool.sh: fvtool and UEFIExtract disagree on $other" >&2
        exit 1
    }
    echo "$name: $(cat "$name.agree")"
done

#!/bin/sh
# fvtool on Gemini Lake flash images, judged by tools we did not write. The
# image: a descriptor from Debian's ifdtool, boot partitions from Debian's
# ifwitool, IBBL and IBB from Debian's OVMF IA32 (its SEC and PEI volumes),
# OBB its variable store, IBBP.man signed with the test key through openssl
# (tests/fvtool/ifwi_image.py). Checked:
#  - fvtool's listing agrees with UEFIExtract's item for item; ifdtool -d
#    reads the descriptor as Gemini Lake's; verify finds no problem;
#  - the module's FFS file inserted into IBB with --key: every hash and the
#    signature verify with hashlib and openssl, ifwitool prints and checks
#    both boot partitions' directories, nothing outside IBB, BPM.met and
#    IBBP.man changed; removing it gives the original back byte for byte;
#    rebasing IBB and placing a volume into it keep the chain too;
#  - without the key the edit is refused naming the signature; with
#    --allow-unsigned it is made and verify names the broken signature;
#  - damaged copies each give their named problem and verify's status 3.
set -eu
cd "$(dirname "$0")/../.."
root=$(pwd)
ovmf=/usr/share/OVMF/OVMF32_CODE_4M.secboot.fd
vars=/usr/share/OVMF/OVMF32_VARS_4M.fd
ffs=build/firmware/PlatformPei.ffs
key=$root/tests/fvtool/ifwi_test_key.pem
if [ ! -f "$ffs" ] || [ ! -x build/tools/fvtool ]; then
    echo "ifwi.sh: needs $ffs and build/tools/fvtool (./scripts/build.sh tools firmware)" >&2
    exit 1
fi
PATH=$PATH:/usr/sbin
for t in ifdtool ifwitool UEFIExtract openssl; do
    if ! command -v $t >/dev/null; then
        echo "ifwi.sh: $t is missing: run scripts/setup.sh" >&2
        exit 1
    fi
done
fvtool() { "$root/build/tools/fvtool" "$@"; }
check() { python3 "$root/tests/fvtool/ifwi_check.py" "$@"; }
fail() {
    echo "ifwi.sh: $*" >&2
    exit 1
}
module=89F10049-DD0E-48A3-A3CA-5B12EF8B8637 # PlatformPei.ffs's name

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$ffs" "$work/module.ffs"
cd "$work"

python3 "$root/tests/fvtool/ifwi_image.py" glk.bin --key "$key" --ovmf "$ovmf" --obb "$vars" --lbp2

# 1. The original, read.
fvtool list glk.bin --json >glk.json
UEFIExtract glk.bin report >/dev/null 2>&1 || true
check agree glk.json glk.bin.report.txt
ifdtool -p glk -d glk.bin 2>/dev/null | grep -q "Gemini Lake" || fail "ifdtool does not read the descriptor as Gemini Lake's"
fvtool verify glk.bin >glk.txt || fail "verify finds problems in the original: $(tail -5 glk.txt)"
grep -q "^no problems$" glk.txt

# 2. The module into IBB, re-signed.
fvtool insert glk.bin module.ffs --volume IBBP/IBB --key "$key" -o ins.bin >ins.txt
grep -q "IBBP.man signature: re-signed" ins.txt || fail "insert did not re-sign: $(cat ins.txt)"
fvtool verify ins.bin >/dev/null || fail "verify finds problems after the insert"
check chain ins.bin "$key" --lbp2
for lbp in "" "-s"; do
    # shellcheck disable=SC2086
    out=$(ifwitool ins.bin print -d $lbp 2>&1) || fail "ifwitool print -d $lbp: $out"
    if echo "$out" | grep -q -E "^E:|Invalid"; then
        fail "ifwitool complains: $(echo "$out" | grep -E '^E:|Invalid')"
    fi
done
ifwitool ins.bin print -d | grep -q "IBBP.man" || fail "ifwitool does not list IBBP's directory"
check outside glk.bin ins.bin glk.json IBBP/IBB IBBP/IBBP.man IBBP/BPM.met
fvtool list ins.bin --json >ins.json
UEFIExtract ins.bin report >/dev/null 2>&1 || true
check agree ins.json ins.bin.report.txt
fvtool remove ins.bin "$module" --key "$key" -o back.bin >/dev/null
cmp -s back.bin glk.bin || fail "removing the module again does not give the original back"

# Rebasing IBB and placing a volume into it keep the chain too.
fvtool rebase glk.bin --volume IBBP/IBB --base 0xFEF00000 --key "$key" -o rebased.bin >/dev/null
fvtool verify rebased.bin >/dev/null || fail "verify finds problems after rebasing IBB"
fvtool volume module.ffs --name 5C5D0E1A-8B0F-4D4B-9F43-3C3A1B1E1B12 -o small.fv >/dev/null
fvtool place glk.bin small.fv --volume IBBP/IBB --after 52C05B14-0B98-496C-BC3B-04B50211D680 \
    --name 5C5D0E1A-8B0F-4D4B-9F43-3C3A1B1E1B13 --key "$key" -o placed.bin >/dev/null
fvtool verify placed.bin >/dev/null || fail "verify finds problems after placing a volume in IBB"
check chain placed.bin "$key" --lbp2 >/dev/null

# 3. No key: refused, or written unsigned when told.
if fvtool insert glk.bin module.ffs --volume IBBP/IBB -o nokey.bin 2>nokey.err; then
    fail "an insert without --key was made"
fi
grep -q "signature" nokey.err || fail "the refusal does not name the signature: $(cat nokey.err)"
[ ! -e nokey.bin ] || fail "a refused edit wrote its output"
fvtool insert glk.bin module.ffs --volume IBBP/IBB --allow-unsigned -o unsigned.bin >/dev/null
status=0
fvtool verify unsigned.bin --json >unsigned.json || status=$?
[ "$status" = 3 ] || fail "verify of an unsigned image ends with $status, not 3"
python3 -c 'import json,sys; n=[p["name"] for p in json.load(open(sys.argv[1]))["problems"]]; sys.exit(n != ["signature"])' unsigned.json ||
    fail "the unsigned image's problems are not exactly its signature"
fvtool insert glk.bin module.ffs --volume IBBP/IBB --key "$root/tests/fvtool/ifwi_other_key.pem" -o other.bin 2>other.err && fail "another key was taken"
grep -q "not IBBP.man's key" other.err || fail "the wrong key is not named: $(cat other.err)"

# 4. An IBBL volume made by fvtool: the SEC core and the volume-top file
#    (the reset vector) at the volume's end, as UEFIExtract reads it too.
fvtool extract --entry IBBP/IBBL glk.bin -o ibbl.fv >/dev/null
fvtool extract ibbl.fv DF1CCEF6-F301-4A63-9661-FC6030DCC880 -o sec.ffs >/dev/null
fvtool extract ibbl.fv 1BA0062E-C779-4582-8566-336AE8F78F09 -o top.ffs >/dev/null
fvtool volume sec.ffs top.ffs --name 5C5D0E1A-8B0F-4D4B-9F43-3C3A1B1E1B11 -o new-ibbl.fv >/dev/null
fvtool list new-ibbl.fv --json >new-ibbl.json
python3 -c 'import json,sys; v=json.load(open(sys.argv[1]))["volumes"][0]; f=v["files"][-1]
sys.exit(not (f["name"] == "1BA0062E-C779-4582-8566-336AE8F78F09" and f["offset"] + f["size"] == v["size"]))' new-ibbl.json ||
    fail "the volume-top file does not end the new IBBL volume"
UEFIExtract new-ibbl.fv report >/dev/null 2>&1 || true
python3 "$root/tests/fvtool/agree.py" new-ibbl.json new-ibbl.fv.report.txt >/dev/null

# 5. Damaged copies, each named.
check damaged glk.bin glk.json "$root/build/tools/fvtool"
echo "ifwi.sh: listing, edits, chain of trust and damaged copies checked"

#!/bin/sh
# The consumer package the firmware build leaves (build/firmware/edk2/
# PlatformPeiPkg, docs/edk2.md): its declaration and headers hold together,
# every header compiles alone for IA32 and X64 and refuses the other layout
# rule, damaged copies are refused; and the C test PEIM (consumer/), built by
# the firmware build with clang, also compiles with gcc -m32 -malign-double.
# Its records against the module's are test_package (ctest); its boot is the
# c-consumer placement of scripts/qemu_boot.py.
set -eu
cd "$(dirname "$0")/../.."
[ -f build/firmware/edk2/PlatformPeiPkg/PlatformPeiPkg.dec ] || ./scripts/build.sh firmware
log=build/consumer-package.log
if ! python3 scripts/test_check_package.py >"$log" 2>&1; then
    cat "$log"
    echo "consumer package: checks failed"
    exit 1
fi
tail -n 1 "$log"
for source in consumer/*.c; do
    gcc -m32 -malign-double -std=c99 -ffreestanding -fno-builtin -O2 -Wall -Wextra -Werror \
        -Ipackage/stand-in -Ibuild/firmware/edk2/PlatformPeiPkg/Include -c "$source" -o /dev/null
done
echo "consumer package: sound; the C test PEIM compiles with gcc -m32 -malign-double"

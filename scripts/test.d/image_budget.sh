#!/bin/sh
# The firmware image within its size budget: code under 6 KiB, relocations
# under 256 bytes, no writable section, section and file alignment 32.
# Prints the figures with the constant data split by payload.
set -eu
cd "$(dirname "$0")/../.."
[ -f build/firmware/PlatformPei.efi ] || ./scripts/build.sh firmware
exec python3 scripts/check_image.py build/firmware/PlatformPei.efi \
    --map build/firmware/PlatformPei.map --budget

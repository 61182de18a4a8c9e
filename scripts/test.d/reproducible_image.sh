#!/bin/sh
# The firmware image is reproducible: a clean build in a second folder gives
# the same bytes as build/firmware/PlatformPei.efi (the linker writes no
# timestamp, and nothing of the build folder's path reaches the image).
set -eu
cd "$(dirname "$0")/../.."
[ -f build/firmware/PlatformPei.efi ] || ./scripts/build.sh firmware
second=build/firmware-second
rm -rf "$second"
cmake --preset firmware -B "$second" >/dev/null
cmake --build "$second" --target firmware_image -- --quiet
if ! cmp build/firmware/PlatformPei.efi "$second/PlatformPei.efi"; then
    echo "reproducible_image: two builds of PlatformPei.efi differ (build/firmware and $second)" >&2
    exit 1
fi
echo "PlatformPei.efi: two clean builds in different folders are byte-identical ($(wc -c <"$second/PlatformPei.efi") bytes)"
rm -rf "$second"

#!/bin/sh
# The EDK2 packages the firmware build leaves in build/firmware/edk2/ hold
# together (INF, image, depex against the FFS files), one made with a depex
# too, and the package check refuses wrong ones (docs/edk2.md).
set -eu
cd "$(dirname "$0")/../.."
[ -f build/firmware/edk2/PlatformPei/PlatformPei.inf ] || ./scripts/build.sh firmware
exec python3 scripts/test_edk2_package.py

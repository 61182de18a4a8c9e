#!/bin/sh
# The main job: installs what is missing, builds both flavours, and boots the
# image that ships (build/firmware/PlatformPei.efi) on the emulated default
# board with peisim. Extra arguments go to `peisim boot` (for example
# --boots 3).
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/build.sh host firmware
exec ./scripts/run-i386 build/host/peisim boot --image build/firmware/PlatformPei.efi "$@"

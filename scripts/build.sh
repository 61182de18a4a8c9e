#!/bin/sh
# Configures and builds the given presets (default: host and firmware).
set -eu
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- host firmware
for preset in "$@"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -- --quiet
done

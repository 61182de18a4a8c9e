#!/bin/sh
# Configures and builds the given presets (default: host, tools and firmware).
set -eu
cd "$(dirname "$0")/.."
[ $# -eq 0 ] && set -- host tools firmware
for preset in "$@"; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -- --quiet
done

#!/bin/sh
# A bounded fuzz run: every committed corpus replayed, every target fuzzed
# for a few seconds (the long campaign is described in docs/fuzzing.md).
set -eu
cd "$(dirname "$0")/../.."
FUZZ_SEED="${FUZZ_SEED:-1}" exec bash scripts/fuzz.sh --seconds "${FUZZ_SECONDS:-10}" --parallel 2

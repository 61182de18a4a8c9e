#!/bin/sh
# The defaults generator refuses broken sources and names the broken rule.
set -eu
cd "$(dirname "$0")/../.."
exec python3 scripts/test_gen_defaults_db.py

#!/bin/sh
# The key-table generator: good key files make the table, bad ones stop the
# build with the file's name; the firmware image carries two copies.
set -eu
cd "$(dirname "$0")/../.."
python3 -m unittest discover -s tests/key_material -p 'test_*.py'

#!/usr/bin/env bash
# Sets Ravo up (see setup.sh) but builds only ravo-cli and what it links (no
# test program, no PDF library), then runs it on the bundled plate drawing.
# The five files it writes land in out/plate/, and ravo-cli prints their
# paths.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh" --target ravo-cli
cd "$here"
"${RAVO_BUILD_DIR:-build}/cli/ravo-cli" examples/plate.json --output-dir out/plate

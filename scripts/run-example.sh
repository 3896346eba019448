#!/usr/bin/env bash
# Sets Ravo up (see setup.sh), then runs ravo-cli on the bundled plate
# drawing. The five files it writes land in out/plate/, and ravo-cli prints
# their paths.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
cd "$here"
"${RAVO_BUILD_DIR:-build}/cli/ravo-cli" examples/plate.json --output-dir out/plate

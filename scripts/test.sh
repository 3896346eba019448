#!/usr/bin/env bash
# Sets everything up (see setup.sh) and runs the whole test suite.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$here/scripts/setup.sh"
cd "$here/${RAVO_BUILD_DIR:-build}"
ctest --output-on-failure -j"$(nproc)" --timeout 300

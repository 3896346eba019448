#!/usr/bin/env bash
# Installs the Debian packages the build needs (only those missing), then
# configures and builds Ravo in Release under build/: everything, or only the
# targets named with --target and what they link.
# Idempotent: with everything present it only runs an incremental build.
# Usage: scripts/setup.sh [--target <name>]... [extra cmake arguments...]
# Environment: RAVO_BUILD_DIR (default build), RAVO_JOBS (default nproc),
# RAVO_EXTRA_PACKAGES (more Debian packages, separated by blanks).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"

targets=()
while [[ $# -ge 2 && "$1" == --target ]]; do
  targets+=(--target "$2")
  shift 2
done

packages=(
  build-essential cmake pkg-config python3
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libeigen3-dev libssl-dev libtbb-dev
  libocct-foundation-dev libocct-modeling-data-dev libocct-modeling-algorithms-dev
  libocct-data-exchange-dev libocct-visualization-dev
  librsvg2-bin libxml2-utils
  libmupdf-dev libmujs-dev libgumbo-dev libjbig2dec0-dev libopenjp2-7-dev
  libharfbuzz-dev libfreetype-dev libjpeg-dev zlib1g-dev libpng-dev libbrotli-dev
  mupdf-tools
)
# shellcheck disable=SC2206
packages+=(${RAVO_EXTRA_PACKAGES:-})

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

build_dir=${RAVO_BUILD_DIR:-build}
werror=OFF
[[ -n "${CI:-}" ]] && werror=ON
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DRAVO_WERROR="$werror" "$@" >/dev/null
cmake --build "$build_dir" -j"${RAVO_JOBS:-$(nproc)}" "${targets[@]}"

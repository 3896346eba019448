#!/bin/sh
# Builds the PDF robustness test with AddressSanitizer and
# UndefinedBehaviorSanitizer in a build directory of its own and runs it over
# 2 000 damaged files (or as many as the second argument says). Not part of
# the ctest run: the instrumented build and run take minutes.
#
# Usage: intake/pdf/tests/run_pdf_robustness_asan.sh [build directory] [files]
#   default build directory: <source>/build-asan
set -eu

source_dir=$(cd "$(dirname "$0")/../../.." && pwd)
build_dir=${1:-"$source_dir/build-asan"}
files=${2:-2000}
jobs=${RAVO_JOBS:-4}

cmake -S "$source_dir" -B "$build_dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRAVO_SANITIZE=ON \
  -DRAVO_BUILD_BENCHMARKS=OFF
cmake --build "$build_dir" --target intake_pdf_robustness_test -j "$jobs"

# Any report ends the run with a failure: halt_on_error for the address
# checks (UBSan already stops at its first report in this build), and a
# leak report fails the exit status.
RAVO_PDF_MUTATIONS=$files \
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=1" \
  LSAN_OPTIONS="suppressions=$source_dir/sanitizer-suppressions.txt:print_suppressions=0" \
  "$build_dir/intake/pdf/tests/intake_pdf_robustness_test"

#!/bin/sh
# Builds the solver's test programs with ThreadSanitizer in a build directory
# of their own and runs them. The diagnosis runs its dependent-parameter
# search on a second thread; this is where a race between it and the caller
# would show. Not part of the ctest run: instrumented builds are slow.
#
# Usage: planesolve/tests/run_tsan.sh [build directory]
#   default build directory: <source>/build-tsan-planesolve
set -eu

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${1:-"$source_dir/build-tsan-planesolve"}
jobs=${RAVO_JOBS:-3}

cmake -S "$source_dir" -B "$build_dir" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRAVO_BUILD_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread"

# Every test program of the solver that this tree defines.
targets=$(cmake --build "$build_dir" --target help | sed -n 's/^\.\.\. \(planesolve_[a-z_]*test[s]*\)$/\1/p')
if [ -z "$targets" ]; then
  echo "run_tsan.sh: no solver test programs found in $build_dir" >&2
  exit 1
fi

status=0
for target in $targets; do
  cmake --build "$build_dir" --target "$target" -j "$jobs"
  program=$(find "$build_dir/planesolve" -maxdepth 2 -type f -name "$target" -perm -u+x)
  echo "== $target"
  # halt_on_error makes the first report fail the program; exitcode keeps a
  # report from passing as a test failure.
  if ! TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" "$program"; then
    status=1
  fi
done
exit $status

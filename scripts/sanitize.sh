#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build directory of its own and runs the whole test suite there; then builds
# the HTTP request fuzz target with clang's libFuzzer (under the same two
# sanitizers) in another and runs it for a bounded time. Not part of CI: the
# instrumented build and run take far longer than the Release suite.
#
# Usage: scripts/sanitize.sh [fuzz seconds (default 120)]
# Environment: RAVO_JOBS (parallel jobs, default nproc),
#   RAVO_SANITIZE_DIR (default build-sanitize), RAVO_FUZZ_DIR (default build-fuzz).
# Exits non-zero when a test fails or the fuzzer finds a crash.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$here"
seconds=${1:-120}
jobs=${RAVO_JOBS:-$(nproc)}
sanitize_dir=${RAVO_SANITIZE_DIR:-build-sanitize}
fuzz_dir=${RAVO_FUZZ_DIR:-build-fuzz}
export RAVO_JOBS=$jobs

echo "== ASan+UBSan build in $sanitize_dir"
RAVO_BUILD_DIR=$sanitize_dir RAVO_EXTRA_PACKAGES="clang-14 libclang-rt-14-dev" \
  "$here/scripts/setup.sh" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRAVO_SANITIZE=ON \
  -DRAVO_BUILD_BENCHMARKS=OFF

echo "== whole test suite under ASan+UBSan"
# The build makes every ctest time-out, and every bound in a test that only
# tells an end from a hang, several times longer than in Release; --timeout
# reaches only the few tests that set none of their own.
# The leak check at each program's exit matches every leaked stack against
# the suppressions (OCCT's process-lifetime allocations); symbolizing those
# stacks adds up to half a second to every exit of an instrumented program,
# hundreds of them in the suite. Unsymbolized, a report still names module
# and offset, and the tests that failed are run once more with symbols.
suite_status=0
ASAN_OPTIONS=symbolize=0 ctest --test-dir "$sanitize_dir" -j"$jobs" --timeout 900 \
  --output-on-failure || suite_status=$?
if ((suite_status != 0)); then
  # Only for reports that name functions and lines: the verdict is the run
  # above. Symbolizing lengthens every exit, so this rerun is slower than the
  # run it repeats, and a test that failed above on time may fail here again
  # on time alone, or pass.
  echo "== the failed tests again, with symbolized reports (for reading only; the verdict stands)"
  ASAN_OPTIONS=symbolize=1 ctest --test-dir "$sanitize_dir" --rerun-failed --timeout 900 \
    --output-on-failure || true
fi

echo "== HTTP request fuzz target in $fuzz_dir"
cmake -S . -B "$fuzz_dir" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DRAVO_SANITIZE=ON -DRAVO_BUILD_FUZZ=ON -DRAVO_BUILD_TESTS=OFF -DRAVO_BUILD_BENCHMARKS=OFF \
  >/dev/null
cmake --build "$fuzz_dir" --target http_request_fuzz -j"$jobs"

work=$fuzz_dir/http-fuzz
mkdir -p "$work/corpus" "$work/artifacts"
# Seeds: a few well-formed requests, each behind the byte that chooses how
# the input is cut into receives.
printf '\x07GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n' >"$work/corpus/seed-get"
printf '\x01POST /api/jobs HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}' \
  >"$work/corpus/seed-post"
printf '\x3fPOST / HTTP/1.1\nContent-Length: +3\n\r\n\r\nabcdef' >"$work/corpus/seed-lf"

echo "== fuzzing the request reader for $seconds s"
fuzz_status=0
"$fuzz_dir/service/fuzz/http_request_fuzz" "$work/corpus" -dict=service/fuzz/http.dict \
  -max_total_time="$seconds" -max_len=70000 -artifact_prefix="$work/artifacts/" \
  -print_final_stats=1 >"$work/fuzz.log" 2>&1 || fuzz_status=$?
tail -25 "$work/fuzz.log"
crashes=$(find "$work/artifacts" -type f | wc -l)
echo "corpus: $(find "$work/corpus" -type f | wc -l) inputs; crashes: $crashes"

if ((suite_status != 0)); then
  echo "sanitize: the test suite failed under ASan+UBSan" >&2
fi
if ((fuzz_status != 0 || crashes != 0)); then
  echo "sanitize: the fuzzer found a crash (see $work/artifacts)" >&2
fi
((suite_status == 0 && fuzz_status == 0 && crashes == 0))

#!/usr/bin/env bash
# Builds the request-reader fuzz target with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs it for a bounded time.
# Usage: service/fuzz/run_http_fuzz.sh [seconds (default 150)] [work directory]
# Not part of CI: the run takes minutes and its outcome varies with time.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
seconds=${1:-150}
work=${2:-${TMPDIR:-/tmp}/ravo-http-fuzz}
mkdir -p "$work/corpus" "$work/artifacts"

clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$here" \
  "$here/service/fuzz/http_request_fuzz.cpp" "$here/service/http_transport.cpp" \
  "$here/platform/socket.cpp" \
  -o "$work/http_request_fuzz"

# Seeds: a few well-formed requests, each behind a chunking byte.
printf '\x07GET /health HTTP/1.1\r\nHost: 127.0.0.1:8765\r\n\r\n' > "$work/corpus/seed-get"
printf '\x01POST /api/jobs HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}' \
  > "$work/corpus/seed-post"
printf '\x3fPOST / HTTP/1.1\nContent-Length: +3\n\r\n\r\nabcdef' > "$work/corpus/seed-lf"

cat > "$work/http.dict" <<'DICT'
"\x0d\x0a"
"\x0d\x0a\x0d\x0a"
"HTTP/1.1"
"Content-Length:"
"content-length: "
"Host: "
": "
"GET"
"POST"
"/api/jobs/"
"?"
"#"
"+"
"-1"
"33554432"
"33554433"
DICT

"$work/http_request_fuzz" "$work/corpus" -dict="$work/http.dict" -max_total_time="$seconds" \
  -max_len=70000 -artifact_prefix="$work/artifacts/" -print_final_stats=1 2>&1 | tail -25
echo "corpus: $(ls "$work/corpus" | wc -l) inputs; crashes: $(ls "$work/artifacts" | wc -l)"

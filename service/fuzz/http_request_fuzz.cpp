// libFuzzer target for the request reader. The first input byte chooses how
// the rest is cut into receives, so that chunk boundaries fall everywhere;
// every accepted request is checked against the reader's promises.

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "service/http_transport.h"

namespace {

void require(bool condition) {
  if (!condition) std::abort();
}

void checkAccepted(const ravo::HttpRequest& request) {
  for (const std::string& token : {request.method, request.target}) {
    require(!token.empty());
    for (char c : token) require(!std::isspace(static_cast<unsigned char>(c)));
  }
  for (const auto& [name, value] : request.headers) {
    require(!name.empty());
    require(ravo::trimWhitespace(name) == name && ravo::trimWhitespace(value) == value);
    for (char c : name) require(!std::isupper(static_cast<unsigned char>(c)));
  }
  const auto length = ravo::parseContentLength(request.headers);
  require(request.body.size() == length.value_or(0));
  require(request.body.size() <= ravo::kMaxHttpBodyBytes);
  for (const std::string& segment : ravo::splitPathSegments(request.target)) {
    require(!segment.empty() && segment.find('/') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  std::size_t remaining = size - 1;
  std::size_t offset = 0;
  const ravo::HttpReceive receive = [&](char* buffer, std::size_t wanted) -> std::ptrdiff_t {
    require(wanted > 0 && wanted <= ravo::kHttpReceiveChunk);
    const std::size_t count = std::min({wanted, chunk, remaining - offset});
    std::memcpy(buffer, bytes + offset, count);
    offset += count;
    return static_cast<std::ptrdiff_t>(count);
  };
  try {
    checkAccepted(ravo::readHttpRequestFrom(receive));
  } catch (const std::invalid_argument&) {
    // A refusal is an expected outcome.
  }
  return 0;
}

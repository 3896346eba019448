#pragma once
// The local service's wire layer: one request read from a connection, one
// response written back with the fixed security headers, and the helpers
// that route handlers use to build JSON answers and split targets.
//
// Every function is reentrant and touches only its arguments; connection
// threads call them on different sockets at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/socket.h"

namespace ravo {

inline constexpr std::size_t kMaxHttpHeadBytes = 32768;
inline constexpr std::uint64_t kMaxHttpBodyBytes = 33554432;
inline constexpr std::size_t kHttpReceiveChunk = 8192;
// Each accepted connection's send and receive time-out; also the longest
// one receive waits for data.
inline constexpr int kHttpSocketTimeoutMs = 5000;

struct HttpRequest {
  std::string method;  // first request-line token, as sent
  std::string target;  // second token, undecoded
  // Names trimmed and ASCII lower-cased, values trimmed; names are unique.
  std::map<std::string, std::string> headers;
  std::string body;  // exactly Content-Length bytes
};

struct HttpResponse {
  std::int32_t status = 0;
  std::string reason;
  std::string content_type;
  std::string body;
};

// A send failed. `bytesSent` tells whether the peer may already have seen
// part of this response, after which no other response may follow.
class HttpSendFailure : public std::runtime_error {
 public:
  explicit HttpSendFailure(std::size_t bytes_sent);
  std::size_t bytesSent() const noexcept { return bytes_sent_; }

 private:
  std::size_t bytes_sent_;
};

// One receive into `buffer` of at most `size` bytes: the count, 0 at end of
// stream, negative on failure or time-out.
using HttpReceive = std::function<std::ptrdiff_t(char* buffer, std::size_t size)>;

// Reads one request through `receive`; throws std::invalid_argument with the
// refusal's text.
HttpRequest readHttpRequestFrom(const HttpReceive& receive);

// One receive (an HttpReceive) on a connected socket whose whole request
// must have arrived by `deadline`: it waits at most kHttpSocketTimeoutMs and
// never past the deadline; after it, only bytes that have already arrived
// are taken, so a request that is still incomplete is refused like a client
// that stalls ("ended before" its headers or its Content-Length).
std::ptrdiff_t receiveBefore(platform::SocketHandle socket,
                             std::chrono::steady_clock::time_point deadline, char* buffer,
                             std::size_t size);

// readHttpRequestFrom through receiveBefore.
HttpRequest readHttpRequest(platform::SocketHandle socket,
                            std::chrono::steady_clock::time_point deadline);

// Empty without a "content-length" header; throws std::invalid_argument.
std::optional<std::uint64_t> parseContentLength(const std::map<std::string, std::string>& headers);

// Sends the head (with the fixed headers) and the body; throws
// HttpSendFailure "Failed while sending local HTTP response".
void writeHttpResponse(platform::SocketHandle socket, const HttpResponse& response);

// The exact bytes writeHttpResponse sends before the body.
std::string formatHttpResponseHead(const HttpResponse& response);

HttpResponse makeJsonResponse(std::int32_t status, std::string reason,
                              const nlohmann::ordered_json& body);
nlohmann::ordered_json makeErrorBody(const std::string& code, const std::string& message);
HttpResponse makeErrorResponse(std::int32_t status, std::string reason, std::string code,
                               std::string message);

// No segments for an empty target, one not starting with '/', or one holding
// '?' or '#'; empty segments are skipped; nothing is decoded.
std::vector<std::string> splitPathSegments(std::string_view target);

std::string trimWhitespace(std::string_view text);

}  // namespace ravo

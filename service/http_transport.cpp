/*
 * Reads one HTTP/1.1 request from a byte source and writes one response with a fixed set of
 * headers. It also builds the JSON bodies that route handlers return. readHttpRequestFrom gathers
 * receives until the blank line that ends the head, splits the head into lines, and parses the
 * request line and then each header. It then reads exactly Content-Length body bytes, and every
 * refusal is a std::invalid_argument. readHttpRequest binds the receive to a socket through
 * receiveBefore, which caps each wait by the request's deadline. writeHttpResponse sends
 * formatHttpResponseHead and then the body, counting bytes so that a failure reports how much
 * already went out.
 */
#include "service/http_transport.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <sstream>

namespace ravo {
namespace {

constexpr std::string_view kHeadTerminator = "\r\n\r\n";

// Every parse refusal in this file goes through here, so readHttpRequestFrom and
// parseContentLength throw only std::invalid_argument for bad input.
[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

std::string lowerAscii(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values,
  // which is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Splits the head into lines at LF, dropping one trailing CR from each; an
// empty head has no lines and a final LF does not start another line.
std::vector<std::string> headLines(std::string_view head) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < head.size()) {
    std::size_t end = head.find('\n', start);
    if (end == std::string_view::npos) end = head.size();
    std::string line(head.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    // Moving past the LF ends the loop when the last line had none: end was head.size(), so start
    // becomes size + 1. The head never includes the terminator, so its last header line always
    // ends this way.
    start = end + 1;
  }
  return lines;
}

void parseRequestLine(const std::string& line, HttpRequest& request) {
  std::istringstream tokens(line);
  std::string version;
  // Extraction splits on any run of whitespace, so tabs or doubled spaces between the tokens are
  // accepted; the version must be exactly "HTTP/1.1" and the method is not checked.
  if (!(tokens >> request.method >> request.target >> version) || version != "HTTP/1.1") {
    refuse("Only a valid HTTP/1.1 request line is accepted");
  }
  std::string extra;
  if (tokens >> extra) refuse("HTTP request line contains extra fields");
}

void parseHeaderLine(const std::string& line, HttpRequest& request) {
  const std::size_t colon = line.find(':');
  // An empty line can appear inside the head when lines end in a bare LF (for example "\n\n"),
  // because the head only ends at the first CRLFCRLF; it is refused here like a line without a
  // colon.
  if (line.empty() || colon == std::string::npos) refuse("HTTP header is missing ':'");
  // Only the first colon splits the line, so "Host: a:80" gives the name "host" and the value
  // "a:80".
  std::string name = lowerAscii(trimWhitespace(std::string_view(line).substr(0, colon)));
  std::string value = trimWhitespace(std::string_view(line).substr(colon + 1));
  // Names are lower-cased before this check, so "Content-Length" and "content-length" count as
  // duplicates.
  if (name.empty() || request.headers.count(name) != 0) {
    refuse("HTTP header name is empty or duplicated");
  }
  request.headers.emplace(std::move(name), std::move(value));
}

}  // namespace

HttpSendFailure::HttpSendFailure(std::size_t bytes_sent)
    : std::runtime_error("Failed while sending local HTTP response"), bytes_sent_(bytes_sent) {}

HttpRequest readHttpRequestFrom(const HttpReceive& receive) {
  std::string buffer;
  char chunk[kHttpReceiveChunk];
  std::size_t terminator = std::string::npos;
  while (terminator == std::string::npos) {
    // A full chunk is requested here, so bytes after the head may arrive in the same receive; they
    // stay in the buffer and become the start of the body.
    const std::ptrdiff_t count = receive(chunk, sizeof(chunk));
    if (count <= 0) refuse("HTTP request ended before its headers");
    buffer.append(chunk, static_cast<std::size_t>(count));
    // The size check comes first: a receive that crosses the limit is refused
    // even when it also completes the head.
    if (buffer.size() > kMaxHttpHeadBytes) refuse("HTTP headers exceed 32 KiB");
    // The search always starts at offset 0, so a terminator split across two receives is still
    // found.
    if (buffer.size() >= kHeadTerminator.size()) terminator = buffer.find(kHeadTerminator);
  }

  HttpRequest request;
  const std::vector<std::string> lines = headLines(std::string_view(buffer).substr(0, terminator));
  if (lines.empty()) refuse("HTTP request line is missing");
  parseRequestLine(lines.front(), request);
  for (std::size_t i = 1; i < lines.size(); ++i) parseHeaderLine(lines[i], request);

  // Without a Content-Length header the body is empty and nothing more is read.
  const std::uint64_t length = parseContentLength(request.headers).value_or(0);
  request.body = buffer.substr(terminator + kHeadTerminator.size());
  // Bytes beyond the declared length are dropped; with a length of 5 and 8 bytes already after the
  // head, 5 are kept.
  if (request.body.size() > length) request.body.resize(static_cast<std::size_t>(length));
  // One block of the declared length (at most 32 MiB): grown by doubling, a
  // large body was copied over and over into fresh pages, and the smaller
  // blocks stayed behind with the thread's heap.
  request.body.reserve(static_cast<std::size_t>(length));
  while (request.body.size() < length) {
    // The request never asks for more than what is left, so no byte past the body is consumed from
    // the source: for 20000 bytes with 3000 already held, the requests are 8192, 8192 and then
    // 616.
    const std::size_t wanted = static_cast<std::size_t>(
        std::min<std::uint64_t>(length - request.body.size(), sizeof(chunk)));
    const std::ptrdiff_t count = receive(chunk, wanted);
    if (count <= 0) refuse("HTTP request body ended before Content-Length");
    request.body.append(chunk, static_cast<std::size_t>(count));
  }
  return request;
}

std::ptrdiff_t receiveBefore(platform::SocketHandle socket,
                             std::chrono::steady_clock::time_point deadline, char* buffer,
                             std::size_t size) {
  // Rounding up keeps 0.4 ms left from becoming a zero wait. A deadline already passed gives a
  // negative count, which the clamp turns into 0; 12 s left becomes 5000.
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  const auto wait_ms =
      std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, kHttpSocketTimeoutMs);
  return platform::receiveWithin(socket, buffer, size, static_cast<int>(wait_ms));
}

HttpRequest readHttpRequest(platform::SocketHandle socket,
                            std::chrono::steady_clock::time_point deadline) {
  return readHttpRequestFrom([socket, deadline](char* buffer, std::size_t size) {
    return receiveBefore(socket, deadline, buffer, size);
  });
}

std::optional<std::uint64_t> parseContentLength(const std::map<std::string, std::string>& headers) {
  // Header names are stored lower-cased, so this single lookup covers any capitalisation the
  // client sent.
  const auto found = headers.find("content-length");
  if (found == headers.end()) return std::nullopt;
  const std::string& text = found->second;
  unsigned long long value = 0;
  std::size_t used = 0;
  try {
    // std::stoull skips leading whitespace and accepts a sign; "-1" wraps to the maximum value and
    // is then refused by the limit check. Text with no digits, or a value out of range, throws and
    // is refused here.
    value = std::stoull(text, &used, 10);
  } catch (const std::exception&) {
    refuse("Content-Length must be a non-negative integer");
  }
  // Trailing characters are refused: for "12abc", used is 2 against a size of 5.
  if (used != text.size() || value > kMaxHttpBodyBytes) {
    refuse("Content-Length is invalid or exceeds 32 MiB");
  }
  return static_cast<std::uint64_t>(value);
}

std::string formatHttpResponseHead(const HttpResponse& response) {
  std::string head;
  // The reason text is written as given, between the status and CRLF.
  head += "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
  head += "Content-Type: " + response.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  head += "Cache-Control: no-store\r\n";
  head += "X-Content-Type-Options: nosniff\r\n";
  head += "Referrer-Policy: no-referrer\r\n";
  head +=
      "Content-Security-Policy: default-src 'self'; img-src 'self' blob: data:; style-src 'self'; "
      "script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n";
  head += "Connection: close\r\n\r\n";
  return head;
}

void writeHttpResponse(platform::SocketHandle socket, const HttpResponse& response) {
  std::size_t total_sent = 0;
  const auto sendAll = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      // Each send call is given at most INT_MAX bytes, and the loop sends the rest.
      const std::size_t piece = std::min<std::size_t>(bytes.size(), INT_MAX);
      const std::ptrdiff_t sent = platform::sendSome(socket, bytes.data(), piece);
      // total_sent includes head bytes already sent, so 0 means the peer saw nothing of this
      // response and another response may still be written.
      if (sent <= 0) throw HttpSendFailure(total_sent);
      total_sent += static_cast<std::size_t>(sent);
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
  };
  sendAll(formatHttpResponseHead(response));
  sendAll(response.body);
}

HttpResponse makeJsonResponse(std::int32_t status, std::string reason,
                              const nlohmann::ordered_json& body) {
  HttpResponse response;
  response.status = status;
  response.reason = std::move(reason);
  response.content_type = "application/json; charset=utf-8";
  // Indented by 2 with a trailing newline; the strict handler makes dump throw on strings that are
  // not valid UTF-8.
  response.body = body.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict) + "\n";
  return response;
}

nlohmann::ordered_json makeErrorBody(const std::string& code, const std::string& message) {
  nlohmann::ordered_json error;
  error["code"] = code;
  error["message"] = message;
  nlohmann::ordered_json body;
  body["schema_version"] = "ravo-local-error-v1";
  body["error"] = std::move(error);
  return body;
}

HttpResponse makeErrorResponse(std::int32_t status, std::string reason, std::string code,
                               std::string message) {
  return makeJsonResponse(status, std::move(reason), makeErrorBody(code, message));
}

std::vector<std::string> splitPathSegments(std::string_view target) {
  std::vector<std::string> segments;
  if (target.empty() || target.front() != '/' ||
      target.find_first_of("?#") != std::string_view::npos) {
    return segments;
  }
  std::size_t start = 1;
  // Using <= lets the last segment without a trailing slash be taken: "/jobs//job-00000001/"
  // yields "jobs" and "job-00000001", and "/" yields none.
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    if (end > start) segments.emplace_back(target.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

std::string trimWhitespace(std::string_view text) {
  // The cast keeps bytes above 127 from reaching std::isspace as negative values.
  const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace ravo

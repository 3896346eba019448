#include "service/http_connection.h"

#include <cstddef>
#include <exception>
#include <string>

#include "platform/process_resources.h"

namespace ravo {
namespace {

// Answers the request; returns how many bytes the connection received. The
// request and its response are freed by the time it returns.
std::size_t answerConnection(platform::SocketHandle socket,
                             std::chrono::steady_clock::time_point deadline,
                             const HttpRoute& route) {
  std::size_t received = 0;
  const auto receive = [&received, socket, deadline](char* buffer, std::size_t size) {
    const std::ptrdiff_t count = receiveBefore(socket, deadline, buffer, size);
    if (count > 0) received += static_cast<std::size_t>(count);
    return count;
  };
  std::string failure;
  try {
    const HttpRequest request = readHttpRequestFrom(receive);
    writeHttpResponse(socket, route(request));
    return received;
  } catch (const HttpSendFailure& error) {
    if (error.bytesSent() > 0) return received;
    failure = error.what();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  try {
    writeHttpResponse(socket,
                      makeErrorResponse(400, "Bad Request", "invalid_http_request", failure));
  } catch (const std::exception&) {
    // The connection is given up; the thread serves the next one.
  }
  return received;
}

}  // namespace

void serveHttpConnection(platform::SocketHandle socket,
                         std::chrono::steady_clock::time_point deadline, const HttpRoute& route) {
  // A large body (read in whole, then parsed), or a large reader file that
  // the route read, leaves its peak with this thread's allocator arena once
  // freed; handed back, it cannot pile up across the connection threads.
  // Received bytes are counted, not the body's length, so a body refused
  // half-read is handed back too.
  if (answerConnection(socket, deadline, route) > platform::kHeapReleaseAfterBytes) {
    platform::noteLargeInput();
  }
  platform::releaseHeapAfterLargeInput();
}

}  // namespace ravo

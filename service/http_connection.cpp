#include "service/http_connection.h"

#include <exception>
#include <string>

namespace ravo {

void serveHttpConnection(platform::SocketHandle socket,
                         std::chrono::steady_clock::time_point deadline, const HttpRoute& route) {
  std::string failure;
  try {
    const HttpRequest request = readHttpRequest(socket, deadline);
    writeHttpResponse(socket, route(request));
    return;
  } catch (const HttpSendFailure& error) {
    if (error.bytesSent() > 0) return;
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
}

}  // namespace ravo

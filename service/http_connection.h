#pragma once
// The work of a connection thread on one accepted socket: one request read,
// routed and answered. Any failure is answered 400 "invalid_http_request"
// with the failure's text, unless part of a response has already gone out:
// a second response after a partial one would corrupt the stream, so the
// connection is then left to be closed as it is. The caller shuts down and
// closes the socket. Reentrant; touches only its arguments (and, after a
// large request, the allocator's arenas, see releaseHeapAfterLargeInput).

#include <chrono>
#include <functional>

#include "platform/socket.h"
#include "service/http_transport.h"

namespace ravo {

using HttpRoute = std::function<HttpResponse(const HttpRequest&)>;

// The request must have arrived by `deadline` (see readHttpRequest).
void serveHttpConnection(platform::SocketHandle socket,
                         std::chrono::steady_clock::time_point deadline, const HttpRoute& route);

}  // namespace ravo

/*
 * Provides a raw HTTP/1.1 client for tests that talks to the service over loopback TCP.
 * RawConnection owns one socket from connect to close, and every other helper is built on it.
 * sendAndReadAll writes a request and collects bytes until the peer closes. dripUntilAnswered
 * sends bytes one at a time, for requests too slow for any deadline. parseRawResponse splits the
 * collected bytes into status, headers and body and rejects anything that is not one complete
 * response. getRequest builds the simplest request for a target.
 */
#include "service/tests/raw_http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "tests/support/build_slowdown.h"

namespace ravo::test_support {

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("test client: socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A throwing constructor never runs the destructor, so the socket is closed here before the
  // throw.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd_);
    throw std::runtime_error("test client: connect failed");
  }
  // Nagle is turned off so that single-byte sends from dripUntilAnswered leave at once instead of
  // being batched.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  // The receive timeout of hangBound applied to 120 s bounds every recv in readAll, so a server
  // that never closes ends the read instead of hanging the test.
  timeval timeout{static_cast<time_t>(hangBound(std::chrono::seconds(120)).count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  // One send may accept only part of the bytes, so the loop repeats until all are written.
  // MSG_NOSIGNAL turns a closed peer into a thrown error rather than SIGPIPE.
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) throw std::runtime_error("test client: send failed");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void RawConnection::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::string RawConnection::readAll() {
  std::string all;
  char buffer[65536];
  for (;;) {
    // Stops on end of stream (0) and on any error except EINTR, which includes the receive
    // timeout. Whatever arrived before that is returned.
    const ssize_t count = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return all;
    all.append(buffer, static_cast<std::size_t>(count));
  }
}

void RawConnection::reset() {
  // Linger on with a zero timeout makes close send a reset instead of a normal FIN.
  linger abortive{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
  ::close(fd_);
  // Marks the socket as closed so the destructor does not close the descriptor a second time.
  fd_ = -1;
}

DripOutcome dripUntilAnswered(std::uint16_t port, std::string_view bytes,
                              std::chrono::milliseconds interval, std::latch* connected_latch) {
  // Before the connect: the server counts from its accept, which can come
  // before a busy machine lets this thread return from the connect.
  const auto connecting = std::chrono::steady_clock::now();
  RawConnection connection(port);
  if (connected_latch != nullptr) connected_latch->count_down();
  const auto give_up = connecting + hangBound(std::chrono::minutes(5));
  // Each pass sends the byte at index next, if any remain, and then polls for an answer. For bytes
  // "GET", it sends G and waits interval, sends E and waits interval, then sends T and waits until
  // give_up.
  for (std::size_t next = 0;; ++next) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) break;
    // A send may fail once the server has answered and closed; the answer
    // is still there to read.
    if (next < bytes.size()) (void)::send(connection.descriptor(), &bytes[next], 1, MSG_NOSIGNAL);
    // After the last byte, the wait is the time left to give_up, rounded up. A sub-millisecond
    // remainder therefore never becomes a zero-timeout busy poll.
    const auto wait = next + 1 < bytes.size()
                          ? interval
                          : std::chrono::ceil<std::chrono::milliseconds>(give_up - now);
    pollfd answer{connection.descriptor(), POLLIN, 0};
    // Readable covers both data and the server closing. If poll is interrupted, the loop simply
    // goes around again with next past the end.
    if (::poll(&answer, 1, static_cast<int>(wait.count())) > 0) break;
  }
  DripOutcome outcome;
  // The time is taken before readAll, so it measures when the answer began, not when it ended.
  outcome.answered_after = std::chrono::steady_clock::now() - connecting;
  outcome.answer = connection.readAll();
  return outcome;
}

// Does not shut down writing, so this returns only once the server closes or the receive timeout
// expires.
std::string sendAndReadAll(std::uint16_t port, std::string_view request) {
  RawConnection connection(port);
  connection.send(request);
  return connection.readAll();
}

// A response without a Content-Length header also throws, because content_length stays npos and
// never equals a body size.
RawResponse parseRawResponse(const std::string& raw) {
  const std::size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) throw std::runtime_error("response has no head: " + raw);
  RawResponse response;
  std::size_t line_start = 0;
  bool first = true;
  std::size_t content_length = std::string::npos;
  while (line_start < head_end) {
    // Every line before head_end ends in CRLF, because head_end itself starts one, so line_end is
    // never npos here.
    std::size_t line_end = raw.find("\r\n", line_start);
    const std::string line = raw.substr(line_start, line_end - line_start);
    line_start = line_end + 2;
    if (first) {
      first = false;
      // For "HTTP/1.1 200 OK", status is the 3 characters at offset 9 ("200") and reason is
      // everything from offset 13 ("OK"). "HTTP/1.1 200" (12 characters) is rejected.
      if (line.rfind("HTTP/1.1 ", 0) != 0 || line.size() < 13) {
        throw std::runtime_error("bad status line: " + line);
      }
      response.status = std::stoi(line.substr(9, 3));
      response.reason = line.substr(13);
      continue;
    }
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) throw std::runtime_error("bad header line: " + line);
    response.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    // The name is matched exactly and case-sensitively. With duplicate headers, the last value
    // wins.
    if (line.substr(0, colon) == "Content-Length")
      content_length = std::stoul(line.substr(colon + 2));
  }
  response.body = raw.substr(head_end + 4);
  if (content_length != response.body.size()) {
    throw std::runtime_error("body length does not match Content-Length");
  }
  return response;
}

std::string getRequest(std::string_view target, std::uint16_t port) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n\r\n";
}

}  // namespace ravo::test_support

#pragma once
// A deliberately dumb HTTP client for tests: raw bytes over a loopback TCP
// connection, so that tests can send what no well-behaved client would.

#include <chrono>
#include <cstdint>
#include <latch>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravo::test_support {

struct RawResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
};

// A connected socket to 127.0.0.1:port, closed by the destructor.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  void shutdownWrite();
  // Everything until the peer closes (or 120 s pass, longer in a slow build).
  std::string readAll();
  // Abortive close: the peer sees a reset.
  void reset();
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

struct DripOutcome {
  std::string answer;                                  // all the server sent
  std::chrono::steady_clock::duration answered_after;  // from before the connect to its first byte
};

// A client too slow for any deadline: connects, counts down `connected` (when
// given) once its connection is established, then sends `bytes` one byte per
// `interval` until the server starts to answer, waiting for the answer after
// the last byte (five minutes from the connect at the most, longer in a slow
// build), and reads the whole answer.
DripOutcome dripUntilAnswered(std::uint16_t port, std::string_view bytes,
                              std::chrono::milliseconds interval, std::latch* connected = nullptr);

// Sends the bytes, then reads the whole answer.
std::string sendAndReadAll(std::uint16_t port, std::string_view request);

// Throws std::runtime_error when the bytes are not one complete response
// whose body length matches its Content-Length.
RawResponse parseRawResponse(const std::string& raw);

// "GET <target> HTTP/1.1" with a Host naming the service on `port`.
std::string getRequest(std::string_view target, std::uint16_t port);

}  // namespace ravo::test_support

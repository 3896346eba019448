#include "service/http_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "service/tests/raw_http_client.h"
#include "tests/support/build_slowdown.h"

namespace ravo {
namespace {

using test_support::hangBound;
using test_support::parseRawResponse;

std::chrono::steady_clock::time_point farDeadline() {
  return std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(30));
}

class Connection : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  void clientSends(const std::string& bytes) {
    ASSERT_EQ(::send(fds_[1], bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::shutdown(fds_[1], SHUT_WR);
  }

  // Serves the server end and closes it, then returns all the client got.
  std::string serveAndCollect(const HttpRoute& route) {
    serveHttpConnection(fds_[0], farDeadline(), route);
    ::close(fds_[0]);
    fds_[0] = -1;
    std::string all;
    char buffer[65536];
    for (;;) {
      const ssize_t count = ::recv(fds_[1], buffer, sizeof(buffer), 0);
      if (count <= 0) return all;
      all.append(buffer, static_cast<std::size_t>(count));
    }
  }

  int fds_[2] = {-1, -1};
};

HttpResponse okRoute(const HttpRequest& request) {
  return HttpResponse{200, "OK", "text/plain", request.method + " " + request.target};
}

TEST_F(Connection, AnswersWithTheRoutesResponse) {
  clientSends("GET /x HTTP/1.1\r\n\r\n");
  const test_support::RawResponse response = parseRawResponse(serveAndCollect(okRoute));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "GET /x");
}

TEST_F(Connection, ReadAndRouteFailuresAreAnswered400WithTheirText) {
  struct Case {
    std::string bytes;
    HttpRoute route;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET /x HTTP/1.0\r\n\r\n", okRoute, "Only a valid HTTP/1.1 request line is accepted"},
      {"GET /x HTTP/1.1\r\n\r\n",
       [](const HttpRequest&) -> HttpResponse { throw std::runtime_error("route broke"); },
       "route broke"},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    clientSends(c.bytes);
    const test_support::RawResponse response = parseRawResponse(serveAndCollect(c.route));
    EXPECT_EQ(response.status, 400) << c.bytes;
    const nlohmann::json body = nlohmann::json::parse(response.body);
    EXPECT_EQ(body.at("error").at("code"), "invalid_http_request");
    EXPECT_EQ(body.at("error").at("message"), c.message);
  }
}

TEST_F(Connection, NoSecondResponseFollowsAPartialOne) {
  // The client reads nothing for 2.5 s. The server's sends stall: the first
  // returns after 1 s with part of the response, the next fails after one
  // more second. A second response written after that failure would still
  // be waiting when the client starts reading, and would then reach it.
  const HttpResponse big{200, "OK", "application/octet-stream", std::string(8 << 20, 'b')};
  const std::string expected = formatHttpResponseHead(big) + big.body;
  // A server that a busy machine holds back is still inside its second send
  // when the client starts reading, and hands over the whole response. Such
  // a run shows nothing either way and is run again; any other run shows a
  // clean prefix or a second response.
  std::string all;
  for (int run = 1; run <= 5; ++run) {
    if (run > 1) {
      TearDown();
      SetUp();
    }
    timeval timeout{1, 0};
    ASSERT_EQ(::setsockopt(fds_[0], SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout)), 0);
    clientSends("GET /big HTTP/1.1\r\n\r\n");
    auto received = std::async(std::launch::async, [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(2500));
      std::string got;
      char buffer[65536];
      for (ssize_t count; (count = ::recv(fds_[1], buffer, sizeof(buffer), 0)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(count));
      }
      return got;
    });
    serveHttpConnection(fds_[0], farDeadline(), [&](const HttpRequest&) { return big; });
    ::shutdown(fds_[0], SHUT_RDWR);
    ASSERT_EQ(received.wait_for(hangBound(std::chrono::seconds(20))), std::future_status::ready);
    all = received.get();
    if (all != expected) break;
  }
  ASSERT_FALSE(all.empty());
  EXPECT_LT(all.size(), expected.size());
  EXPECT_EQ(expected.compare(0, all.size(), all), 0)
      << "the client must see a clean prefix of the one response";
}

}  // namespace
}  // namespace ravo

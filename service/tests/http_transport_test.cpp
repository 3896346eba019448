/*
 * Tests the request reader, the header and path helpers, the JSON response builders and the socket
 * writer of the HTTP transport. Parsing tests run readHttpRequestFrom against a ScriptedReceive,
 * which hands out prepared chunks and records each size asked for; refusalOf turns a refused
 * request into the message of its std::invalid_argument. The SocketPair tests use a real connected
 * pair instead. There a reader or client thread runs beside readHttpRequest or writeHttpResponse,
 * so that short writes, a peer that closes early, and request deadlines take place on actual
 * sockets.
 */
#include "service/http_transport.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/support/build_slowdown.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

// Hands out prepared chunks one per receive (split further when the caller
// asks for less), then end of stream; records every requested size.
class ScriptedReceive {
 public:
  // at_end is what every receive returns once the chunks run out: 0 stands for end of stream, and
  // a negative value such as -1 stands for a receive error.
  explicit ScriptedReceive(std::vector<std::string> chunks, std::ptrdiff_t at_end = 0)
      : chunks_(std::move(chunks)), at_end_(at_end) {}

  // The lambda captures this, so the ScriptedReceive must outlive every use of the returned
  // function; receive state advances across calls through next_ and offset_.
  HttpReceive function() {
    return [this](char* buffer, std::size_t size) -> std::ptrdiff_t {
      requested.push_back(size);
      // Past the last chunk the buffer is left untouched and the same at_end_ value comes back on
      // every further call.
      if (next_ == chunks_.size()) return at_end_;
      const std::string& chunk = chunks_[next_];
      // The copy is limited to the unread rest of the current chunk, so a chunk is never merged
      // with the next one; a smaller request splits it, and its remainder comes back on the
      // following call.
      const std::size_t count = std::min(size, chunk.size() - offset_);
      std::memcpy(buffer, chunk.data() + offset_, count);
      offset_ += count;
      if (offset_ == chunk.size()) {
        ++next_;
        offset_ = 0;
      }
      return static_cast<std::ptrdiff_t>(count);
    };
  }

  // Public so tests can compare the exact sequence of sizes the reader asked for.
  std::vector<std::size_t> requested;

 private:
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
  std::ptrdiff_t at_end_;
};

// Each call builds a fresh ScriptedReceive, so no receive state leaks from one case into the next.
std::string refusalOf(std::vector<std::string> chunks, std::ptrdiff_t at_end = 0) {
  ScriptedReceive receive(std::move(chunks), at_end);
  return test_support::thrownMessage<std::invalid_argument>(
      [&] { readHttpRequestFrom(receive.function()); });
}

struct RefusalCase {
  const char* label;
  std::vector<std::string> chunks;
  const char* message;
};

TEST(ReadHttpRequest, RefusesMalformedRequestsWithTheirMessage) {
  const std::vector<RefusalCase> cases = {
      {"nothing at all", {}, "HTTP request ended before its headers"},
      {"head cut short",
       {"GET / HTTP/1.1\r\nHost: x\r\n"},
       "HTTP request ended before its headers"},
      {"empty head", {"\r\n\r\n"}, "HTTP request line is missing"},
      {"two tokens", {"GET /\r\n\r\n"}, "Only a valid HTTP/1.1 request line is accepted"},
      {"HTTP/1.0", {"GET / HTTP/1.0\r\n\r\n"}, "Only a valid HTTP/1.1 request line is accepted"},
      {"lower-case version",
       {"GET / http/1.1\r\n\r\n"},
       "Only a valid HTTP/1.1 request line is accepted"},
      {"blank request line",
       {"\r\nHost: x\r\n\r\n"},
       "Only a valid HTTP/1.1 request line is accepted"},
      {"four tokens", {"GET / HTTP/1.1 x\r\n\r\n"}, "HTTP request line contains extra fields"},
      {"header without colon", {"GET / HTTP/1.1\r\nHost x\r\n\r\n"}, "HTTP header is missing ':'"},
      {"empty header line inside the head",
       {"GET / HTTP/1.1\r\n\nHost: x\r\n\r\n"},
       "HTTP header is missing ':'"},
      {"empty header name",
       {"GET / HTTP/1.1\r\n  : x\r\n\r\n"},
       "HTTP header name is empty or duplicated"},
      {"duplicate across case",
       {"GET / HTTP/1.1\r\nContent-Type: a\r\ncontent-type: b\r\n\r\n"},
       "HTTP header name is empty or duplicated"},
      {"content length letters",
       {"POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n"},
       "Content-Length must be a non-negative integer"},
      {"content length empty",
       {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n"},
       "Content-Length must be a non-negative integer"},
      {"content length trailing",
       {"POST / HTTP/1.1\r\nContent-Length: 12abc\r\n\r\n"},
       "Content-Length is invalid or exceeds 32 MiB"},
      {"content length too big",
       {"POST / HTTP/1.1\r\nContent-Length: 33554433\r\n\r\n"},
       "Content-Length is invalid or exceeds 32 MiB"},
      {"body cut short",
       {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"},
       "HTTP request body ended before Content-Length"},
      {"head of 32769 bytes in one receive with its terminator",
       {"GET / HTTP/1.1\r\nX: " + std::string(32769 - 22, 'a') + "\r\n\r\n"},
       "HTTP headers exceed 32 KiB"},
  };
  // With at_end left at 0, the "ended before" messages here come from reaching end of stream after
  // the given chunks.
  for (const RefusalCase& c : cases) {
    EXPECT_EQ(refusalOf(c.chunks), c.message) << c.label;
  }
}

TEST(ReadHttpRequest, ReceiveErrorsEndTheRequestLikeEndOfStream) {
  // A receive that fails with -1 gives the same messages that end of stream gives, in the head and
  // in the body alike.
  EXPECT_EQ(refusalOf({"GET / HTTP/1.1\r\n"}, -1), "HTTP request ended before its headers");
  EXPECT_EQ(refusalOf({"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nab"}, -1),
            "HTTP request body ended before Content-Length");
}

TEST(ReadHttpRequest, ParsesRequestLineHeadersAndBody) {
  // The chunks break inside lines, and one header line ends in a bare \n. Spaces and tabs around
  // the method, target, header names and values are trimmed, names are lower-cased, and colons
  // inside a value are kept. The body stops at Content-Length +12: "hello" plus " world!" is 12
  // bytes, so "EXTRA BYTES" is never part of it.
  ScriptedReceive receive(
      {"POST\t /api/jobs?x=%41   HTTP/1.1\r\n", "  Content-TYPE :  application/json ; a=b:c \n",
       "Content-Length: +12\r\nHost: 127.0.0.1:1\r\n\r\nhello", " world!EXTRA BYTES"});
  const HttpRequest request = readHttpRequestFrom(receive.function());
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/jobs?x=%41");
  const std::map<std::string, std::string> expected{{"content-type", "application/json ; a=b:c"},
                                                    {"content-length", "+12"},
                                                    {"host", "127.0.0.1:1"}};
  EXPECT_EQ(request.headers, expected);
  EXPECT_EQ(request.body, "hello world!");
}

TEST(ReadHttpRequest, WithoutContentLengthTheBodyIsEmptyWhateverFollows) {
  // The method is kept exactly as sent, so a lower-case "get" passes; only the version token is
  // checked for its case.
  ScriptedReceive receive({"get / HTTP/1.1\r\n\r\nstray bytes"});
  const HttpRequest request = readHttpRequestFrom(receive.function());
  EXPECT_EQ(request.method, "get");
  EXPECT_TRUE(request.body.empty());
}

TEST(ReadHttpRequest, AcceptsAHeadOfExactly32KiBIncludingItsTerminator) {
  const std::string line = "GET / HTTP/1.1\r\nX: ";
  // 19 bytes of request line and "X: ", 32745 'a', and the 4-byte terminator make exactly 32768
  // bytes.
  const std::string head = line + std::string(32768 - line.size() - 4, 'a') + "\r\n\r\n";
  ASSERT_EQ(head.size(), 32768u);
  std::vector<std::string> chunks;
  // 5000-byte pieces give six full chunks plus one of 2768 bytes, so the terminator is found only
  // in the last receive.
  for (std::size_t at = 0; at < head.size(); at += 5000) chunks.push_back(head.substr(at, 5000));
  ScriptedReceive receive(chunks);
  EXPECT_EQ(readHttpRequestFrom(receive.function()).headers.at("x").size(),
            32768 - line.size() - 4);

  // One byte more before the terminator was seen is refused, also when that
  // byte arrives alone in the last receive.
  const std::string longer = line + std::string(32768 - line.size() - 3, 'a');
  // longer is 32765 bytes, so with the terminator the head would total 32769, one past the
  // accepted size. It is refused even though the terminator arrives in a receive of its own.
  EXPECT_EQ(refusalOf({longer, "\r\n\r\n"}), "HTTP headers exceed 32 KiB");
}

TEST(ReadHttpRequest, ReceivesAskForAtMost8KiBAndNeverPastTheBody) {
  const std::string body(20000, 'b');
  ScriptedReceive receive({"POST / HTTP/1.1\r\nContent-Length: 20000\r\n\r\n", body, "after"});
  const HttpRequest request = readHttpRequestFrom(receive.function());
  EXPECT_EQ(request.body, body);
  // The first receive returns only the 42-byte head chunk, leaving all 20000 body bytes. Two more
  // full 8192-byte receives leave 3616, and the last request asks for exactly that, so "after" is
  // never requested.
  const std::vector<std::size_t> expected{8192, 8192, 8192, 3616};
  EXPECT_EQ(receive.requested, expected);
}

TEST(ReadHttpRequest, AcceptsTheLargestBody) {
  std::vector<std::string> chunks{"POST / HTTP/1.1\r\nContent-Length: 33554432\r\n\r\n"};
  // 33554432 is exactly 32 MiB, the largest accepted Content-Length; 33554433 is refused in the
  // cases above.
  chunks.push_back(std::string(33554432, 'z'));
  ScriptedReceive receive(std::move(chunks));
  EXPECT_EQ(readHttpRequestFrom(receive.function()).body.size(), 33554432u);
}

TEST(ParseContentLength, ConvertsLikeStoullWithinTheLimit) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    const char* message;
  };
  // Leading '+' and zeros are accepted. Text where a number parses but characters follow ("12abc",
  // "1 2", "0x10" reading only "0") gets the limit message. "-1" wraps under stoull to the largest
  // value and fails the limit as well. No digits at all, or a value past the 64-bit range, gets
  // the non-negative-integer message instead.
  const std::vector<Case> cases = {
      {"0", 0, nullptr},
      {"12", 12, nullptr},
      {"+12", 12, nullptr},
      {"0012", 12, nullptr},
      {"33554432", 33554432, nullptr},
      {"33554433", std::nullopt, "Content-Length is invalid or exceeds 32 MiB"},
      {"-1", std::nullopt, "Content-Length is invalid or exceeds 32 MiB"},
      {"12abc", std::nullopt, "Content-Length is invalid or exceeds 32 MiB"},
      {"1 2", std::nullopt, "Content-Length is invalid or exceeds 32 MiB"},
      {"0x10", std::nullopt, "Content-Length is invalid or exceeds 32 MiB"},
      {"abc", std::nullopt, "Content-Length must be a non-negative integer"},
      {"", std::nullopt, "Content-Length must be a non-negative integer"},
      {"-", std::nullopt, "Content-Length must be a non-negative integer"},
      {"99999999999999999999999", std::nullopt, "Content-Length must be a non-negative integer"},
  };
  for (const Case& c : cases) {
    const std::map<std::string, std::string> headers{{"content-length", c.text}};
    if (c.message == nullptr) {
      EXPECT_EQ(parseContentLength(headers), c.value) << c.text;
    } else {
      EXPECT_EQ(
          test_support::thrownMessage<std::invalid_argument>([&] { parseContentLength(headers); }),
          c.message)
          << c.text;
    }
  }
  // A missing Content-Length header yields nullopt, not zero.
  EXPECT_EQ(parseContentLength({{"content-type", "x"}}), std::nullopt);
}

TEST(SplitPathSegments, SplitsOnlyPlainAbsoluteTargets) {
  using Segments = std::vector<std::string>;
  // Empty segments and a trailing slash are dropped. A target that is empty, relative, or carries
  // '?' or '#' yields no segments at all, and percent escapes stay undecoded, so "%2F" remains
  // inside one segment.
  const std::vector<std::pair<const char*, Segments>> cases = {
      {"/api/jobs/job-00000001/", {"api", "jobs", "job-00000001"}},
      {"/api//jobs/", {"api", "jobs"}},
      {"/", {}},
      {"", {}},
      {"api/jobs", {}},
      {"/api/jobs?x=1", {}},
      {"/api/jobs#top", {}},
      {"/a%2Fb/c", {"a%2Fb", "c"}},
  };
  for (const auto& [target, segments] : cases) {
    EXPECT_EQ(splitPathSegments(target), segments) << target;
  }
}

TEST(TrimWhitespace, RemovesSpaceLikeCharactersAtBothEnds) {
  // Vertical tab and form feed count as whitespace too, and an all-space string trims to empty.
  EXPECT_EQ(trimWhitespace(" \t\r\n\v\fa b\t "), "a b");
  EXPECT_EQ(trimWhitespace("   "), "");
  EXPECT_EQ(trimWhitespace("x"), "x");
}

TEST(JsonResponses, UseTwoSpaceIndentRawUtf8AndAFinalNewline) {
  nlohmann::ordered_json body;
  body["z"] = "\xC3\xA9";
  body["a"] = 1;
  const HttpResponse response = makeJsonResponse(201, "Created", body);
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.reason, "Created");
  EXPECT_EQ(response.content_type, "application/json; charset=utf-8");
  EXPECT_EQ(response.body, "{\n  \"z\": \"\xC3\xA9\",\n  \"a\": 1\n}\n");

  nlohmann::ordered_json broken;
  broken["x"] = "\xFF";
  // A lone 0xFF byte is not valid UTF-8, so serializing it throws type_error rather than producing
  // a body.
  EXPECT_THROW(makeJsonResponse(200, "OK", broken), nlohmann::json::type_error);

  // The error body nests the code and message under "error", next to a schema_version key.
  const HttpResponse error = makeErrorResponse(404, "Not Found", "not_found", "gone");
  EXPECT_EQ(error.status, 404);
  EXPECT_EQ(error.body,
            "{\n  \"schema_version\": \"ravo-local-error-v1\",\n  \"error\": {\n    \"code\": "
            "\"not_found\",\n    \"message\": \"gone\"\n  }\n}\n");
}

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  // Only descriptors still at or above 0 are closed. A test that closes an end itself sets it to
  // -1, and loops call TearDown then SetUp to get a fresh pair.
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fds_[2] = {-1, -1};
};

TEST_F(SocketPair, ResponseCarriesTheFixedHeadersAndSurvivesPartialWrites) {
  HttpResponse response;
  response.status = 200;
  response.reason = "OK";
  response.content_type = "application/octet-stream";
  response.body.resize(16 * 1024 * 1024);
  for (std::size_t i = 0; i < response.body.size(); ++i) {
    // Multiplying by 7919 modulo 251 makes the bytes vary, so a dropped, repeated or reordered
    // piece changes the received content.
    response.body[i] = static_cast<char>(i * 7919 % 251);
  }

  // The reader takes small, uneven pieces, so the writer's sends return
  // short counts again and again.
  std::string received;
  std::thread reader([&] {
    char buffer[3001];
    std::size_t step = 1;
    for (;;) {
      // Each receive asks for 1 + step % 3000 bytes, from 2 up to 3000 and then round again, which
      // always fits the 3001-byte buffer.
      const ssize_t count = ::recv(fds_[1], buffer, 1 + step++ % 3000, 0);
      if (count <= 0) return;
      received.append(buffer, static_cast<std::size_t>(count));
    }
  });
  writeHttpResponse(fds_[0], response);
  ::shutdown(fds_[0], SHUT_WR);
  // The reader ends only when recv returns 0, which the SHUT_WR above causes once every byte has
  // been read.
  reader.join();

  const std::string head =
      "HTTP/1.1 200 OK\r\n"
      "Content-Type: application/octet-stream\r\n"
      "Content-Length: 16777216\r\n"
      "Cache-Control: no-store\r\n"
      "X-Content-Type-Options: nosniff\r\n"
      "Referrer-Policy: no-referrer\r\n"
      "Content-Security-Policy: default-src 'self'; img-src 'self' blob: data:; style-src "
      "'self'; script-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'\r\n"
      "Connection: close\r\n\r\n";
  // 16777216 in the Content-Length header is the 16 MiB body; the total must be the head plus the
  // body with nothing extra.
  ASSERT_EQ(received.size(), head.size() + response.body.size());
  EXPECT_EQ(received.substr(0, head.size()), head);
  EXPECT_TRUE(received.compare(head.size(), std::string::npos, response.body) == 0);
}

TEST_F(SocketPair, PeerClosingMidResponseIsASendFailureNotASignal) {
  HttpResponse response{200, "OK", "text/plain", std::string(8 * 1024 * 1024, 'x')};
  // The reader takes at most 1000 bytes and then closes its end, so the writer's later sends fail
  // partway through the body.
  std::thread reader([&] {
    char buffer[1000];
    (void)::recv(fds_[1], buffer, sizeof(buffer), 0);
    ::close(fds_[1]);
    // Marked closed so TearDown does not close the descriptor a second time.
    fds_[1] = -1;
  });
  test_support::inspectThrown<HttpSendFailure>(
      [&] { writeHttpResponse(fds_[0], response); },
      [&response](const HttpSendFailure& error) {
        EXPECT_STREQ(error.what(), "Failed while sending local HTTP response");
        // The failure reports a byte count strictly between zero and the body size, showing that
        // some but not all of the response went out.
        EXPECT_GT(error.bytesSent(), 0u);
        EXPECT_LT(error.bytesSent(), response.body.size());
      });
  reader.join();
}

TEST_F(SocketPair, ReadsARequestFromASocket) {
  const std::string request = "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The whole request is queued before reading starts, so the reader never waits on the peer.
  ASSERT_EQ(::send(fds_[1], request.data(), request.size(), 0),
            static_cast<ssize_t>(request.size()));
  const HttpRequest parsed =
      readHttpRequest(fds_[0], std::chrono::steady_clock::now() +
                                   test_support::hangBound(std::chrono::seconds(30)));
  EXPECT_EQ(parsed.target, "/health");
  EXPECT_EQ(parsed.headers.at("host"), "localhost");
}

std::string deadlineRefusal(int socket, std::chrono::steady_clock::time_point deadline) {
  return test_support::thrownMessage<std::invalid_argument>(
      [&] { readHttpRequest(socket, deadline); });
}

// A request that waited in the queue past its deadline is still read when
// all of it had arrived; one that had not is refused at once, not after the
// per-receive time-out.
TEST_F(SocketPair, PastItsDeadlineOnlyBytesThatArrivedAreRead) {
  // A deadline one second in the past.
  const auto past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const std::string whole = "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_EQ(::send(fds_[1], whole.data(), whole.size(), 0), static_cast<ssize_t>(whole.size()));
  // Every byte was already queued, so the read completes despite the passed deadline.
  EXPECT_EQ(readHttpRequest(fds_[0], past).body, "abc");

  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST /x HTTP/1.1\r\nContent-Le", "HTTP request ended before its headers"},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nab",
       "HTTP request body ended before Content-Length"}};
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(::send(fds_[1], c.bytes.data(), c.bytes.size(), 0),
              static_cast<ssize_t>(c.bytes.size()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(deadlineRefusal(fds_[0], past), c.message);
    // The refusal must come in under a second, well before any per-receive time-out would end the
    // wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  }
}

// A client that sends a byte every 100 ms never meets the per-receive
// time-out; its request is refused when its deadline comes, in the head or
// in the body.
TEST_F(SocketPair, ADripFedRequestIsCutOffAtItsDeadline) {
  // One case stops inside a header line; the other announces a 1000-byte body, which one byte
  // every 100 ms would take 100 s to deliver.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /slow HTTP/1.1\r\nX-Slow: ", "HTTP request ended before its headers"},
      {"POST /slow HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
       "HTTP request body ended before Content-Length"}};
  for (const auto& [start_bytes, message] : cases) {
    TearDown();
    SetUp();
    ASSERT_EQ(::send(fds_[1], start_bytes.data(), start_bytes.size(), 0),
              static_cast<ssize_t>(start_bytes.size()));
    std::atomic<bool> done{false};
    std::thread client([&] {
      while (!done) {
        (void)::send(fds_[1], "a", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 500 ms after start, about five dripped bytes in.
    EXPECT_EQ(deadlineRefusal(fds_[0], start + std::chrono::milliseconds(500)), message);
    const auto waited = std::chrono::steady_clock::now() - start;
    done = true;
    client.join();
    // Without the deadline the drip would be read for minutes.
    EXPECT_GE(waited, std::chrono::milliseconds(500));
    // The ten-second upper bound leaves room for a slow machine while still ruling out reading the
    // drip to its end.
    EXPECT_LT(waited, std::chrono::seconds(10));
  }
}

}  // namespace
}  // namespace ravo

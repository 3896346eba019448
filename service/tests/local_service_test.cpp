/*
 * Tests the local HTTP service end to end over loopback sockets. The start tests cover refusals
 * for bad configuration, a missing PDF helper, a locked jobs directory and a taken port; others
 * cover stop, the fixed response headers and error envelope, refusals of malformed HTTP, and Host
 * checks. Further tests cover the receive time-out, request deadlines counted from acceptance,
 * pilot jobs draining on destruction, and the connection cap derived from the open-file limit.
 * Most tests build LocalService::Impl directly to read its port, socket, threads and counters, and
 * speak raw HTTP through the test client helpers. Linux /proc entries and TCP_INFO show threads
 * and the accept queue, and waits go through hangBound so slow builds get more time.
 */
#include "service/local_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <latch>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <stop_token>
#include <string_view>
#include <thread>

#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/raw_http_client.h"
#include "service/tests/service_test_support.h"
#include "tests/fixtures/reader/fake_reader_root.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using test_support::DripOutcome;
using test_support::dripUntilAnswered;
using test_support::getRequest;
using test_support::hangBound;
using test_support::loopbackConfig;
using test_support::parseRawResponse;
using test_support::RawConnection;
using test_support::RawResponse;
using test_support::sendAndReadAll;
using test_support::TempDir;

// Constructs a LocalService from config inside thrownMessage and returns the text of the
// std::exception the construction throws; every start refusal below is read this way.
std::string startFailure(LocalServiceConfig config) {
  return test_support::thrownMessage<std::exception>(
      [&] { LocalService service(std::move(config)); });
}

// Linux lists one entry per thread of the process under /proc/self/task, so comparing counts shows
// whether a failed start left a thread running.
std::size_t threadCountOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The headers every response carries after Content-Type and Content-Length, in this order and with
// these exact values.
const std::vector<std::pair<std::string, std::string>>& fixedHeadersAfterLength() {
  static const std::vector<std::pair<std::string, std::string>> headers = {
      {"Cache-Control", "no-store"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' blob: data:; style-src 'self'; script-src 'self'; "
       "object-src 'none'; base-uri 'none'; frame-ancestors 'none'"},
      {"Connection", "close"},
  };
  return headers;
}

// Seven headers in all, Content-Type and Content-Length first and then the five fixed ones; the
// comparison of the rest is order-sensitive.
void expectFixedHeaders(const RawResponse& response) {
  ASSERT_EQ(response.headers.size(), 7u);
  EXPECT_EQ(response.headers[0].first, "Content-Type");
  EXPECT_EQ(response.headers[1].first, "Content-Length");
  const std::vector<std::pair<std::string, std::string>> rest(response.headers.begin() + 2,
                                                              response.headers.end());
  EXPECT_EQ(rest, fixedHeadersAfterLength());
}

// Checks the status and the error envelope: schema ravo-local-error-v1 with an error object
// holding code and message.
void expectError(const RawResponse& response, int status, const std::string& code,
                 const std::string& message) {
  EXPECT_EQ(response.status, status);
  const nlohmann::json body = nlohmann::json::parse(response.body);
  EXPECT_EQ(body.at("schema_version"), "ravo-local-error-v1");
  EXPECT_EQ(body.at("error").at("code"), code);
  EXPECT_EQ(body.at("error").at("message"), message);
}

// Each test gets a default loopback service on its own temporary jobs directory; service_ goes
// away with the fixture.
class RunningService : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<LocalService::Impl>(loopbackConfig(jobs_.path()));
  }
  // The port the service actually bound, so no test needs a fixed port.
  std::uint16_t port() const { return service_->port; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

  TempDir jobs_{"ravo-service"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST(LocalServiceStart, RefusesBadConfigurationBeforeStartingAnything) {
  TempDir scratch("ravo-service-config");
  test_support::writeFileBytes(scratch / "plain-file", "x");

  LocalServiceConfig no_jobs = loopbackConfig(scratch.path());
  no_jobs.jobs_directory.clear();
  EXPECT_EQ(startFailure(no_jobs), "Local service jobs_directory must not be empty");
  // 0 and 33 lie just outside the accepted range of 1 to 32.
  for (std::size_t workers : {0u, 33u}) {
    EXPECT_EQ(startFailure(loopbackConfig(scratch.path() / "jobs", workers)),
              "Local service worker_count must be between 1 and 32")
        << workers;
  }
  // Refused before the filesystem is touched: neither worker-count refusal created the jobs
  // directory.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "jobs"));
  // A jobs path below a plain file cannot be created; only the start of the message is fixed.
  const std::string blocked = startFailure(loopbackConfig(scratch.path() / "plain-file" / "jobs"));
  EXPECT_EQ(blocked.rfind("Cannot create local service jobs directory: ", 0), 0u) << blocked;
}

TEST(LocalServiceStart, RefusesToStartWithoutThePdfHelper) {
  TempDir scratch("ravo-service-helper");
  const std::size_t threads = threadCountOfThisProcess();
  // A path that does not exist and an empty path are refused alike, with a message naming the
  // path.
  for (const std::filesystem::path& helper :
       {scratch.path() / "ravo-pdf-helper", std::filesystem::path()}) {
    LocalServiceConfig config = loopbackConfig(scratch.path() / "jobs");
    config.pdf_helper.program = helper;
    EXPECT_EQ(startFailure(config), "PDF render helper is missing: " + helper.string());
  }
  // Nothing was created or started.
  EXPECT_FALSE(std::filesystem::exists(scratch.path() / "jobs"));
  EXPECT_EQ(threadCountOfThisProcess(), threads);
}

TEST(LocalServiceStart, CreatesTheJobsDirectoryWithItsParents) {
  TempDir scratch("ravo-service-parents");
  LocalService service(loopbackConfig(scratch.path() / "a" / "b" / "jobs"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch.path() / "a" / "b" / "jobs"));
}

TEST(LocalServiceStart, OneServicePerJobsDirectory) {
  TempDir jobs("ravo-service-lock");
  {
    LocalService first(loopbackConfig(jobs.path()));
    EXPECT_EQ(startFailure(loopbackConfig(jobs.path())),
              "Local service jobs directory is in use: " + jobs.path().string());
  }
  // The lock goes with the service that held it.
  EXPECT_NO_THROW(LocalService service(loopbackConfig(jobs.path())));
}

TEST(LocalServiceStart, AnUnopenableLockFileIsNotReportedAsInUse) {
  TempDir jobs("ravo-service-lock-file");
  // A directory named .lock cannot be opened as the lock file; the message differs from the in-use
  // one, so a failed open is not reported as another running service.
  std::filesystem::create_directory(jobs.path() / ".lock");
  EXPECT_EQ(startFailure(loopbackConfig(jobs.path())),
            "Cannot lock local service jobs directory: " + jobs.path().string());
}

TEST(LocalServiceStart, SecondServiceOnTheSamePortFailsAndLeavesNoThread) {
  TempDir first_jobs("ravo-service-port-a");
  TempDir second_jobs("ravo-service-port-b");
  LocalService first(loopbackConfig(first_jobs.path()));
  const std::string url = first.url();
  LocalServiceConfig config = loopbackConfig(second_jobs.path(), 4);
  // The first service's port is taken from its URL, after the last colon, so the second tries to
  // bind the same port.
  config.port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  // Counted just before the attempt: a four-worker start that fails to bind must leave the thread
  // count as it was.
  const std::size_t threads_before = threadCountOfThisProcess();
  EXPECT_EQ(startFailure(config), "Cannot bind local service to 127.0.0.1");
  EXPECT_EQ(threadCountOfThisProcess(), threads_before);
}

TEST(LocalServiceStart, UrlShowsTheBoundPort) {
  TempDir jobs("ravo-service-url");
  LocalService service(loopbackConfig(jobs.path()));
  const std::string url = service.url();
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u);
  const int port = std::stoi(url.substr(17));
  EXPECT_GT(port, 0);
  EXPECT_EQ(
      parseRawResponse(sendAndReadAll(static_cast<std::uint16_t>(port),
                                      getRequest("/health", static_cast<std::uint16_t>(port))))
          .status,
      200);
}

// The expected counts are twice the workers, at least 4 and at most 32: 3 workers give 6, 16 and
// 17 give 32.
TEST(LocalServiceStart, ConnectionThreadsFollowTheWorkerCount) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {{1, 4},   {2, 4},   {3, 6},
                                                                  {16, 32}, {17, 32}, {32, 32}};
  for (const auto& [workers, connections] : cases) {
    EXPECT_EQ(connectionThreadCount(workers), connections) << workers;
  }
  TempDir jobs("ravo-service-threads");
  // A built service starts exactly as many connection threads as connectionThreadCount gives.
  for (std::size_t workers : {1u, 3u, 32u}) {
    LocalService::Impl service(loopbackConfig(jobs.path(), workers));
    EXPECT_EQ(service.connection_threads.size(), connectionThreadCount(workers)) << workers;
  }
}

// Worker counts cycle through 1, 2 and 3; every twentieth cycle also serves a /health before
// destruction, so services are stopped both idle and after traffic.
TEST(LocalServiceStop, TwoHundredStartStopCyclesNeverHang) {
  TempDir jobs("ravo-service-cycles");
  for (int cycle = 0; cycle < 200; ++cycle) {
    LocalService::Impl service(loopbackConfig(jobs.path(), 1 + cycle % 3));
    if (cycle % 20 == 0) {
      ASSERT_EQ(parseRawResponse(sendAndReadAll(service.port, getRequest("/health", service.port)))
                    .status,
                200)
          << cycle;
    }
  }
}

// After the first stop the listener is closed and the acceptor and every connection thread are
// joined; the second call leaves both flags set, and a new connection is refused.
TEST_F(RunningService, StopIsIdempotent) {
  service_->stop();
  EXPECT_FALSE(service_->listen_socket.valid());
  EXPECT_FALSE(service_->acceptor.joinable());
  for (const std::thread& thread : service_->connection_threads) {
    EXPECT_FALSE(thread.joinable());
  }
  service_->stop();
  EXPECT_TRUE(service_->stopping);
  EXPECT_TRUE(service_->workers_stopping);
  EXPECT_THROW(RawConnection connection(port()), std::runtime_error);
}

TEST_F(RunningService, HealthAnswersWithTheBoundPortAndProvider) {
  const RawResponse response =
      parseRawResponse(sendAndReadAll(port(), getRequest("/health", port())));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.reason, "OK");
  expectFixedHeaders(response);
  EXPECT_EQ(response.headers[0].second, "application/json; charset=utf-8");
  // Exact text, with two-space indentation, this key order and a final newline; the default config
  // has no reader provider, reported as disabled.
  EXPECT_EQ(response.body,
            "{\n  \"schema_version\": \"ravo-local-health-v1\",\n  \"status\": "
            "\"ok\",\n  \"host\": \"127.0.0.1\",\n  \"port\": " +
                std::to_string(port()) + ",\n  \"reader_provider\": \"disabled\"\n}\n");
}

TEST_F(RunningService, TransportRefusalsAreAnsweredWithTheirMessage) {
  // A Host line naming this service, so each case fails only on the fault it carries.
  const std::string host_line = "Host: " + host() + "\r\n";
  const std::string head_start = "GET /health HTTP/1.1\r\n" + host_line + "X: ";
  struct Case {
    std::string label;
    std::string bytes;
    std::string message;
  };
  // The filler makes the head 32769 bytes including its blank line, one byte over 32 KiB; 33554433
  // is 32 MiB plus one byte.
  const std::vector<Case> cases = {
      {"head too large", head_start + std::string(32769 - head_start.size() - 4, 'a') + "\r\n\r\n",
       "HTTP headers exceed 32 KiB"},
      {"body too large",
       "POST /api/jobs HTTP/1.1\r\n" + host_line + "Content-Length: 33554433\r\n\r\n",
       "Content-Length is invalid or exceeds 32 MiB"},
      {"negative length", "POST /api/jobs HTTP/1.1\r\n" + host_line + "Content-Length: -1\r\n\r\n",
       "Content-Length is invalid or exceeds 32 MiB"},
      {"bad length", "POST /api/jobs HTTP/1.1\r\n" + host_line + "Content-Length: x\r\n\r\n",
       "Content-Length must be a non-negative integer"},
      {"bad request line", "GET /health HTTP/1.0\r\n" + host_line + "\r\n",
       "Only a valid HTTP/1.1 request line is accepted"},
      {"extra request-line field", "GET /health HTTP/1.1 now\r\n" + host_line + "\r\n",
       "HTTP request line contains extra fields"},
      {"missing request line", "\r\n\r\n", "HTTP request line is missing"},
      {"duplicate headers", "GET /health HTTP/1.1\r\n" + host_line + "HOST: localhost\r\n\r\n",
       "HTTP header name is empty or duplicated"},
      {"header without colon", "GET /health HTTP/1.1\r\n" + host_line + "Broken\r\n\r\n",
       "HTTP header is missing ':'"},
      {"closed before the head ended", "GET /health HTTP/1.1\r\n",
       "HTTP request ended before its headers"},
      {"closed before the body ended",
       "POST /api/jobs HTTP/1.1\r\n" + host_line + "Content-Length: 10\r\n\r\nabc",
       "HTTP request body ended before Content-Length"},
  };
  // shutdownWrite ends the client's stream, so the truncated cases meet the end of input at once
  // instead of the receive time-out; each refusal is still a full response with the fixed headers.
  for (const Case& c : cases) {
    RawConnection connection(port());
    connection.send(c.bytes);
    connection.shutdownWrite();
    const RawResponse response = parseRawResponse(connection.readAll());
    EXPECT_EQ(response.reason, "Bad Request") << c.label;
    expectFixedHeaders(response);
    expectError(response, 400, "invalid_http_request", c.message);
  }
}

// The 5 s receive time-out answers a client that stalls. The request deadline
// is put out of reach, so no other answer can come: without the time-out the
// reads below would get nothing. The upper bound is far from the 5 s, which
// a busy machine stretches.
TEST(LocalServiceReceiveTimeOut, StalledClientsAreAnsweredAfterTheTimeOut) {
  TempDir jobs("ravo-service-stall");
  LocalServiceConfig config = loopbackConfig(jobs.path());
  // Ten minutes puts the request deadline out of reach, leaving the receive time-out as the only
  // way these requests can end.
  config.request_deadline = std::chrono::minutes(10);
  LocalService::Impl service(config);
  // Before either connects, so the server's time-out cannot start earlier.
  const auto start = std::chrono::steady_clock::now();
  // Both stall in parallel, so the test waits the time-out once.
  RawConnection silent(service.port);
  RawConnection half_body(service.port);
  half_body.send("POST /api/jobs HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port) +
                 "\r\nContent-Length: 10\r\n\r\nabc");
  // The silent client is read on another thread while the half-body client is read here, so both
  // wait out the same time-out together.
  auto silent_answer = std::async(std::launch::async, [&] { return silent.readAll(); });
  const RawResponse half = parseRawResponse(half_body.readAll());
  const RawResponse nothing = parseRawResponse(silent_answer.get());
  const auto waited = std::chrono::steady_clock::now() - start;
  // 4500 ms leaves slack below the 5 s time-out; the 30 s upper bound only catches a time-out that
  // never fires.
  EXPECT_GE(waited, std::chrono::milliseconds(4500));
  EXPECT_LT(waited, std::chrono::seconds(30));
  // Receiving nothing counts as a head that ended; three body bytes of ten count as a body that
  // ended short.
  expectError(nothing, 400, "invalid_http_request", "HTTP request ended before its headers");
  expectError(half, 400, "invalid_http_request", "HTTP request body ended before Content-Length");
}

// Eighty clients that drip one byte every 300 ms, never long enough apart for
// the per-receive time-out, against the four connection threads of a
// one-worker service: four are taken at once and the rest wait in the queue.
// The request deadline (shortened here) runs from each connection's
// acceptance, so all eighty, the queued ones too, are cut off with the
// stalled-client answer about 1500 ms after they connected, and a /health
// queued behind them is answered then. A deadline counted from the moment a
// thread takes a connection would cut them off four at a time, one deadline
// after another, holding the last ones and the /health for twenty deadlines:
// the bound of ten sits far from both.
TEST(LocalServiceDeadline, SlowClientsAreCutOffAtTheirDeadlineFromAcceptance) {
  TempDir jobs("ravo-service-deadline");
  LocalServiceConfig config = loopbackConfig(jobs.path(), 1);
  const std::chrono::milliseconds deadline(1500);
  config.request_deadline = deadline;
  LocalService::Impl service(config);
  // One worker gives four connection threads, as the thread-count table expects.
  ASSERT_EQ(service.connection_threads.size(), 4u);
  constexpr int kSlowClients = 80;
  // The X-Slow header never ends, so however long a client drips, its head is never complete.
  const std::string endless = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
  std::vector<std::future<DripOutcome>> slow;
  // The /health probe waits for the latch until all eighty clients have connected, so it is queued
  // behind them.
  std::latch connected(kSlowClients);
  for (int i = 0; i < kSlowClients; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return dripUntilAnswered(service.port, endless, std::chrono::milliseconds(300), &connected);
    }));
  }
  connected.wait();
  const auto start = std::chrono::steady_clock::now();
  const RawResponse health =
      parseRawResponse(sendAndReadAll(service.port, getRequest("/health", service.port)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(health.status, 200);
  // Twenty rounds of 1500 ms would take 30 s; the 15 s bound fails that order and passes a single
  // cut-off for everyone.
  EXPECT_LT(waited, 10 * deadline);
  for (auto& client : slow) {
    const DripOutcome outcome = client.get();
    // At least the deadline after the client connected, less 100 ms of slack.
    EXPECT_GE(outcome.answered_after, deadline - std::chrono::milliseconds(100));
    EXPECT_LT(outcome.answered_after, 10 * deadline);
    expectError(parseRawResponse(outcome.answer), 400, "invalid_http_request",
                "HTTP request ended before its headers");
  }
}

TEST_F(RunningService, HostMustNameThisService) {
  const std::string port_text = std::to_string(port());
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Host: 127.0.0.1:" + port_text + "\r\n", true},
      {"Host: localhost:" + port_text + "\r\n", true},
      {"Host: 127.0.0.1\r\n", true},
      {"host:   localhost  \r\n", true},
      {"", false},
      {"Host: \r\n", false},
      {"Host: evil.example:" + port_text + "\r\n", false},
      {"Host: 127.0.0.1:" + std::to_string(port() == 1 ? 2 : port() - 1) + "\r\n", false},
      {"Host: localhost.evil.example\r\n", false},
      {"Host: 127.0.0.1:" + port_text + "0\r\n", false},
      {"Host: 127.0.0.2:" + port_text + "\r\n", false},
      {"Host: LOCALHOST:" + port_text + "\r\n", false},
      {"Host: [::1]:" + port_text + "\r\n", false},
  };
  for (const auto& [host_line, accepted] : cases) {
    // An unknown route must be refused for its Host as well, so the Host check precedes routing;
    // an accepted Host only needs an answer other than 400.
    for (const char* target : {"/health", "/no-such-route"}) {
      const RawResponse response = parseRawResponse(sendAndReadAll(
          port(), std::string("GET ") + target + " HTTP/1.1\r\n" + host_line + "\r\n"));
      expectFixedHeaders(response);
      if (accepted) {
        EXPECT_NE(response.status, 400) << host_line << target;
      } else {
        expectError(response, 400, "invalid_host", "Host header must name the local service");
      }
    }
  }
}

TEST_F(RunningService, UnmatchedMethodsAndTargetsAreNotFound) {
  // Matching is exact on method and target: a lower-case method, a query, a trailing slash or a
  // changed case all miss.
  for (const char* line : {"GET /nothing HTTP/1.1", "PUT /health HTTP/1.1", "get /health HTTP/1.1",
                           "GET /health?x=1 HTTP/1.1", "GET /health/ HTTP/1.1",
                           "GET /Health HTTP/1.1", "POST /health HTTP/1.1"}) {
    const RawResponse response = parseRawResponse(
        sendAndReadAll(port(), std::string(line) + "\r\nHost: " + host() + "\r\n\r\n"));
    EXPECT_EQ(response.reason, "Not Found") << line;
    expectFixedHeaders(response);
    expectError(response, 404, "not_found", "Local API route not found");
  }
}

TEST_F(RunningService, ABodyWithoutContentLengthIsIgnored) {
  // A GET without Content-Length is answered from its head alone; the bytes after the head are not
  // read as a body.
  const RawResponse response =
      parseRawResponse(sendAndReadAll(port(), getRequest("/health", port()) + "{\"stray\": true}"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(nlohmann::json::parse(response.body).at("status"), "ok");
}

TEST_F(RunningService, RequestArrivingByteByByteIsServed) {
  const std::string request = getRequest("/health", port());
  RawConnection connection(port());
  // One byte per send with a millisecond between them, so the head arrives over many reads.
  for (char byte : request) {
    connection.send(std::string_view(&byte, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(parseRawResponse(connection.readAll()).status, 200);
}

TEST_F(RunningService, ClientsThatVanishDoNotDisturbTheNextRequest) {
  // Each round vanishes three ways, a reset after a full request, a reset in the middle of the
  // head and a close before the answer is read; a normal request after each round must still be
  // served.
  for (int round = 0; round < 20; ++round) {
    {
      RawConnection reset_after_request(port());
      reset_after_request.send(getRequest("/health", port()));
      reset_after_request.reset();
    }
    {
      RawConnection reset_mid_head(port());
      reset_mid_head.send("GET /health HTTP/1.1\r\nHo");
      reset_mid_head.reset();
    }
    {
      RawConnection closed_unread(port());
      closed_unread.send(getRequest("/health", port()));
    }
    ASSERT_EQ(parseRawResponse(sendAndReadAll(port(), getRequest("/health", port()))).status, 200)
        << round;
  }
}

TEST_F(RunningService, StopStillAnswersAnAcceptedRequest) {
  RawConnection connection(port());
  const std::string request = getRequest("/health", port());
  // Only the first 10 bytes are sent, so the request stays unfinished and open.
  connection.send(request.substr(0, 10));
  // Connections are accepted and taken in the order they arrive: once a
  // later request is answered, a connection thread holds the first one.
  ASSERT_EQ(parseRawResponse(sendAndReadAll(port(), request)).status, 200);
  // stop runs on its own thread because it is expected to wait for the held connection.
  auto stopped = std::async(std::launch::async, [&] { service_->stop(); });
  const auto give_up = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(30));
  // Probes until a connection is refused, showing the listener closed while stop is still running.
  for (bool listening = true; listening;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the stop never closed the listener";
    try {
      RawConnection probe(port());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (const std::runtime_error&) {
      listening = false;  // refused: the stop has closed the listener
    }
  }
  // stop has not returned while the accepted request is unfinished.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  // The rest of the request, sent after the listener closed, is still answered, and stop then
  // returns within its bound.
  connection.send(request.substr(10));
  EXPECT_EQ(parseRawResponse(connection.readAll()).status, 200);
  EXPECT_EQ(stopped.wait_for(hangBound(std::chrono::seconds(10))), std::future_status::ready);
}

// The pilot service goes after every thread of the local service, and its
// worker drains its queue: a pilot job still being read when the service is
// destroyed, and one queued behind it, both reach review before the
// destruction returns.
TEST(LocalServiceStop, PilotJobsRunToTheirEndBeforeTheServiceIsGone) {
  namespace fs = std::filesystem;
  // Two pilot jobs are queued and the service is destroyed while the first is still inside the
  // fake reader.
  TempDir temp{"ravo-service-pilot-stop"};
  // The fake reader waits until two probes exist in the pilot root's
  // directories; the second is planted once the listener has closed, that
  // is, once the destruction has begun.
  const test_support::FakeReaderRoot fake(
      temp.path() / "reader", {{"mode", "success"}, {"barrier", 2}, {"barrier_seconds", 60}});
  LocalServiceConfig config = loopbackConfig(temp.path() / "jobs");
  // The embedded provider points at the fake reader's manifest and root, so pilot jobs run the
  // fake reader.
  config.reader_provider = {ReaderProviderKind::embedded, fake.manifestPath(), fake.root()};
  auto service = std::make_unique<LocalService::Impl>(config);
  const std::uint16_t port = service->port;
  const fs::path pilot = temp.path() / "jobs" / "m23-pilot";

  // Each source is the PNG signature followed by the drawing name, so the two sources differ.
  for (const char* drawing : {"plate-1", "plate-2"}) {
    const nlohmann::json body = {
        {"schema_version", "ravo-z23-arev-job-v1"},
        {"drawing_id", drawing},
        {"source",
         {{"filename", "drawing.png"},
          {"media_type", "image/png"},
          {"data_base64", test_support::encodeBase64(test_support::pngSignature() + drawing)}}},
        {"declared_dpi", 300}};
    ASSERT_EQ(test_support::postJson(port, "/api/pilot/jobs", body.dump()).status, 202);
  }
  const fs::path first_probe =
      pilot / "pilot-00000001" / "reader_evidence" / "fake_reader_probe.json";
  const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(30));
  // Waits until the first job's reader has written its probe, that is, until that reader waits at
  // the barrier.
  while (!fs::exists(first_probe)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first reader never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto statusOf = [port](const std::string& job_id) {
    return test_support::jsonBody(test_support::getPath(port, "/api/pilot/jobs/" + job_id))
        .at("status");
  };
  // The first job is being read while the second still waits in the queue.
  EXPECT_EQ(statusOf("pilot-00000001"), "analyzing");
  EXPECT_EQ(statusOf("pilot-00000002"), "pending_analysis");

  // Waits until the listener refuses connections, the sign that destruction has begun, then plants
  // the second probe that releases the barrier.
  std::thread release([port, pilot] {
    for (;;) {
      try {
        RawConnection probe(port);
      } catch (const std::runtime_error&) {
        break;  // refused: the listener is closed
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    test_support::writeFileBytes(pilot / "released" / "reader_evidence" / "fake_reader_probe.json",
                                 "{}\n");
  });
  // Destruction must let both jobs finish; release is joined only afterwards because it waits on
  // the listener closing.
  service.reset();
  release.join();
  // Both jobs reached review: each one's state file says awaiting_review.
  for (const char* job_id : {"pilot-00000001", "pilot-00000002"}) {
    const nlohmann::json state =
        nlohmann::json::parse(test_support::readFileBytes(pilot / job_id / "pilot_state.json"));
    EXPECT_EQ(state.at("status"), "awaiting_review") << job_id << ": " << state.dump();
  }
}

TEST(LocalServiceConnections, TheCapLeavesDescriptorsForJobs) {
  const std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
  // The expected caps are the limit less 256, at least 1 and at most 1024: 400 gives 144, 1280 and
  // above give 1024, and an unlimited limit gives 1024 too.
  const std::vector<std::pair<std::uint64_t, std::size_t>> cases = {
      {0, 1},       {1, 1},       {256, 1},     {257, 1},      {258, 2},
      {259, 3},     {400, 144},   {1024, 768},  {1279, 1023},  {1280, 1024},
      {1281, 1024}, {20000, 1024}, {unlimited, 1024}};
  for (const auto& [limit, cap] : cases) {
    EXPECT_EQ(connectionCap(limit), cap) << limit;
  }
}

// This process's soft open-file limit, lowered while alive.
class SoftOpenFileLimit {
 public:
  // Only the soft limit is lowered; the hard limit stays as read.
  explicit SoftOpenFileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0);
    rlimit lowered = original_;
    lowered.rlim_cur = soft;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~SoftOpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &original_); }
  SoftOpenFileLimit(const SoftOpenFileLimit&) = delete;
  SoftOpenFileLimit& operator=(const SoftOpenFileLimit&) = delete;

 private:
  rlimit original_{};
};

// Connections whose handshake is done and that wait for an accept.
std::uint32_t listenBacklog(int listening) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  EXPECT_EQ(::getsockopt(listening, IPPROTO_TCP, TCP_INFO, &info, &length), 0);
  return info.tcpi_unacked;  // a listening socket's accept queue
}

// Polls the condition until it holds; false after 20 s (longer in a slow build).
template <typename Condition>
bool eventually(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(20));
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Read under connections_mutex, so the read does not race the connection threads.
std::size_t openConnections(LocalService::Impl& service) {
  std::lock_guard lock(service.connections_mutex);
  return service.open_connections;
}

// Started under a soft open-file limit of 259, the service holds 3
// connections at once, fewer than its 4 connection threads, so each held
// connection is being served. A fourth client waits in the listen backlog,
// unanswered, until one of the three closes; then it is accepted and served.
TEST(LocalServiceConnections, AtTheCapTheNextClientWaitsUntilAConnectionCloses) {
  TempDir jobs("ravo-service-cap");
  std::unique_ptr<LocalService::Impl> service;
  {
    // The low limit holds only while the service is built; the cap is already fixed by then, and
    // the test's clients open their descriptors under the restored limit.
    SoftOpenFileLimit low(259);
    service = std::make_unique<LocalService::Impl>(loopbackConfig(jobs.path(), 1));
  }
  // A limit of 259 gives a cap of 3, as the connectionCap table expects.
  ASSERT_EQ(service->connection_cap, 3u);
  ASSERT_EQ(service->connection_threads.size(), 4u);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) held.push_back(std::make_unique<RawConnection>(service->port));
  // All three are accepted and counted before the fourth client connects.
  ASSERT_TRUE(eventually([&] { return openConnections(*service) == 3; }))
      << "the three connections were never accepted";

  RawConnection next(service->port);
  next.send(getRequest("/health", service->port));
  // The fourth connection completes its handshake but stays in the accept queue: the acceptor has
  // stopped accepting at the cap.
  ASSERT_TRUE(eventually([&] { return listenBacklog(service->listen_socket.get()) == 1; }))
      << "the fourth client was accepted at the cap";
  EXPECT_EQ(openConnections(*service), 3u);
  pollfd answer{next.descriptor(), POLLIN, 0};
  // No byte arrives within 300 ms while the fourth client waits.
  EXPECT_EQ(::poll(&answer, 1, 300), 0) << "answered while three connections were held";

  // Its connection thread reads the end of the stream at once.
  held.front().reset();
  // Once the closed connection is counted out, the waiting client is accepted and answered, and
  // the accept queue is empty again.
  EXPECT_EQ(parseRawResponse(next.readAll()).status, 200);
  EXPECT_EQ(listenBacklog(service->listen_socket.get()), 0u);
}

std::chrono::nanoseconds cpuTime(clockid_t clock) {
  timespec used{};
  EXPECT_EQ(::clock_gettime(clock, &used), 0);
  // Joins the seconds and nanoseconds of the given CPU clock into one duration.
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

void connectLoopback(const platform::Descriptor& client, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
}

// Expects a single sendSome call to take every byte.
void sendAll(const platform::Descriptor& client, std::string_view bytes) {
  EXPECT_EQ(platform::sendSome(client.get(), bytes.data(), bytes.size()),
            static_cast<std::ptrdiff_t>(bytes.size()));
}

// Whether a thread of this process is blocked in accept4 (only the acceptor
// accepts).
bool aThreadWaitsInAccept() {
  // With the error_code overload, a failure to read the directory ends the loop instead of
  // throwing.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
    // The first field of a thread's syscall file is the number of the system call it is blocked
    // in, compared here with accept4's.
    std::istringstream call(test_support::readFileBytes(task.path() / "syscall"));
    long number = -1;
    if (call >> number && number == SYS_accept4) return true;
  }
  return false;
}

// With no descriptor free every accept fails until one is released. The
// acceptor waits between its attempts instead of retrying at once: over a
// second of such failures its thread uses a small part of a core, and once
// descriptors are free again the waiting client is accepted and answered.
TEST(LocalServiceConnections, WithoutAFreeDescriptorTheAcceptorWaitsInsteadOfSpinning) {
  TempDir jobs("ravo-service-no-descriptor");
  LocalService::Impl service(loopbackConfig(jobs.path(), 1));
  clockid_t acceptor_clock{};
  // The acceptor thread's own CPU clock, so the measurement counts only that thread's work.
  ASSERT_EQ(::pthread_getcpuclockid(service.acceptor.native_handle(), &acceptor_clock), 0);
  // The clients' own descriptors are taken before none is left.
  const platform::Descriptor first = platform::createTcpSocket();
  const platform::Descriptor second = platform::createTcpSocket();
  ASSERT_TRUE(first.valid() && second.valid());
  // A blocked accept holds the descriptor it will hand out from before it
  // blocked: the first client takes that one and keeps it, a byte of its
  // head now and then, so that the next accept finds none.
  ASSERT_TRUE(eventually(aThreadWaitsInAccept));
  // dup returns the lowest free descriptor number; with the soft limit set to that number, no new
  // descriptor can be opened.
  const int lowest_free = ::dup(service.listen_socket.get());
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);

  std::chrono::nanoseconds used{};
  std::chrono::steady_clock::duration waited{};
  // Started while descriptors are free: starting a thread may want one (the
  // sanitizers' checks open a pipe).
  std::atomic<bool> dripping{false};
  // Once dripping is set, sends one byte every 100 ms, keeping the first connection open with its
  // head unfinished; the jthread is stopped and joined when the test ends.
  std::jthread drip([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (dripping) (void)platform::sendSome(first.get(), "a", 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  {
    // Inside this scope no descriptor is free; both client sockets already exist, so only their
    // connects and sends happen here.
    SoftOpenFileLimit none_free(static_cast<rlim_t>(lowest_free));
    connectLoopback(first, service.port);
    sendAll(first, "GET /health HTTP/1.1\r\nX-Slow: ");
    dripping = true;
    // The first client is accepted and held by a connection thread, after which the next accept
    // finds no descriptor.
    ASSERT_TRUE(eventually([&] { return openConnections(service) == 1; }));
    connectLoopback(second, service.port);
    sendAll(second, getRequest("/health", service.port));
    // The second client's handshake completes, but it waits in the accept queue with no descriptor
    // to take.
    ASSERT_TRUE(eventually([&] { return listenBacklog(service.listen_socket.get()) == 1; }));

    const auto cpu_before = cpuTime(acceptor_clock);
    const auto wall_before = std::chrono::steady_clock::now();
    // A one-second window in which every accept attempt fails.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    used = cpuTime(acceptor_clock) - cpu_before;
    waited = std::chrono::steady_clock::now() - wall_before;
    EXPECT_EQ(listenBacklog(service.listen_socket.get()), 1u)
        << "the client left the backlog while no descriptor was free";
  }
  // Under a fifth of the wall time: in that second the acceptor used less than about 200 ms of
  // CPU.
  EXPECT_LT(used, waited / 5);

  std::string answer;
  char buffer[4096];
  // Reads until the service closes or a read waits 20 s without data, longer in slow builds; with
  // the limit restored, the second client can be accepted and answered.
  const int wait_ms = static_cast<int>(hangBound(std::chrono::milliseconds(20000)).count());
  for (std::ptrdiff_t count;
       (count = platform::receiveWithin(second.get(), buffer, sizeof(buffer), wait_ms)) > 0;) {
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  EXPECT_EQ(parseRawResponse(answer).status, 200);
}

}  // namespace
}  // namespace ravo

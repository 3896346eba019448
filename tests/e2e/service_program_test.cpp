// End-to-end tests of the real ravo-service binary: its command line, its
// banner, its stop on SIGINT and SIGTERM, and its hold on port and jobs
// directory. Every service binds an ephemeral or just-freed port on 127.0.0.1.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/descriptor.h"
#include "platform/process.h"
#include "service/tests/raw_http_client.h"
#include "tests/e2e/service_process.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ravo::platform::ChildOutput;
using ravo::platform::ChildProcess;
using ravo::platform::ProcessOptions;
using ravo::test_support::hangBound;
using ravo::test_support::readFileBytes;
using ravo::test_support::TempDir;
using ravo::test_support::writeFileBytes;

const fs::path kService = RAVO_SERVICE_PATH;
const std::string& kUsage = ravo::test_support::kServiceUsage;

ProcessOptions serviceOptions(std::vector<std::string> arguments, const fs::path& working) {
  ProcessOptions options;
  options.program = kService;
  options.arguments = std::move(arguments);
  options.working_directory = working;
  options.standard_output = ChildOutput::captured();
  options.standard_error = ChildOutput::captured();
  return options;
}

ravo::platform::ProcessResult runToEnd(std::vector<std::string> arguments,
                                       const fs::path& working) {
  return ravo::platform::runProcess(serviceOptions(std::move(arguments), working),
                                    hangBound(std::chrono::seconds(20)));
}

// A started service whose two banner lines have been read.
struct RunningProgram {
  std::unique_ptr<ChildProcess> child;
  std::string url_line;
  std::string jobs_line;
  std::uint16_t port = 0;
};

RunningProgram startService(std::vector<std::string> arguments, const fs::path& working) {
  RunningProgram program;
  program.child = std::make_unique<ChildProcess>(serviceOptions(std::move(arguments), working));
  const auto deadline = Clock::now() + hangBound(std::chrono::seconds(15));
  const std::optional<std::string> first = program.child->readOutputLine(deadline);
  const std::optional<std::string> second = program.child->readOutputLine(deadline);
  if (!first || !second) {
    throw std::runtime_error("no banner; stderr: " + program.child->capturedError());
  }
  program.url_line = *first;
  program.jobs_line = *second;
  std::smatch match;
  if (std::regex_match(program.url_line, match,
                       std::regex("Ravo local service: http://127\\.0\\.0\\.1:([0-9]+)"))) {
    program.port = static_cast<std::uint16_t>(std::stoi(match[1]));
  }
  return program;
}

int healthStatus(std::uint16_t port) {
  return ravo::test_support::parseRawResponse(
             ravo::test_support::sendAndReadAll(port,
                                                ravo::test_support::getRequest("/health", port)))
      .status;
}

TEST(ServiceProgram, HelpPrintsTheUsageOnStandardOutput) {
  TempDir dir;
  for (const std::vector<std::string>& arguments : {std::vector<std::string>{"--help"},
                                                    {"--port", "0", "--help"},
                                                    {"--workers", "2", "--help", "--bogus"}}) {
    const auto result = runToEnd(arguments, dir.path());
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.standard_output, kUsage);
    EXPECT_EQ(result.standard_error, "");
  }
  EXPECT_TRUE(fs::is_empty(dir.path())) << "--help must not create the jobs directory";
}

TEST(ServiceProgram, OptionErrorsExitWithTheMessageAndTheUsage) {
  TempDir dir;
  writeFileBytes(dir / "plain-file", "x");
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"--port", "65536"}, "port must be an integer from 0 through 65535"},
      {{"--port", "80x"}, "port must be an integer from 0 through 65535"},
      {{"--port", "-1"}, "port must be an integer from 0 through 65535"},
      {{"--workers", "0"}, "worker count must be an integer from 1 to 32"},
      {{"--workers", "33"}, "worker count must be an integer from 1 to 32"},
      {{"--port"}, "option '--port' requires a value"},
      {{"--port", "0", "--verbose"}, "option '--verbose' requires a value"},
      {{"--verbose", "1"}, "unknown option '--verbose'"},
      {{"--jobs-dir", ""}, "jobs directory must not be empty"},
      {{"--web-dir", ""}, "web directory must not be empty"},
      {{"--reader-source", ""}, "reader source must not be empty"},
      {{"--reader-source-root", ""}, "reader source root must not be empty"},
      {{"--reader-provider", "Mock"}, "Unknown reader provider kind 'Mock'"},
      {{"--port", "x", "--help"}, "port must be an integer from 0 through 65535"},
      {{"--port", "0", "--reader-provider", "mock"},
       "Mock reader provider requires manifest source and source_root"},
  };
  for (const auto& [arguments, message] : cases) {
    const auto result = runToEnd(arguments, dir.path());
    EXPECT_EQ(result.exit_code, 1) << message;
    EXPECT_EQ(result.standard_output, "") << message;
    EXPECT_EQ(result.standard_error, "ravo-service: " + message + "\n" + kUsage);
  }

  const auto blocked = runToEnd({"--port", "0", "--jobs-dir", "plain-file/jobs"}, dir.path());
  EXPECT_EQ(blocked.exit_code, 1);
  EXPECT_EQ(
      blocked.standard_error.rfind("ravo-service: Cannot create local service jobs directory: ", 0),
      0u)
      << blocked.standard_error;
  EXPECT_TRUE(blocked.standard_error.ends_with("\n" + kUsage));
}

TEST(ServiceProgram, BannerNamesTheBoundPortAndTheAbsoluteJobsDirectory) {
  TempDir dir;
  RunningProgram program =
      startService({"--port", "1", "--port", "0", "--jobs-dir", "rel/jobs"}, dir.path());
  EXPECT_GT(program.port, 1) << program.url_line;
  EXPECT_EQ(program.jobs_line, "Jobs directory: " + (dir.path() / "rel" / "jobs").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "rel" / "jobs"));
  EXPECT_EQ(healthStatus(program.port), 200);
  program.child->sendSignal(SIGTERM);
  EXPECT_EQ(program.child->waitUntil(Clock::now() + hangBound(std::chrono::seconds(5))), 0);
  EXPECT_EQ(program.child->capturedOutput(), "");
  EXPECT_EQ(program.child->capturedError(), "");
}

TEST(ServiceProgram, WithoutArgumentsServesTheDefaultPortAndJobsDirectory) {
  TempDir dir;
  ChildProcess child(serviceOptions({}, dir.path()));
  const auto deadline = Clock::now() + hangBound(std::chrono::seconds(15));
  const std::optional<std::string> first = child.readOutputLine(deadline);
  if (!first) {
    // Another program on this machine may hold the fixed default port.
    ASSERT_EQ(child.waitUntil(deadline), 1);
    ASSERT_EQ(child.capturedError(),
              "ravo-service: Cannot bind local service to 127.0.0.1\n" + kUsage);
    GTEST_SKIP() << "port 8765 is in use";
  }
  EXPECT_EQ(*first, "Ravo local service: http://127.0.0.1:8765");
  EXPECT_EQ(child.readOutputLine(deadline),
            "Jobs directory: " + (dir.path() / "ravo-jobs").string());
  EXPECT_TRUE(fs::is_directory(dir.path() / "ravo-jobs"));
  EXPECT_EQ(healthStatus(8765), 200);
  child.sendSignal(SIGTERM);
  EXPECT_EQ(child.waitUntil(Clock::now() + hangBound(std::chrono::seconds(5))), 0);
}

// True once nobody holds the jobs directory's lock, tried until `deadline`.
// The service releases it last of all, once every thread of its own has
// ended, so its release marks the end of the service's stop.
bool jobsLockFreeBy(const fs::path& jobs, Clock::time_point deadline) {
  const ravo::platform::Descriptor lock =
      ravo::platform::openDescriptor((jobs / ".lock").c_str(), O_RDONLY);
  if (!lock.valid()) return false;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The second holds the service's own stop: the 100 ms signal poll and the
// joins. It is well short of what a stop that waits out a connection's 5 s
// receive time-out or the 30 s request deadline takes, and of a stop that
// never sees the signal. What the program does after the service is gone (the
// instrumented build's leak scan at exit, for one) is not counted against the
// second; the exit is only told from a hang.
TEST(ServiceProgram, StopSignalsEndAnIdleServiceWithinASecond) {
  for (int signal_number : {SIGINT, SIGTERM}) {
    TempDir dir;
    RunningProgram program = startService({"--port", "0", "--jobs-dir", "jobs"}, dir.path());
    ASSERT_EQ(healthStatus(program.port), 200);
    const auto signalled = Clock::now();
    program.child->sendSignal(signal_number);
    EXPECT_TRUE(jobsLockFreeBy(dir / "jobs", signalled + std::chrono::seconds(1)))
        << "signal " << signal_number;
    EXPECT_EQ(program.child->waitUntil(Clock::now() + hangBound(std::chrono::seconds(5))), 0)
        << "signal " << signal_number;
    EXPECT_THROW(healthStatus(program.port), std::runtime_error);
  }
}

TEST(ServiceProgram, SecondServiceOnTheSameJobsDirectoryFailsToStart) {
  TempDir dir;
  RunningProgram first = startService({"--port", "0", "--jobs-dir", "jobs"}, dir.path());
  const auto second = runToEnd({"--port", "0", "--jobs-dir", "jobs"}, dir.path());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.standard_output, "");
  EXPECT_EQ(second.standard_error,
            "ravo-service: Local service jobs directory is in use: jobs\n" + kUsage);
  EXPECT_EQ(healthStatus(first.port), 200);
}

TEST(ServiceProgram, SecondServiceOnTheSamePortFailsToStart) {
  TempDir dir;
  RunningProgram first = startService({"--port", "0", "--jobs-dir", "a"}, dir.path());
  const auto second =
      runToEnd({"--port", std::to_string(first.port), "--jobs-dir", "b"}, dir.path());
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.standard_error,
            "ravo-service: Cannot bind local service to 127.0.0.1\n" + kUsage);
  EXPECT_EQ(healthStatus(first.port), 200);
}

TEST(ServiceProgram, ImmediateRestartOnTheSamePortWorks) {
  TempDir dir;
  RunningProgram first = startService({"--port", "0", "--jobs-dir", "jobs"}, dir.path());
  // Served connections leave the port with sockets in TIME_WAIT.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(healthStatus(first.port), 200);
  first.child->sendSignal(SIGINT);
  ASSERT_EQ(first.child->waitUntil(Clock::now() + hangBound(std::chrono::seconds(5))), 0);

  RunningProgram second =
      startService({"--port", std::to_string(first.port), "--jobs-dir", "jobs"}, dir.path());
  EXPECT_EQ(second.port, first.port);
  EXPECT_EQ(healthStatus(second.port), 200);
}

// Started with a soft descriptor limit below its hard one (1024, the common
// default), the running service has raised the soft limit to the hard one.
TEST(ServiceProgram, RaisesItsSoftOpenFileLimitToTheHardLimit) {
  rlimit inherited{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_GT(inherited.rlim_max, 64u);
  rlimit lowered = inherited;
  lowered.rlim_cur = std::min<rlim_t>(1024, inherited.rlim_max / 2);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  TempDir dir;
  std::optional<RunningProgram> program;
  try {
    program = startService({"--port", "0", "--jobs-dir", "jobs"}, dir.path());
  } catch (const std::exception& error) {
    ADD_FAILURE() << error.what();
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &inherited), 0);
  ASSERT_TRUE(program.has_value());
  ASSERT_EQ(healthStatus(program->port), 200);

  const std::string limits =
      readFileBytes(fs::path("/proc") / std::to_string(program->child->pid()) / "limits");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(limits, match, std::regex("Max open files +([0-9]+) +([0-9]+)")))
      << limits;
  EXPECT_EQ(match[1].str(), std::to_string(inherited.rlim_max));
  EXPECT_EQ(match[2].str(), std::to_string(inherited.rlim_max));
  program->child->sendSignal(SIGTERM);
  EXPECT_EQ(program->child->waitUntil(Clock::now() + hangBound(std::chrono::seconds(5))), 0);
}

// The program's own request deadline. Four clients that send one byte every
// 500 ms, never long enough apart for the 5 s receive time-out, hold every
// connection thread of a one-worker service until each is refused, 30 s
// after it connected; a fifth client's /health, queued behind all four, is
// answered once they are. Their heads would take minutes to send, longer
// than the clients wait, so only the deadline can answer them; the upper
// bound is far from the 30 s, which a busy machine stretches.
TEST(ServiceProgram, SlowClientsAreRefusedThirtySecondsAfterTheyConnected) {
  using ravo::test_support::dripUntilAnswered;
  TempDir dir;
  RunningProgram program =
      startService({"--port", "0", "--jobs-dir", "jobs", "--workers", "1"}, dir.path());
  const std::string endless = "GET /health HTTP/1.1\r\nX-Slow: " + std::string(1000, 'a');
  std::vector<std::future<ravo::test_support::DripOutcome>> slow;
  std::latch connected(4);
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::async(std::launch::async, [&] {
      return dripUntilAnswered(program.port, endless, std::chrono::milliseconds(500), &connected);
    }));
  }
  connected.wait();
  const ravo::test_support::DripOutcome health =
      dripUntilAnswered(program.port, ravo::test_support::getRequest("/health", program.port),
                        std::chrono::milliseconds(1));
  EXPECT_EQ(ravo::test_support::parseRawResponse(health.answer).status, 200);
  EXPECT_LT(health.answered_after, std::chrono::seconds(150));
  for (auto& client : slow) {
    const ravo::test_support::DripOutcome outcome = client.get();
    EXPECT_GE(outcome.answered_after, std::chrono::milliseconds(29900));
    EXPECT_LT(outcome.answered_after, std::chrono::seconds(150));
    const ravo::test_support::RawResponse refusal =
        ravo::test_support::parseRawResponse(outcome.answer);
    EXPECT_EQ(refusal.status, 400);
    EXPECT_EQ(refusal.body,
              "{\n  \"schema_version\": \"ravo-local-error-v1\",\n  \"error\": {\n    \"code\": "
              "\"invalid_http_request\",\n    \"message\": \"HTTP request ended before its "
              "headers\"\n  }\n}\n");
  }
}

}  // namespace

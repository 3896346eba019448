/*
 * Tests the service's command-line parsing. parse puts a program name in front so each test lists
 * only options, and refusal returns the std::invalid_argument message from a failing parse. The
 * tests fix the defaults, the rule that a later option wins, the exact refusal texts, how ports
 * and worker counts convert, and the one-line usage text.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "service/service_options.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

// The program name goes at index 0 because parseServiceOptions reads its arguments like argv,
// whose first entry is not an option. The vector is taken by value, so the caller's list is left
// unchanged.
ServiceOptions parse(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "ravo-service");
  return parseServiceOptions(static_cast<int>(arguments.size()), arguments.data());
}

// Returns the text of the std::invalid_argument that parse is expected to throw for these
// arguments.
std::string refusal(std::vector<const char*> arguments) {
  return test_support::thrownMessage<std::invalid_argument>([&] { parse(std::move(arguments)); });
}

TEST(ServiceOptions, DefaultsWithoutArguments) {
  const ServiceOptions options = parse({});
  EXPECT_EQ(options.jobs_directory, "ravo-jobs");
  EXPECT_EQ(options.web_directory, "web");
  EXPECT_EQ(options.port, 8765);
  EXPECT_EQ(options.worker_count, 4u);
  EXPECT_EQ(options.reader_provider_kind, ReaderProviderKind::disabled);
  EXPECT_TRUE(options.reader_source.empty());
  EXPECT_TRUE(options.reader_source_root.empty());
}

// Values are taken as given even when they look like options: "--help" becomes the jobs directory
// and "--x" the source root. The second --port and --workers replace the first, so the port ends
// at 80 from "+80" and the worker count at 1.
TEST(ServiceOptions, EveryOptionIsTakenAndLaterOnesWin) {
  const ServiceOptions options =
      parse({"--port", "9000", "--jobs-dir", "--help", "--web-dir", "w", "--workers", "32",
             "--reader-provider", "file", "--reader-source", "r", "--reader-source-root", "--x",
             "--port", "+80", "--workers", "1"});
  EXPECT_EQ(options.port, 80);
  EXPECT_EQ(options.jobs_directory, "--help");
  EXPECT_EQ(options.web_directory, "w");
  EXPECT_EQ(options.worker_count, 1u);
  EXPECT_EQ(options.reader_provider_kind, ReaderProviderKind::file);
  EXPECT_EQ(options.reader_source, "r");
  EXPECT_EQ(options.reader_source_root, "--x");
}

// A flag with nothing after it is refused for its missing value before its name is checked. So a
// lone "--bogus" reports a missing value, while "--bogus 1" reports an unknown option. Option
// names are matched with exact letter case.
TEST(ServiceOptions, RefusalsNameTheProblem) {
  const std::vector<std::pair<std::vector<const char*>, std::string>> cases = {
      {{"--port"}, "option '--port' requires a value"},
      {{"--bogus"}, "option '--bogus' requires a value"},
      {{"--bogus", "1"}, "unknown option '--bogus'"},
      {{"--Port", "1"}, "unknown option '--Port'"},
      {{"--port", "1", "--workers"}, "option '--workers' requires a value"},
      {{"--jobs-dir", ""}, "jobs directory must not be empty"},
      {{"--web-dir", ""}, "web directory must not be empty"},
      {{"--reader-source", ""}, "reader source must not be empty"},
      {{"--reader-source-root", ""}, "reader source root must not be empty"},
      {{"--reader-provider", "Mock"}, "Unknown reader provider kind 'Mock'"},
      {{"--workers", "0"}, "worker count must be an integer from 1 to 32"},
      {{"--port", "65536"}, "port must be an integer from 0 through 65535"},
  };
  for (const auto& [arguments, message] : cases) {
    // Streaming the first argument shows which row failed.
    EXPECT_EQ(refusal(arguments), message) << arguments.front();
  }
}

// A leading plus and leading whitespace are accepted, as with std::stoul. Trailing characters
// (even one space), a minus sign, empty text, 65536 and a value too large for any integer must all
// be refused.
TEST(ServiceOptions, PortsConvertLikeStoul) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"0", 0},
      {"65535", 65535},
      {"+80", 80},
      {" 8080", 8080},
      {"65536", -1},
      {"80x", -1},
      {"-1", -1},
      {"", -1},
      {"x", -1},
      {"8080 ", -1},
      {"99999999999999999999999", -1},
  };
  for (const auto& [text, port] : cases) {
    // A negative expected port marks text that must be refused, since no valid port is below zero.
    if (port < 0) {
      EXPECT_THROW(parsePort(text), std::invalid_argument) << text;
    } else {
      EXPECT_EQ(parsePort(text), port) << text;
    }
  }
}

// Uses the same negative marker; "4.0" shows trailing text is refused, and every refusal carries
// one shared message.
TEST(ServiceOptions, WorkerCountsRunFrom1To32) {
  const std::vector<std::pair<const char*, int>> cases = {
      {"1", 1}, {"32", 32}, {"+4", 4}, {"0", -1}, {"33", -1}, {"-4", -1}, {"4.0", -1}, {"", -1},
  };
  for (const auto& [text, count] : cases) {
    if (count < 0) {
      EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>([&] { parseWorkerCount(text); }),
                "worker count must be an integer from 1 to 32")
          << text;
    } else {
      EXPECT_EQ(parseWorkerCount(text), static_cast<std::size_t>(count)) << text;
    }
  }
}

// The whole usage text is compared, including its single closing newline.
TEST(ServiceOptions, UsageIsOneLine) {
  std::ostringstream out;
  printServiceUsage(out);
  EXPECT_EQ(out.str(),
            "Usage: ravo-service [--port <0-65535>] [--jobs-dir <directory>] [--web-dir "
            "<directory>] [--workers <1-32>] [--reader-provider <disabled|mock|file|embedded>] "
            "[--reader-source <path>] [--reader-source-root <directory>]\n");
}

}  // namespace
}  // namespace ravo

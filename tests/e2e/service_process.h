#pragma once
// A ravo-service child on an ephemeral port, for end-to-end tests of the real
// program. Header-only; the including test defines RAVO_SERVICE_PATH.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/build_slowdown.h"

namespace ravo::test_support {

// The usage line the program prints after every start-up error.
inline const std::string kServiceUsage =
    "Usage: ravo-service [--port <0-65535>] [--jobs-dir <directory>] [--web-dir <directory>] "
    "[--workers <1-32>] [--reader-provider <disabled|mock|file|embedded>] [--reader-source "
    "<path>] [--reader-source-root <directory>]\n";

class ServiceProcess {
 public:
  // Starts the service on `jobs` with a web directory beside it and waits
  // for both banner lines. `jobs_argument`, when given, is what --jobs-dir
  // names instead (for example `jobs` relative to its parent, the child's
  // working directory). `open_file_limit`, when given, becomes the child's
  // soft and hard limit on open descriptors.
  ServiceProcess(const std::filesystem::path& jobs, std::vector<std::string> extra_arguments,
                 const std::string& jobs_argument = "",
                 std::optional<unsigned> open_file_limit = std::nullopt) {
    platform::ProcessOptions options;
    options.program = RAVO_SERVICE_PATH;
    options.arguments = {"--port",     "0",
                         "--jobs-dir", jobs_argument.empty() ? jobs.string() : jobs_argument,
                         "--web-dir",  (jobs.parent_path() / "web").string()};
    options.arguments.insert(options.arguments.end(), extra_arguments.begin(),
                             extra_arguments.end());
    if (open_file_limit) {
      // The shell sets the limit and then becomes the service, same pid.
      options.arguments.insert(
          options.arguments.begin(),
          {"-c", "ulimit -n " + std::to_string(*open_file_limit) + " && exec \"$0\" \"$@\"",
           options.program.string()});
      options.program = "/bin/sh";
    }
    options.working_directory = jobs.parent_path();
    child_ = std::make_unique<platform::ChildProcess>(options);
    const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(20));
    const std::optional<std::string> banner = child_->readOutputLine(deadline);
    if (!banner) {
      throw std::runtime_error("ravo-service printed no banner: " + child_->capturedError());
    }
    const std::string prefix = "Ravo local service: http://127.0.0.1:";
    if (banner->rfind(prefix, 0) != 0) throw std::runtime_error("unexpected banner: " + *banner);
    port_ = static_cast<std::uint16_t>(std::stoul(banner->substr(prefix.size())));
    const std::optional<std::string> jobs_line = child_->readOutputLine(deadline);
    if (!jobs_line || *jobs_line != "Jobs directory: " + jobs.string()) {
      throw std::runtime_error("unexpected jobs directory line");
    }
  }

  std::uint16_t port() const { return port_; }
  platform::ChildProcess& child() { return *child_; }

  // SIGTERM, then the exit code (the test fails on a hang).
  int stop() {
    child_->sendSignal(SIGTERM);
    const std::optional<int> code =
        child_->waitUntil(std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(60)));
    if (!code) {
      ADD_FAILURE() << "ravo-service did not stop";
      return child_->killGroup();
    }
    return *code;
  }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
  std::uint16_t port_ = 0;
};

}  // namespace ravo::test_support

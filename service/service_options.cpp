/*
 * Parses the ravo-service command line into ServiceOptions, starting from the struct's defaults
 * and overwriting one field per name/value pair. Numbers go through a strict decimal conversion
 * and a range check, paths must be non-empty, and the reader provider kind is handed to
 * parseReaderProviderKind. Every refusal is a std::invalid_argument naming the problem.
 */
#include "service/service_options.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace ravo {
namespace {

// std::stoul with base 10; nullopt-like failure is reported as false.
bool convertUnsigned(std::string_view text, unsigned long& value) {
  // std::stoul takes a std::string, so the view is copied first.
  const std::string copy(text);
  std::size_t used = 0;
  try {
    value = std::stoul(copy, &used, 10);
  } catch (const std::exception&) {
    return false;
  }
  // Trailing text fails the whole conversion: for "12x", stoul stops with used = 2 of 3, so false
  // is returned.
  return used == copy.size();
}

std::filesystem::path requirePath(std::string_view value, const char* message) {
  if (value.empty()) throw std::invalid_argument(message);
  return std::filesystem::path(std::string(value));
}

}  // namespace

void printServiceUsage(std::ostream& out) {
  out << "Usage: ravo-service [--port <0-65535>] [--jobs-dir <directory>] [--web-dir <directory>] "
         "[--workers <1-32>] [--reader-provider <disabled|mock|file|embedded>] "
         "[--reader-source <path>] [--reader-source-root <directory>]\n";
}

std::uint16_t parsePort(std::string_view text) {
  unsigned long value = 0;
  // "65536" converts but fails the range check. "65535" passes and narrows to uint16_t without
  // loss.
  if (!convertUnsigned(text, value) || value > 65535) {
    throw std::invalid_argument("port must be an integer from 0 through 65535");
  }
  return static_cast<std::uint16_t>(value);
}

std::size_t parseWorkerCount(std::string_view text) {
  unsigned long value = 0;
  if (!convertUnsigned(text, value) || value < 1 || value > 32) {
    throw std::invalid_argument("worker count must be an integer from 1 to 32");
  }
  return static_cast<std::size_t>(value);
}

ServiceOptions parseServiceOptions(int argc, const char* const argv[]) {
  ServiceOptions options;
  // Steps two at a time, so argv[i] is always a name position. A "--help" in a value position, as
  // in "--jobs-dir --help", is taken as a path.
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (name == "--help") {
      printServiceUsage(std::cout);
      std::cout.flush();
      // Exits after flushing. Options before "--help" have already been parsed and checked, and
      // nothing after it is looked at.
      std::exit(0);
    }
    // A trailing name with no value, such as {prog, "--port"}, is refused here instead of reading
    // argv[argc].
    if (i + 1 >= argc) {
      throw std::invalid_argument("option '" + std::string(name) + "' requires a value");
    }
    const std::string_view value = argv[i + 1];
    if (name == "--port") {
      options.port = parsePort(value);
    } else if (name == "--jobs-dir") {
      options.jobs_directory = requirePath(value, "jobs directory must not be empty");
    } else if (name == "--web-dir") {
      options.web_directory = requirePath(value, "web directory must not be empty");
    } else if (name == "--workers") {
      options.worker_count = parseWorkerCount(value);
    } else if (name == "--reader-provider") {
      options.reader_provider_kind = parseReaderProviderKind(value);
    } else if (name == "--reader-source") {
      options.reader_source = requirePath(value, "reader source must not be empty");
    } else if (name == "--reader-source-root") {
      options.reader_source_root = requirePath(value, "reader source root must not be empty");
    } else {
      throw std::invalid_argument("unknown option '" + std::string(name) + "'");
    }
  }
  return options;
}

}  // namespace ravo

#pragma once
// The command line of ravo-service. Configuration comes only from here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string_view>

#include "intake/reader/reader_provider.h"

namespace ravo {

struct ServiceOptions {
  std::filesystem::path jobs_directory = "ravo-jobs";
  std::filesystem::path web_directory = "web";
  std::uint16_t port = 8765;
  std::size_t worker_count = 4;
  ReaderProviderKind reader_provider_kind = ReaderProviderKind::disabled;
  std::filesystem::path reader_source;
  std::filesystem::path reader_source_root;
};

// Options come in name/value pairs; a later occurrence replaces an earlier
// one. "--help" in a name position prints the usage on standard output and
// ends the process with code 0. Refusals are std::invalid_argument.
ServiceOptions parseServiceOptions(int argc, const char* const argv[]);

// Decimal in the manner of std::stoul; one message per option for every refusal.
std::uint16_t parsePort(std::string_view text);
std::size_t parseWorkerCount(std::string_view text);

void printServiceUsage(std::ostream& out);

}  // namespace ravo

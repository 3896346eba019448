#pragma once
// The command line of ravo-cli: `<graph.json> [--output-dir <directory>]`
// or `--help`.

#include <filesystem>
#include <ostream>

namespace ravo {

struct CliOptions {
  std::filesystem::path graph_path;
  // The current working directory unless the command line names one; a named
  // directory is kept as written (relative or even empty).
  std::filesystem::path output_dir;
};

// `argc` and `argv` as main receives them (argv[0] is the program). A lone
// "--help" prints the usage line to standard output and ends the process with
// exit code 0. Other malformed command lines throw std::invalid_argument.
CliOptions parseCliOptions(int argc, const char* const* argv);

void printCliUsage(std::ostream& out);

}  // namespace ravo

/*
 * Turns main's argument vector into CliOptions by argument count: one argument is the graph path
 * or a lone "--help", three add an output directory, and any other count throws.
 */
#include "cli/cli_options.h"

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>

namespace ravo {

void printCliUsage(std::ostream& out) {
  out << "Usage: ravo-cli <graph.json> [--output-dir <directory>]\n";
}

CliOptions parseCliOptions(int argc, const char* const* argv) {
  // The count leaves out argv[0]; for example, `ravo-cli g.json --output-dir out` gives 3.
  const int count = argc - 1;
  if (count == 1 && std::string(argv[1]) == "--help") {
    printCliUsage(std::cout);
    std::cout.flush();
    std::exit(0);
  }
  if (count != 1 && count != 3) {
    throw std::invalid_argument("expected a graph path and optional --output-dir");
  }
  CliOptions options;
  options.graph_path = std::filesystem::path(argv[1]);
  options.output_dir = std::filesystem::current_path();
  if (count == 3) {
    const std::string option = argv[2];
    if (option != "--output-dir") {
      throw std::invalid_argument("unknown option '" + option + "'");
    }
    options.output_dir = std::filesystem::path(argv[3]);
  }
  return options;
}

}  // namespace ravo

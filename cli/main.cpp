// ravo-cli: runs one graph file through the model pipeline and prints where
// the five output files are. Exit code 0 on success or --help, 1 on any
// failure, with the message and the usage line on standard error.

#include <exception>
#include <iostream>
#include <stdexcept>

#include "cli/cli_options.h"
#include "occt/occt_boundary.h"
#include "pipeline/pipeline_driver.h"

int main(int argc, char** argv) {
  try {
    ravo::initializeOcct();
    const ravo::CliOptions options = ravo::parseCliOptions(argc, argv);
    const ravo::PipelineResult result =
        ravo::runGraphPipeline(options.graph_path, options.output_dir);
    // Each label goes out before its path is converted, so a failed
    // conversion leaves the earlier lines and the label written.
    std::cout << "STEP: " << result.outputs.step.string() << "\n";
    std::cout << "Front SVG: " << result.outputs.front_svg.string() << "\n";
    std::cout << "Top SVG: " << result.outputs.top_svg.string() << "\n";
    std::cout << "Side SVG: " << result.outputs.side_svg.string() << "\n";
    std::cout << "Report: " << result.outputs.report_json.string() << "\n";
    // Paths that never reached the user are a failed run, not a success.
    std::cout.flush();
    if (!std::cout) throw std::runtime_error("Cannot write to standard output");
  } catch (const std::exception& error) {
    std::cout.flush();
    std::cerr << "ravo-cli: " << error.what() << "\n";
    ravo::printCliUsage(std::cerr);
    return 1;
  }
  return 0;
}

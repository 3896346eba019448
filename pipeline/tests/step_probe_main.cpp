// Writes the holed plate as STEP from a fresh process, so that tests can
// compare files written by different processes.
#include <exception>
#include <iostream>

#include "occt/occt_boundary.h"
#include "pipeline/model_builder.h"
#include "pipeline/step_io.h"
#include "pipeline/tests/model_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: pipeline_step_probe <output.step>\n";
    return 2;
  }
  try {
    ravo::initializeOcct();
    ravo::writeStep(ravo::buildModel(ravo::test_support::holedPlateGraph()).shape, argv[1]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}

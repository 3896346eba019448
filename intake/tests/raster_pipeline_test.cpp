/*
 * Checks end to end that a drawn raster sheet, bound from a scripted reader response into a
 * dimension graph, runs through the model pipeline to a solid. Each of the four specs is drawn,
 * saved as PNG, bound at 300 DPI and written as graph JSON. The pipeline then has to report the
 * expected construction, a non-empty STEP file and a report file.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "graph/graph_writer.h"
#include "intake/raster_binding.h"
#include "intake/tests/raster_sheet.h"
#include "intake/tests/reader_test_support.h"
#include "occt/occt_boundary.h"
#include "pipeline/pipeline_driver.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using raster_testing::SheetSpec;

struct Case {
  std::string name;
  SheetSpec spec;
  std::string construction;
};

// Three outlines are expected to extrude, while the flange, drawn only as rings, is expected to
// revolve.
std::vector<Case> sheets() {
  return {{"plate", raster_testing::plateSheet(), "extrude"},
          {"bracket", raster_testing::bracketSheet(), "extrude"},
          {"stepped", raster_testing::steppedSheet(), "extrude"},
          {"flange", raster_testing::flangeSheet(), "revolve"}};
}

// A bound graph is only useful if the model pipeline turns it into a solid.
TEST(RasterPipeline, BoundGraphsBuildSolids) {
  initializeOcct();
  for (const Case& c : sheets()) {
    SCOPED_TRACE(c.name);
    const testing::ScratchDir scratch;
    const raster_testing::DrawnSheet sheet = raster_testing::drawSheet(c.spec);
    sheet.canvas.writePng(scratch / "drawing.png");
    const RasterBindingResult bound =
        bindRasterReadings(scratch / "drawing.png", 300.0, scratch / "normalized.png",
                           raster_testing::responseFor(sheet, c.spec.values));
    // This stops only the current case when binding gave no graph, printing the first binding
    // error.
    ASSERT_TRUE(bound.graph.has_value()) << bound.errors.front();
    const fs::path graph_path = scratch / (c.name + ".json");
    std::ofstream(graph_path, std::ios::binary) << dimensionGraphToJson(*bound.graph);
    const PipelineResult result = runGraphPipeline(graph_path, scratch / "out");
    EXPECT_EQ(result.construction, c.construction);
    EXPECT_GT(fs::file_size(result.outputs.step), 0u);
    EXPECT_TRUE(fs::exists(result.outputs.report_json));
  }
}

}  // namespace
}  // namespace ravo

/*
 * End-to-end check for each synthetic sheet. The sheet is drawn, written as a PNG, normalized at
 * 300 DPI and bound against the readings responseFor builds from its values. The resulting
 * dimension graph is serialized to JSON, and the model pipeline must turn it into a non-empty STEP
 * file and a report, naming the expected construction. Each sheet gets its own TempDir.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "graph/graph_writer.h"
#include "intake/raster/raster_binding.h"
#include "occt/occt_boundary.h"
#include "pipeline/pipeline_driver.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::SheetSpec;

struct Case {
  std::string name;
  SheetSpec spec;
  // The construction kind the pipeline must report for this sheet, "extrude" or "revolve".
  std::string construction;
};

std::vector<Case> sheets() {
  return {{"plate", test_support::plateSheet(), "extrude"},
          {"bracket", test_support::bracketSheet(), "extrude"},
          {"stepped", test_support::steppedSheet(), "extrude"},
          {"flange", test_support::flangeSheet(), "revolve"}};
}

// A bound graph is only useful if the model pipeline turns it into a solid.
TEST(RasterPipeline, BoundGraphsBuildSolids) {
  initializeOcct();
  for (const Case& c : sheets()) {
    SCOPED_TRACE(c.name);
    const test_support::TempDir scratch;
    const test_support::DrawnSheet sheet = test_support::drawSheet(c.spec);
    sheet.canvas.writePng(scratch / "drawing.png");
    const RasterBindingResult bound =
        bindRasterReadings(scratch / "drawing.png", 300.0, scratch / "normalized.png",
                           test_support::responseFor(sheet, c.spec.values));
    // When no graph is produced, the first binding error is shown as the reason.
    ASSERT_TRUE(bound.graph.has_value()) << bound.errors.front();
    const fs::path graph_path = scratch / (c.name + ".json");
    test_support::writeFileBytes(graph_path, dimensionGraphToJson(*bound.graph));
    const PipelineResult result = runGraphPipeline(graph_path, scratch / "out");
    EXPECT_EQ(result.construction, c.construction);
    EXPECT_GT(fs::file_size(result.outputs.step), 0u);
    EXPECT_TRUE(fs::exists(result.outputs.report_json));
  }
}

}  // namespace
}  // namespace ravo

/*
 * Runs raster binding end to end on synthetic sheets. Each test draws a sheet, writes it as a PNG,
 * builds a matching reader response, then checks the bound graph, the error texts and the response
 * handed back. bindSheet is the shared path: draw, write, build the response with responseFor,
 * optionally edit it, and bind at 300 DPI. Cases cover every outline grammar, reading order,
 * transparent paper, each refusal text, the DPI floor, thrown failures, the marker and slot
 * overrides, and slanted sheets.
 */
#include "intake/raster/raster_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/graph_writer.h"
#include "occt/occt_boundary.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/fixtures/raster/slanted_sheet.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::boxOutline;
using test_support::bracketSheet;
using test_support::DrawnSheet;
using test_support::drawSheet;
using test_support::flangeSheet;
using test_support::plateSheet;
using test_support::responseFor;
using test_support::SheetSpec;
using test_support::slantSheet;
using test_support::steppedSheet;

// Keeps the response as sent next to the result, so tests can compare readings before and after
// binding.
struct Bound {
  RasterBindingResult result;
  AgentReaderResponse input;
};

Bound bindSheet(const SheetSpec& spec, const fs::path& dir,
                const std::function<void(AgentReaderResponse&)>& edit = {}) {
  const DrawnSheet sheet = drawSheet(spec);
  sheet.canvas.writePng(dir / "drawing.png");
  AgentReaderResponse response = responseFor(sheet, spec.values);
  if (edit) {
    edit(response);
  }
  // 300 DPI is above the 144 floor. The job subdirectory is not created by the test, and the tests
  // later expect the normalized PNG to exist inside it.
  return {bindRasterReadings(dir / "drawing.png", 300.0, dir / "job" / "reader_normalized.png",
                             response),
          response};
}

TEST(RasterBinding, EachGrammarBindsADrawnSheet) {
  struct Case {
    std::string name;
    SheetSpec spec;
    RasterProfileKind kind;
    std::size_t entities;
  };
  // Expected entity counts per grammar: 10 for plate, bracket and flange, and 12 for the stepped
  // outline.
  const std::vector<Case> cases = {
      {"plate", plateSheet(), RasterProfileKind::rectangle, 10},
      {"bracket", bracketSheet(), RasterProfileKind::bracket, 10},
      {"stepped", steppedSheet(), RasterProfileKind::stepped_outline, 12},
      {"flange", flangeSheet(), RasterProfileKind::circular, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case keeps one case's files from satisfying another's existence check.
    const test_support::TempDir scratch;
    const auto [result, input] = bindSheet(c.spec, scratch.path());
    // The streamed front() is only evaluated when the assertion fails, that is, when errors is
    // non-empty.
    ASSERT_TRUE(result.errors.empty()) << result.errors.front();
    ASSERT_TRUE(result.graph.has_value());
    EXPECT_EQ(result.normalization.extraction.kind, c.kind);
    EXPECT_TRUE(result.normalization.extraction.marker_verified);
    EXPECT_TRUE(fs::exists(scratch / "job/reader_normalized.png"));
    EXPECT_EQ(result.graph->entities.size(), c.entities);
    ASSERT_EQ(result.graph->constraints.size(), c.spec.values.size());
    ASSERT_TRUE(result.response.dimension_graph.has_value());
    // Comparing the JSON forms checks that the graph placed into the response is the same graph
    // the result returns.
    EXPECT_EQ(dimensionGraphToJson(*result.response.dimension_graph),
              dimensionGraphToJson(*result.graph));
    ASSERT_EQ(result.response.readings.size(), c.spec.values.size());
    for (std::size_t i = 0; i < c.spec.values.size(); ++i) {
      // Bound readings are renamed bound_1, bound_2 and so on in slot order, and their values
      // follow the sheet's values position by position.
      EXPECT_EQ(result.response.readings[i].constraint_id, "bound_" + std::to_string(i + 1));
      EXPECT_EQ(*result.response.readings[i].value, c.spec.values[i]);
      EXPECT_EQ(result.graph->constraints[i].value, c.spec.values[i]);
    }
    EXPECT_TRUE(result.response.errors.empty());
    EXPECT_EQ(result.response.drawing_id, "drawing-7");
  }
}

TEST(RasterBinding, FlangeBoltHolesKeepTheirPixelRowSign) {
  const test_support::TempDir scratch;
  const Bound bound = bindSheet(flangeSheet(), scratch.path());
  ASSERT_TRUE(bound.result.graph.has_value());
  const DimensionGraph& graph = *bound.result.graph;
  // Entity order puts the centre bore at index 1 and the bolt holes after it.
  EXPECT_EQ(graph.entities[1].id, "center_bore");
  EXPECT_EQ(graph.entities[2].id, "bolt_hole_1");
  const auto& first = std::get<CircleGeometry>(graph.entities[2].geometry);
  // Both coordinates of the first bolt hole are expected negative, so the sign taken from the
  // pixel row axis is checked, not just its magnitude.
  EXPECT_LT(first.center.x, 0.0);
  EXPECT_LT(first.center.y, 0.0);
}

TEST(RasterBinding, ReadingsAreReorderedIntoSlotOrder) {
  const test_support::TempDir scratch;
  // Reversing the readings forces binding to put them back into slot order.
  const Bound bound = bindSheet(plateSheet(), scratch.path(), [](AgentReaderResponse& response) {
    std::reverse(response.readings.begin(), response.readings.end());
  });
  ASSERT_TRUE(bound.result.graph.has_value()) << bound.result.errors.front();
  // The first bound reading must carry the box of the last reading sent, and its value must be the
  // plate's first value, 100.
  EXPECT_EQ(bound.result.response.readings.front().source_bbox.y,
            bound.input.readings.back().source_bbox.y);
  EXPECT_EQ(bound.result.graph->constraints.front().value, 100.0);
}

// Transparent paper composites over white in pixelLuminance, so both sheets must produce identical
// graphs.
TEST(RasterBinding, TransparentBackgroundBindsLikeItsOpaqueTwin) {
  const test_support::TempDir opaque_dir;
  const test_support::TempDir transparent_dir;
  SheetSpec transparent = plateSheet();
  transparent.background = test_support::kTransparent;
  const Bound opaque = bindSheet(plateSheet(), opaque_dir.path());
  const Bound clear = bindSheet(transparent, transparent_dir.path());
  ASSERT_TRUE(opaque.result.graph.has_value());
  ASSERT_TRUE(clear.result.graph.has_value()) << clear.result.errors.front();
  EXPECT_EQ(dimensionGraphToJson(*clear.result.graph), dimensionGraphToJson(*opaque.result.graph));
}

// Each refusal yields exactly one text in result.errors. response.errors keeps the reader's own
// error first and appends the refusal. No graph is attached, and the readings keep the reader's
// ids.
TEST(RasterBinding, RefusalsComeBackAsTexts) {
  struct Case {
    std::string name;
    std::function<void(SheetSpec&)> sheet;
    std::function<void(AgentReaderResponse&)> response;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no marker",
       [](SheetSpec& s) { s.marker = false; },
       {},
       "the deterministic millimeter marker was not verified"},
      // Sides too short to count as vertical edges: no supported outline.
      {"unsupported outline",
       [](SheetSpec& s) {
         s.outline = boxOutline(100, 100, 400, 130);
         s.rings.clear();
       },
       {},
       "raster entity extraction is unsupported"},
      {"grammar check",
       {},
       [](AgentReaderResponse& r) { r.readings[2].value = 101.0; },
       "front top edge disagrees with front bottom edge"},
      {"reading check",
       {},
       [](AgentReaderResponse& r) { r.readings[3].confidence = 0.5; },
       "construction reading confidence is below the green floor"},
      {"reader count",
       {},
       [](AgentReaderResponse& r) { r.readings.pop_back(); },
       "reader count does not match extracted source annotation slots"},
      // Inside the grammar's closure tolerance, outside the graph reader's.
      {"graph reader",
       {},
       [](AgentReaderResponse& r) { r.readings[2].value = 100.0 + 5e-7; },
       "DimensionGraph 'drawing-7.bound_graph' is invalid: bound_3: distance value contradicts "
       "referenced line length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test_support::TempDir scratch;
    SheetSpec spec = plateSheet();
    if (c.sheet) {
      c.sheet(spec);
    }
    const Bound bound = bindSheet(spec, scratch.path(), [&c](AgentReaderResponse& r) {
      // Every case carries a reader error, so the expected response errors always begin with it.
      r.errors = {"reader could not read the title block"};
      if (c.response) {
        c.response(r);
      }
    });
    const RasterBindingResult& result = bound.result;
    EXPECT_FALSE(result.graph.has_value());
    EXPECT_EQ(result.errors, std::vector<std::string>{c.error});
    EXPECT_EQ(result.response.errors,
              (std::vector<std::string>{"reader could not read the title block", c.error}));
    EXPECT_FALSE(result.response.dimension_graph.has_value());
    // The readings stay as the reader gave them.
    ASSERT_EQ(result.response.readings.size(), bound.input.readings.size());
    EXPECT_EQ(result.response.readings.front().constraint_id, "reader_1");
    // The normalized PNG is still written, because these refusals come after normalization
    // succeeded.
    EXPECT_TRUE(fs::exists(scratch / "job/reader_normalized.png"));
  }
}

TEST(RasterBinding, BelowTheDpiFloorOnlyTheIntakeMessage) {
  const test_support::TempDir scratch;
  const DrawnSheet sheet = drawSheet(plateSheet());
  sheet.canvas.writePng(scratch / "drawing.png");
  AgentReaderResponse response = responseFor(sheet, plateSheet().values);
  response.errors = {"reader note"};
  // At 120 DPI, below the 144 floor, the intake message is the only error, and the reader's errors
  // are left unchanged.
  const RasterBindingResult result =
      bindRasterReadings(scratch / "drawing.png", 120.0, scratch / "n.png", response);
  EXPECT_FALSE(result.graph.has_value());
  EXPECT_EQ(result.errors,
            std::vector<std::string>{"declared DPI is below the 144 DPI input floor"});
  EXPECT_EQ(result.response.errors, std::vector<std::string>{"reader note"});
  EXPECT_FALSE(result.normalization.accepted);
  // Nothing is written because the refusal comes before decoding.
  EXPECT_FALSE(fs::exists(scratch / "n.png"));
}

TEST(RasterBinding, NormalizationFailuresAreThrown) {
  initializeOcct();
  const test_support::TempDir scratch;
  AgentReaderResponse response;
  response.drawing_id = "d";
  EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>([&] {
              // A missing file passes the header size check, which ignores files it cannot read,
              // and the decoder's load failure supplies the message.
              bindRasterReadings(scratch / "missing.png", 300.0, scratch / "n.png", response);
            }),
            "Cannot load raster input: " + (scratch / "missing.png").string());
  EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>([&] {
              // The same missing path reports the DPI instead, because DPI validation happens
              // before the file is touched.
              bindRasterReadings(scratch / "missing.png", -2.0, scratch / "n.png", response);
            }),
            "Raster input requires a finite positive declared DPI");
}

TEST(RasterBinding, OverridesReplaceMarkerAndSlots) {
  const test_support::TempDir scratch;
  SheetSpec spec = plateSheet();
  spec.marker = false;
  const DrawnSheet sheet = drawSheet(spec);
  sheet.canvas.writePng(scratch / "drawing.png");
  // The sheet has no drawn marker, so only the override can verify it.
  const AgentReaderResponse response = responseFor(sheet, spec.values);

  // The marker override stands in for the missing marker; the slots given
  // are the text boxes themselves.
  const RasterBindingResult bound = bindRasterReadingsWithOverrides(
      scratch / "drawing.png", 300.0, scratch / "n.png", response, true, sheet.text_boxes);
  ASSERT_TRUE(bound.graph.has_value()) << bound.errors.front();
  EXPECT_TRUE(bound.normalization.extraction.marker_verified);

  // An empty slot list leaves every reading without a slot, giving the count mismatch.
  const RasterBindingResult no_slots = bindRasterReadingsWithOverrides(
      scratch / "drawing.png", 300.0, scratch / "n.png", response, true, {});
  EXPECT_TRUE(no_slots.normalization.extraction.annotation_slots.empty());
  EXPECT_EQ(no_slots.errors, std::vector<std::string>{
                                 "reader count does not match extracted source annotation slots"});

  // Passing false for the marker override refuses the sheet even though the slots are valid.
  const RasterBindingResult unverified = bindRasterReadingsWithOverrides(
      scratch / "drawing.png", 300.0, scratch / "n.png", response, false, sheet.text_boxes);
  EXPECT_EQ(unverified.errors,
            std::vector<std::string>{"the deterministic millimeter marker was not verified"});

  // A reader error ends the call before any reading is examined.
  AgentReaderResponse with_error = response;
  with_error.errors = {"page 2 unreadable"};
  // The readings are cleared, so the count check would fail if it ran. The single expected error
  // shows that it does not run.
  with_error.readings.clear();
  const RasterBindingResult carried = bindRasterReadingsWithOverrides(
      scratch / "drawing.png", 300.0, scratch / "n.png", with_error, true, sheet.text_boxes);
  EXPECT_FALSE(carried.graph.has_value());
  EXPECT_EQ(carried.errors, std::vector<std::string>{"page 2 unreadable"});
  EXPECT_EQ(carried.response.errors, std::vector<std::string>{"page 2 unreadable"});
}

// Native text of a slanted sheet: the readings' boxes and the slots are the
// same boxes of the slanted image, so every reading must land on its own slot
// however far the deskew moves it.
TEST(RasterBinding, OverrideSlotsTakeTheReadingsDeskew) {
  SheetSpec spec = plateSheet();
  spec.marker = false;
  // Slants in both directions are tried. A nonzero deskew_deg proves rotation happened, and exact
  // constraint values prove every reading still met its own slot.
  for (const double slant : {-3.0, 2.0, 4.0}) {
    SCOPED_TRACE(slant);
    const test_support::TempDir scratch;
    const DrawnSheet sheet = slantSheet(drawSheet(spec), slant);
    sheet.canvas.writePng(scratch / "drawing.png");
    const AgentReaderResponse response = responseFor(sheet, spec.values);
    const RasterBindingResult bound = bindRasterReadingsWithOverrides(
        scratch / "drawing.png", 300.0, scratch / "n.png", response, true, sheet.text_boxes);
    EXPECT_NE(bound.normalization.deskew_deg, 0.0);
    ASSERT_TRUE(bound.graph.has_value()) << bound.errors.front();
    ASSERT_EQ(bound.graph->constraints.size(), spec.values.size());
    for (std::size_t i = 0; i < spec.values.size(); ++i) {
      EXPECT_EQ(bound.graph->constraints[i].value, spec.values[i]);
    }
  }
}

}  // namespace
}  // namespace ravo

/*
 * Tests validateConstructionReadings, the gate that decides whether reader readings may be bound.
 * Each scenario draws small ink squares under its reading boxes on a 640 x 420 canvas, writes that
 * as the normalized raster, and builds the RasterNormalization by hand. Each case then either
 * passes or must throw invalid_argument with the text of the check that refused it. The cases with
 * two faults fix the order in which the checks run. Other tests cover the slot order of the
 * returned readings, the matching of rotated boxes, the two-dark-pixel rule of boxCoversDarkText,
 * and the sort order of circle boxes.
 */
#include <gtest/gtest.h>

#include <Image_AlienPixMap.hxx>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/raster/raster_binding.h"
#include "occt/occt_boundary.h"
#include "tests/fixtures/raster/raster_canvas.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::RasterCanvas;

const SourceBox kSlotA = {480.0, 60.0, 6.0, 8.0};  // centre (483, 64), diagonal 10
const SourceBox kSlotB = {480.0, 80.0, 6.0, 8.0};  // centre (483, 84)

// Builds a 6 x 8 box, the size of the slots, whose centre is at (cx, cy).
SourceBox centredAt(double cx, double cy) { return {cx - 3.0, cy - 4.0, 6.0, 8.0}; }

DimensionReading readingAt(const SourceBox& box, double value = 25.0) {
  // A confidence of 0.9 clears the 0.8 floor, and source_text needs no review, so a default
  // reading fails only through its box or value.
  return {"reader", value, 0.9, ReadingOrigin::source_text, box};
}

struct Scenario {
  // By default there are two slots, each with one reading centred on it; the readings carry the
  // values 10 and 20.
  std::vector<SourceBox> slots = {kSlotA, kSlotB};
  std::vector<DimensionReading> readings = {readingAt(kSlotA, 10.0), readingAt(kSlotB, 20.0)};
  SourceBox region = {100.0, 100.0, 300.0, 150.0};
  double deskew_deg = 0.0;
  bool write_png = true;
};

// Ink under every reading box, then validation against a normalization that
// names the written raster.
std::vector<DimensionReading> validate(const Scenario& setup, const fs::path& dir) {
  RasterCanvas canvas(640, 420);
  for (const DimensionReading& reading : setup.readings) {
    const SourceBox& box = reading.source_bbox;
    // Boxes with x in [0, 300) and y in [100, 400) get no ink. Both default slots lie outside that
    // zone, at x 480.
    if (box.x >= 0 && box.y >= 100.0 && box.y < 400.0 && box.x < 300.0) {
      continue;  // the blank-paper case keeps its box clean
    }
    // A 3 x 3 square one pixel inside the box corner, which lies wholly inside a 6 x 8 box.
    canvas.fillRect(static_cast<int>(box.x) + 1, static_cast<int>(box.y) + 1, 3, 3);
  }
  RasterNormalization normalization;
  normalization.accepted = true;
  normalization.normalized_png = dir / "normalized.png";
  // With write_png false no file exists, so the reload step fails.
  if (setup.write_png) {
    canvas.writePng(normalization.normalized_png);
  }
  normalization.width = 640;
  normalization.height = 420;
  normalization.deskew_deg = setup.deskew_deg;
  normalization.extraction.region = setup.region;
  normalization.extraction.annotation_slots = setup.slots;
  AgentReaderResponse response;
  response.drawing_id = "d";
  response.readings = setup.readings;
  // The ids follow input position, reader_0, reader_1 and so on, so the returned order shows where
  // each reading came from.
  for (std::size_t i = 0; i < response.readings.size(); ++i) {
    response.readings[i].constraint_id = "reader_" + std::to_string(i);
  }
  return validateConstructionReadings(response, normalization);
}

TEST(RasterValidation, EachCheckRefusesWithItsText) {
  struct Case {
    std::string name;
    std::function<void(Scenario&)> change;
    std::string message;  // "no failure" when accepted
  };
  const std::vector<Case> cases = {
      {"accepted as drawn", [](Scenario&) {}, "no failure"},
      // Counted before any reading is examined: the extra one is also faint.
      {"three readings, two slots",
       [](Scenario& s) {
         // The extra reading is inserted first and is also faint, yet the count mismatch is
         // reported, so the count is checked before any single reading.
         DimensionReading faint = readingAt(kSlotA);
         faint.confidence = 0.1;
         s.readings.insert(s.readings.begin(), faint);
       },
       "reader count does not match extracted source annotation slots"},
      {"unreadable",
       [](Scenario& s) {
         s.readings[0].value.reset();
         s.readings[0].origin = ReadingOrigin::unreadable;
       },
       "all construction readings must have numeric values"},
      {"inferred", [](Scenario& s) { s.readings[0].origin = ReadingOrigin::inferred; },
       "unreviewed inferred or unreadable construction readings cannot be bound"},
      {"operator confirmed",
       [](Scenario& s) { s.readings[0].origin = ReadingOrigin::operator_confirmed; }, "no failure"},
      {"confidence 0.79", [](Scenario& s) { s.readings[1].confidence = 0.79; },
       "construction reading confidence is below the green floor"},
      {"confidence 0.8", [](Scenario& s) { s.readings[1].confidence = 0.8; }, "no failure"},
      {"zero value", [](Scenario& s) { s.readings[0].value = 0.0; },
       "construction readings must be positive"},
      {"negative value", [](Scenario& s) { s.readings[0].value = -3.5; },
       "construction readings must be positive"},
      {"flat box", [](Scenario& s) { s.readings[0].source_bbox.height = 0.0; },
       "source_bbox must have positive width and height"},
      {"left of the raster", [](Scenario& s) { s.readings[0].source_bbox.x = -1.0; },
       "source_bbox falls outside the normalized raster"},
      {"past the right edge",
       [](Scenario& s) {
         // 635 + 6 = 641 runs past the raster width of 640.
         s.readings[0].source_bbox = {635, 60, 6, 8};
       },
       "source_bbox falls outside the normalized raster"},
      {"corner box unrotated",
       [](Scenario& s) {
         // A box from 600 to 630 and 2 to 12 fits inside the raster but lies far from both slots.
         s.readings[0].source_bbox = {600, 2, 30, 10};
       },
       "source_bbox is not proximal to its extracted annotation slot"},
      {"corner box rotated by 2 degrees",
       [](Scenario& s) {
         s.readings[0].source_bbox = {600, 2, 30, 10};
         // With a 2 degree deskew, the same box mapped into the normalized frame leaves the
         // raster, so the bounds check refuses it first.
         s.deskew_deg = 2.0;
       },
       "source_bbox falls outside the normalized raster"},
      {"blank paper",
       [](Scenario& s) {
         // This box lies in the zone that validate leaves without ink.
         s.readings[0].source_bbox = {200, 150, 6, 8};
       },
       "source_bbox does not overlap dark source text"},
      {"far from the part",
       [](Scenario& s) {
         // A region at the origin is far from every reading at x 480.
         s.region = {0, 0, 10, 10};
       },
       "source_bbox is too far from the extracted entity region"},
      {"13 pixels from a slot of diagonal 10",
       [](Scenario& s) {
         s.slots = {kSlotA};
         // centredAt(496, 64) is 13 pixels from slot A's centre, (483, 64).
         s.readings = {readingAt(centredAt(496, 64))};
       },
       "source_bbox is not proximal to its extracted annotation slot"},
      {"12 pixels from a slot of diagonal 10",
       [](Scenario& s) {
         s.slots = {kSlotA};
         // At 12 pixels it passes, so for a slot of diagonal 10 the limit lies between 12 and 13
         // pixels.
         s.readings = {readingAt(centredAt(495, 64))};
       },
       "no failure"},
      {"equidistant from two slots",
       [](Scenario& s) { s.readings[0].source_bbox = centredAt(483, 74); },
       "source_bbox annotation-slot assignment is ambiguous"},
      {"second slot 4 pixels farther",
       [](Scenario& s) { s.readings[0].source_bbox = centredAt(483, 72); }, "no failure"},
      {"second slot 3 pixels farther",
       [](Scenario& s) { s.readings[0].source_bbox = centredAt(483, 72.5); },
       "source_bbox annotation-slot assignment is ambiguous"},
      {"two readings on one slot", [](Scenario& s) { s.readings[1].source_bbox = kSlotA; },
       "multiple readings map to one extracted annotation slot"},
      {"normalized raster missing", [](Scenario& s) { s.write_png = false; },
       "cannot reload normalized raster for source_bbox validation"},
      // Two faults at once: the earlier check names the refusal.
      {"missing raster and three readings",
       [](Scenario& s) {
         // The paired cases show this order: reload before count, origin before confidence,
         // confidence before positivity, positivity before box size, box size before bounds, dark
         // text before region distance, region distance before slot proximity, proximity before
         // ambiguity, and ambiguity before the one-reading-per-slot check.
         s.write_png = false;
         s.readings.push_back(readingAt(kSlotA));
       },
       "cannot reload normalized raster for source_bbox validation"},
      {"inferred and faint",
       [](Scenario& s) {
         s.readings[0].origin = ReadingOrigin::inferred;
         s.readings[0].confidence = 0.1;
       },
       "unreviewed inferred or unreadable construction readings cannot be bound"},
      {"faint and zero",
       [](Scenario& s) {
         s.readings[0].confidence = 0.5;
         s.readings[0].value = 0.0;
       },
       "construction reading confidence is below the green floor"},
      {"zero and flat",
       [](Scenario& s) {
         s.readings[0].value = 0.0;
         s.readings[0].source_bbox.width = 0.0;
       },
       "construction readings must be positive"},
      {"flat and outside",
       [](Scenario& s) {
         s.readings[0].source_bbox = {-10, 60, 0, 8};
       },
       "source_bbox must have positive width and height"},
      {"blank paper far from the part",
       [](Scenario& s) {
         s.readings[0].source_bbox = {200, 150, 6, 8};
         // The region is moved away too, yet the dark-text refusal comes first.
         s.region = {600, 400, 10, 10};
       },
       "source_bbox does not overlap dark source text"},
      {"far from the part and from every slot",
       [](Scenario& s) {
         // centredAt(483, 40) is 24 pixels from slot A, beyond the proximity limit, but the region
         // refusal is named.
         s.readings[0].source_bbox = centredAt(483, 40);
         s.region = {0, 0, 10, 10};
       },
       "source_bbox is too far from the extracted entity region"},
      {"far from two equidistant slots",
       [](Scenario& s) { s.readings[0].source_bbox = centredAt(520, 74); },
       "source_bbox is not proximal to its extracted annotation slot"},
      {"ambiguous and on a taken slot",
       [](Scenario& s) { s.readings[1].source_bbox = centredAt(483, 74); },
       "source_bbox annotation-slot assignment is ambiguous"},
  };
  // As in both programs: a failed reload must not print on standard output.
  initializeOcct();
  // Each case starts from a fresh Scenario and TempDir, so no case's change reaches another.
  for (const Case& c : cases) {
    const test_support::TempDir scratch;
    Scenario setup;
    c.change(setup);
    ::testing::internal::CaptureStdout();
    const auto run = [&] { validate(setup, scratch.path()); };
    // The text "no failure" marks cases that must pass.
    if (c.message == "no failure") {
      EXPECT_NO_THROW(run()) << c.name;
    } else {
      EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>(run), c.message) << c.name;
    }
    // Standard output is checked for passing cases as well as refused ones.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
  }
}

TEST(RasterValidation, ReadingsComeBackInSlotOrderWithBoxesAsGiven) {
  const test_support::TempDir scratch;
  Scenario setup;
  // The input order becomes slot B's reading and then slot A's, so the output must reorder them.
  std::swap(setup.readings[0], setup.readings[1]);
  const std::vector<DimensionReading> readings = validate(setup, scratch.path());
  ASSERT_EQ(readings.size(), 2u);
  EXPECT_EQ(*readings[0].value, 10.0);
  // reader_1 shows that the first returned reading was second in the input.
  EXPECT_EQ(readings[0].constraint_id, "reader_1");
  EXPECT_EQ(*readings[1].value, 20.0);

  // A rotated box is matched in the normalized frame but kept as read.
  Scenario rotated;
  rotated.deskew_deg = 0.5;
  // Half a degree, in radians.
  const double a = 0.5 * 3.141592653589793 / 180.0;
  // The reader box whose rotated centre lands on slot A's centre.
  const double dx = 483.0 - 319.5;
  const double dy = 64.0 - 209.5;
  const double ux = 319.5 + std::cos(a) * dx - std::sin(a) * dy;
  const double uy = 209.5 + std::sin(a) * dx + std::cos(a) * dy;
  rotated.readings[0].source_bbox = centredAt(ux, uy);
  // Reading 1 is centred on the second slot itself. The 0.5 degree turn moves a point about 184
  // pixels from the middle by roughly 1.6 pixels, well inside proximity.
  rotated.slots = {kSlotA, {480.0, 120.0, 6.0, 8.0}};
  rotated.readings[1].source_bbox = centredAt(483, 124);
  const test_support::TempDir second;
  // Ink sits at the slot in the normalized raster, so draw it there.
  RasterCanvas canvas(640, 420);
  // The squares lie inside both 6 x 8 slots, since the dark-text check looks at the box after it
  // has been mapped into the normalized frame.
  canvas.fillRect(481, 61, 4, 6);
  canvas.fillRect(481, 121, 4, 6);
  canvas.writePng(second.path() / "normalized.png");
  RasterNormalization normalization;
  normalization.accepted = true;
  normalization.normalized_png = second.path() / "normalized.png";
  normalization.width = 640;
  normalization.height = 420;
  normalization.deskew_deg = 0.5;
  normalization.extraction.region = rotated.region;
  normalization.extraction.annotation_slots = rotated.slots;
  AgentReaderResponse response;
  response.drawing_id = "d";
  response.readings = rotated.readings;
  const std::vector<DimensionReading> proven =
      validateConstructionReadings(response, normalization);
  ASSERT_EQ(proven.size(), 2u);
  // The returned box is the reader's own box, not its rotated image.
  EXPECT_EQ(proven[0].source_bbox.x, rotated.readings[0].source_bbox.x);
  EXPECT_EQ(*proven[0].value, 10.0);
}

TEST(RasterValidation, DarkTextNeedsTwoDarkPixelsAfterCompositing) {
  const test_support::TempDir scratch;
  // On a transparent canvas only the pixels set here count as ink.
  RasterCanvas canvas(40, 20, test_support::kTransparent);
  canvas.setPixel(5, 5, test_support::kBlack);
  canvas.setPixel(25, 5, test_support::kBlack);
  canvas.setPixel(26, 5, test_support::kBlack);
  // Black at alpha 100 composites over white to 255 x 155 / 255 = 155, which the expectations
  // below treat as not dark.
  canvas.setPixel(5, 15, packPixel(0, 0, 0, 100));  // faint: composites to 155
  canvas.setPixel(6, 15, packPixel(0, 0, 0, 100));
  canvas.writePng(scratch / "r.png");
  // boxCoversDarkText works on an OCCT pixmap, so the PNG is loaded the same way the validator
  // reloads it.
  Image_AlienPixMap raster;
  ASSERT_TRUE(raster.Load(TCollection_AsciiString((scratch / "r.png").string().c_str())));
  struct Case {
    SourceBox box;
    bool dark;
  };
  // Each case: a single dark pixel is not enough; a dark pair is; a box sticking out past the
  // edges is clipped to the raster; a box wholly outside finds nothing.
  for (const Case& c :
       {Case{{0, 0, 10, 10}, false}, Case{{20, 0, 10, 10}, true},
        Case{{25.5, 5, 1.0, 0.5}, true},  // rounds out to both pixels
        Case{{0, 10, 10, 10}, false}, Case{{-5, -5, 50, 50}, true}, Case{{60, 0, 10, 10}, false}}) {
    EXPECT_EQ(boxCoversDarkText(raster, c.box), c.dark) << c.box.x << "," << c.box.y;
  }
}

TEST(RasterValidation, CircleOrderIsBottomRowFirstThenLeftToRight) {
  RasterExtraction extraction;
  // Each entry is an x, y, width, height box.
  extraction.circles = {{10, 10, 20, 20}, {50, 100, 20, 20}, {10, 100, 20, 20}, {30, 50, 40, 40}};
  const std::vector<SourceBox> sorted = sortedCircleBoxes(extraction);
  ASSERT_EQ(sorted.size(), 4u);
  // The largest y comes first, and the two boxes at y 100 are then ordered by x, 10 before 50.
  EXPECT_EQ(sorted[0].x, 10.0);
  EXPECT_EQ(sorted[0].y, 100.0);
  EXPECT_EQ(sorted[1].x, 50.0);
  EXPECT_EQ(sorted[2].x, 30.0);
  EXPECT_EQ(sorted[3].y, 10.0);
}

}  // namespace
}  // namespace ravo

/*
 * Exercises each raster extraction stage on its own, using synthetic 640 x 420 canvases that hold
 * only what a case needs. The stages are outline classification from axis counts and circles,
 * dark-component labelling, axis detection, circle recognition and ordering, millimeter marker
 * verification, and annotation slot finding. Because everything is drawn with exact pixel
 * rectangles and rings, expectations are stated as exact pixel numbers, with boundary cases on
 * both sides of each threshold.
 */
#include "intake/raster/raster_extraction.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fixtures/raster/raster_canvas.h"

namespace ravo {
namespace {

using test_support::RasterCanvas;

// 640 x 420 sheet: drawing area columns 51..460, rows 50..343; dimension
// column columns 461..601, rows 50..314.
constexpr int kWidth = 640;
constexpr int kHeight = 420;

// Horizontal and vertical edges three pixels thick, centred on the given rows
// and columns and spanning the whole outline box.
RasterCanvas gridOutline(const std::vector<int>& rows, const std::vector<int>& columns) {
  // Each edge is drawn as a 3-pixel stroke from one pixel before its centre line. For example,
  // rows {100, 300} and columns {100, 400} ink columns 99 to 401 and rows 99 to 301.
  RasterCanvas canvas(kWidth, kHeight);
  const int left = columns.front();
  const int right = columns.back();
  const int top = rows.front();
  const int bottom = rows.back();
  for (const int row : rows) {
    canvas.fillRect(left - 1, row - 1, right - left + 3, 3);
  }
  for (const int column : columns) {
    canvas.fillRect(column - 1, top - 1, 3, bottom - top + 3);
  }
  return canvas;
}

// All four fields must match exactly because every expected box is drawn on whole pixels.
bool sameBox(const SourceBox& a, const SourceBox& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

std::string describe(const SourceBox& box) {
  std::ostringstream out;
  out << '[' << box.x << ", " << box.y << ", " << box.width << ", " << box.height << ']';
  return out.str();
}

TEST(RasterExtraction, ProfileKindFollowsAxisCountsAndCircles) {
  struct Case {
    std::string name;
    std::vector<int> rows;
    std::vector<int> columns;
    bool ring;
    RasterProfileKind kind;
    std::string message;
  };
  const std::string orthogonal = "orthogonal front outline and circle entities extracted";
  const std::string circular = "circular front profile and circle entities extracted";
  // Equal axis counts of 2, 3 and 4 map to rectangle, bracket and stepped. Unequal counts and the
  // 5 x 5 grid give none, unless a ring is present, which makes them circular.
  const std::vector<Case> cases = {
      {"rectangle", {100, 300}, {100, 400}, false, RasterProfileKind::rectangle, orthogonal},
      {"rectangle with hole",
       {100, 300},
       {100, 400},
       true,
       RasterProfileKind::rectangle,
       orthogonal},
      {"bracket", {100, 200, 300}, {100, 250, 400}, false, RasterProfileKind::bracket, orthogonal},
      {"stepped",
       {100, 160, 230, 300},
       {100, 200, 300, 400},
       false,
       RasterProfileKind::stepped_outline,
       orthogonal},
      {"unequal",
       {100, 200, 300},
       {100, 400},
       false,
       RasterProfileKind::none,
       "orthogonal outline has unequal horizontal and vertical axis counts"},
      {"unequal with ring",
       {100, 200, 300},
       {100, 400},
       true,
       RasterProfileKind::circular,
       circular},
      {"five by five",
       {100, 150, 200, 250, 300},
       {100, 170, 240, 310, 400},
       false,
       RasterProfileKind::none,
       "orthogonal outline topology is outside the deterministic grammar"},
      {"five by five with ring",
       {100, 150, 200, 250, 300},
       {100, 170, 240, 310, 400},
       true,
       RasterProfileKind::circular,
       circular},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RasterCanvas canvas = gridOutline(c.rows, c.columns);
    if (c.ring) {
      // Inside the first cell, clear of every edge.
      canvas.drawRing(125.0, 125.0, 8.0, 10.0);
    }
    const RasterExtraction extraction = extractRasterEntities(canvas.image());
    EXPECT_EQ(extraction.kind, c.kind);
    EXPECT_EQ(extraction.message, c.message);
    std::vector<double> rows(c.rows.begin(), c.rows.end());
    std::vector<double> columns(c.columns.begin(), c.columns.end());
    // Axes equal the drawn centre lines whatever kind is chosen.
    EXPECT_EQ(extraction.horizontal_axes, rows);
    EXPECT_EQ(extraction.vertical_axes, columns);
    EXPECT_EQ(extraction.circles.size(), c.ring ? 1u : 0u);
    switch (c.kind) {
      case RasterProfileKind::rectangle:
      case RasterProfileKind::bracket:
      case RasterProfileKind::stepped_outline:
        ASSERT_TRUE(extraction.construction.has_value());
        EXPECT_EQ(*extraction.construction, PartClass::prismatic);
        // Between the edge centre lines, not over the ink.
        EXPECT_TRUE(sameBox(extraction.region, SourceBox{100, 100, 300, 200}))
            << describe(extraction.region);
        break;
      case RasterProfileKind::circular:
        ASSERT_TRUE(extraction.construction.has_value());
        EXPECT_EQ(*extraction.construction, PartClass::revolve);
        // For a circular profile the region is the circle's own box.
        EXPECT_TRUE(sameBox(extraction.region, extraction.circles.front()));
        break;
      default:
        EXPECT_FALSE(extraction.construction.has_value());
        // The largest component's ink box.
        EXPECT_TRUE(sameBox(extraction.region, SourceBox{99, 99, 303, 203}))
            << describe(extraction.region);
    }
  }
}

TEST(RasterExtraction, BlankSheetIsTheEmptyExtraction) {
  RasterCanvas canvas(kWidth, kHeight);
  canvas.drawMillimeterMarker();
  canvas.drawText(500, 100, "25");
  // A marker and a number with no outline still give the empty extraction: the marker is not
  // verified, no slots are found and no construction is set.
  const RasterExtraction extraction = extractRasterEntities(canvas.image());
  EXPECT_EQ(extraction.message, "no supported dark-ink geometry component found");
  EXPECT_FALSE(extraction.marker_verified);
  EXPECT_TRUE(extraction.annotation_slots.empty());
  EXPECT_FALSE(extraction.construction.has_value());
}

TEST(RasterExtraction, ComponentsBelowTwentyFivePixelsAreIgnored) {
  struct Case {
    int width;
    int height;
    std::size_t kept;
  };
  // The limit counts pixels, not shape: 4 x 6 = 24 and 1 x 24 are dropped, while 5 x 5 and 1 x 25
  // are kept.
  for (const Case& c : {Case{4, 6, 0}, Case{5, 5, 1}, Case{1, 24, 0}, Case{1, 25, 1}}) {
    RasterCanvas canvas(kWidth, kHeight);
    canvas.fillRect(200, 200, c.width, c.height);
    // Outside the drawing area: never a component.
    canvas.fillRect(10, 10, 20, 20);
    const std::vector<DarkComponent> components = darkComponents(canvas.image());
    ASSERT_EQ(components.size(), c.kept) << c.width << "x" << c.height;
    if (c.kept == 1) {
      // The component holds every pixel of the rectangle, and its box runs from column 200 to row
      // 200 + height - 1.
      EXPECT_EQ(components[0].pixels.size(), static_cast<std::size_t>(c.width * c.height));
      EXPECT_EQ(components[0].min_x, 200);
      EXPECT_EQ(components[0].max_y, 200 + c.height - 1);
      // The seed comes first.
      EXPECT_EQ(components[0].pixels[0].x, 200);
      EXPECT_EQ(components[0].pixels[0].y, 200);
    }
  }
}

TEST(RasterExtraction, ComponentsAreEightConnectedAndLargestFirst) {
  RasterCanvas canvas(kWidth, kHeight);
  // Sizes 25, 30 and 100 are drawn out of order and must come back largest first.
  canvas.fillRect(100, 100, 5, 5);
  // A diagonal chain touching only at corners joins into one component.
  for (int i = 0; i < 30; ++i) {
    canvas.setPixel(200 + i, 150 + i, test_support::kBlack);
  }
  canvas.fillRect(300, 100, 10, 10);
  const std::vector<DarkComponent> components = darkComponents(canvas.image());
  ASSERT_EQ(components.size(), 3u);
  EXPECT_EQ(components[0].pixels.size(), 100u);
  EXPECT_EQ(components[1].pixels.size(), 30u);
  EXPECT_EQ(components[2].pixels.size(), 25u);
}

TEST(RasterExtraction, ThickLinesGiveOneAxisAtTheirMiddle) {
  struct Case {
    std::vector<int> dark_rows;
    std::vector<double> axes;
  };
  // Rows 200 to 202 give one axis at 201. A blank row 203 splits two runs into axes 201 and 205. A
  // single row gives itself, including 343, the area's last row.
  for (const Case& c :
       {Case{{200, 201, 202}, {201.0}}, Case{{200, 201, 202, 204, 205, 206}, {201.0, 205.0}},
        Case{{200}, {200.0}}, Case{{343}, {343.0}}}) {
    RasterCanvas canvas(kWidth, kHeight);
    for (const int row : c.dark_rows) {
      canvas.fillRect(100, row, 40, 1);
    }
    EXPECT_EQ(axisPositions(canvas.image(), true), c.axes);
    EXPECT_TRUE(axisPositions(canvas.image(), false).empty());
  }
  // 39 dark pixels in a row are not an edge.
  RasterCanvas short_line(kWidth, kHeight);
  // The cases above use 40-pixel lines, so 39 is just under the edge length.
  short_line.fillRect(100, 200, 39, 3);
  EXPECT_TRUE(axisPositions(short_line.image(), true).empty());
  // A run still open at the last column of the area closes there.
  RasterCanvas edge(kWidth, kHeight);
  // The block spans columns 458 to 467, but the area ends at 460, so the run 458 to 460 closes
  // there with middle 459.
  edge.fillRect(458, 100, 10, 100);
  EXPECT_EQ(axisPositions(edge.image(), false), std::vector<double>{459.0});
}

TEST(RasterExtraction, RingsAreCirclesDiscsAndStrokesAreNot) {
  const auto firstComponent = [](const RasterCanvas& canvas) {
    const std::vector<DarkComponent> components = darkComponents(canvas.image());
    return components.at(0);
  };
  {
    RasterCanvas canvas(kWidth, kHeight);
    // An outer radius of 7 inks columns 193 to 207, a 15-pixel box, which is accepted.
    canvas.drawRing(200.0, 200.0, 5.5, 7.0);  // 15 x 15 box
    const DarkComponent ring = firstComponent(canvas);
    EXPECT_EQ(ring.max_x - ring.min_x + 1, 15);
    EXPECT_TRUE(isCircleComponent(ring));
  }
  {
    RasterCanvas canvas(kWidth, kHeight);
    // An outer radius of 6.5 gives a 13-pixel box, which is refused although it is ring-shaped.
    canvas.drawRing(200.0, 200.0, 5.0, 6.5);  // 13 x 13 box
    EXPECT_FALSE(isCircleComponent(firstComponent(canvas)));
  }
  {
    RasterCanvas canvas(kWidth, kHeight);
    // A filled disc is round but not hollow and is refused.
    canvas.fillDisc(200.0, 200.0, 20.0);
    EXPECT_FALSE(isCircleComponent(firstComponent(canvas)));
  }
  {
    // A ring 1.2 times as wide as high: aspect outside 0.85..1.15.
    RasterCanvas stretched(kWidth, kHeight);
    for (int y = 170; y < 231; ++y) {
      for (int x = 160; x < 241; ++x) {
        const double r = std::hypot((x - 200) / 1.2, y - 200.0);
        if (r >= 18.0 && r <= 20.0) {
          stretched.setPixel(x, y, test_support::kBlack);
        }
      }
    }
    EXPECT_FALSE(isCircleComponent(firstComponent(stretched)));
  }
  {
    RasterCanvas canvas(kWidth, kHeight);
    // A straight 60 x 3 stroke is refused.
    canvas.fillRect(150, 150, 60, 3);
    EXPECT_FALSE(isCircleComponent(firstComponent(canvas)));
  }
}

TEST(RasterExtraction, CirclesAreOrderedByAreaThenPosition) {
  // The outline leaves room for four rings, three of equal size and one larger.
  RasterCanvas canvas = gridOutline({80, 330}, {70, 440});
  canvas.drawRing(150.0, 250.0, 8.0, 10.0);
  canvas.drawRing(300.0, 200.0, 28.0, 30.0);
  canvas.drawRing(150.0, 150.0, 8.0, 10.0);
  canvas.drawRing(100.0, 250.0, 8.0, 10.0);
  const RasterExtraction extraction = extractRasterEntities(canvas.image());
  ASSERT_EQ(extraction.circles.size(), 4u);
  // The radius-30 ring comes first, with box x 300 - 30 = 270. Equal rings follow top to bottom,
  // then left to right: y 140, then x 90, then x 140.
  EXPECT_EQ(extraction.circles[0].x, 270.0);
  EXPECT_EQ(extraction.circles[1].y, 140.0);
  EXPECT_EQ(extraction.circles[2].x, 90.0);
  EXPECT_EQ(extraction.circles[3].x, 140.0);
  EXPECT_EQ(extraction.circles[3].y, 240.0);
}

TEST(RasterExtraction, MillimeterMarkerPlacementAndDamage) {
  struct Case {
    std::string name;
    int width;
    int dx;
    int dy;
    int missing;
    bool verified;
  };
  const int needed_missing_limit = test_support::millimeterMarkerBitCount() - 85;
  // At least 85 marker bits must be present, so 14 missing verifies and 15 does not. The assertion
  // pins this boundary for the cases.
  ASSERT_EQ(needed_missing_limit, 14);
  // Shifts of up to 5 pixels either way verify, 6 does not, and a canvas one column wider is
  // refused.
  for (const Case& c :
       {Case{"exact", kWidth, 0, 0, 0, true}, Case{"shifted by 5", kWidth, 5, -5, 0, true},
        Case{"shifted by -5", kWidth, -5, 5, 0, true}, Case{"shifted by 6", kWidth, 6, 0, 0, false},
        Case{"shifted by -6 rows", kWidth, 0, -6, 0, false},
        Case{"14 missing", kWidth, 0, 0, 14, true}, Case{"15 missing", kWidth, 0, 0, 15, false},
        Case{"641 wide", kWidth + 1, 0, 0, 0, false}}) {
    RasterCanvas canvas(c.width, kHeight);
    canvas.drawMillimeterMarker(c.dx, c.dy, c.missing);
    EXPECT_EQ(verifyMillimeterMarker(canvas.image()), c.verified) << c.name;
  }
}

TEST(RasterExtraction, SlotsSplitOnSixBlankColumnsAndTwoBlankRows) {
  struct Case {
    std::string name;
    int blank_columns;
    int blank_rows;
    std::size_t slots;
  };
  // Horizontal gaps of 6 or more blank columns split a line into separate slots, while 5 keeps it
  // whole. Vertical gaps of 2 blank rows separate lines, while 1 merges them.
  for (const Case& c : {Case{"five blank columns", 5, 10, 2}, Case{"six blank columns", 6, 10, 4},
                        Case{"seven blank columns", 7, 10, 4}, Case{"one blank row", 7, 1, 2},
                        Case{"two blank rows", 7, 2, 4}}) {
    SCOPED_TRACE(c.name);
    RasterCanvas canvas(kWidth, kHeight);
    // Vertical bars 5 rows tall so the ink box is exact.
    const auto group = [&canvas](int x, int y) { canvas.fillRect(x, y, 3, 5); };
    group(480, 100);
    // The second group starts after the first group's 3 columns plus the gap.
    group(480 + 3 + c.blank_columns, 100);
    // The first line ends at row 104, so the second starts after the blank rows.
    const int second_line = 100 + 5 + c.blank_rows;
    group(480, second_line);
    group(480 + 3 + c.blank_columns, second_line);
    const std::vector<SourceBox> slots = findAnnotationSlots(canvas.image());
    ASSERT_EQ(slots.size(), c.slots);
    if (c.slots == 2 && c.blank_rows == 1) {
      // One band of two lines, split into two runs.
      EXPECT_TRUE(sameBox(slots[0], SourceBox{480, 100, 3, 11})) << describe(slots[0]);
    }
    if (c.slots == 2 && c.blank_rows > 2) {
      // A single slot spans both groups: 3 + gap + 3 columns wide.
      EXPECT_TRUE(sameBox(slots[0], SourceBox{480, 100, 6.0 + c.blank_columns, 5}))
          << describe(slots[0]);
    }
  }
}

TEST(RasterExtraction, SpecksAndFlatStrokesMakeNoSlots) {
  RasterCanvas canvas(kWidth, kHeight);
  canvas.fillRect(480, 100, 2, 1);   // 2 pixels
  canvas.fillRect(500, 100, 20, 3);  // dash 3 rows tall
  canvas.fillRect(480, 200, 1, 4);   // 4 rows, 4 pixels: text
  // A single pixel at row 40 lies above the annotation area, which starts at row 50.
  canvas.setPixel(470, 40, test_support::kBlack);
  const std::vector<SourceBox> slots = findAnnotationSlots(canvas.image());
  ASSERT_EQ(slots.size(), 1u);
  // Only the 1 x 4 mark survives: the 2-pixel speck is too small and the 3-row dash too flat.
  EXPECT_TRUE(sameBox(slots[0], SourceBox{480, 200, 1, 4})) << describe(slots[0]);
}

TEST(RasterExtraction, SlotsComeInReadingOrder) {
  RasterCanvas canvas(kWidth, kHeight);
  // drawText returns the ink box of the text it drew, which the slots must match exactly.
  const SourceBox lower = canvas.drawText(470, 200, "12");
  const SourceBox upper_right = canvas.drawText(540, 120, "30");
  const SourceBox upper_left = canvas.drawText(470, 120, "45");
  // Grey ink below the text bound (160) but above the geometry bound.
  const SourceBox grey = canvas.drawText(470, 260, "7", 2, packPixel(150, 150, 150, 255));
  const std::vector<SourceBox> slots = findAnnotationSlots(canvas.image());
  ASSERT_EQ(slots.size(), 4u);
  // Reading order is the top line left to right first, then lower lines. The grey text is lowest
  // and comes last.
  EXPECT_TRUE(sameBox(slots[0], upper_left)) << describe(slots[0]);
  EXPECT_TRUE(sameBox(slots[1], upper_right)) << describe(slots[1]);
  EXPECT_TRUE(sameBox(slots[2], lower)) << describe(slots[2]);
  EXPECT_TRUE(sameBox(slots[3], grey)) << describe(slots[3]);
}

}  // namespace
}  // namespace ravo

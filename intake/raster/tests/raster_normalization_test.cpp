#include "intake/raster/raster_normalization.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/fixtures/raster/raster_canvas.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::RasterCanvas;

// The search's candidate i, computed the way the search defines it.
double candidate(int i) { return i * 0.1 - 5.0; }

// One line at the given angle across a 1200 x 100 sheet, small enough that
// the skew search samples every pixel; [x0, x1] lies well inside the line.
struct SkewSheet {
  RasterCanvas canvas;
  int x0 = 0;
  int x1 = 0;
};

SkewSheet skewedLine(double degrees, double thickness) {
  SkewSheet sheet{RasterCanvas(1200, 100)};
  const double theta = degrees * std::numbers::pi / 180.0;
  const double slope = std::fabs(std::tan(theta));
  const double length = slope == 0.0 ? 1180.0 : std::min(1180.0, 88.0 / slope);
  sheet.canvas.drawLineAtAngle(599.5, 50.0, length, degrees, thickness);
  const int half = static_cast<int>(0.5 * length * std::cos(theta)) - 10;
  sheet.x0 = 600 - half;
  sheet.x1 = 600 + half;
  return sheet;
}

// Darkness-weighted mean row of one column between rows y0 and y1.
double inkRow(const RgbaImage& image, int x, int y0, int y1) {
  double sum = 0.0;
  double weight = 0.0;
  for (int y = y0; y < y1; ++y) {
    const double ink =
        255.0 - pixelLuminance(image.pixels[static_cast<std::size_t>(y) * image.width + x]);
    sum += ink * y;
    weight += ink;
  }
  return weight == 0.0 ? std::numeric_limits<double>::quiet_NaN() : sum / weight;
}

// Rows the ink falls from column x0 to column x1, from a least-squares fit of
// the per-column ink rows (which averages away the pixel steps of thin lines).
double inkDrop(const RgbaImage& image, int x0, int x1) {
  double sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
  int n = 0;
  for (int x = x0; x <= x1; ++x) {
    const double row = inkRow(image, x, 0, image.height);
    sx += x;
    sy += row;
    sxx += static_cast<double>(x) * x;
    sxy += x * row;
    ++n;
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return slope * (x1 - x0);
}

TEST(RasterNormalization, DeclaredDpiFloorAndInvalidValues) {
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  RasterCanvas(64, 48).writePng(dir / "in.png");

  const RasterNormalization at_floor = normalizeRasterInput(dir / "in.png", 144.0, dir / "a.png");
  EXPECT_TRUE(at_floor.accepted);
  EXPECT_FALSE(at_floor.rejection_code.has_value());
  EXPECT_EQ(at_floor.message, "raster accepted and normalized");
  EXPECT_EQ(at_floor.normalized_png, dir / "a.png");
  EXPECT_EQ(at_floor.width, 64);
  EXPECT_EQ(at_floor.height, 48);
  EXPECT_TRUE(fs::exists(dir / "a.png"));

  // Below the floor nothing is read: a missing source is not an error.
  const RasterNormalization below =
      normalizeRasterInput(dir / "missing.png", 143.99, dir / "b.png");
  EXPECT_FALSE(below.accepted);
  ASSERT_TRUE(below.rejection_code.has_value());
  EXPECT_EQ(*below.rejection_code, 0u);
  EXPECT_EQ(below.message, "declared DPI is below the 144 DPI input floor");
  EXPECT_TRUE(below.normalized_png.empty());
  EXPECT_EQ(below.width, 0);
  EXPECT_EQ(below.height, 0);
  EXPECT_EQ(below.declared_dpi, 143.99);
  EXPECT_EQ(below.extraction.message, "entity extraction skipped for rejected raster");
  EXPECT_EQ(below.extraction.kind, RasterProfileKind::none);
  EXPECT_FALSE(fs::exists(dir / "b.png"));

  for (const double dpi :
       {0.0, -1.0, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>(
                  [&] { normalizeRasterInput(dir / "in.png", dpi, dir / "c.png"); }),
              "Raster input requires a finite positive declared DPI")
        << dpi;
    EXPECT_FALSE(fs::exists(dir / "c.png"));
  }
}

TEST(RasterNormalization, SkewIsEstimatedAndCorrected) {
  struct Case {
    double drawn_deg;
    double thickness;
    int expected_candidate;
    bool rotated;
  };
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  for (const Case& c :
       {Case{0.1, 1.0, 51, true}, Case{-0.1, 1.0, 49, false}, Case{0.0, 1.0, 50, false},
        Case{1.0, 2.0, 60, true}, Case{-2.5, 2.0, 25, true}, Case{4.0, 2.0, 90, true},
        Case{-5.0, 2.0, 0, true}}) {
    SCOPED_TRACE(c.drawn_deg);
    const SkewSheet sheet = skewedLine(c.drawn_deg, c.thickness);
    const double expected = candidate(c.expected_candidate);
    EXPECT_EQ(estimateSkewDegrees(sheet.canvas.image()), expected);

    sheet.canvas.writePng(dir / "in.png");
    const RasterNormalization result = normalizeRasterInput(dir / "in.png", 300.0, dir / "out.png");
    ASSERT_TRUE(result.accepted);
    EXPECT_EQ(result.estimated_rotation_deg, -expected);
    EXPECT_EQ(result.deskew_deg, c.rotated ? expected : 0.0);
    const RgbaImage normalized = loadRaster(dir / "out.png");
    if (!c.rotated) {
      EXPECT_EQ(normalized.pixels, sheet.canvas.image().pixels);
      continue;
    }
    // The line, drawn falling by tan(a) per column, is now level.
    const double drawn_drop =
        (sheet.x1 - sheet.x0) * std::tan(c.drawn_deg * std::numbers::pi / 180.0);
    EXPECT_NEAR(inkDrop(sheet.canvas.image(), sheet.x0, sheet.x1), drawn_drop, 0.3);
    EXPECT_NEAR(inkDrop(normalized, sheet.x0, sheet.x1), 0.0, 0.3);
  }
}

TEST(RasterNormalization, EqualScoresKeepTheMostNegativeAngle) {
  // A line at +2 degrees and its mirror image about the middle row, which
  // falls at -2 degrees: both angles score exactly alike.
  RasterCanvas canvas(401, 299);
  canvas.drawLineAtAngle(200.0, 80.0, 350.0, 2.0, 2.0);
  RasterCanvas mirrored = canvas;
  for (int y = 0; y < canvas.height(); ++y) {
    for (int x = 0; x < canvas.width(); ++x) {
      if (canvas.pixel(x, y) == test_support::kBlack) {
        mirrored.setPixel(x, canvas.height() - 1 - y, test_support::kBlack);
      }
    }
  }
  // Whichever pair of angles the drawn lines favour, the negative one wins.
  const double estimate = estimateSkewDegrees(mirrored.image());
  EXPECT_LT(estimate, 0.0);
  EXPECT_NEAR(estimate, -2.0, 0.15);
}

TEST(RasterNormalization, BlankAndTinyImagesAreWrittenUnrotated) {
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  RasterCanvas blank(300, 200);
  // Fewer than 200 dark samples: a short line is not enough evidence.
  blank.drawLineAtAngle(150.0, 100.0, 150.0, 3.0, 1.0);
  blank.writePng(dir / "blank.png");
  const RasterNormalization result = normalizeRasterInput(dir / "blank.png", 200.0, dir / "b.png");
  EXPECT_TRUE(result.accepted);
  EXPECT_EQ(result.deskew_deg, 0.0);
  EXPECT_EQ(result.estimated_rotation_deg, 0.0);
  EXPECT_TRUE(std::signbit(result.estimated_rotation_deg));
  EXPECT_EQ(loadRaster(dir / "b.png").pixels, blank.image().pixels);

  RasterCanvas tiny(1, 1);
  tiny.setPixel(0, 0, packPixel(1, 2, 3, 255));
  tiny.writePng(dir / "tiny.png");
  const RasterNormalization one = normalizeRasterInput(dir / "tiny.png", 144.0, dir / "t.png");
  EXPECT_EQ(one.width, 1);
  EXPECT_EQ(one.height, 1);
  EXPECT_EQ(loadRaster(dir / "t.png").pixels, tiny.image().pixels);
}

TEST(RasterNormalization, RotationFillsUncoveredCornersWithOpaqueWhite) {
  RasterCanvas canvas(200, 100, packPixel(0, 0, 0, 255));
  const RgbaImage rotated = rotateRaster(canvas.image(), 5.0);
  ASSERT_EQ(rotated.width, 200);
  ASSERT_EQ(rotated.height, 100);
  EXPECT_EQ(rotated.pixels.front(), 0xFFFFFFFFu);
  EXPECT_EQ(rotated.pixels.back(), 0xFFFFFFFFu);
  EXPECT_EQ(rotated.pixels[50 * 200 + 100], packPixel(0, 0, 0, 255));
}

TEST(RasterNormalization, TransparentPaperIsNotInk) {
  // Black lines on a fully transparent background whose colour bytes are black.
  const test_support::TempDir scratch;
  const fs::path& dir = scratch.path();
  const RasterCanvas opaque = skewedLine(2.0, 2.0).canvas;
  RasterCanvas transparent(1200, 100, test_support::kTransparent);
  for (int y = 0; y < 100; ++y) {
    for (int x = 0; x < 1200; ++x) {
      if (opaque.pixel(x, y) == test_support::kBlack) {
        transparent.setPixel(x, y, test_support::kBlack);
      }
    }
  }
  EXPECT_EQ(estimateSkewDegrees(transparent.image()), estimateSkewDegrees(opaque.image()));
  EXPECT_EQ(estimateSkewDegrees(transparent.image()), candidate(70));

  transparent.writePng(dir / "transparent.png");
  const RasterNormalization result =
      normalizeRasterInput(dir / "transparent.png", 300.0, dir / "out.png");
  EXPECT_EQ(result.deskew_deg, candidate(70));
  // Rotated, the transparent paper still reads as paper and the line as ink.
  const RgbaImage normalized = loadRaster(dir / "out.png");
  EXPECT_GT(pixelLuminance(normalized.pixels[10 * 1200 + 600]), 250.0);
  EXPECT_NEAR(inkDrop(normalized, 300, 900), 0.0, 0.3);
}

}  // namespace
}  // namespace ravo

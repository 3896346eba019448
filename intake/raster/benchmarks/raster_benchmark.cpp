// Timing of raster normalization (decode, skew search, rotation, extraction,
// PNG encode) and of entity extraction alone, on a 640 x 420 drawing sheet and
// on an A4 page at 300 DPI.

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "intake/raster/raster_extraction.h"
#include "intake/raster/raster_normalization.h"
#include "occt/occt_boundary.h"
#include "tests/fixtures/raster/raster_canvas.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ravo::test_support::RasterCanvas;

// An A4 page at 300 DPI: frame, title block rules, a plate outline with holes
// and a column of text,
// scaled from the 640 x 420 layout; the whole page leans by `degrees`
// (nearest-pixel remap about the page centre).
RasterCanvas a4Page(double degrees) {
  // The page is drawn upright first; sx and sy (about 3.88 and 8.35) stretch the 640 x 420 layout
  // unevenly onto 2480 x 3508 pixels, so the layout's coordinates land on A4 proportions.
  RasterCanvas upright(2480, 3508);
  const double sx = 2480.0 / 640.0;
  const double sy = 3508.0 / 420.0;
  const auto line = [&](double x0, double y0, double x1, double y1) {
    upright.drawLine(x0 * sx, y0 * sy, x1 * sx, y1 * sy, 4.0);
  };
  // The plate outline, 100..400 by 100..250 in layout units.
  line(100, 100, 400, 100);
  line(400, 100, 400, 250);
  line(400, 250, 100, 250);
  line(100, 250, 100, 100);
  // Sheet frame and title block rules.
  for (const double y : {20.0, 330.0, 350.0, 370.0, 400.0}) {
    line(20, y, 620, y);
  }
  line(20, 20, 20, 400);
  line(620, 20, 620, 400);
  // Only the ring centres are scaled; the remaining arguments are passed as page pixels, unscaled.
  upright.drawRing(145 * sx, 175 * sy, 54.0, 58.0);
  upright.drawRing(355 * sx, 175 * sy, 54.0, 58.0);
  for (int i = 0; i < 10; ++i) {
    // Ten copies of "100.5", stacked 16 layout units apart.
    upright.drawText(static_cast<int>(470 * sx), static_cast<int>((56 + 16 * i) * sy), "100.5", 6);
  }
  // A straight page is returned without resampling, so the straight benchmarks carry no remap
  // artefacts.
  if (degrees == 0.0) {
    return upright;
  }
  RasterCanvas leaned(2480, 3508);
  // Each output pixel samples the upright page at its position rotated back by t about the centre
  // (1239.5, 1753.5). For 1.5 degrees (t of about 0.02618), the pixel 1000 px right of centre
  // samples (2239, 1727), 26 rows higher. Samples falling off the page leave the pixel as the new
  // canvas holds it.
  const double t = degrees * 3.141592653589793 / 180.0;
  for (int y = 0; y < 3508; ++y) {
    for (int x = 0; x < 2480; ++x) {
      const double dx = x - 1239.5;
      const double dy = y - 1753.5;
      const long ux = std::lround(1239.5 + dx * std::cos(t) + dy * std::sin(t));
      const long uy = std::lround(1753.5 - dx * std::sin(t) + dy * std::cos(t));
      if (ux >= 0 && uy >= 0 && ux < 2480 && uy < 3508) {
        leaned.setPixel(x, y, upright.pixel(static_cast<int>(ux), static_cast<int>(uy)));
      }
    }
  }
  return leaned;
}

// Initializes OCCT and writes the input PNG once, before the loop, so each timed pass covers only
// normalizeRasterInput: loading, processing and writing the normalized PNG.
void normalizeFile(benchmark::State& state, const RasterCanvas& canvas, const std::string& name) {
  ravo::initializeOcct();
  const ravo::test_support::TempDir dir("ravo-raster-bench");
  canvas.writePng(dir / (name + ".png"));
  for (auto _ : state) {
    const ravo::RasterNormalization result =
        ravo::normalizeRasterInput(dir / (name + ".png"), 300.0, dir / (name + "_out.png"));
    benchmark::DoNotOptimize(result.extraction.kind);
    // Overwritten on every pass, so the counter reports the angle of the last run.
    state.counters["deskew_deg"] = result.deskew_deg;
  }
}

void BM_Normalize640x420(benchmark::State& state) {
  const auto sheet = ravo::test_support::drawSheet(ravo::test_support::plateSheet());
  normalizeFile(state, sheet.canvas, "sheet");
}

void BM_NormalizeA4Straight(benchmark::State& state) {
  normalizeFile(state, a4Page(0.0), "a4_straight");
}

void BM_NormalizeA4Skewed(benchmark::State& state) {
  normalizeFile(state, a4Page(1.5), "a4_skewed");
}

// Extraction alone, on the in-memory sheet image, with no file reading or writing.
void BM_Extract640x420(benchmark::State& state) {
  const auto sheet = ravo::test_support::drawSheet(ravo::test_support::plateSheet());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravo::extractRasterEntities(sheet.canvas.image()).kind);
  }
}

void BM_ExtractA4(benchmark::State& state) {
  const RasterCanvas page = a4Page(0.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravo::extractRasterEntities(page.image()).kind);
  }
}

// Times only the skew estimate, on the page leaned by 1.5 degrees.
void BM_SkewSearchA4(benchmark::State& state) {
  const RasterCanvas page = a4Page(1.5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravo::estimateSkewDegrees(page.image()));
  }
}

// The PNG is written once outside the loop, so only decoding is timed.
void BM_LoadA4(benchmark::State& state) {
  ravo::initializeOcct();
  const ravo::test_support::TempDir dir("ravo-raster-bench");
  const fs::path path = dir / "a4_load.png";
  a4Page(0.0).writePng(path);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravo::loadRaster(path).width);
  }
}

// Encodes and writes to the same path on every pass, replacing the previous file.
void BM_SaveA4(benchmark::State& state) {
  const RasterCanvas page = a4Page(0.0);
  const ravo::test_support::TempDir dir("ravo-raster-bench");
  const fs::path path = dir / "a4_save.png";
  for (auto _ : state) {
    ravo::saveNormalizedPng(page.image(), path);
  }
}

// Rotates the already-leaned page by 1.5 degrees on each pass; only the returned width is kept.
void BM_RotateA4(benchmark::State& state) {
  const RasterCanvas page = a4Page(1.5);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravo::rotateRaster(page.image(), 1.5).width);
  }
}

// Each benchmark reports milliseconds.
BENCHMARK(BM_Normalize640x420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeA4Straight)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NormalizeA4Skewed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Extract640x420)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractA4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SkewSearchA4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadA4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveA4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RotateA4)->Unit(benchmark::kMillisecond);

}  // namespace

// Supplies main(), which parses the Google Benchmark flags and runs every registered case.
BENCHMARK_MAIN();

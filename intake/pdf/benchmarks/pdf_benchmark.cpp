// Timing of our PDF render (library render and PNG encode) in this process
// and in the PDF helper program as the service runs it (its start, the
// render, the pixels' way back and the same PNG encode here), and of our
// vector walk, beside MuPDF's own command-line renderer drawing the same
// file, all on one US Letter drawing sheet at 300 DPI. The helper and the
// command-line figures include starting their process.
//
// Medians side by side:
//   intake_pdf_benchmark --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// The command-line renderer is looked for as /usr/bin/mutool (Debian
// mupdf-tools); without it that benchmark reports an error and the others run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "intake/pdf/pdf_document.h"
#include "intake/pdf/pdf_helper_client.h"
#include "intake/pdf/pdf_library.h"
#include "intake/pdf/pdf_page_walk.h"
#include "intake/pdf/pdf_preview.h"
#include "platform/process.h"
#include "tests/fixtures/pdf/pdf_fixture_writer.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ravo::test_support::PdfFixture;
using ravo::test_support::showText;

std::string format(const char* pattern, double a, double b, double c = 0, double d = 0) {
  char text[160];
  std::snprintf(text, sizeof text, pattern, a, b, c, d);
  return text;
}

// A circle of four Bezier quarters.
std::string circle(double cx, double cy, double r) {
  const double k = 0.5523 * r;
  return format("%g %g m ", cx + r, cy) + format("%g %g %g %g ", cx + r, cy + k, cx + k, cy + r) +
         format("%g %g c ", cx, cy + r) + format("%g %g %g %g ", cx - k, cy + r, cx - r, cy + k) +
         format("%g %g c ", cx - r, cy) + format("%g %g %g %g ", cx - r, cy - k, cx - k, cy - r) +
         format("%g %g c ", cx, cy - r) + format("%g %g %g %g ", cx + k, cy - r, cx + r, cy - k) +
         format("%g %g c h S\n", cx + r, cy);
}

// A horizontal dimension: extension lines, the dimension line with two filled
// arrowheads, and its value above the middle.
std::string dimension(double x0, double x1, double y, const std::string& value) {
  std::string content = format("0.35 w %g %g m %g %g l S ", x0, y - 20, x0, y + 4) +
                        format("%g %g m %g %g l S ", x1, y - 20, x1, y + 4) +
                        format("%g %g m %g %g l S\n", x0, y, x1, y) +
                        format("%g %g m %g %g l ", x0, y, x0 + 8, y + 2) +
                        format("%g %g l h f %g %g m ", x0 + 8, y - 2, x1, y) +
                        format("%g %g l %g %g l h f\n", x1 - 8, y + 2, x1 - 8, y - 2);
  return content + showText((x0 + x1) / 2 - 8, y + 3, 9, value);
}

// Frame, title block, a plate with a grid of holes, a flange in side view,
// forty dimensions and the notes of a real sheet.
fs::path writeSheet(const fs::path& directory) {
  std::string content = "0 0 0 RG 1.2 w 20 20 572 752 re S 0.5 w\n";
  for (const double y : {20.0, 60.0, 90.0, 120.0}) {
    content += format("%g %g m %g %g l S\n", 340, y, 592, y);
  }
  content += format("%g %g m %g %g l S\n", 340, 20, 340, 120);
  content += showText(350, 100, 9, "DIMENSIONS IN MM") + showText(350, 70, 9, "ISO 2768-mK") +
             showText(350, 30, 12, "PLATE 120 X 80");
  content += "0.7 w 80 420 m 480 420 l 480 700 l 80 700 l h S\n";
  for (int row = 0; row < 5; ++row) {
    for (int column = 0; column < 8; ++column) {
      content += circle(120 + 48 * column, 460 + 55 * row, 10 + (row + column) % 3 * 2);
    }
  }
  content += "0.7 w 80 160 m 480 160 l 480 260 l 80 260 l h S 100 180 280 60 re S\n";
  for (int i = 0; i < 20; ++i) {
    const double x0 = 80 + 10 * i;
    content += dimension(x0, x0 + 150 + 5 * i, 720 + (i % 4) * 10, std::to_string(150 + 5 * i));
    std::string diameter = "\xD8";  // WinAnsi for the diameter sign
    diameter += std::to_string(8 + i);
    content += dimension(x0, x0 + 100, 280 + (i % 5) * 12, diameter);
  }
  PdfFixture pdf;
  pdf.addPage({612, 792, content, ""});
  const fs::path path = directory / "sheet.pdf";
  ravo::test_support::writeFileBytes(path, pdf.bytes());
  return path;
}

struct Scratch {
  Scratch() : directory(temporary.path()), sheet(writeSheet(directory)) {}
  ravo::test_support::TempDir temporary{"ravo-pdf-benchmark"};
  fs::path directory;
  fs::path sheet;
};

const Scratch& scratch() {
  static const Scratch instance;
  return instance;
}

void BM_RenderPdfPage(benchmark::State& state) {
  const Scratch& s = scratch();
  for (auto _ : state) {
    const ravo::PdfRender render = ravo::renderPdfPage(s.sheet, 0, 300.0, s.directory / "ours.png");
    benchmark::DoNotOptimize(render.width_px);
  }
}
BENCHMARK(BM_RenderPdfPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RenderPdfPageInHelper(benchmark::State& state) {
  const Scratch& s = scratch();
  const ravo::PdfHelperConfig helper{RAVO_PDF_HELPER_PATH};
  for (auto _ : state) {
    const ravo::PdfRender render =
        ravo::renderPdfPageInHelper(helper, s.sheet, 0, 300.0, s.directory / "helped.png");
    benchmark::DoNotOptimize(render.width_px);
  }
}
BENCHMARK(BM_RenderPdfPageInHelper)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same render without the PNG encode, which goes through the image
// writer every intake PNG shares.
void BM_RenderBitmapOnly(benchmark::State& state) {
  const Scratch& s = scratch();
  for (auto _ : state) {
    const ravo::PdfOperation operation(s.sheet);
    const ravo::PdfPage page = ravo::loadPdfPage(operation.document(), 0);
    const ravo::PdfBitmap bitmap = page.render(0, 2550, 3300, 300.0);
    benchmark::DoNotOptimize(bitmap.rows().data);
  }
}
BENCHMARK(BM_RenderBitmapOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExtractPdfPageVectors(benchmark::State& state) {
  const Scratch& s = scratch();
  for (auto _ : state) {
    const ravo::PdfPageVectors vectors = ravo::extractPdfPageVectors(s.sheet, 0, 300.0);
    benchmark::DoNotOptimize(vectors.segments.size());
  }
}
BENCHMARK(BM_ExtractPdfPageVectors)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MutoolDraw(benchmark::State& state) {
  const Scratch& s = scratch();
  const fs::path mutool = "/usr/bin/mutool";
  if (!fs::exists(mutool)) {
    state.SkipWithError("mutool not found (Debian package mupdf-tools)");
    return;
  }
  ravo::platform::ProcessOptions options;
  options.program = mutool;
  options.arguments = {
      "draw",           "-q", "-r", "300", "-o", (s.directory / "mutool.png").string(),
      s.sheet.string(), "1"};
  for (auto _ : state) {
    const ravo::platform::ProcessResult result =
        ravo::platform::runProcess(options, std::chrono::seconds(60));
    if (result.exit_code != 0) {
      state.SkipWithError(("mutool draw failed: " + result.standard_error).c_str());
      return;
    }
  }
}
BENCHMARK(BM_MutoolDraw)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

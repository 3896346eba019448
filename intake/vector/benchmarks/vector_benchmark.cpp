// Timing of the dimension notation classifier over 100 000 native texts of
// every notation it knows, of the classification of one dense drawing page
// (split glyphs, dimensions, notes), of glyph joining on pages of many
// glyphs and on rows of growing length, and of the classification of hostile
// pages: very many texts that each search of the classification must look
// through. The "_median" rows of the repetitions give the figure; "per_text"
// is the time for one text, "per_glyph" for one glyph.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "intake/vector/dimension_notation.h"
#include "intake/vector/numeric_fragments.h"
#include "intake/vector/vector_dimensions.h"

namespace {

constexpr std::size_t kTextCount = 100000;

// Notations in the proportions of a busy sheet; the number varies per text so
// no two neighbouring texts are equal.
std::vector<std::string> notationTexts() {
  const std::array<std::string, 16> forms = {
      "#",         "#.5",       "  # mm ", "Ø#",          "Ø#H7",    "R#",   "M#X1.5",    "#±0.1",
      "#+0.1-0.2", "# [#.000]", "DIA #",   "Ø#+0.1-0.05", "TITLE #", "#,25", "SCALE 1:#", "REV A"};
  std::vector<std::string> texts;
  texts.reserve(kTextCount);
  for (std::size_t i = 0; i < kTextCount; ++i) {
    const std::string number = std::to_string(2 + i % 97);
    std::string text;
    for (const char c : forms[i % forms.size()]) {
      if (c == '#') {
        text += number;
      } else {
        text += c;
      }
    }
    texts.push_back(std::move(text));
  }
  return texts;
}

void BM_Classify100kTexts(benchmark::State& state) {
  const std::vector<std::string> texts = notationTexts();
  const ravo::SourceBox box{100.0, 200.0, 60.0, 20.0};
  for (auto _ : state) {
    for (const std::string& text : texts) {
      benchmark::DoNotOptimize(ravo::classifyDimensionText(text, box));
    }
  }
  state.counters["per_text"] = benchmark::Counter(
      static_cast<double>(texts.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// 60 rows of dimensions, half of them written as single glyphs, and a title
// block of notes at the foot of a Letter page at 300 DPI.
ravo::PdfPageVectors densePage() {
  ravo::PdfPageVectors page;
  page.width_px = 2550;
  page.height_px = 3300;
  page.dpi = 300.0;
  for (int row = 0; row < 60; ++row) {
    const double y = 100.0 + 50.0 * row;
    // Appending, not prefixing: g++ 12 warns falsely on char* + std::string.
    std::string diameter = "Ø";
    diameter += std::to_string(row + 3);
    std::string radius = "R";
    radius += std::to_string(row + 1);
    page.texts.push_back({diameter, {200.0, y, 60.0, 20.0}});
    page.texts.push_back({radius, {600.0, y, 60.0, 20.0}});
    const std::string digits = std::to_string(100 + row) + ".5";
    for (std::size_t i = 0; i < digits.size(); ++i) {
      page.texts.push_back({digits.substr(i, 1), {1000.0 + 12.0 * i, y, 10.0, 20.0}});
    }
  }
  double x = 200.0;
  for (const char* note :
       {"DIMENSIONS", "METRIC", "ISO 2768-mK", "SCALE 1:1", "DRAWN", "CHECKED"}) {
    page.texts.push_back({note, {x, 3200.0, 250.0, 30.0}});
    x += 270.0;
  }
  return page;
}

void BM_ClassifyDensePage(benchmark::State& state) {
  const ravo::PdfPageVectors page = densePage();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravo::classifyVectorDimensions(page, "dense"));
  }
  state.counters["texts"] = static_cast<double>(page.texts.size());
}

// Glyph joining at scale: 64 000 single digits that join nothing, a table of
// 51 600 glyphs, and one line of 1 600 touching digits, too long to be a number from each of its
// first 1 291 glyphs.
ravo::PdfPageVectors spreadDigits() {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  for (int row = 0; row < 320; ++row) {
    for (int column = 0; column < 200; ++column) {
      page.texts.push_back({std::string(1, static_cast<char>('1' + (row + column) % 9)),
                            {5.0 + 12.0 * column, 5.0 + 10.0 * row, 5.0, 5.0}});
    }
  }
  return page;
}

ravo::PdfPageVectors digitLine() {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  for (int i = 0; i < 1600; ++i) {
    page.texts.push_back(
        {std::string(1, static_cast<char>('1' + (7 * i) % 9)), {5.0 + 1.5 * i, 500.0, 1.5, 10.0}});
  }
  return page;
}

// A table of 250 rows of 50 four-glyph numbers, and two rows of 800 touching
// zeros that read as no number from any start.
ravo::PdfPageVectors glyphTable() {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  for (int row = 0; row < 250; ++row) {
    for (int number = 0; number < 50; ++number) {
      for (int digit = 0; digit < 4; ++digit) {
        page.texts.push_back({std::string(1, static_cast<char>('0' + (row + number + digit) % 10)),
                              {10.0 + 48.0 * number + 7.0 * digit, 10.0 + 12.0 * row, 6.0, 10.0}});
      }
    }
  }
  for (int row = 0; row < 2; ++row) {
    for (int digit = 0; digit < 800; ++digit) {
      page.texts.push_back({"0", {10.0 + 3.0 * digit, 3100.0 + 100.0 * row, 3.0, 10.0}});
    }
  }
  return page;
}

void BM_JoinGlyphs(benchmark::State& state, ravo::PdfPageVectors (*make)()) {
  const ravo::PdfPageVectors page = make();
  for (auto _ : state) {
    ravo::PdfPageVectors copy = page;
    ravo::mergeNumericFragments(copy, false);
    ravo::mergeNumericFragments(copy, true);
    benchmark::DoNotOptimize(copy.texts.data());
  }
  state.counters["texts"] = static_cast<double>(page.texts.size());
}

// 100 000 capital letters in 125 rows at the foot of the sheet, spelling
// "DIMENSIONMETRI" over and over: every D and M starts a phrase that breaks
// off after a few letters.
ravo::PdfPageVectors footLetters() {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  const std::string letters = "DIMENSIONMETRI";
  for (int row = 0; row < 125; ++row) {
    for (int column = 0; column < 800; ++column) {
      page.texts.push_back({std::string(1, letters[(row + column) % letters.size()]),
                            {3.0 * column, 2480.0 + 6.5 * row, 3.0, 6.0}});
    }
  }
  return page;
}

// 150 000 dimensions of 2 to 30 mm, each beside a bracketed inch value, in
// 500 rows across the sheet; every inch value is half a millimetre off a
// whole millimetre, so none is the conversion of any dimension.
ravo::PdfPageVectors dualUnitPairs() {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  for (int row = 0; row < 500; ++row) {
    for (int pair = 0; pair < 300; ++pair) {
      const int millimeters = 2 + (row * 300 + pair) % 29;
      const long thousandths = std::lround((millimeters + 0.5) / 25.4 * 1000.0);
      std::string inches = "[";
      inches += std::to_string(thousandths / 1000);
      inches += '.';
      inches += std::to_string(1000 + thousandths % 1000).substr(1);
      inches += ']';
      const double x = 8.5 * pair;
      const double y = 10.0 + 6.5 * row;
      page.texts.push_back({std::to_string(millimeters), {x, y, 4.0, 5.0}});
      page.texts.push_back({inches, {x + 4.0, y, 4.0, 5.0}});
    }
  }
  return page;
}

// Five rows of 4 000 touching zeros: no start reads as a number.
ravo::PdfPageVectors zeroRows() {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  for (int row = 0; row < 5; ++row) {
    for (int digit = 0; digit < 4000; ++digit) {
      page.texts.push_back({"0", {10.0 + 0.6 * digit, 500.0 + 100.0 * row, 0.6, 1.0}});
    }
  }
  return page;
}

// The same rows, each falling a pixel over its length, so that no two walks
// along a row have the same box.
ravo::PdfPageVectors tiltedZeroRows() {
  ravo::PdfPageVectors page = zeroRows();
  for (std::size_t i = 0; i < page.texts.size(); ++i) {
    page.texts[i].box.y += static_cast<double>(i % 4000) / 4000.0;
  }
  return page;
}

// One row of 20 000 touching sevens: every start but the last 308 runs into
// more digits than a number can hold.
ravo::PdfPageVectors sevenRow() {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  for (int digit = 0; digit < 20000; ++digit) {
    page.texts.push_back({"7", {10.0 + 0.12 * digit, 700.0, 0.12, 0.25}});
  }
  return page;
}

// Rows of one-glyph zeros side by side, each glyph raised by a random text
// rise of up to its own height, so that walks from neighbouring glyphs see
// boxes of different heights: `rows` rows of `glyphs` glyphs, 0.3 by 0.6
// pixels, 50 pixels apart.
ravo::PdfPageVectors jitteredRows(int rows, int glyphs) {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  std::mt19937_64 random(20240917);
  std::uniform_real_distribution<double> rise(0.0, 0.6);
  for (int row = 0; row < rows; ++row) {
    for (int glyph = 0; glyph < glyphs; ++glyph) {
      page.texts.push_back({"0", {10.0 + 0.3 * glyph, 40.0 + 50.0 * row - rise(random), 0.3, 0.6}});
    }
  }
  return page;
}

// The same, with glyphs large enough (6 by 12 pixels) that their rises of up
// to 12 pixels reorder the starts along each row.
ravo::PdfPageVectors jitteredLargeRows(int rows, int glyphs) {
  ravo::PdfPageVectors page = jitteredRows(rows, glyphs);
  for (ravo::TextItem& item : page.texts) {
    item.box = {item.box.x * 20.0, item.box.y * 20.0, 6.0, 12.0};
  }
  return page;
}

// Pairs of rows of zeros 10 pixels high, the second row half a pitch further
// along and 4 pixels lower; glyphs are 1.5 pitches wide, so each overlaps its
// neighbours in its own row and a walk zigzags from one row to the other.
ravo::PdfPageVectors interleavedRows(int pairs, int glyphs) {
  ravo::PdfPageVectors page = densePage();
  page.texts.clear();
  for (int pair = 0; pair < pairs; ++pair) {
    const double y = 40.0 + 50.0 * pair;
    for (int glyph = 0; glyph < glyphs; ++glyph) {
      page.texts.push_back({"0", {10.0 + 4.0 * glyph, y, 6.0, 10.0}});
      page.texts.push_back({"0", {12.0 + 4.0 * glyph, y + 4.0, 6.0, 10.0}});
    }
  }
  return page;
}

// Joining four rows (or row pairs) of state.range(0) glyphs; "per_glyph" is
// the time for one glyph.
void BM_JoinRows(benchmark::State& state, ravo::PdfPageVectors (*make)(int, int)) {
  const ravo::PdfPageVectors page = make(4, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ravo::PdfPageVectors copy = page;
    ravo::mergeNumericFragments(copy, false);
    ravo::mergeNumericFragments(copy, true);
    benchmark::DoNotOptimize(copy.texts.data());
  }
  state.counters["per_glyph"] = benchmark::Counter(
      static_cast<double>(page.texts.size()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Rows of 1 000 to 8 000 glyphs: the time per glyph stays flat where joining
// is near-linear.
void rowsOfGrowingLength(benchmark::internal::Benchmark* benchmark) {
  for (const int glyphs : {1000, 2000, 4000, 8000}) {
    benchmark->Arg(glyphs);
  }
  benchmark->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
}

// 65 rows of 7 000 jittered zeros across a Letter sheet.
ravo::PdfPageVectors jitteredSheet() { return jitteredRows(65, 7000); }

void BM_ClassifyPage(benchmark::State& state, ravo::PdfPageVectors (*make)()) {
  const ravo::PdfPageVectors page = make();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ravo::classifyVectorDimensions(page, "hostile"));
  }
  state.counters["texts"] = static_cast<double>(page.texts.size());
}

BENCHMARK_CAPTURE(BM_ClassifyPage, foot_of_100000_letters, footLetters)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ClassifyPage, dual_unit_150000_pairs, dualUnitPairs)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ClassifyPage, five_rows_of_4000_zeros, zeroRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ClassifyPage, five_tilted_rows_of_4000_zeros, tiltedZeroRows)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ClassifyPage, row_of_20000_sevens, sevenRow)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_ClassifyPage, sheet_of_65_jittered_rows_of_7000_zeros, jitteredSheet)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_JoinRows, jittered_rows, jitteredRows)->Apply(rowsOfGrowingLength);
BENCHMARK_CAPTURE(BM_JoinRows, jittered_large_rows, jitteredLargeRows)->Apply(rowsOfGrowingLength);
BENCHMARK_CAPTURE(BM_JoinRows, interleaved_rows, interleavedRows)->Apply(rowsOfGrowingLength);
BENCHMARK_CAPTURE(BM_JoinGlyphs, spread_64000_digits, spreadDigits)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_JoinGlyphs, table_of_51600_glyphs, glyphTable)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_JoinGlyphs, line_of_1600_digits, digitLine)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Classify100kTexts)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_ClassifyDensePage)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();

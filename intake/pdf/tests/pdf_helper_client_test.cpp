// The render and the vector reading in the helper program: the same results
// as in this process on every PDF fixture, the helper's own refusals with
// their class and text, and every other ending of a run (a limit passed, a
// kill, no reply or a broken one) as the time-out text, with nothing of the
// run left behind.

#include "intake/pdf/pdf_helper_client.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "intake/pdf/pdf_document.h"
#include "intake/pdf/pdf_preview.h"
#include "intake/pdf/pdf_vector_extraction.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/pdf/pdf_fixture_writer.h"
#include "tests/fixtures/pdf/same_pdf_results.h"
#include "tests/fixtures/process_table.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::CrossingLinesHost;
using test_support::hangBound;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::thrownMessage;

PdfHelperConfig realHelper() { return {RAVO_PDF_HELPER_PATH}; }

PdfHelperConfig fakeHelper() { return {RAVO_FAKE_PDF_HELPER_PATH}; }

fs::path writePdf(const TempDir& scratch, const std::string& name, const std::string& bytes) {
  const fs::path path = scratch / name;
  test_support::writeFileBytes(path, bytes);
  return path;
}

// What a call threw: its class and text; empty when it returned.
struct Thrown {
  std::string type;
  std::string text;
  bool operator==(const Thrown&) const = default;
};

// A failure names the class and text, not the object's bytes.
void PrintTo(const Thrown& thrown, std::ostream* out) {
  *out << (thrown.type.empty() ? "nothing thrown" : thrown.type + " \"" + thrown.text + "\"");
}

Thrown thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& error) {
    return {typeid(error).name(), error.what()};
  }
  return {};
}

Thrown invalid(const std::string& text) { return {typeid(std::invalid_argument).name(), text}; }

// Every run of the helper has ended and been reaped by the time a call
// returns.
void expectNoChildLeft() { EXPECT_EQ(test_support::childrenOf(::getpid()), std::vector<pid_t>{}); }

// Written only when its case runs: listing the cases stays cheap.
struct Fixture {
  std::string name;
  std::function<std::string()> bytes;
  std::int32_t page = 0;
  double dpi = 300.0;
};

// A page of `width` x `height` points with a dimension text and a diagonal:
// at 72 DPI its bitmap is `width` x `height` pixels.
std::string sizedSheetPdf(double width, double height) {
  test_support::PdfFixture pdf;
  pdf.addPage({width, height,
               test_support::showText(20, 20, 24, "25") + "2 w 10 10 m " +
                   std::to_string(width - 10) + " " + std::to_string(height - 10) + " l S\n",
               ""});
  return pdf.bytes();
}

// Every PDF the tests of the PDF layer write, refusals included.
const std::vector<Fixture>& everyPdfFixture() {
  using namespace test_support;
  static const std::vector<Fixture> listed = [] {
    std::vector<Fixture> fixtures = {
        {"drawing sheet", [] { return drawingSheetPdf(); }},
        {"plate with note", [] { return dimensionedPlatePdf(true); }},
        {"plate without note", [] { return dimensionedPlatePdf(false); }},
        {"hidden layer", [] { return hiddenLayerPdf(); }},
        {"image only", [] { return imageOnlyPdf(); }},
        {"two pages, page 0", [] { return twoPagePdf(); }, 0},
        {"two pages, page 1", [] { return twoPagePdf(); }, 1},
        {"two pages, page 2", [] { return twoPagePdf(); }, 2},
        {"printed annotation", [] { return printedAnnotationPdf(); }},
        {"forms fanning out 10 deep", [] { return formFanOutPdf(10); }},
        {"forms fanning out 30 deep", [] { return formFanOutPdf(30); }},
        {"forms fanning out 30 deep in an annotation", [] { return formFanOutPdf(30, true); }},
        {"counted forms", [] { return countedFormsPdf(false); }},
        {"nested counted forms", [] { return countedFormsPdf(true); }},
        {"forms drawing themselves", [] { return selfDrawingFormsPdf(); }},
        {"text modes", [] { return textModesPdf(); }},
        {"encrypted for the empty password", [] { return encryptedTextPdf(); }},
        {"encrypted for a password", [] { return PdfFixture().bytes(std::string("secret")); }},
        {"no pages", [] { return PdfFixture().bytes(); }},
        {"not a PDF", [] { return "not a PDF"; }},
        {"empty", [] { return ""; }},
        {"Type 3 text", [] { return type3TextPdf(); }},
        {"CID text across", [] { return cidTextPdf("Identity-H"); }},
        {"CID text down", [] { return cidTextPdf("Identity-V"); }},
        // Each side counts its 20 s render time limit in wall time. At 300
        // DPI this sheet takes more than half of it, and on a busy machine
        // one side passed it while the other did not; at 36 DPI it renders
        // in well under a second. The limit itself is tested with the PDF
        // layer's limits.
        {"slow render sheet at 36 DPI", [] { return slowRenderPdf(); }, 0, 36.0},
        // Bitmaps at the pipe's size and around the writer's 1 MiB block,
        // rows of odd widths among them, and fractional DPIs.
        {"64 KiB bitmap", [] { return sizedSheetPdf(128, 128); }, 0, 72.0},
        {"bitmap 4 bytes short of 1 MiB, 511 wide", [] { return sizedSheetPdf(511, 513); }, 0,
         72.0},
        {"1 MiB bitmap", [] { return sizedSheetPdf(512, 512); }, 0, 72.0},
        {"bitmap 4 bytes over 1 MiB, 481 wide", [] { return sizedSheetPdf(481, 545); }, 0, 72.0},
        {"1 MiB bitmap at 100.5 DPI", [] { return sizedSheetPdf(366.5, 366.5); }, 0, 100.5},
        {"plate with note at 217.3 DPI", [] { return dimensionedPlatePdf(true); }, 0, 217.3},
    };
    for (const std::string entries : {"", "/Rotate 90", "/Rotate 180", "/CropBox [100 200 400 600]",
                                      "/Rotate 270 /CropBox [100 200 400 600]", "/UserUnit 2",
                                      "/Rotate 90 /CropBox [50 60 500 700]"}) {
      fixtures.push_back({"ink probe " + entries, [entries] { return inkProbePdf(entries); }});
    }
    for (const int depth : {64, 65}) {
      for (const FormNesting how : {FormNesting::own_resources, FormNesting::shared_resources,
                                    FormNesting::annotation, FormNesting::patterns}) {
        fixtures.push_back({"nested forms " + std::to_string(depth) + " way " +
                                std::to_string(static_cast<int>(how)),
                            [depth, how] { return nestedFormsPdf(depth, how); }});
      }
    }
    for (const bool one_more : {false, true}) {
      for (const OperatorMix mix : {OperatorMix::save_restore, OperatorMix::one_path,
                                    OperatorMix::forms, OperatorMix::annotation}) {
        // A path of a million points inside the budget renders for about
        // the render time limit, which this process counts in wall time and
        // the helper in CPU time: on a busy machine one side could finish
        // and the other not.
        if (mix == OperatorMix::one_path && !one_more) continue;
        fixtures.push_back({"operator budget " + std::to_string(static_cast<int>(mix)) +
                                (one_more ? " and one" : ""),
                            [mix, one_more] { return operatorBudgetPdf(mix, one_more); }});
      }
    }
    return fixtures;
  }();
  return listed;
}

// One case per fixture, so that the fixtures (each rendered twice, most at
// 300 DPI) run side by side.
class EveryFixture : public testing::TestWithParam<std::size_t> {};

TEST_P(EveryFixture, RendersAndReadsItAsThisProcessDoes) {
  const TempDir scratch;
  const Fixture& fixture = everyPdfFixture().at(GetParam());
  SCOPED_TRACE(fixture.name);
  const fs::path pdf = writePdf(scratch, "fixture.pdf", fixture.bytes());
  const fs::path here = scratch / "here.png";
  const fs::path there = scratch / "there.png";

  PdfRender ours;
  const Thrown render_here =
      thrownBy([&] { ours = renderPdfPage(pdf, fixture.page, fixture.dpi, here); });
  PdfRender helped;
  const Thrown render_there = thrownBy(
      [&] { helped = renderPdfPageInHelper(realHelper(), pdf, fixture.page, fixture.dpi, there); });
  EXPECT_EQ(render_there, render_here);
  if (render_here == Thrown{} && render_there == Thrown{}) {
    EXPECT_EQ(readFileBytes(there), readFileBytes(here));
    test_support::expectSamePage(helped.page, ours.page);
    EXPECT_EQ(helped.width_px, ours.width_px);
    EXPECT_EQ(helped.height_px, ours.height_px);
    EXPECT_EQ(helped.dpi, fixture.dpi);
    EXPECT_EQ(helped.output_png, there);
  }

  VectorDimensionExtraction read_here;
  const Thrown vectors_here =
      thrownBy([&] { read_here = extractVectorDimensions(pdf, fixture.page, fixture.dpi, "d-1"); });
  VectorDimensionExtraction read_there;
  const Thrown vectors_there = thrownBy([&] {
    read_there =
        extractVectorDimensionsInHelper(realHelper(), pdf, fixture.page, fixture.dpi, "d-1");
  });
  EXPECT_EQ(vectors_there, vectors_here);
  if (vectors_here == Thrown{} && vectors_there == Thrown{}) {
    test_support::expectSameExtraction(read_there, read_here, test_support::Times::ignored);
  }
  expectNoChildLeft();
}

INSTANTIATE_TEST_SUITE_P(PdfHelper, EveryFixture,
                         testing::Range<std::size_t>(0, everyPdfFixture().size()),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                           std::string name = everyPdfFixture().at(info.param).name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return std::to_string(info.param) + "_" + name;
                         });

TEST(PdfHelper, ItsOwnRefusalsKeepTheirClassAndText) {
  const TempDir scratch;
  const fs::path sheet = writePdf(scratch, "sheet.pdf", test_support::inkProbePdf(""));
  // 28300 points at 600 DPI: 235 834 x 235 834 pixels.
  test_support::PdfFixture poster;
  poster.addPage({28300, 28300, "", ""});
  const fs::path huge = writePdf(scratch, "huge.pdf", poster.bytes());
  const fs::path budget =
      writePdf(scratch, "budget.pdf",
               test_support::operatorBudgetPdf(test_support::OperatorMix::save_restore, true));
  const fs::path nested =
      writePdf(scratch, "nested.pdf",
               test_support::nestedFormsPdf(65, test_support::FormNesting::own_resources));
  const fs::path missing = scratch / "missing.pdf";
  const fs::path png = scratch / "out.png";
  struct Case {
    const char* what;
    std::function<void()> call;
    Thrown expected;
  };
  const std::string range = typeid(std::out_of_range).name();
  const std::string runtime = typeid(std::runtime_error).name();
  const std::vector<Case> cases = {
      {"render DPI", [&] { renderPdfPageInHelper(realHelper(), sheet, 0, 35.9, png); },
       invalid("PDF raster DPI must be between 36 and 600")},
      {"render NaN DPI",
       [&] {
         renderPdfPageInHelper(realHelper(), sheet, 0, std::numeric_limits<double>::quiet_NaN(),
                               png);
       },
       invalid("PDF raster DPI must be between 36 and 600")},
      {"vector DPI", [&] { extractVectorDimensionsInHelper(realHelper(), sheet, 0, 600.5, "d"); },
       invalid("PDF text coordinate DPI must be between 36 and 600")},
      {"render page",
       [&] { renderPdfPageInHelper(realHelper(), sheet, 1, 300.0, png); },
       {range, "PDF page index 1 is outside [0, 1)"}},
      {"vector page",
       [&] { extractVectorDimensionsInHelper(realHelper(), sheet, -1, 300.0, "d"); },
       {range, "PDF page index -1 is outside [0, 1)"}},
      {"render missing file",
       [&] { renderPdfPageInHelper(realHelper(), missing, 0, 300.0, png); },
       {runtime, "Cannot open PDF input: " + missing.string()}},
      {"render empty path",
       [&] { renderPdfPageInHelper(realHelper(), "", 0, 300.0, png); },
       {runtime, "Cannot open PDF input: "}},
      {"vector empty path",
       [&] { extractVectorDimensionsInHelper(realHelper(), "", 0, 300.0, "d"); },
       {runtime, "Cannot open PDF input: "}},
      {"pixel cap", [&] { renderPdfPageInHelper(realHelper(), huge, 0, 600.0, png); },
       invalid("PDF page 0 would render to 235834 x 235834 pixels, more than the 200000000 "
               "pixel limit: " +
               huge.string())},
      {"render operator budget",
       [&] { renderPdfPageInHelper(realHelper(), budget, 0, 300.0, png); },
       invalid("PDF page 0 has more than 1000000 objects")},
      {"vector operator budget",
       [&] { extractVectorDimensionsInHelper(realHelper(), budget, 0, 300.0, "d"); },
       invalid("PDF page 0 has more than 1000000 objects")},
      {"render nesting", [&] { renderPdfPageInHelper(realHelper(), nested, 0, 300.0, png); },
       invalid("PDF page 0 nests forms deeper than 64 levels")},
      {"vector nesting",
       [&] { extractVectorDimensionsInHelper(realHelper(), nested, 0, 300.0, "d"); },
       invalid("PDF page 0 nests forms deeper than 64 levels")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(thrownBy(c.call), c.expected);
    EXPECT_FALSE(fs::exists(png));
  }
  expectNoChildLeft();
}

// A run that passes its CPU time: the small hostile drawings, each of which
// holds the library (or the page walk and the classification) for several
// seconds here, and the service's own render for minutes at their full size.
TEST(PdfHelper, ARunPastItsCpuTimeEndsWithTheTimeOutText) {
  const TempDir scratch;
  PdfHelperConfig hurried = realHelper();
  hurried.cpu_time = 1s;
  const fs::path png = scratch / "out.png";
  struct Case {
    const char* what;
    std::string pdf;
    bool render;
  };
  const std::vector<Case> cases = {
      {"crossing lines on a Letter page",
       test_support::crossingLinesPdf(8000, 612, 792, CrossingLinesHost::page), true},
      {"crossing lines on a tall page",
       test_support::crossingLinesPdf(2000, 72, 14400, CrossingLinesHost::page), true},
      {"crossing lines in a tiling pattern cell",
       test_support::crossingLinesPdf(8000, 612, 792, CrossingLinesHost::tiling_pattern), true},
      {"crossing lines in a Type 3 glyph",
       test_support::crossingLinesPdf(8000, 612, 792, CrossingLinesHost::type3_glyph), true},
      {"rows of jittered one-glyph numbers", test_support::jitteredDigitRowsPdf(65, 7000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path pdf = writePdf(scratch, "hostile.pdf", c.pdf);
    // A sound one-page PDF, read here in a moment.
    ASSERT_EQ(inspectPdf(pdf).page_count, 1);
    const auto started = std::chrono::steady_clock::now();
    if (c.render) {
      EXPECT_EQ(thrownBy([&] { renderPdfPageInHelper(hurried, pdf, 0, 300.0, png); }),
                invalid("PDF library could not render PDF page 0"));
    } else {
      EXPECT_EQ(thrownBy([&] { extractVectorDimensionsInHelper(hurried, pdf, 0, 300.0, "d"); }),
                invalid("PDF library could not read PDF page 0"));
    }
    // Its second of CPU time ended it, no failure of another kind: a run
    // takes about as much wall time as CPU time (the kernel counts CPU time
    // in whole ticks, so a little less is possible). The upper bound only
    // tells an end from a hang.
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 800ms);
    EXPECT_LT(took, hangBound(30s));
    EXPECT_FALSE(fs::exists(png));
    expectNoChildLeft();
  }
}

TEST(PdfHelper, EveryOtherEndingIsTheTimeOutText) {
  const TempDir scratch;
  PdfHelperConfig helper = fakeHelper();
  helper.cpu_time = 1s;
  helper.run_time = 2s;
  const fs::path png = scratch / "out.png";
  for (const std::string mode : {"killed", "crashed", "silent", "sleeper", "spinner", "cut",
                                 "trailing", "oversized", "wrong_size", "unhappy", "garbage"}) {
    SCOPED_TRACE(mode);
    const fs::path pdf = writePdf(scratch, mode + ".pdf", "%PDF-1.7\n");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(thrownBy([&] { renderPdfPageInHelper(helper, pdf, 3, 72.0, png); }),
              invalid("PDF library could not render PDF page 3"));
    EXPECT_EQ(thrownBy([&] { extractVectorDimensionsInHelper(helper, pdf, 4, 72.0, "d"); }),
              invalid("PDF library could not read PDF page 4"));
    // The same in every build: two runs that kept the default run time (60 s
    // each) instead of the configured one must not pass.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_FALSE(fs::exists(png));
    expectNoChildLeft();
  }
}

TEST(PdfHelper, RunsAloneUnderItsLimits) {
  const TempDir scratch;
  const fs::path pdf = writePdf(scratch, "limits.pdf", "%PDF-1.7\n");
  // Descriptors the caller holds open reach no run.
  std::ofstream held(scratch / "held.txt");
  const std::string expected_address_space =
      kPdfHelperAddressSpaceLimited ? std::to_string(kPdfHelperAddressSpaceBytes) : "-1";
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { extractVectorDimensionsInHelper(fakeHelper(), pdf, 0, 300.0, "d"); }),
            "cpu 20 as " + expected_address_space + " core 0 death " +
                std::to_string(SIGKILL) + " leader 1 descriptors 0");
}

TEST(PdfHelper, NothingARunStartedOutlivesIt) {
  const TempDir scratch;
  const fs::path pdf = writePdf(scratch, "lingering.pdf", "%PDF-1.7\n");
  // What the helper left holds its output open; the helper's end ends it.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(thrownBy([&] { extractVectorDimensionsInHelper(fakeHelper(), pdf, 0, 300.0, "d"); }),
            invalid("lingering"));
  // The same in every build: below the run time (60 s), which would have
  // ended a read that waited for the output to close.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const pid_t left = static_cast<pid_t>(std::stol(readFileBytes(scratch / "lingering.pdf.pid")));
  EXPECT_TRUE(test_support::processEndsWithin(left, hangBound(10s)));
  expectNoChildLeft();
}

TEST(PdfHelper, ARenderAtThePixelCapTravelsWhole) {
  const TempDir scratch;
  // 28284 points at 36 DPI are 14142 pixels: 199 996 164 pixels, 800 MB.
  test_support::PdfFixture pdf;
  pdf.addPage({28284, 28284, "0 0 0 rg 0 0 100 100 re f\n", ""});
  const fs::path path = writePdf(scratch, "poster.pdf", pdf.bytes());
  const PdfRenderedPixels pixels = renderPdfPixelsInHelper(realHelper(), path, 0, 36.0);
  ASSERT_EQ(pixels.width_px, 14142);
  ASSERT_EQ(pixels.height_px, 14142);
  const BgraRows rows = pixels.rows();
  const auto pixel = [&rows](int x, int y) {
    const std::uint8_t* p = rows.data + static_cast<std::size_t>(y) * rows.stride + 4 * x;
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // The black square at the bottom-left corner, white everywhere else.
  EXPECT_EQ(pixel(0, 14141), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(49, 14092), (std::vector<int>{0, 0, 0, 255}));
  EXPECT_EQ(pixel(51, 14141), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(14141, 0), (std::vector<int>{255, 255, 255, 255}));
}

TEST(PdfHelper, AMissingProgramIsNamed) {
  const TempDir scratch;
  test_support::writeFileBytes(scratch / "plain", "#!/bin/sh\n");
  for (const fs::path& program : {scratch / "absent", scratch.path(), scratch / "plain"}) {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { requirePdfHelper(program); }),
              "PDF render helper is missing: " + program.string());
  }
  EXPECT_NO_THROW(requirePdfHelper(RAVO_PDF_HELPER_PATH));
}

}  // namespace
}  // namespace ravo

/*
 * Tests the in-process PDF layer. It covers what inspectPdf counts on each page by kind, how
 * countPdfPages reads the page count, every load refusal and its exact text, the rounding in
 * pdfPixelSize, and the checks renderPdfPage makes on DPI, page index, pixel cap and output path
 * before and after drawing. Each test writes fixture bytes into a TempDir and reads them back
 * through the public calls. Counts and expectCounts compare one PdfPageInfo field by field.
 * tallyInk maps each dark pixel of a rendered PNG back to page points, to prove ink lands only
 * where the sheet draws. The last test drives inspection, rendering and vector walking from four
 * threads and checks every result against a baseline.
 */
#include "intake/pdf/pdf_document.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "intake/pdf/pdf_library.h"
#include "intake/pdf/pdf_page_walk.h"
#include "intake/pdf/pdf_preview.h"
#include "intake/raster/raster_image.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/vector/page_vectors_fixture.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::hangBound;
using test_support::PdfFixture;
using test_support::TempDir;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// Every operation under test takes a path, so fixtures are written to a real file in the scratch
// directory; tests reuse names such as "page.pdf" for successive cases.
fs::path writePdf(const TempDir& scratch, const std::string& name, const std::string& bytes) {
  const fs::path path = scratch / name;
  test_support::writeFileBytes(path, bytes);
  return path;
}

// Fields follow expectCounts' order, so a brace list like {10, 6, 5, 0, 0, 1, 0, true} reads:
// objects, text, path, image, other, invisible, undecodable, vector.
struct Counts {
  std::int32_t objects;
  std::int32_t text;
  std::int32_t path;
  std::int32_t image;
  std::int32_t other;
  std::int32_t invisible;
  std::int32_t undecodable;
  bool vector;
};

// EXPECT rather than ASSERT, so every mismatched field is reported in one run instead of only the
// first.
void expectCounts(const PdfPageInfo& info, const Counts& expected) {
  EXPECT_EQ(info.object_count, expected.objects);
  EXPECT_EQ(info.text_objects, expected.text);
  EXPECT_EQ(info.path_objects, expected.path);
  EXPECT_EQ(info.image_objects, expected.image);
  EXPECT_EQ(info.other_objects, expected.other);
  EXPECT_EQ(info.invisible_text_objects, expected.invisible);
  EXPECT_EQ(info.undecodable_text_objects, expected.undecodable);
  EXPECT_EQ(info.has_vector_content, expected.vector);
}

TEST(InspectPdf, DrawingSheetFacts) {
  const TempDir scratch;
  const PdfInspection inspection =
      inspectPdf(writePdf(scratch, "sheet.pdf", test_support::drawingSheetPdf()));
  EXPECT_EQ(inspection.page_count, 1);
  EXPECT_TRUE(inspection.any_vector_content);
  ASSERT_EQ(inspection.pages.size(), 1u);
  const PdfPageInfo& page = inspection.pages[0];
  EXPECT_EQ(page.page_index, 0u);
  // 612 x 792 points is US Letter; later tests derive pixel sizes from these two numbers.
  EXPECT_EQ(page.width_pt, 612.0);
  EXPECT_EQ(page.height_pt, 792.0);
  // Three show-text operators in one block are three objects; the form is one
  // top-level object whose line and text count by kind.
  expectCounts(page, {10, 6, 5, 0, 0, 1, 0, true});
}

// any_vector_content is true for the document although page 1 holds only an image: page 0's path
// is enough.
TEST(InspectPdf, TwoPagesInPageOrder) {
  const TempDir scratch;
  const PdfInspection inspection =
      inspectPdf(writePdf(scratch, "two.pdf", test_support::twoPagePdf()));
  EXPECT_EQ(inspection.page_count, 2);
  EXPECT_TRUE(inspection.any_vector_content);
  ASSERT_EQ(inspection.pages.size(), 2u);
  EXPECT_EQ(inspection.pages[0].page_index, 0u);
  expectCounts(inspection.pages[0], {1, 0, 1, 0, 0, 0, 0, true});
  EXPECT_EQ(inspection.pages[1].page_index, 1u);
  EXPECT_EQ(inspection.pages[1].width_pt, 595.0);
  EXPECT_EQ(inspection.pages[1].height_pt, 842.0);
  expectCounts(inspection.pages[1], {1, 0, 0, 1, 0, 0, 0, false});
}

// The image counts as image and the shading as other; neither sets has_vector_content.
TEST(InspectPdf, ImageAndShadingAreNoVectorContent) {
  const TempDir scratch;
  const PdfInspection inspection =
      inspectPdf(writePdf(scratch, "image.pdf", test_support::imageOnlyPdf()));
  EXPECT_FALSE(inspection.any_vector_content);
  // The clip path painted with "n" is no object.
  expectCounts(inspection.pages.at(0), {2, 0, 0, 1, 1, 0, 0, false});
}

// Object count stays 1 while text and path each count 1: the form is the one top-level object, and
// by kind only what it draws is counted.
TEST(InspectPdf, FormCountsWhatItHoldsNotItself) {
  const TempDir scratch;
  expectCounts(
      inspectPdf(writePdf(scratch, "page.pdf", test_support::countedFormsPdf(false))).pages.at(0),
      {1, 1, 1, 0, 0, 0, 0, true});
  // A form inside a form counts at any depth, once per use.
  expectCounts(
      inspectPdf(writePdf(scratch, "page.pdf", test_support::countedFormsPdf(true))).pages.at(0),
      {1, 2, 2, 0, 0, 0, 0, true});
}

// Forms that draw themselves, directly or through each other, must end; each form's content is
// counted once rather than looping.
TEST(InspectPdf, FormsThatDrawThemselvesAreReadOnce) {
  const TempDir scratch;
  const PdfInspection inspection =
      inspectPdf(writePdf(scratch, "page.pdf", test_support::selfDrawingFormsPdf()));
  // Self: its line once. Ping: Pong's text once, Ping's line once.
  expectCounts(inspection.pages.at(0), {2, 1, 2, 0, 0, 0, 0, true});
}

TEST(PdfPageObjectLimit, FormsThatMultiplyAreRefusedBeforeTheyExhaustMemory) {
  const TempDir scratch;
  // Thirty levels of forms that each draw the next twice stand for 2^30
  // lines: read in full they take tens of gigabytes. Through the page
  // content or through an annotation's appearance, every operation stops
  // at the limit. Each call builds about a million objects first (seconds
  // on a busy machine), so the bound is generous; the unlimited read ends
  // only when memory does.
  for (const bool in_annotation : {false, true}) {
    SCOPED_TRACE(in_annotation ? "annotation" : "page content");
    const fs::path path =
        writePdf(scratch, "fan.pdf", test_support::formFanOutPdf(30, in_annotation));
    // The same refusal text is expected whichever operation and whichever host (page content or
    // annotation) reaches the limit first.
    const std::string expected = "PDF page 0 has more than 1000000 objects";
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"inspect", [&] { inspectPdf(path); }},
        {"render", [&] { renderPdfPage(path, 0, 36.0, scratch / "fan.png"); }},
        {"walk", [&] { extractPdfPageVectors(path, 0, 300.0); }},
    };
    for (const auto& [name, operation] : operations) {
      SCOPED_TRACE(name);
      const auto started = std::chrono::steady_clock::now();
      // thrownMessage yields the text of the std::invalid_argument the call threw, so a different
      // class or no throw fails this comparison.
      EXPECT_EQ(thrownMessage<std::invalid_argument>(operation), expected);
      // hangBound widens the 60 s bound for slower builds; it only tells a stop at the limit from
      // a read that runs until memory is gone.
      EXPECT_LT(std::chrono::steady_clock::now() - started, hangBound(std::chrono::seconds(60)));
    }
    // A refused render must not leave a partial PNG behind.
    EXPECT_FALSE(fs::exists(scratch / "fan.png"));
  }
}

// Page 0 nests forms 65 deep, one past the 64 limit, so inspectPdf refuses it; countPdfPages still
// answers 3 because it never loads a page.
TEST(CountPdfPages, ReadsTheCountWithoutLoadingAPage) {
  const TempDir scratch;
  // The first page is refused as soon as it is loaded.
  const fs::path refused =
      writePdf(scratch, "refused.pdf",
               test_support::nestedFormsPdf(65, test_support::FormNesting::own_resources, 2));
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { inspectPdf(refused); }),
            "PDF page 0 nests forms deeper than 64 levels");
  EXPECT_EQ(countPdfPages(refused), 3);

  // A PdfFixture with no pages added yields a well-formed file whose page count is zero.
  PdfFixture no_pages;
  const fs::path zero = writePdf(scratch, "zero.pdf", no_pages.bytes());
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { countPdfPages(zero); }),
            "PDF input contains no pages: " + zero.string());
  const fs::path text = writePdf(scratch, "text.pdf", "not a PDF");
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { countPdfPages(text); }),
            "Cannot load PDF input '" + text.string() + "': format error");
}

// Of 8 text objects, 3 are invisible and 5 undecodable; an object can fall in both, so the two
// need not sum to the total.
TEST(InspectPdf, InvisibleAndUndecodableTexts) {
  const TempDir scratch;
  // An invisible empty text counts in both; a render mode outside 0 to 7 is
  // unknown, so undecodable, and not invisible.
  expectCounts(inspectPdf(writePdf(scratch, "page.pdf", test_support::textModesPdf())).pages.at(0),
               {8, 8, 0, 0, 0, 3, 5, true});
}

TEST(InspectPdf, RefusesWhatItCannotRead) {
  const TempDir scratch;
  const std::string sheet = test_support::drawingSheetPdf();
  std::string unknown_handler = PdfFixture().bytes(std::string("secret"));
  // "/Standard" and "/Acmeseal" are both 9 bytes, so the swap keeps every byte offset in the
  // file's cross-reference data valid; only the security handler name changes.
  unknown_handler.replace(unknown_handler.find("/Standard"), 9, "/Acmeseal");
  PdfFixture no_pages;
  struct Case {
    const char* name;
    std::string bytes;
    // '@' marks where the written file's path goes; the first '@' is replaced below.
    std::string expected;  // after the path's place is filled in
  };
  const std::vector<Case> cases = {
      {"empty.pdf", "", "PDF input is empty: @"},
      {"text.pdf", "this is not a PDF\n", "Cannot load PDF input '@': format error"},
      {"encrypted.pdf", PdfFixture().bytes(std::string("secret")),
       "Cannot load PDF input '@': password required or incorrect"},
      {"acme.pdf", unknown_handler, "Cannot load PDF input '@': unsupported security scheme"},
      {"zero.pdf", no_pages.bytes(), "PDF input contains no pages: @"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = writePdf(scratch, c.name, c.bytes);
    std::string expected = c.expected;
    expected.replace(expected.find('@'), 1, path.string());
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { inspectPdf(path); }), expected);
  }

  // Failing to open the file is a std::runtime_error, while content the library refuses is
  // std::invalid_argument; callers can tell the two apart by class.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { inspectPdf(scratch / "missing.pdf"); }),
            "Cannot open PDF input: " + (scratch / "missing.pdf").string());
  // Opening a directory as a file fails at the open.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { inspectPdf(scratch.path()); }),
            "Cannot open PDF input: " + scratch.path().string());
}

// Codes 0 to 6 each have a name; any other value is formatted with its number, up to the largest
// uint32 value 4294967295 with no wrap.
TEST(PdfErrorText, NamesEveryLoadFailure) {
  const std::vector<std::string> texts = {"success",
                                          "unknown error",
                                          "file error",
                                          "format error",
                                          "password required or incorrect",
                                          "unsupported security scheme",
                                          "page error",
                                          "unrecognized error code 7"};
  for (std::uint32_t code = 0; code < texts.size(); ++code) {
    EXPECT_EQ(pdfErrorText(code), texts[code]);
  }
  EXPECT_EQ(pdfErrorText(4294967295u), "unrecognized error code 4294967295");
}

// Both cuts keep the header: half the bytes, and everything before the last "xref" keyword.
TEST(InspectPdf, CutFilesEndAsAResultOrALoadRefusal) {
  // Which cut files the library repairs, and how far, is its own: what we
  // guarantee is a readable result or one of our load refusals.
  const TempDir scratch;
  const std::string sheet = test_support::drawingSheetPdf();
  const std::vector<std::pair<const char*, std::string>> cuts = {
      {"half.pdf", sheet.substr(0, sheet.size() / 2)},
      {"before-xref.pdf", sheet.substr(0, sheet.rfind("xref"))},
  };
  for (const auto& [name, bytes] : cuts) {
    SCOPED_TRACE(name);
    const fs::path path = writePdf(scratch, name, bytes);
    // Any refusal is accepted if it is one of ours: no pages, page 0 failing to load, or a load
    // failure with any library code from 1 to 6.
    std::vector<std::string> refusals = {"PDF input contains no pages: " + path.string(),
                                         "Cannot load PDF page 0: page error"};
    for (std::uint32_t code = 1; code <= 6; ++code) {
      refusals.push_back("Cannot load PDF input '" + path.string() + "': " + pdfErrorText(code));
    }
    // Another exception class, such as std::runtime_error, is not caught here and fails the test.
    try {
      const PdfInspection inspection = inspectPdf(path);
      EXPECT_GE(inspection.page_count, 1);
      EXPECT_EQ(inspection.pages.size(), static_cast<std::size_t>(inspection.page_count));
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::find(refusals.begin(), refusals.end(), error.what()), refusals.end())
          << error.what();
    }
  }
}

// A file encrypted for the empty user password opens with no password given and reads like a plain
// one.
TEST(InspectPdf, EmptyUserPasswordOpensAnEncryptedFile) {
  const TempDir scratch;
  const PdfInspection inspection =
      inspectPdf(writePdf(scratch, "open.pdf", test_support::encryptedTextPdf()));
  expectCounts(inspection.pages.at(0), {1, 1, 0, 0, 0, 0, 0, true});
}

// Zero, negative and NaN sizes are each refused; the message carries the index passed in, 3, not
// anything read from a file.
TEST(SummarizePdfPage, RefusesAPageWithoutArea) {
  for (const auto& [width, height] :
       std::vector<std::pair<double, double>>{{0.0, 792.0}, {612.0, -1.0}, {std::nan(""), 792.0}}) {
    PdfPageModel page;
    page.width_pt = width;
    page.height_pt = height;
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { summarizePdfPage(page, 3); }),
              "PDF page 3 has invalid dimensions");
  }
}

TEST(PdfPixelSize, RoundsUpAndRefusesOutOfRange) {
  EXPECT_EQ(pdfPixelSize(612.0, 300.0), 2550);
  EXPECT_EQ(pdfPixelSize(792.0, 300.0), 3300);
  EXPECT_EQ(pdfPixelSize(0.1, 36.0), 1);
  EXPECT_EQ(pdfPixelSize(100.01, 72.0), 101);
  for (const double points :
       {0.0, -5.0, 1e9, std::numeric_limits<double>::infinity(), std::nan("")}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { pdfPixelSize(points, 600.0); }),
              "Requested PDF raster dimensions are outside integer range")
        << points;
  }
}

// Dark: the luminance every intake ink test uses, strictly below the bound.
bool isDark(std::uint32_t pixel) { return pixelLuminance(pixel) < 128.0; }

struct PixelRegion {
  const char* what;
  // These are x0, y0, x1, y1 in y-up points: inside() treats "top" as the lower y bound and
  // "bottom" as the upper.
  double left, top, right, bottom;  // points, y up: converted below
};

struct InkTally {
  std::vector<int> dark_in;  // dark pixels in each region
  int stray = 0;             // dark pixels in none
  // Stays true only if the top byte of every pixel is 0xFF, as in the solid 0xFF000000 and
  // 0xFFFFFFFF values checked below.
  bool opaque = true;
};

// Where a page rendered at `dpi` from a `page_height_pt` page puts its ink.
InkTally tallyInk(const RgbaImage& image, const std::vector<PixelRegion>& regions, double dpi,
                  double page_height_pt) {
  // s is pixels per point, e.g. 300 / 72 = 4.1667.
  const double s = dpi / 72.0;
  const auto inside = [&](const PixelRegion& r, int x, int y) {
    const double px = (x + 0.5) / s;
    // Pixel rows count down from the top of the page, so the y of a pixel centre is flipped: row 0
    // at 300 DPI maps to 792 - 0.12 = 791.88 points.
    const double py = page_height_pt - (y + 0.5) / s;
    return px >= r.left && px <= r.right && py >= r.top && py <= r.bottom;
  };
  InkTally tally;
  tally.dark_in.assign(regions.size(), 0);
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // Row-major layout; y is widened before the multiply so large images do not overflow int.
      const std::uint32_t pixel = image.pixels[static_cast<std::size_t>(y) * image.width + x];
      tally.opaque = tally.opaque && (pixel >> 24) == 0xFF;
      if (!isDark(pixel)) {
        continue;
      }
      bool placed = false;
      // A pixel inside overlapping regions counts in each of them; it is stray only when no region
      // holds it.
      for (std::size_t i = 0; i < regions.size(); ++i) {
        if (inside(regions[i], x, y)) {
          ++tally.dark_in[i];
          placed = true;
        }
      }
      tally.stray += placed ? 0 : 1;
    }
  }
  return tally;
}

// 612 and 792 points at 300 / 72 pixels per point give exactly 2550 x 3300.
TEST(RenderPdfPage, LetterAt300DpiInksExactlyWhereTheSheetDraws) {
  const TempDir scratch;
  const fs::path pdf = writePdf(scratch, "sheet.pdf", test_support::drawingSheetPdf());
  const fs::path png = scratch / "out" / "preview.png";
  const PdfRender render = renderPdfPage(pdf, 0, 300.0, png);
  EXPECT_EQ(render.width_px, 2550);
  EXPECT_EQ(render.height_px, 3300);
  EXPECT_EQ(render.dpi, 300.0);
  EXPECT_EQ(render.output_png, png);
  // Only that time was measured; no speed is required.
  EXPECT_GT(render.elapsed_ms, 0.0);
  expectCounts(render.page, {10, 6, 5, 0, 0, 1, 0, true});

  const RgbaImage image = loadRaster(png);
  ASSERT_EQ(image.width, 2550);
  ASSERT_EQ(image.height, 3300);

  // Where the sheet draws, in points (x0, y0, x1, y1, y up), with room for
  // line widths and glyph shapes.
  const std::vector<PixelRegion> drawn = {
      {"border left", 34, 34, 38, 758},    {"border right", 574, 34, 578, 758},
      {"border foot", 34, 34, 578, 38},    {"border head", 34, 754, 578, 758},
      {"line", 70, 142, 542, 146},         {"square", 400, 600, 500, 700},
      {"curved shape", 99, 399, 201, 501}, {"25", 99, 648, 130, 672},
      {"ABC", 299, 298, 350, 310},         {"form line", 299, 148, 401, 152},
      {"form F", 299, 168, 315, 186},
  };
  const InkTally ink = tallyInk(image, drawn, 300.0, 792.0);
  EXPECT_TRUE(ink.opaque);
  EXPECT_EQ(ink.stray, 0);
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    EXPECT_GT(ink.dark_in[i], 0) << drawn[i].what;
  }
  // The filled square is solid ink; the border's inside is paper.
  EXPECT_EQ(image.pixels[592 * 2550 + 1875], 0xFF000000u);
  // Row 1500, column 1275 maps to about (306.1, 431.9) points, inside the border where none of the
  // regions above draws.
  EXPECT_EQ(image.pixels[1500 * 2550 + 1275], 0xFFFFFFFFu);
}

// A printed annotation reaches the raster but is not a page object: inspection and the vector walk
// see nothing.
TEST(RenderPdfPage, AnnotationsPrintedWithThePageAreNoPageObjects) {
  const TempDir scratch;
  const fs::path pdf = writePdf(scratch, "annotated.pdf", test_support::printedAnnotationPdf());
  const fs::path png = scratch / "annotated.png";
  // At 72 DPI a point is a pixel: the square covers x 200-300, y 292-392.
  const PdfRender render = renderPdfPage(pdf, 0, 72.0, png);
  const Counts nothing{0, 0, 0, 0, 0, 0, 0, false};
  expectCounts(render.page, nothing);
  const RgbaImage image = loadRaster(png);
  ASSERT_EQ(image.width, 612);
  const InkTally ink = tallyInk(image, {{"square", 199, 399, 301, 501}}, 72.0, 792.0);
  // A 100 x 100 point square at 72 DPI covers 100 x 100 pixels; 98 x 98 allows for partly covered
  // edge rows and columns.
  EXPECT_GE(ink.dark_in[0], 98 * 98);
  EXPECT_EQ(ink.stray, 0);

  expectCounts(inspectPdf(pdf).pages.at(0), nothing);
  const PdfPageVectors vectors = extractPdfPageVectors(pdf, 0, 72.0);
  EXPECT_TRUE(vectors.texts.empty());
  EXPECT_TRUE(vectors.segments.empty());
}

// The layer hidden in the default view is still counted, both by the render and by inspectPdf, but
// draws nothing.
TEST(RenderPdfPage, ALayerTheDefaultViewHidesIsCountedButNotPrinted) {
  const TempDir scratch;
  const fs::path pdf = writePdf(scratch, "layer.pdf", test_support::hiddenLayerPdf());
  const fs::path png = scratch / "layer.png";
  const PdfRender render = renderPdfPage(pdf, 0, 72.0, png);
  // The marked-content sequence adds nothing of its own; the layer's form is
  // one top-level object whose line and text count by kind.
  const Counts every_object{7, 4, 3, 1, 0, 1, 0, true};
  expectCounts(render.page, every_object);
  const PdfInspection inspection = inspectPdf(pdf);
  EXPECT_TRUE(inspection.any_vector_content);
  expectCounts(inspection.pages.at(0), every_object);
  // Only what lies outside the layer reaches the preview: the layer's black
  // image, line and texts would all leave ink.
  const std::vector<PixelRegion> visible = {{"40", 99, 648, 130, 672}, {"line", 70, 142, 542, 146}};
  // Any ink from the hidden layer would land outside both regions and show up as stray.
  const InkTally ink = tallyInk(loadRaster(png), visible, 72.0, 792.0);
  EXPECT_EQ(ink.stray, 0);
  for (std::size_t i = 0; i < visible.size(); ++i) {
    EXPECT_GT(ink.dark_in[i], 0) << visible[i].what;
  }
}

TEST(RenderPdfPage, DpiRangeIsCheckedBeforeTheFileIsRead) {
  const TempDir scratch;
  const fs::path missing = scratch / "missing.pdf";
  for (const double dpi : {35.9, 600.1, std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { renderPdfPage(missing, 0, dpi, scratch / "out.png"); }),
              "PDF raster DPI must be between 36 and 600")
        << dpi;
  }
  // A one-inch page keeps the 600 DPI render small.
  PdfFixture inch;
  // A 72 x 36 point page is 36 x 18 pixels at 36 DPI and 600 x 300 at 600 DPI, so both ends of the
  // range stay cheap.
  inch.addPage({72, 36, "0 0 m 72 36 l S\n", ""});
  const fs::path pdf = writePdf(scratch, "inch.pdf", inch.bytes());
  const PdfRender low = renderPdfPage(pdf, 0, 36.0, scratch / "low.png");
  EXPECT_EQ(low.width_px, 36);
  EXPECT_EQ(low.height_px, 18);
  const PdfRender high = renderPdfPage(pdf, 0, 600.0, scratch / "high.png");
  EXPECT_EQ(high.width_px, 600);
  EXPECT_EQ(high.height_px, 300);
}

TEST(RenderPdfPage, PageIndexMustNameAPage) {
  const TempDir scratch;
  const fs::path two = writePdf(scratch, "two.pdf", test_support::twoPagePdf());
  EXPECT_EQ(renderPdfPage(two, 1, 72.0, scratch / "second.png").width_px, 595);
  // Both -1 and the page count itself are outside the half-open range [0, 2).
  for (const std::int32_t index : {-1, 2}) {
    EXPECT_EQ(thrownMessage<std::out_of_range>(
                  [&] { renderPdfPage(two, index, 72.0, scratch / "x.png"); }),
              "PDF page index " + std::to_string(index) + " is outside [0, 2)");
  }
  // Rendering a zero-page file is an index error, unlike inspectPdf, which refuses such a file as
  // having no pages.
  const fs::path zero = writePdf(scratch, "zero.pdf", PdfFixture().bytes());
  EXPECT_EQ(
      thrownMessage<std::out_of_range>([&] { renderPdfPage(zero, 0, 72.0, scratch / "x.png"); }),
      "PDF page index 0 is outside [0, 0)");
  EXPECT_FALSE(fs::exists(scratch / "x.png"));
}

TEST(RenderPdfPage, RefusesAnOversizedRenderBeforeAllocatingIt) {
  const TempDir scratch;
  struct Case {
    double side_pt;
    double dpi;
    std::string size;
  };
  // 16667 x 16667 is just past the cap; 120000 x 120000 would need 57 GB.
  for (const Case& c : {Case{2000, 600, "16667 x 16667"}, Case{14400, 600, "120000 x 120000"}}) {
    PdfFixture pdf;
    pdf.addPage({c.side_pt, c.side_pt, "0 0 m 10 10 l S\n", ""});
    const fs::path path = writePdf(scratch, "huge.pdf", pdf.bytes());
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { renderPdfPage(path, 0, c.dpi, scratch / "huge.png"); }),
              "PDF page 0 would render to " + c.size +
                  " pixels, more than the 200000000 pixel limit: " + path.string());
    EXPECT_FALSE(fs::exists(scratch / "huge.png"));
  }
  // The same page at a lower resolution is within the cap.
  PdfFixture pdf;
  // The same 2000 point page at 36 DPI is 1000 x 1000 pixels, far under the cap.
  pdf.addPage({2000, 2000, "0 0 m 10 10 l S\n", ""});
  const PdfRender render =
      renderPdfPage(writePdf(scratch, "big.pdf", pdf.bytes()), 0, 36.0, scratch / "big.png");
  EXPECT_EQ(render.width_px, 1000);
}

TEST(RenderPdfPage, OutputFailuresNameThePreview) {
  const TempDir scratch;
  const fs::path pdf = writePdf(scratch, "sheet.pdf", test_support::inkProbePdf(""));
  // A plain file where a directory is needed makes directory creation fail.
  test_support::writeFileBytes((scratch / "blocker"), "a file where a directory is needed");
  std::error_code expected_error;
  // The expected text is taken from the same failing call, so the test does not depend on the
  // platform's wording.
  fs::create_directories(scratch / "blocker" / "sub", expected_error);
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { renderPdfPage(pdf, 0, 36.0, scratch / "blocker" / "sub" / "p.png"); }),
            "Cannot create PDF raster output directory: " + expected_error.message());
  // A directory at the output path lets directory creation succeed but makes the save fail, which
  // tests the second message.
  fs::create_directories(scratch / "taken.png");
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { renderPdfPage(pdf, 0, 36.0, scratch / "taken.png"); }),
            "OCCT could not save PDF raster output: " + (scratch / "taken.png").string());
}

TEST(PdfOperations, ConcurrentCallersAreServedOneAtATime) {
  const TempDir scratch;
  const fs::path sheet = writePdf(scratch, "sheet.pdf", test_support::drawingSheetPdf());
  const fs::path plate = writePdf(scratch, "plate.pdf", test_support::dimensionedPlatePdf(true));
  // The baseline is read before any thread starts, so it comes from a single caller.
  const PdfPageVectors expected = extractPdfPageVectors(plate, 0, 300.0);
  // Atomic because all four threads add to it at once; it counts wrong results and exceptions
  // alike.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        try {
          // Even threads walk the plate's vectors while odd threads inspect and render the sheet,
          // so different operations overlap.
          if (t % 2 == 0) {
            const PdfPageVectors vectors = extractPdfPageVectors(plate, 0, 300.0);
            wrong += test_support::textsOf(vectors) == test_support::textsOf(expected) ? 0 : 1;
          } else {
            wrong += inspectPdf(sheet).pages.at(0).text_objects == 6 ? 0 : 1;
            // Each odd thread writes its own PNG, so concurrent renders never share an output
            // file.
            const fs::path png = scratch / ("thread" + std::to_string(t) + ".png");
            // 612 points at 36 DPI is 612 * 36 / 72 = 306 pixels wide.
            wrong += renderPdfPage(sheet, 0, 36.0, png).width_px == 306 ? 0 : 1;
          }
        } catch (const std::exception&) {
          ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ravo

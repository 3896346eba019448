/*
 * Tests extractVectorDimensions, which walks one PDF page into text items and reads dimension
 * values from them into a response that carries the given drawing id. Each test writes a fixture
 * PDF into a temporary directory. Where boxes matter, the expected boxes come from the walked
 * vectors, either a separate extractPdfPageVectors call or the ones the result returns, so each
 * reading is tied to the walk's geometry. Missing unit evidence and the absence of readings are
 * reported as error strings in the response, while bad arguments and unreadable files throw.
 */
#include "intake/pdf/pdf_vector_extraction.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/pdf/pdf_page_walk.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/vector/page_vectors_fixture.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::thrownMessage;

// Both strings must match the extraction's texts exactly, because the tests compare whole error
// lists.
const std::string kUnitsError = "vector text did not provide explicit millimeter unit evidence";
const std::string kNoReadingError = "no supported vector dimension text was found";

// Every call writes drawing.pdf in the given directory, so a second call in the same directory
// replaces the first file.
fs::path writePdf(const TempDir& scratch, const std::string& bytes) {
  const fs::path path = scratch / "drawing.pdf";
  test_support::writeFileBytes(path, bytes);
  return path;
}

// Returns the first item whose text matches exactly. Throwing when nothing matches turns a missing
// item into a test failure rather than a reference to nothing.
const TextItem& itemWithText(const PdfPageVectors& vectors, const std::string& text) {
  for (const TextItem& item : vectors.texts) {
    if (item.text == text) {
      return item;
    }
  }
  throw std::runtime_error("no text item " + text);
}

TEST(ExtractVectorDimensions, PlateReadingsInReadingOrderWithVerifiedUnits) {
  const TempDir scratch;
  const fs::path pdf = writePdf(scratch, test_support::dimensionedPlatePdf(true));
  const VectorDimensionExtraction result = extractVectorDimensions(pdf, 0, 300.0, "plate-9");
  // The walk on its own, to compare boxes: the glyphs of 12.5 are four items.
  const PdfPageVectors walked = extractPdfPageVectors(pdf, 0, 300.0);
  ASSERT_EQ(test_support::textsOf(walked),
            (std::vector<std::string>{"25",
                                      "\xC3\x98"
                                      "8",
                                      "1", "2", ".", "5", "DIMENSIONS IN MM"}));

  // This plate is built with true and holds the DIMENSIONS IN MM text; the variant built with
  // false, tested below, is not verified.
  EXPECT_TRUE(result.millimeter_units_verified);
  EXPECT_EQ(result.response.drawing_id, "plate-9");
  EXPECT_FALSE(result.response.dimension_graph.has_value());
  EXPECT_TRUE(result.response.errors.empty());
  ASSERT_EQ(result.response.readings.size(), 3u);
  struct Expected {
    const char* id;
    double value;
    SourceBox box;
  };
  // The four glyph items of 12.5 join into one reading whose box runs from the left edge of "1" to
  // the right edge of "5".
  SourceBox joined = itemWithText(walked, "1").box;
  const SourceBox& last = itemWithText(walked, "5").box;
  joined.width = last.x + last.width - joined.x;
  // Readings are numbered vector_1 to vector_3 in reading order: 25, then Ø8, then 12.5.
  const Expected expected[] = {
      {"vector_1", 25.0, itemWithText(walked, "25").box},
      {"vector_2", 8.0,
       itemWithText(walked,
                    "\xC3\x98"
                    "8")
           .box},
      {"vector_3", 12.5, joined},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].id);
    const DimensionReading& reading = result.response.readings[i];
    EXPECT_EQ(reading.constraint_id, expected[i].id);
    EXPECT_EQ(reading.value, expected[i].value);
    // Values read straight from source text carry confidence 1.0.
    EXPECT_EQ(reading.confidence, 1.0);
    EXPECT_EQ(reading.origin, ReadingOrigin::source_text);
    EXPECT_DOUBLE_EQ(reading.source_bbox.x, expected[i].box.x);
    EXPECT_DOUBLE_EQ(reading.source_bbox.width, expected[i].box.width);
  }
  // The joined number's box covers every glyph's box vertically too.
  for (const char* glyph : {"1", "2", ".", "5"}) {
    const SourceBox& box = itemWithText(walked, glyph).box;
    EXPECT_LE(result.response.readings[2].source_bbox.y, box.y) << glyph;
    EXPECT_GE(
        result.response.readings[2].source_bbox.y + result.response.readings[2].source_bbox.height,
        box.y + box.height)
        << glyph;
  }
  // The result's own vectors hold four texts, while the separate walk above has eight items.
  EXPECT_EQ(result.candidates.size(), 4u);
  EXPECT_EQ(result.vectors.texts.size(), 4u);
  // The walk's time, and the classification's on top of it.
  EXPECT_GT(result.vectors.elapsed_ms, 0.0);
  EXPECT_GT(result.elapsed_ms, result.vectors.elapsed_ms);
}

TEST(ExtractVectorDimensions, PlateWithoutUnitNoteKeepsReadingsAndSaysWhy) {
  const TempDir scratch;
  const VectorDimensionExtraction result = extractVectorDimensions(
      writePdf(scratch, test_support::dimensionedPlatePdf(false)), 0, 300.0, "plate-9");
  EXPECT_FALSE(result.millimeter_units_verified);
  EXPECT_EQ(result.response.readings.size(), 3u);
  EXPECT_EQ(result.response.errors, (std::vector<std::string>{kUnitsError}));
}

TEST(ExtractVectorDimensions, DimensionsOnALayerTheDefaultViewHidesAreRead) {
  const TempDir scratch;
  const VectorDimensionExtraction result = extractVectorDimensions(
      writePdf(scratch, test_support::hiddenLayerPdf()), 0, 300.0, "layer-1");
  // The result returns the vectors it walked, so boxes are compared without a second walk.
  const PdfPageVectors& walked = result.vectors;
  ASSERT_EQ(test_support::textsOf(walked), (std::vector<std::string>{"40", "25", "ghost", "12"}));
  struct Expected {
    const char* id;
    double value;
    const char* text;
  };
  // "25" lies in the layer, "12" in the layer's form.
  const Expected expected[] = {
      {"vector_1", 40.0, "40"}, {"vector_2", 25.0, "25"}, {"vector_3", 12.0, "12"}};
  ASSERT_EQ(result.response.readings.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].id);
    const DimensionReading& reading = result.response.readings[i];
    EXPECT_EQ(reading.constraint_id, expected[i].id);
    EXPECT_EQ(reading.value, expected[i].value);
    EXPECT_EQ(reading.origin, ReadingOrigin::source_text);
    // Each reading made from one text item keeps that item's box unchanged in all four values.
    const SourceBox& box = itemWithText(walked, expected[i].text).box;
    EXPECT_DOUBLE_EQ(reading.source_bbox.x, box.x);
    EXPECT_DOUBLE_EQ(reading.source_bbox.y, box.y);
    EXPECT_DOUBLE_EQ(reading.source_bbox.width, box.width);
    EXPECT_DOUBLE_EQ(reading.source_bbox.height, box.height);
  }
  // The readings are kept even though units stay unverified, and the units error is the only
  // error.
  EXPECT_FALSE(result.millimeter_units_verified);
  EXPECT_EQ(result.response.errors, (std::vector<std::string>{kUnitsError}));
}

TEST(ExtractVectorDimensions, ImageOnlyPageGivesNothing) {
  const TempDir scratch;
  const VectorDimensionExtraction result =
      extractVectorDimensions(writePdf(scratch, test_support::imageOnlyPdf()), 0, 300.0, "scan-1");
  // With nothing to read, both errors appear, units first and then missing readings; the page
  // summary still counts the image.
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_TRUE(result.response.readings.empty());
  EXPECT_FALSE(result.millimeter_units_verified);
  EXPECT_EQ(result.response.errors, (std::vector<std::string>{kUnitsError, kNoReadingError}));
  EXPECT_FALSE(result.vectors.page.has_vector_content);
  EXPECT_EQ(result.vectors.page.image_objects, 1);
}

TEST(ExtractVectorDimensions, ReadingFailuresPassThrough) {
  const TempDir scratch;
  // The DPI is checked before the file: x.pdf does not exist, yet the DPI error is the one thrown.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { extractVectorDimensions(scratch / "x.pdf", 0, 30.0, "d"); }),
            "PDF text coordinate DPI must be between 36 and 600");
  // An empty file is refused as std::invalid_argument naming the path.
  const fs::path empty = writePdf(scratch, "");
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([&] { extractVectorDimensions(empty, 0, 300.0, "d"); }),
      "PDF input is empty: " + empty.string());
  const fs::path plate = writePdf(scratch, test_support::dimensionedPlatePdf(true));
  // The plate has one page, so index 1 is outside [0, 1).
  EXPECT_EQ(
      thrownMessage<std::out_of_range>([&] { extractVectorDimensions(plate, 1, 300.0, "d"); }),
      "PDF page index 1 is outside [0, 1)");
}

}  // namespace
}  // namespace ravo

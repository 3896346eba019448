/*
 * Tests classifyVectorDimensions, which turns a page's text items into candidates, readings
 * numbered vector_1 upward, errors and a millimetre-units flag. It also carries the page vectors,
 * with split glyphs joined, and the elapsed time. Items are often listed out of reading order, so
 * the expected order shows the sorting. The expected error list is: messages for unsupported
 * dimensions in reading order, then the unit error when no evidence is found, then the no-reading
 * error when no reading is made.
 */
#include "intake/vector/vector_dimensions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fixtures/vector/page_vectors_fixture.h"

namespace ravo {
namespace {

using test_support::letterPage;
using test_support::textAt;
using test_support::textsOf;

// Errors are compared as whole strings, so any change to the extraction's wording has to be made
// here too.
const std::string kUnitsError = "vector text did not provide explicit millimeter unit evidence";
const std::string kNoReadingError = "no supported vector dimension text was found";

// Every reading taken from page text is expected to carry confidence 1.0 and the source_text
// origin. The value is compared exactly, not within a tolerance.
void expectReading(const DimensionReading& reading, const std::string& id, double value,
                   const SourceBox& box) {
  SCOPED_TRACE(id);
  EXPECT_EQ(reading.constraint_id, id);
  EXPECT_EQ(reading.value, value);
  EXPECT_EQ(reading.confidence, 1.0);
  EXPECT_EQ(reading.origin, ReadingOrigin::source_text);
  test_support::expectBox(reading.source_bbox, box);
}

// Candidate texts in the extraction's order, which these tests read as reading order.
std::vector<std::string> candidateTexts(const VectorDimensionExtraction& extraction) {
  std::vector<std::string> texts;
  for (const VectorDimensionCandidate& candidate : extraction.candidates) {
    texts.push_back(candidate.text);
  }
  return texts;
}

// The page of a plate: a width 25 above a hole of diameter 8, listed in the
// opposite order, with or without a unit note at the foot of the sheet.
PdfPageVectors platePage(bool unit_note) {
  std::vector<TextItem> texts;
  if (unit_note) {
    texts.push_back(textAt("DIMENSIONS IN MM", 1800, 3100, 400, 30));
  }
  // The diameter is listed before the width but sits lower, at y 900 against 400, so reading order
  // must put 25 first. The note at y 3100 lies at the foot of the Letter sheet.
  texts.push_back(textAt("Ø8", 600, 900, 40, 25));
  texts.push_back(textAt("25", 1200, 400, 30, 25));
  return letterPage(texts);
}

// With the note present, the units are verified and the error list is empty. The note itself stays
// a candidate of kind other, unsupported and last in reading order, and gives no reading.
TEST(VectorDimensions, ReadingsInReadingOrderWithVerifiedUnits) {
  const VectorDimensionExtraction result = classifyVectorDimensions(platePage(true), "plate-7");
  EXPECT_TRUE(result.millimeter_units_verified);
  EXPECT_EQ(result.response.drawing_id, "plate-7");
  EXPECT_FALSE(result.response.dimension_graph.has_value());
  ASSERT_EQ(result.response.readings.size(), 2u);
  expectReading(result.response.readings[0], "vector_1", 25.0, {1200, 400, 30, 25});
  expectReading(result.response.readings[1], "vector_2", 8.0, {600, 900, 40, 25});
  EXPECT_TRUE(result.response.errors.empty());

  ASSERT_EQ(candidateTexts(result), (std::vector<std::string>{"25", "Ø8", "DIMENSIONS IN MM"}));
  const VectorDimensionCandidate& note = result.candidates[2];
  EXPECT_EQ(note.kind, VectorDimensionKind::other);
  EXPECT_FALSE(note.supported);
  EXPECT_EQ(note.reason, "title block or note text");
  EXPECT_EQ(result.candidates[1].kind, VectorDimensionKind::diameter);
}

// Readings are still produced without unit evidence; only the unit error is added.
TEST(VectorDimensions, ReadingsWithoutUnitStatementCarryTheUnitError) {
  const VectorDimensionExtraction result = classifyVectorDimensions(platePage(false), "plate-7");
  EXPECT_FALSE(result.millimeter_units_verified);
  ASSERT_EQ(result.response.readings.size(), 2u);
  expectReading(result.response.readings[0], "vector_1", 25.0, {1200, 400, 30, 25});
  expectReading(result.response.readings[1], "vector_2", 8.0, {600, 900, 40, 25});
  EXPECT_EQ(result.response.errors, (std::vector<std::string>{kUnitsError}));
}

// Two segments and no text: both errors appear, units first. The segments and the page geometry
// come back in result.vectors. A Letter page is 8.5 × 72 = 612 points wide and 11 × 300 = 3300
// pixels high at 300 DPI.
TEST(VectorDimensions, PageWithoutTextGetsBothErrors) {
  PdfPageVectors page = letterPage({});
  page.segments.push_back(PathSegment{0, 0, 100, 0, 0, false, true});
  page.segments.push_back(PathSegment{100, 0, 100, 50, 0, false, true});
  page.elapsed_ms = 0.25;
  const VectorDimensionExtraction result = classifyVectorDimensions(page, "empty-sheet");
  EXPECT_TRUE(result.candidates.empty());
  EXPECT_TRUE(result.response.readings.empty());
  EXPECT_FALSE(result.millimeter_units_verified);
  EXPECT_EQ(result.response.drawing_id, "empty-sheet");
  EXPECT_EQ(result.response.errors, (std::vector<std::string>{kUnitsError, kNoReadingError}));
  ASSERT_EQ(result.vectors.segments.size(), 2u);
  EXPECT_DOUBLE_EQ(result.vectors.segments[1].y2, 50.0);
  EXPECT_DOUBLE_EQ(result.vectors.page.width_pt, 612.0);
  EXPECT_EQ(result.vectors.height_px, 3300);
  EXPECT_DOUBLE_EQ(result.vectors.dpi, 300.0);
}

// By y the items read NOTES, thread, symmetric tolerance, toleranced diameter, asymmetric
// tolerance, REV A. Only the thread and the two tolerances add messages, in that order, and the
// no-reading error closes the list. The candidate texts come back without the thread's surrounding
// spaces.
TEST(VectorDimensions, UnsupportedTextsGiveErrorsInReadingOrder) {
  const VectorDimensionExtraction result = classifyVectorDimensions(
      letterPage({textAt("10+0.1-0.2", 100, 500, 120, 25), textAt("REV A", 100, 600, 80, 25),
                  textAt("Ø10+0.1-0.05", 100, 400, 150, 25), textAt("NOTES", 100, 50, 80, 25),
                  textAt("10±0.1", 100, 300, 90, 25), textAt(" M10 X 1.5 ", 100, 200, 120, 25)}),
      "threads");
  EXPECT_TRUE(result.response.readings.empty());
  // The thread is unit evidence.
  EXPECT_TRUE(result.millimeter_units_verified);
  EXPECT_EQ(
      result.response.errors,
      (std::vector<std::string>{
          "unsupported vector dimension 'M10 X 1.5': metric thread classified but construction is "
          "metadata-only",
          "unsupported vector dimension '10±0.1': tolerance classified but DimensionGraph v0 "
          "cannot "
          "preserve tolerance semantics",
          "unsupported vector dimension '10+0.1-0.2': asymmetric tolerance classified but "
          "DimensionGraph v0 cannot preserve tolerance semantics",
          kNoReadingError}));
  EXPECT_EQ(candidateTexts(result),
            (std::vector<std::string>{"NOTES", "M10 X 1.5", "10±0.1", "Ø10+0.1-0.05", "10+0.1-0.2",
                                      "REV A"}));
  // The toleranced diameter stays a candidate with its reason, and nothing more.
  const VectorDimensionCandidate& diameter = result.candidates[3];
  EXPECT_EQ(diameter.kind, VectorDimensionKind::diameter);
  EXPECT_EQ(diameter.value, 10.0);
  EXPECT_FALSE(diameter.supported);
  EXPECT_EQ(diameter.reason,
            "diameter tolerance classified but DimensionGraph v0 cannot preserve tolerance "
            "semantics");
}

TEST(VectorDimensions, ErrorsEndWithUnitsThenMissingReadings) {
  const VectorDimensionExtraction result =
      classifyVectorDimensions(letterPage({textAt("10±0.1", 100, 300, 90, 25)}), "tolerance");
  EXPECT_EQ(result.response.errors,
            (std::vector<std::string>{"unsupported vector dimension '10±0.1': tolerance classified "
                                      "but DimensionGraph v0 cannot preserve tolerance semantics",
                                      kUnitsError, kNoReadingError}));
}

// The first four centres lie within 4.5 pixels of y 100 but far apart in x. 30 and 50 share one
// spot, with 30 listed first. The readings then take vector_1 to vector_6 in the sorted order.
TEST(VectorDimensions, ReadingOrderByCentres) {
  // Centres: 10 at y 97.5; 20 at y 101.9, x 120; 40 at y 102, x 500;
  // 30 and 50 both at (920, 100); 60 far below.
  const VectorDimensionExtraction result = classifyVectorDimensions(
      letterPage({textAt("60", 100, 290, 40, 20), textAt("30", 900, 90, 40, 20),
                  textAt("40", 480, 92, 40, 20), textAt("10", 1500, 87.5, 40, 20),
                  textAt("50", 900, 90, 40, 20), textAt("20", 100, 91.9, 40, 20)}),
      "order");
  EXPECT_EQ(candidateTexts(result), (std::vector<std::string>{"10", "20", "40", "30", "50", "60"}));
  const std::vector<double> values = {10, 20, 40, 30, 50, 60};
  ASSERT_EQ(result.response.readings.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(result.response.readings[i].constraint_id, "vector_" + std::to_string(i + 1));
    EXPECT_EQ(result.response.readings[i].value, values[i]);
  }
}

// The forty texts all differ, from 40.5 down to 1.5, so any reordering among equal boxes would
// show as a mismatch with the list order.
TEST(VectorDimensions, CandidatesOnOneSpotKeepThePageOrder) {
  // Enough of them for a sort that is not stable to show it.
  std::vector<TextItem> texts;
  std::vector<std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string text = std::to_string(40 - i) + ".5";
    texts.push_back(textAt(text, 300, 700, 50, 20));
    expected.push_back(text);
  }
  const VectorDimensionExtraction result = classifyVectorDimensions(letterPage(texts), "stacked");
  EXPECT_EQ(candidateTexts(result), expected);
}

// The glyphs 1, 2, point and 5 at x 500 to 544 on one line join into 12.5 with a width of 44. 4 at
// y 1485 above 3 at 1500 join into 34, 25 high. result.vectors then holds the joined texts instead
// of the glyphs.
TEST(VectorDimensions, SplitGlyphsBecomeOneReading) {
  const VectorDimensionExtraction result = classifyVectorDimensions(
      letterPage({textAt("5", 534, 500, 10, 20), textAt("UNITS: MM", 100, 3100, 200, 30),
                  textAt("1", 500, 500, 10, 20), textAt(".", 527, 500, 4, 20),
                  textAt("2", 515, 500, 10, 20), textAt("3", 900, 1500, 20, 10),
                  textAt("4", 900, 1485, 20, 10)}),
      "glyphs");
  EXPECT_TRUE(result.millimeter_units_verified);
  ASSERT_EQ(result.response.readings.size(), 2u);
  expectReading(result.response.readings[0], "vector_1", 12.5, {500, 500, 44, 20});
  // Written upwards: the lower digit comes first.
  expectReading(result.response.readings[1], "vector_2", 34.0, {900, 1485, 20, 25});
  EXPECT_EQ(textsOf(result.vectors), (std::vector<std::string>{"34", "12.5", "UNITS: MM"}));
  EXPECT_TRUE(result.response.errors.empty());
}

TEST(VectorDimensions, EachRouteToUnitEvidence) {
  struct Case {
    const char* name;
    std::vector<TextItem> extra;
    bool verified;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, false},
      {"MM alone", {textAt("MM", 2000, 3100, 40, 30)}, true},
      {"units statement", {textAt("UNITS: MM", 2000, 3100, 200, 30)}, true},
      {"German statement", {textAt("BEMASSUNGEN SIND IN MILLIMETER", 1000, 3100, 600, 30)}, true},
      {"unit word", {textAt("(MILLIMETRES)", 2000, 3100, 200, 30)}, true},
      {"not a unit word", {textAt("MILITARY", 2000, 3100, 200, 30)}, false},
      {"number with MM", {textAt("12 mm", 2000, 700, 80, 25)}, true},
      {"MM after a letter", {textAt("SUMMARY", 2000, 3100, 200, 30)}, false},
      {"metric thread", {textAt("M10X1.5", 2000, 700, 100, 25)}, true},
      {"ISO fit", {textAt("10H7", 2000, 700, 80, 25)}, true},
      {"dual-unit text", {textAt("25.4 [1.000]", 2000, 700, 160, 25)}, true},
      {"plain diameter", {textAt("Ø8", 2000, 700, 40, 25)}, false},
      {"general tolerance note", {textAt("ISO 2768-mK", 2000, 3100, 200, 30)}, true},
      {"general tolerance split",
       {textAt("2768-m", 2000, 3100, 120, 30), textAt("ISO", 1900, 3100, 60, 30)},
       true},
      {"metric dimensions note",
       {textAt("DIMENSIONS", 200, 3000, 300, 30), textAt("METRIC", 520, 3000, 150, 30)},
       true},
      {"metric note too far apart",
       {textAt("DIMENSIONS", 200, 3000, 300, 30), textAt("METRIC", 900, 3000, 150, 30)},
       false},
      {"adjacent inch value",
       {textAt("25.4", 1000, 1000, 60, 20), textAt("[1.000]", 1070, 1000, 70, 20)},
       true},
      {"distant inch value",
       {textAt("25.4", 1000, 1000, 60, 20), textAt("[1.000]", 1300, 1000, 70, 20)},
       false},
      // The inch value is matched after split glyphs are joined.
      {"adjacent inch value in glyphs",
       {textAt("2", 1000, 1000, 10, 20), textAt("5", 1012, 1000, 10, 20),
        textAt(".", 1024, 1000, 4, 20), textAt("4", 1030, 1000, 10, 20),
        textAt("[1.000]", 1050, 1000, 70, 20)},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextItem> texts = {textAt("25", 1200, 400, 30, 25)};
    texts.insert(texts.end(), c.extra.begin(), c.extra.end());
    const VectorDimensionExtraction result = classifyVectorDimensions(letterPage(texts), "units");
    EXPECT_EQ(result.millimeter_units_verified, c.verified);
    const auto& errors = result.response.errors;
    EXPECT_EQ(std::count(errors.begin(), errors.end(), kUnitsError), c.verified ? 0 : 1);
  }
}

// The page arrives with 5000 ms already spent. The result must add this call's own time to it,
// with less than a second allowed for the call.
TEST(VectorDimensions, ElapsedTimeIncludesThePageWalk) {
  PdfPageVectors page = platePage(true);
  page.elapsed_ms = 5000.0;
  const VectorDimensionExtraction result = classifyVectorDimensions(page, "timed");
  EXPECT_GE(result.elapsed_ms, 5000.0);
  EXPECT_LT(result.elapsed_ms, 6000.0);
}

TEST(VectorDimensions, CandidateOrder) {
  // Builds a 20 by 10 box centred on the given point. In these cases, centres 3 apart in y order
  // by y, centres 2 apart order by x, and a box is never less than itself.
  const auto at = [](double cx, double cy) {
    VectorDimensionCandidate candidate;
    candidate.box = SourceBox{cx - 10.0, cy - 5.0, 20.0, 10.0};
    return candidate;
  };
  EXPECT_TRUE(candidateOrderLess(at(900, 100), at(100, 103)));
  EXPECT_TRUE(candidateOrderLess(at(100, 102), at(900, 100)));
  EXPECT_FALSE(candidateOrderLess(at(900, 100), at(100, 102)));
  EXPECT_FALSE(candidateOrderLess(at(100, 100), at(100, 100)));

  // Boxes of different sizes, whose edges stand in the other order: the
  // centres decide.
  const auto boxed = [](double x, double y, double width, double height) {
    VectorDimensionCandidate candidate;
    candidate.box = SourceBox{x, y, width, height};
    return candidate;
  };
  const VectorDimensionCandidate tall = boxed(100, 90, 40, 30);    // top 90, centre y 105
  const VectorDimensionCandidate short_ = boxed(500, 95, 40, 10);  // top 95, centre y 100
  EXPECT_TRUE(candidateOrderLess(short_, tall));
  EXPECT_FALSE(candidateOrderLess(tall, short_));
  const VectorDimensionCandidate wide = boxed(100, 100, 60, 20);    // left 100, centre x 130
  const VectorDimensionCandidate narrow = boxed(110, 100, 10, 20);  // left 110, centre x 115
  EXPECT_TRUE(candidateOrderLess(narrow, wide));
  EXPECT_FALSE(candidateOrderLess(wide, narrow));
}

}  // namespace
}  // namespace ravo

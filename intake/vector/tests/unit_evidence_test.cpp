/*
 * Tests the unit-evidence helpers: millimetre text, the fuzzy millimetre word, the ISO 2768 note,
 * box adjacency, phrase assembly at the foot of the sheet, the DIMENSIONS METRIC note and the
 * dual-unit pair. Pages come from letterPage at 300 DPI, and textAt places each item in pixels.
 * Most tests are tables traced by SCOPED_TRACE, with cases on both sides of each threshold so that
 * moving a factor breaks a named case.
 */
#include "intake/vector/unit_evidence.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "intake/vector/dimension_notation.h"
#include "tests/fixtures/vector/page_vectors_fixture.h"

namespace ravo {
namespace {

using test_support::letterPage;
using test_support::textAt;

// On the Letter page at 300 DPI the bottom quarter starts at y = 2475,
// 0.3 inches are 90 pixels, 0.35 inches 105 and 1.25 inches 375.

void expectBox(const std::optional<SourceBox>& box, double x, double y, double width,
               double height) {
  // ASSERT returns from this helper only, so the dereference below never reads an empty optional;
  // the calling test still records the failure.
  ASSERT_TRUE(box.has_value());
  test_support::expectBox(*box, {x, y, width, height});
}

// A text counts when, once normalised, it equals MM, holds one of the listed statements, is a
// millimetre word, or has an MM right after a digit or a point. Trace of AMM5MM: the MM at 1
// follows A, so the search resumes at 2 and finds the MM at 4 after 5. SUMMARY, MMX and XMM5 fail
// because their MM follows a letter or nothing.
TEST(UnitEvidence, MillimeterEvidenceInOneText) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"MM", true},
      {" m m ", true},
      {"UNITS: MM", true},
      {"unit:mm", true},
      {"Dimensions are in mm", true},
      {"DIMENSIONS IN MM", true},
      {"Bemassungen sind in Millimeter", true},
      {"MILLIMETERS", true},
      {"(Millimetres)", true},
      {"12MM", true},
      {"0.5 mm", true},
      {"5.MM", true},
      {"R5MM", true},
      {"THICKNESS 3MM", true},
      // Every "MM" is looked at, not only the first.
      {"AMM5MM", true},
      {"SUMMARY", false},
      {"MMX", false},
      {"XMM5", false},
      {"MILITARY", false},
      {"INCHES", false},
      {"25", false},
      {"", false},
      // No statement, word or number-bound "MM" in it.
      {"ALL DIMENSIONS IN MILLIMETERS", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(hasMillimeterEvidence(text), expected);
  }
}

// Before any edit distance is taken, the word needs 8 to 13 bytes once brackets and punctuation
// are trimmed, a MIL start, an M after the first byte and an ERS or RES end. So MILLIMETXRS fails
// on its end, MILLILETERS on the missing M, and MILMERS and MILLIMETERSERS on length.
TEST(UnitEvidence, MillimeterWord) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"MILLIMETERS", true},
      {"MILLIMETRES", true},
      {"(MILLIMETERS)", true},
      {"((MILLIMETERS))", true},
      {"[MILLIMETRES].", true},
      {"{MILLIMETERS:", true},
      {"MILLIMETERS;", true},
      {"MILIMETERS", true},
      {"MILLIMETEERS", true},
      // Four edits away is still the word; five are not.
      {"MILZZMZZERS", true},
      {"MILZZMZZZERS", false},
      {"MILLIMETER", false},
      {"MILITARY", false},
      // One edit away, but without a second M.
      {"MILLILETERS", false},
      // Four edits away, but 7 and 14 bytes long.
      {"MILMERS", false},
      {"MILLIMETERSERS", false},
      {"MILLIMETXRS", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(isMillimeterWord(text), expected);
  }
}

// Standard and class are flags gathered over all items, so the order of the parts does not matter.
// TOLERANCES PER ISO 2768 sets neither flag, since it does not start with ISO and has no dash, so
// 2768-f beside it lacks the standard. MK1 is no class because of its digit.
TEST(UnitEvidence, GeneralToleranceNote) {
  struct Case {
    std::vector<const char*> texts;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{"ISO 2768-mK"}, true},
      {{"ISO 2768-m"}, true},
      {{"GENERAL TOLERANCES ISO 2768-MK"}, true},
      {{"ISO", "2768-m"}, true},
      {{"2768-m", "NOTE", "ISO"}, true},
      {{"ISO 2768", "2768-f"}, true},
      // A class named by the note's own prefix counts, letters or not.
      {{"ISO 2768-"}, true},
      {{"ISO 2768"}, false},
      {{"2768-m"}, false},
      {{"ISO"}, false},
      {{"GENERAL TOLERANCES ISO 2768-MK1"}, false},
      // Any occurrence may carry the class, not only the first.
      {{"TOL ISO 2768-1 OR ISO 2768-mK"}, true},
      {{"TOLERANCES PER ISO 2768", "2768-f"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<TextItem> items;
    std::string trace;
    for (std::size_t i = 0; i < c.texts.size(); ++i) {
      items.push_back(textAt(c.texts[i], 100, 100 + 40.0 * i, 200, 20));
      trace += std::string("'") + c.texts[i] + "' ";
    }
    SCOPED_TRACE(trace);
    EXPECT_EQ(hasGeneralToleranceNote(letterPage(items)), c.expected);
  }
}

// At 300 DPI the reach is 90 pixels. For 50 by 20 boxes, centres may differ by 0.75 × 20 = 15 when
// beside and by 0.75 × 50 = 37.5 when below. The diagonal box is within reach on both axes, but
// its centre is 80 off vertically and 100 off horizontally.
TEST(UnitEvidence, BoxesAdjacent) {
  const SourceBox a{100, 100, 50, 20};
  struct Case {
    const char* name;
    SourceBox b;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"overlapping", {120, 105, 50, 20}, true},
      {"beside, 50 apart", {200, 100, 50, 20}, true},
      {"beside, 89 apart", {239, 100, 50, 20}, true},
      {"beside, exactly 90 apart", {240, 100, 50, 20}, true},
      {"beside, 91 apart", {241, 100, 50, 20}, false},
      {"beside, centres 15 apart vertically", {200, 115, 50, 20}, true},
      {"beside, centres 16 apart vertically", {200, 116, 50, 20}, false},
      {"below, 60 apart", {105, 180, 50, 20}, true},
      {"below, exactly 90 apart", {105, 210, 50, 20}, true},
      {"below, 91 apart", {105, 211, 50, 20}, false},
      {"below, centres 37 apart horizontally", {137, 180, 50, 20}, true},
      {"below, centres 38 apart horizontally", {138, 180, 50, 20}, false},
      {"diagonal", {200, 180, 50, 20}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(boxesAdjacent(a, c.b, 300.0), c.expected);
    // Both rules use only gaps and centre distances, so swapping the boxes must not change the
    // answer.
    EXPECT_EQ(boxesAdjacent(c.b, a, 300.0), c.expected);
  }
  // The reach scales with the resolution: 91 pixels are within 0.3 inches
  // at 600 DPI.
  EXPECT_TRUE(boxesAdjacent(a, {241, 100, 50, 20}, 600.0));
}

// SIONS is listed first but does not begin the phrase, so DIM starts the chain. EN follows at a
// gap of 2, then SIONS at 2 after EN's end at 302. The cover spans 200 to 404 in x and 3000 to
// 3032 in y, because EN sits 2 lower.
TEST(UnitEvidence, PhraseBoxFromOneItemOrFragments) {
  expectBox(findPhraseBox(letterPage({textAt("DIMENSIONS", 200, 3000, 300, 30)}), "DIMENSIONS"),
            200, 3000, 300, 30);
  expectBox(findPhraseBox(letterPage({textAt("dimensions:", 200, 3000, 300, 30)}), "DIMENSIONS"),
            200, 3000, 300, 30);
  expectBox(
      findPhraseBox(letterPage({textAt("SIONS", 304, 3000, 100, 30),
                                textAt("DIM", 200, 3000, 60, 30), textAt("EN", 262, 3002, 40, 30)}),
                    "DIMENSIONS"),
      200, 3000, 204, 32);

  std::vector<TextItem> letters;
  const std::string word = "METRIC";
  for (std::size_t i = 0; i < word.size(); ++i) {
    letters.push_back(textAt(word.substr(i, 1), 1000 + 22.0 * i, 3100, 20, 30));
  }
  expectBox(findPhraseBox(letterPage(letters), "METRIC"), 1000, 3100, 130, 30);
}

// Limits for 30-pixel text: centres from 0.75 × 3300 = 2475 down, gaps up to 0.35 × 300 = 105,
// overlaps up to 0.15 × 30 = 4.5 and centre offsets up to 0.75 × 30 = 22.5. Tokens with digits or
// punctuation are dropped before matching.
TEST(UnitEvidence, PhraseBoxRules) {
  struct Case {
    const char* name;
    std::vector<TextItem> items;
    bool found;
  };
  const TextItem dimen = textAt("DIMEN", 200, 3000, 100, 30);  // right edge 300
  const std::vector<Case> cases = {
      {"bottom quarter starts at the centre y 2475",
       {textAt("DIMENSIONS", 200, 2460, 300, 30)},
       true},
      {"centre just above the bottom quarter", {textAt("DIMENSIONS", 200, 2459, 300, 30)}, false},
      {"gap of 104 pixels", {dimen, textAt("SIONS", 404, 3000, 100, 30)}, true},
      {"gap of exactly 105 pixels", {dimen, textAt("SIONS", 405, 3000, 100, 30)}, true},
      {"gap of 106 pixels", {dimen, textAt("SIONS", 406, 3000, 100, 30)}, false},
      {"overlap of 4 pixels", {dimen, textAt("SIONS", 296, 3000, 100, 30)}, true},
      {"overlap of 5 pixels", {dimen, textAt("SIONS", 295, 3000, 100, 30)}, false},
      {"centres 22 pixels apart", {dimen, textAt("SIONS", 310, 3022, 100, 30)}, true},
      {"centres 23 pixels apart", {dimen, textAt("SIONS", 310, 3023, 100, 30)}, false},
      {"continuation to the left", {textAt("SIONS", 50, 3000, 100, 30), dimen}, false},
      {"digits in a token", {textAt("DIMENSIONS1", 200, 3000, 300, 30)}, false},
      {"punctuation in a token", {dimen, textAt("-SIONS", 310, 3000, 100, 30)}, false},
      {"letters out of order", {dimen, textAt("SNOIS", 310, 3000, 100, 30)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(findPhraseBox(letterPage(c.items), "DIMENSIONS").has_value(), c.found);
  }
}

// The empty phrase is refused before the page is read, so words, a bare colon or an empty page
// never give a box.
TEST(UnitEvidence, AnEmptyPhraseHasNoBox) {
  // Words of every kind at the foot of the sheet, one of them only a colon.
  const PdfPageVectors page =
      letterPage({textAt("DIMENSIONS", 200, 3000, 300, 30), textAt(":", 510, 3000, 10, 30),
                  textAt("M", 530, 3000, 20, 30)});
  EXPECT_FALSE(findPhraseBox(page, "").has_value());
  EXPECT_FALSE(findPhraseBox(letterPage({}), "").has_value());
}

// The closer SIONS wins, at a gap of 5 against 10. On the second page the first DIMEN, centre
// 2615, starts a chain that breaks because SIONS is 400 below its line, so the search goes on to
// the next start.
TEST(UnitEvidence, PhraseBoxTakesTheNearestContinuationAndTheFirstStartThatSpellsIt) {
  const TextItem dimen = textAt("DIMEN", 200, 3000, 100, 30);
  expectBox(findPhraseBox(letterPage({dimen, textAt("SIONS", 310, 3000, 100, 30),
                                      textAt("SIONS", 305, 3000, 100, 30)}),
                          "DIMENSIONS"),
            200, 3000, 205, 30);
  // The first start has no continuation on its line; the second one has.
  expectBox(findPhraseBox(letterPage({textAt("DIMEN", 200, 2600, 100, 30), dimen,
                                      textAt("SIONS", 310, 3000, 100, 30)}),
                          "DIMENSIONS"),
            200, 3000, 210, 30);
}

// DIMENSIONS ends at 500, so METRIC at 875 is exactly 1.25 × 300 = 375 away and passes, while
// METRIC at 480 has a gap of -20. The single item DIMENSIONS METRIC spells neither phrase, because
// its token begins neither of them.
TEST(UnitEvidence, MetricDimensionsNote) {
  const TextItem dimensions = textAt("DIMENSIONS", 200, 3000, 300, 30);  // right edge 500
  struct Case {
    const char* name;
    std::vector<TextItem> items;
    bool expected;
  };
  std::vector<TextItem> spelled = {dimensions};
  const std::string metric = "METRIC";
  for (std::size_t i = 0; i < metric.size(); ++i) {
    spelled.push_back(textAt(metric.substr(i, 1), 520 + 22.0 * i, 3000, 20, 30));
  }
  const std::vector<Case> cases = {
      {"metric beside", {dimensions, textAt("METRIC", 520, 3000, 150, 30)}, true},
      {"metric touching", {dimensions, textAt("METRIC", 500, 3000, 150, 30)}, true},
      {"metric spelled in letters", spelled, true},
      {"metric 375 pixels further", {dimensions, textAt("METRIC", 875, 3000, 150, 30)}, true},
      {"metric 376 pixels further", {dimensions, textAt("METRIC", 876, 3000, 150, 30)}, false},
      {"metric overlapping", {dimensions, textAt("METRIC", 480, 3000, 150, 30)}, false},
      {"metric first", {textAt("METRIC", 20, 3000, 150, 30), dimensions}, false},
      {"centres 22 apart", {dimensions, textAt("METRIC", 520, 3022, 150, 30)}, true},
      {"centres 23 apart", {dimensions, textAt("METRIC", 520, 3023, 150, 30)}, false},
      {"above the bottom quarter",
       {textAt("DIMENSIONS", 200, 1000, 300, 30), textAt("METRIC", 520, 1000, 150, 30)},
       false},
      {"no metric", {dimensions}, false},
      {"one item", {textAt("DIMENSIONS METRIC", 200, 3000, 500, 30)}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasMetricDimensionsNote(letterPage(c.items)), c.expected);
  }
}

// 25.4 spans x 1000 to 1060 and y 1000 to 1020. [1.000] at x 1070 is 10 beside it, at y 1030 it is
// 10 below, and at x 1160 it is 100 away, past the 90-pixel reach. An item never pairs with
// itself, so one bracketed value alone fails.
TEST(UnitEvidence, AdjacentDualUnitNote) {
  const TextItem millimeters = textAt("25.4", 1000, 1000, 60, 20);
  struct Case {
    const char* name;
    std::vector<TextItem> items;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"inches beside", {millimeters, textAt("[1.000]", 1070, 1000, 70, 20)}, true},
      {"inches below", {textAt("[1.000]", 1000, 1030, 70, 20), millimeters}, true},
      {"inches too far", {millimeters, textAt("[1.000]", 1160, 1000, 70, 20)}, false},
      {"inches that do not match", {millimeters, textAt("[1.100]", 1070, 1000, 70, 20)}, false},
      {"no bracket", {millimeters, textAt("1.000", 1070, 1000, 70, 20)}, false},
      {"diameters",
       {textAt("Ø25.4", 1000, 1000, 60, 20), textAt("[Ø1.000]", 1070, 1000, 70, 20)},
       true},
      {"marked units",
       {textAt("25.4MM", 1000, 1000, 60, 20), textAt("[1.000 IN]", 1070, 1000, 70, 20)},
       true},
      // A bracketed millimetre value reads as a supported dimension and as
      // its own inch equivalent; it takes two items.
      {"one bracketed item alone", {textAt("[0.0005MM]", 1000, 1000, 120, 20)}, false},
      {"a thread is no supported dimension",
       {textAt("M25.4", 1000, 1000, 60, 20), textAt("[1.000]", 1070, 1000, 70, 20)},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hasAdjacentDualUnitNote(letterPage(c.items)), c.expected);
  }
}

}  // namespace
}  // namespace ravo

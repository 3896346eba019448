/*
 * Checks the dimension-text classifier and the helpers it is built from against fixed tables of
 * inputs. Every row of the main table goes through expectClassified, which compares kind, value,
 * supported flag and the exact reason sentence, and checks that the source box comes back
 * unchanged. The later tests pin each helper on its own: token normalizing, number parsing,
 * tolerance and dimension-part parsing, diameter digit repair, the inch check, edit distance and
 * the single-glyph test. Several rows record which rule wins when two could read the same text,
 * such as fit before plain number or "DIA" before plus-minus.
 */
#include "intake/vector/dimension_notation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/fixtures/vector/page_vectors_fixture.h"

namespace ravo {

// Names in failure output instead of raw bytes.
static void PrintTo(VectorDimensionKind kind, std::ostream* out) {
  // kNames is indexed by the kind's underlying value, so its order must follow the enumerators'
  // values, and with six names any value of 6 or more prints as out of range.
  static const char* const kNames[] = {"distance", "diameter",  "radius",
                                       "thread",   "tolerance", "other"};
  // Converting to an unsigned type lets the single check against 6 also catch a negative
  // underlying value, which wraps to a large number.
  const auto index = static_cast<std::uint32_t>(kind);
  *out << (index < 6 ? kNames[index] : "kind out of range");
}

namespace {

using K = VectorDimensionKind;
// Rows that expect no value use this, so they compare as std::optional<double> like the
// candidate's value.
constexpr std::optional<double> kNone = std::nullopt;

// Every reason sentence, spelled out here so that a typo in the classifier
// shows up.
constexpr const char* kEmpty = "empty text object";
// The strings are compared byte for byte with the candidate's reason, so any change to a sentence
// in the classifier must be made here too.
constexpr const char* kDual =
    "bracketed dual-unit conversion verified at 25.4 millimeters per inch";
constexpr const char* kSuffix = "explicit millimeter suffix";
constexpr const char* kFit = "ISO fit nominal diameter; tolerance class is not scored";
constexpr const char* kDia = "exact diameter notation";
// kDiaTol and kTol differ only in their opening word, so a row that lands on the wrong tolerance
// branch still fails.
constexpr const char* kDiaTol =
    "diameter tolerance classified but DimensionGraph v0 cannot preserve tolerance semantics";
constexpr const char* kDiaBad = "invalid diameter notation";
constexpr const char* kTol =
    "tolerance classified but DimensionGraph v0 cannot preserve tolerance semantics";
constexpr const char* kTolBad = "invalid tolerance notation";
constexpr const char* kRad = "exact radius notation";
constexpr const char* kRadBad = "invalid radius notation";
constexpr const char* kThread = "metric thread classified but construction is metadata-only";
constexpr const char* kThreadBad = "invalid thread notation";
constexpr const char* kAsym =
    "asymmetric tolerance classified but DimensionGraph v0 cannot preserve tolerance semantics";
constexpr const char* kNumber = "exact numeric notation";
constexpr const char* kNote = "title block or note text";

// One expected classification. value and supported are checked independently: "10±" keeps the
// value 10 while it is unsupported with kTolBad, and "Ø10+0.1-0.05" has a value but is
// unsupported.
struct NotationCase {
  const char* text;
  K kind;
  std::optional<double> value;
  bool supported;
  const char* reason;
};

void expectClassified(const std::vector<NotationCase>& cases) {
  // Four distinct non-zero fields, so a swapped or dropped coordinate shows up in expectBox.
  const SourceBox box{12.0, 34.0, 56.0, 7.5};
  for (const NotationCase& c : cases) {
    // The rows share one loop, so the trace names the text of the row that failed.
    SCOPED_TRACE(std::string("text '") + c.text + "'");
    const VectorDimensionCandidate candidate = classifyDimensionText(c.text, box);
    EXPECT_EQ(candidate.kind, c.kind);
    EXPECT_EQ(candidate.value, c.value);
    EXPECT_EQ(candidate.supported, c.supported);
    EXPECT_EQ(candidate.reason, c.reason);
    // The box must come back unchanged for every row, including empty and unrecognized text.
    test_support::expectBox(candidate.box, box);
  }
}

TEST(DimensionNotation, ClassifiesEveryNotation) {
  // Some rows pin precedence: "1E3" is the fit diameter 1 with class E3, not the number 1000, and
  // "1,234" is 1.234 because a single comma between digits is always a decimal comma.
  expectClassified({
      // Empty and garbage texts.
      {"", K::other, kNone, false, kEmpty},
      {" \t\r\n ", K::other, kNone, false, kEmpty},
      {"NOTES", K::other, kNone, false, kNote},
      {"#$%&", K::other, kNone, false, kNote},
      {"0", K::other, kNone, false, kNote},
      {"-5", K::other, kNone, false, kNote},
      {"+5", K::other, kNone, false, kNote},
      {"INF", K::other, kNone, false, kNote},
      {"nan", K::other, kNone, false, kNote},
      {"1e400", K::other, kNone, false, kNote},
      // A lower-case o with stroke is no diameter sign.
      {"ø10", K::other, kNone, false, kNote},
      // Plain and padded numbers, decimal commas.
      {"  25 ", K::distance, 25.0, true, kNumber},
      {"25", K::distance, 25.0, true, kNumber},
      {"0025", K::distance, 25.0, true, kNumber},
      {"120.50", K::distance, 120.5, true, kNumber},
      {".5", K::distance, 0.5, true, kNumber},
      {"5.", K::distance, 5.0, true, kNumber},
      {"2.5E-1", K::distance, 0.25, true, kNumber},
      // The fit rule comes before the number rule: E3 is a tolerance class.
      {"1E3", K::diameter, 1.0, true, kFit},
      {"1 000", K::distance, 1000.0, true, kNumber},
      {"25,4", K::distance, 25.4, true, kNumber},
      // A lone comma between digits is a decimal comma, never a thousands
      // separator.
      {"1,234", K::distance, 1.234, true, kNumber},
      {"1,234.5", K::other, kNone, false, kNote},
      {"1,2,3", K::other, kNone, false, kNote},
      {",5", K::other, kNone, false, kNote},
      {"5,", K::other, kNone, false, kNote},
      // Explicit millimetres.
      {"12 mm", K::distance, 12.0, true, kSuffix},
      {"12MM", K::distance, 12.0, true, kSuffix},
      {"12,5mm", K::distance, 12.5, true, kSuffix},
      {"R5MM", K::radius, 5.0, true, kSuffix},
      {"Ø8MM", K::diameter, 8.0, true, kSuffix},
      {"⌀8 mm", K::diameter, 8.0, true, kSuffix},
      {"DIA8MM", K::diameter, 8.0, true, kSuffix},
      {"dia 8 mm", K::diameter, 8.0, true, kSuffix},
      // Too short for a suffix: an 'M' text without a thread.
      {"MM", K::other, kNone, false, kThreadBad},
      {"ØMM", K::other, kNone, false, kDiaBad},
      // Deviations are no plain millimetre value.
      {"10+0.1MM", K::other, kNone, false, kNote},
      {"10±0.1MM", K::other, 10.0, false, kTolBad},
      // Millimetres with inches in brackets.
      {"25.4 [1.000]", K::distance, 25.4, true, kDual},
      {"1.000IN [25.4MM]", K::distance, 25.4, true, kDual},
      {"25.4 mm [1.000 in]", K::distance, 25.4, true, kDual},
      {"50.8 [2.000\"]", K::distance, 50.8, true, kDual},
      {"1.000 [25.4]", K::distance, 25.4, true, kDual},
      {"(25.4) [1.000]", K::distance, 25.4, true, kDual},
      {"25,4 [1,000]", K::distance, 25.4, true, kDual},
      {"[25.4MM]", K::distance, 25.4, true, kDual},
      {"Ø25.4 [Ø1.000]", K::diameter, 25.4, true, kDual},
      {"Ø25.4 [1.000]", K::diameter, 25.4, true, kDual},
      {"Ø10 [Ø.394]", K::diameter, 10.0, true, kDual},
      {"R12.7 [R.500]", K::radius, 12.7, true, kDual},
      // Within 1.5 percent of the millimetre value, but never less than
      // 0.015 mm.
      {"25.4 [1.01]", K::distance, 25.4, true, kDual},
      {"25.4 [1.02]", K::other, kNone, false, kNote},
      {"25 [1.000]", K::other, kNone, false, kNote},
      {"0.3 [0.012]", K::distance, 0.3, true, kDual},
      {"0.3 [0.013]", K::other, kNone, false, kNote},
      // A bracket alone must be marked millimetres.
      {"[1.000IN]", K::other, kNone, false, kNote},
      {"10 [", K::other, kNone, false, kNote},
      // ISO fits.
      {"Ø10H7", K::diameter, 10.0, true, kFit},
      {"10H7", K::diameter, 10.0, true, kFit},
      {"10 h7", K::diameter, 10.0, true, kFit},
      {"⌀10g6", K::diameter, 10.0, true, kFit},
      {"25.5F8", K::diameter, 25.5, true, kFit},
      {"10H18", K::diameter, 10.0, true, kFit},
      // A leading zero in the grade reads as its number.
      {"10H01", K::diameter, 10.0, true, kFit},
      {"10H19", K::other, kNone, false, kNote},
      {"10H0", K::other, kNone, false, kNote},
      {"10H", K::other, kNone, false, kNote},
      {"10HH", K::other, kNone, false, kNote},
      {"Ø10H19", K::other, kNone, false, kDiaBad},
      // Diameter signs and "DIA".
      {"Ø10", K::diameter, 10.0, true, kDia},
      {"⌀10", K::diameter, 10.0, true, kDia},
      {"Ø 10", K::diameter, 10.0, true, kDia},
      {"Ø10,5", K::diameter, 10.5, true, kDia},
      {"Ø1O", K::diameter, 10.0, true, kDia},
      {"ØO.5", K::diameter, 0.5, true, kDia},
      {"ØIO", K::other, kNone, false, kDiaBad},
      {"Ø", K::other, kNone, false, kDiaBad},
      {"⌀", K::other, kNone, false, kDiaBad},
      {"Ø10 THRU", K::other, kNone, false, kDiaBad},
      {"Ø10+0.1-0.05", K::diameter, 10.0, false, kDiaTol},
      {"Ø1O+O.1", K::diameter, 10.0, false, kDiaTol},
      {"Ø10-0.1-0.2", K::diameter, 10.0, false, kDiaTol},
      {"Ø10+1", K::other, kNone, false, kDiaBad},
      {"Ø10±0.1", K::other, kNone, false, kDiaBad},
      {"DIA 12", K::diameter, 12.0, true, kDia},
      {"dia12.5", K::diameter, 12.5, true, kDia},
      {"DIA", K::other, kNone, false, kDiaBad},
      {"DIA 1O", K::other, kNone, false, kDiaBad},
      {"DIAMETER 10", K::other, kNone, false, kDiaBad},
      // "DIA" is decided before the plus-minus sign is looked at.
      {"DIA10±0.1", K::other, kNone, false, kDiaBad},
      // Plus-minus tolerances.
      {"10±0.1", K::tolerance, 10.0, false, kTol},
      {"10 ± 0.1", K::tolerance, 10.0, false, kTol},
      {"10±0,05", K::tolerance, 10.0, false, kTol},
      {"10±", K::other, 10.0, false, kTolBad},
      {"±0.1", K::other, kNone, false, kTolBad},
      {"10±0.1±0.2", K::other, 10.0, false, kTolBad},
      {"R5±0.1", K::other, kNone, false, kTolBad},
      // Radii.
      {"R5", K::radius, 5.0, true, kRad},
      {"r 2.5", K::radius, 2.5, true, kRad},
      {"R5,5", K::radius, 5.5, true, kRad},
      {"R", K::other, kNone, false, kRadBad},
      {"REV A", K::other, kNone, false, kRadBad},
      {"RO.5", K::other, kNone, false, kRadBad},
      // Metric threads.
      {"M10X1.5", K::thread, 10.0, false, kThread},
      {"M8X1.25THRU", K::thread, 8.0, false, kThread},
      {"M8 x 1.25 THRU HOLE", K::thread, 8.0, false, kThread},
      {"M6X1 THROUGH", K::thread, 6.0, false, kThread},
      {"M10X1.5THROUGHHOLE", K::thread, 10.0, false, kThread},
      {"m12x1,75", K::thread, 12.0, false, kThread},
      {"M10", K::thread, 10.0, false, kThread},
      {"M10X1.5-6H", K::other, kNone, false, kThreadBad},
      {"M10X1.5 DEEP", K::other, kNone, false, kThreadBad},
      {"MATERIAL", K::other, kNone, false, kThreadBad},
      {"M2X3", K::other, kNone, false, kThreadBad},
      {"MX1.5", K::other, kNone, false, kThreadBad},
      {"M", K::other, kNone, false, kThreadBad},
      // Deviations after a nominal.
      {"10+0.1-0.2", K::tolerance, 10.0, false, kAsym},
      {"10 +0,1 -0,2", K::tolerance, 10.0, false, kAsym},
      {"10+0.1", K::tolerance, 10.0, false, kAsym},
      {"10-0.05", K::tolerance, 10.0, false, kAsym},
      {"10+0.1-0.2+0.3", K::other, kNone, false, kNote},
      {"10+1", K::other, kNone, false, kNote},
      {"10+10.5", K::other, kNone, false, kNote},
      {"10-0.0", K::other, kNone, false, kNote},
      // The letter O reads as a digit only after a diameter sign.
      {"1O", K::other, kNone, false, kNote},
      {"I0", K::other, kNone, false, kNote},
      {"Ø1O", K::diameter, 10.0, true, kDia},
      {"ØI0", K::other, kNone, false, kDiaBad},
  });
}

// Only the surrounding tab, spaces, CR and LF are trimmed from the kept text; the inner space in
// "Ø 10" stays, although the classifier reads through it.
TEST(DimensionNotation, CandidateKeepsTheTrimmedTextAndTheBox) {
  const VectorDimensionCandidate candidate =
      classifyDimensionText("\t Ø 10 \r\n", SourceBox{1.5, 2.5, 3.5, 4.5});
  EXPECT_EQ(candidate.text, "Ø 10");
  EXPECT_EQ(candidate.kind, K::diameter);
  EXPECT_EQ(candidate.value, 10.0);
  test_support::expectBox(candidate.box, {1.5, 2.5, 3.5, 4.5});
}

TEST(DimensionNotation, NormalizeToken) {
  // Whitespace is dropped everywhere, not just at the ends, and ASCII letters are upper-cased.
  EXPECT_EQ(normalizeToken(" 12 mm\t\r\n"), "12MM");
  EXPECT_EQ(normalizeToken("Ø10 h7"), "Ø10H7");
  // The non-ASCII "ø" stays lower case, which is why "ø10" in the table reads as note text and not
  // as a diameter.
  EXPECT_EQ(normalizeToken("ø"), "ø");
  EXPECT_EQ(normalizeToken("a-z [in]"), "A-Z[IN]");
  EXPECT_EQ(normalizeToken(""), "");
}

// Only an unsigned positive decimal with at most one separator and an optional exponent passes.
// "1,5e2" is 150, but "5,e2", ",5" and "5," fail because a comma needs digits on both sides. Zero,
// signs, spaces, hex, inf, nan and the overflowing "1e400" all give no value.
TEST(DimensionNotation, ParsePositiveNumber) {
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {"25", 25.0},       {"0,5", 0.5},   {"1,5e2", 150.0}, {"1e3", 1000.0},  {"1E-3", 0.001},
      {"007.25", 7.25},   {"", kNone},    {"0", kNone},     {"0.0", kNone},   {"-1", kNone},
      {"+1", kNone},      {" 5", kNone},  {"5 ", kNone},    {"1e", kNone},    {"0x10", kNone},
      {"inf", kNone},     {"nan", kNone}, {"1e400", kNone}, {"1.2.3", kNone}, {"12,34,5", kNone},
      {"1,234.5", kNone}, {",5", kNone},  {"5,", kNone},    {"5,e2", kNone},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parsePositiveNumber(text), expected);
  }
}

TEST(DimensionNotation, ParseToleranceNotation) {
  struct Case {
    const char* text;
    bool parses;
    double nominal;
    bool has_deviation;
  };
  // The parser accepts any run of signed deviations after the nominal, even two of the same sign.
  // Rejections such as "10+1" in the classifier table therefore come from the classifier's own
  // checks on the result.
  const std::vector<Case> cases = {
      {"10", true, 10.0, false},        {"10+0.1-0.2", true, 10.0, true},
      {"10,5+0,1", true, 10.5, true},   {"10+.5", true, 10.0, true},
      {"10+0.1+0.2", true, 10.0, true}, {"10+0.1+", false, 0.0, false},
      {"10+", false, 0.0, false},       {"10x", false, 0.0, false},
      {"+0.1", false, 0.0, false},      {"0.5+0.5", false, 0.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<ToleranceNotation> notation = parseToleranceNotation(c.text);
    ASSERT_EQ(notation.has_value(), c.parses);
    if (c.parses) {
      EXPECT_EQ(notation->nominal, c.nominal);
      EXPECT_EQ(notation->has_deviation, c.has_deviation);
    }
  }
}

TEST(DimensionNotation, ParseDimensionPart) {
  struct Case {
    const char* text;
    bool parses;
    double value;
    bool diameter, radius, millimeter, inch;
  };
  // Brackets, parentheses, a diameter or radius sign, unit words and a trailing "REF" are all read
  // around the number. "ØR5" fails because it carries two signs, and "(MM" because no number is
  // left.
  const std::vector<Case> cases = {
      {"[(Ø10 mm)]", true, 10.0, true, false, true, false},
      {"⌀10", true, 10.0, true, false, false, false},
      {"r.5in", true, 0.5, false, true, false, true},
      {"2\" REF", true, 2.0, false, false, false, true},
      {"10]", true, 10.0, false, false, false, false},
      {"10 INCHES", true, 10.0, false, false, false, true},
      {"ØR5", false, 0.0, false, false, false, false},
      {"(MM", false, 0.0, false, false, false, false},
      {"", false, 0.0, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<DimensionPart> part = parseDimensionPart(c.text);
    ASSERT_EQ(part.has_value(), c.parses);
    if (c.parses) {
      EXPECT_EQ(part->value, c.value);
      EXPECT_EQ(part->diameter, c.diameter);
      EXPECT_EQ(part->radius, c.radius);
      EXPECT_EQ(part->millimeter, c.millimeter);
      EXPECT_EQ(part->inch, c.inch);
    }
  }
}

TEST(DimensionNotation, RepairDiameterDigits) {
  // O becomes 0 among digits and separators, including inside deviations.
  EXPECT_EQ(repairDiameterDigits("1O.O5"), "10.05");
  EXPECT_EQ(repairDiameterDigits("1O+O,1-O.2"), "10+0,1-0.2");
  EXPECT_EQ(repairDiameterDigits("IO"), "IO");
  EXPECT_EQ(repairDiameterDigits("1OMM"), "1OMM");
  EXPECT_EQ(repairDiameterDigits(""), "");
}

TEST(DimensionNotation, InchMatchesMillimeters) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 1.0 inch is 25.4 mm, which is an exact match.
  EXPECT_TRUE(inchMatchesMillimeters(25.4, 1.0));
  EXPECT_FALSE(inchMatchesMillimeters(25.0, 1.0));
  // 1.5 percent of 100 mm is 1.5 mm.
  EXPECT_TRUE(inchMatchesMillimeters(100.0, 3.996));
  EXPECT_FALSE(inchMatchesMillimeters(100.0, 4.0));
  // Below 1 mm the allowance stays at 0.015 mm.
  EXPECT_TRUE(inchMatchesMillimeters(0.3, 0.012));
  EXPECT_FALSE(inchMatchesMillimeters(0.3, 0.013));
  // Zero, negative, NaN and infinite inputs never match, even where the two sides agree exactly.
  EXPECT_FALSE(inchMatchesMillimeters(0.0, 0.0));
  EXPECT_FALSE(inchMatchesMillimeters(-25.4, -1.0));
  EXPECT_FALSE(inchMatchesMillimeters(nan, 1.0));
  EXPECT_FALSE(inchMatchesMillimeters(inf, inf));
}

// Each insertion, deletion or substitution costs one, as in Levenshtein distance.
TEST(DimensionNotation, EditDistance) {
  EXPECT_EQ(editDistance("", ""), 0u);
  EXPECT_EQ(editDistance("", "ABC"), 3u);
  EXPECT_EQ(editDistance("ABC", ""), 3u);
  EXPECT_EQ(editDistance("ABC", "ABC"), 0u);
  EXPECT_EQ(editDistance("KITTEN", "SITTING"), 3u);
  EXPECT_EQ(editDistance("FLAW", "LAWN"), 2u);
  // Swapped neighbours count as two substitutions, not one transposition, so MILLIMETERS against
  // MILLIMETRES is 2.
  EXPECT_EQ(editDistance("MILLIMETERS", "MILLIMETRES"), 2u);
}

TEST(DimensionNotation, IsNumericGlyph) {
  // A single digit or a single point or comma, with surrounding whitespace allowed, is one glyph.
  for (const char* glyph : {"7", " 7 ", ".", ","}) {
    EXPECT_TRUE(isNumericGlyph(glyph)) << glyph;
  }
  // Two digits, letters, a minus sign, the diameter sign, empty text and whitespace alone are all
  // rejected.
  for (const char* text : {"77", "a", "", "-", "Ø", "\t"}) {
    EXPECT_FALSE(isNumericGlyph(text)) << text;
  }
}

}  // namespace
}  // namespace ravo

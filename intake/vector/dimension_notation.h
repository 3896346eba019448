#pragma once
// Classifies one string of native drawing text as a dimension notation: its
// kind, its value in millimetres, and whether the value may become a reading.
//
// Text is UTF-8. Only three non-ASCII signs are recognised, as byte
// sequences: the diameter sign U+00D8, the diameter symbol U+2300 and the
// plus-minus sign U+00B1. Nothing here throws and nothing depends on
// geometry; every function is pure and safe to call from any thread.
//
// Helpers named "normalized" expect the output of normalizeToken.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/dimension_graph.h"

namespace ravo {

// The first three values equal those of the same kinds in ConstraintType.
enum class VectorDimensionKind : std::uint32_t {
  distance = 0,
  diameter = 1,
  radius = 2,
  thread = 3,
  tolerance = 4,
  other = 5,
};

struct VectorDimensionCandidate {
  // The input without leading and trailing spaces, tabs, CR and LF.
  std::string text;
  VectorDimensionKind kind = VectorDimensionKind::other;
  std::optional<double> value;  // millimetres
  // The value may be used as a dimension reading; never true without a value.
  bool supported = false;
  std::string reason;  // one of the classifier's fixed sentences
  SourceBox box;       // as given by the caller
};

// One side of a dual-unit text.
struct DimensionPart {
  double value = 0.0;
  bool diameter = false;
  bool radius = false;
  bool millimeter = false;
  bool inch = false;
};

struct ToleranceNotation {
  double nominal = 0.0;
  bool has_deviation = false;
};

// A value with the kind of dimension its notation names.
struct KindedValue {
  double value = 0.0;
  VectorDimensionKind kind = VectorDimensionKind::distance;
};

VectorDimensionCandidate classifyDimensionText(std::string_view text, const SourceBox& box);

// Drops every space, tab, LF and CR byte and upper-cases ASCII letters; every
// other byte is kept.
std::string normalizeToken(std::string_view text);

// A finite number greater than 0, the whole string, plain or with exponent;
// one comma between digits (and no '.') reads as the decimal point.
std::optional<double> parsePositiveNumber(std::string_view text);

// A nominal optionally followed by up to two signed deviations that carry a
// decimal separator and lie below the nominal.
std::optional<ToleranceNotation> parseToleranceNotation(std::string_view text);

// Normalizes first; leading '[' and '(' are skipped and anything after the
// unit is ignored.
std::optional<DimensionPart> parseDimensionPart(std::string_view text);

// "<millimetres> [<inches>]" in either order, verified at 25.4 mm per inch,
// or a bracketed value marked in millimetres alone.
std::optional<KindedValue> parseBracketedDualUnit(std::string_view normalized);

// A number ending in "MM", optionally after a diameter or radius prefix.
std::optional<KindedValue> parseMillimeterSuffix(std::string_view normalized);

// An ISO fit such as 10H7; the value is the nominal diameter.
std::optional<double> parseIsoFit(std::string_view normalized);

// A metric thread "M<diameter>X<pitch>", optionally followed by a through
// note; normalizes first. The value is the diameter.
std::optional<double> parseMetricThread(std::string_view text);

// Reads the letter O as the digit 0, but only in a text made of nothing but
// digits, 'O', '+', ',', '-' and '.'.
std::string repairDiameterDigits(std::string_view text);

bool inchMatchesMillimeters(double millimeters, double inches);

// Levenshtein distance over bytes.
std::size_t editDistance(std::string_view a, std::string_view b);

// One digit, '.' or ',' after normalization.
bool isNumericGlyph(std::string_view text);

}  // namespace ravo

/*
 * Decides what kind of dimension, if any, a vector text item states, and holds the notation
 * parsers that decision uses. classifyDimensionText trims blanks and builds a normalized form with
 * every blank removed and ASCII letters upper-cased. classifyNormalized then tries the notations
 * in a fixed order, and the first that matches sets the kind, the value, whether it is supported
 * and the reason string. The parsers share parsePositiveNumber, which accepts only a whole, finite
 * number above zero. The remaining helpers are pure functions of their arguments.
 */
#include "intake/vector/dimension_notation.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <vector>

namespace ravo {
namespace {

constexpr std::string_view kDiameterSign = "\xC3\x98";        // U+00D8
constexpr std::string_view kDiameterSymbol = "\xE2\x8C\x80";  // U+2300
constexpr std::string_view kPlusMinus = "\xC2\xB1";           // U+00B1

// These reasons are copied into each candidate as they stand; which one a text receives depends
// only on the order of steps in classifyNormalized.
constexpr std::string_view kEmptyText = "empty text object";
constexpr std::string_view kDualUnit =
    "bracketed dual-unit conversion verified at 25.4 millimeters per inch";
constexpr std::string_view kMillimeterSuffix = "explicit millimeter suffix";
constexpr std::string_view kIsoFit = "ISO fit nominal diameter; tolerance class is not scored";
constexpr std::string_view kExactDiameter = "exact diameter notation";
constexpr std::string_view kDiameterTolerance =
    "diameter tolerance classified but DimensionGraph v0 cannot preserve tolerance semantics";
constexpr std::string_view kInvalidDiameter = "invalid diameter notation";
constexpr std::string_view kTolerance =
    "tolerance classified but DimensionGraph v0 cannot preserve tolerance semantics";
constexpr std::string_view kInvalidTolerance = "invalid tolerance notation";
constexpr std::string_view kExactRadius = "exact radius notation";
constexpr std::string_view kInvalidRadius = "invalid radius notation";
constexpr std::string_view kThread = "metric thread classified but construction is metadata-only";
constexpr std::string_view kInvalidThread = "invalid thread notation";
constexpr std::string_view kAsymmetricTolerance =
    "asymmetric tolerance classified but DimensionGraph v0 cannot preserve tolerance semantics";
constexpr std::string_view kExactNumber = "exact numeric notation";
constexpr std::string_view kNoteText = "title block or note text";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Both separators count as number bytes; whether a comma may act as the decimal point is left to
// parsePositiveNumber.
bool isNumberByte(char c) { return isDigit(c) || c == '.' || c == ','; }

// Only these four ASCII bytes count as blanks; any other whitespace stays in the text.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Length of the leading run of digits, '.' and ','.
std::size_t numberRunLength(std::string_view text) {
  std::size_t length = 0;
  while (length < text.size() && isNumberByte(text[length])) {
    ++length;
  }
  return length;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && isBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// Removes `prefix` from `text` when it starts with it.
bool consumePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) {
    return false;
  }
  text.remove_prefix(prefix.size());
  return true;
}

// Diameter outranks radius when both flags are set, as when the two halves of a dual-unit text
// disagree.
VectorDimensionKind partKind(bool diameter, bool radius) {
  if (diameter) {
    return VectorDimensionKind::diameter;
  }
  return radius ? VectorDimensionKind::radius : VectorDimensionKind::distance;
}

struct Verdict {
  VectorDimensionKind kind;
  std::optional<double> value;
  bool supported;
  std::string_view reason;
};

// The sign is already removed from `rest`.
Verdict classifyDiameterSign(std::string_view rest) {
  // The letter O is read as zero first, so "2O" becomes 20 and counts as an exact diameter.
  // "20+0.1-0.05" keeps its nominal 20 but is marked unsupported.
  const std::optional<ToleranceNotation> notation =
      parseToleranceNotation(repairDiameterDigits(rest));
  if (!notation) {
    return {VectorDimensionKind::other, std::nullopt, false, kInvalidDiameter};
  }
  if (notation->has_deviation) {
    return {VectorDimensionKind::diameter, notation->nominal, false, kDiameterTolerance};
  }
  return {VectorDimensionKind::diameter, notation->nominal, true, kExactDiameter};
}

// Both sides must be positive numbers: "25±0.1" gives a tolerance of 25, "±0.1" is invalid, and
// "25±" is invalid yet still carries 25.
Verdict classifyPlusMinus(std::string_view normalized, std::size_t sign) {
  const std::optional<double> before = parsePositiveNumber(normalized.substr(0, sign));
  const std::optional<double> after =
      parsePositiveNumber(normalized.substr(sign + kPlusMinus.size()));
  if (before && after) {
    return {VectorDimensionKind::tolerance, before, false, kTolerance};
  }
  return {VectorDimensionKind::other, before, false, kInvalidTolerance};
}

// parseMetricThread gets the trimmed text and normalizes it itself. When that fails, any positive
// number after the M is taken, so "M6" gives a thread of 6, just as "M6X1" does.
Verdict classifyThread(std::string_view text, std::string_view normalized) {
  std::optional<double> value = parseMetricThread(text);
  if (!value) {
    value = parsePositiveNumber(normalized.substr(1));
  }
  if (value) {
    return {VectorDimensionKind::thread, value, false, kThread};
  }
  return {VectorDimensionKind::other, std::nullopt, false, kInvalidThread};
}

// Steps in this order decide; the first that applies wins.
Verdict classifyNormalized(std::string_view text, std::string_view normalized) {
  if (normalized.empty()) {
    return {VectorDimensionKind::other, std::nullopt, false, kEmptyText};
  }
  if (const std::optional<KindedValue> dual = parseBracketedDualUnit(normalized)) {
    return {dual->kind, dual->value, true, kDualUnit};
  }
  if (const std::optional<KindedValue> suffixed = parseMillimeterSuffix(normalized)) {
    return {suffixed->kind, suffixed->value, true, kMillimeterSuffix};
  }
  if (const std::optional<double> fit = parseIsoFit(normalized)) {
    return {VectorDimensionKind::diameter, fit, true, kIsoFit};
  }
  std::string_view rest = normalized;
  if (consumePrefix(rest, kDiameterSign) || consumePrefix(rest, kDiameterSymbol)) {
    return classifyDiameterSign(rest);
  }
  if (consumePrefix(rest, "DIA")) {
    if (const std::optional<double> number = parsePositiveNumber(rest)) {
      return {VectorDimensionKind::diameter, number, true, kExactDiameter};
    }
    return {VectorDimensionKind::other, std::nullopt, false, kInvalidDiameter};
  }
  // The sign is looked for anywhere in the text, but only after the diameter prefixes have had
  // their turn.
  if (const std::size_t sign = normalized.find(kPlusMinus); sign != std::string_view::npos) {
    return classifyPlusMinus(normalized, sign);
  }
  // Any text starting with R lands here, so a note such as "REV A" (normalized to "REVA") is
  // reported as an invalid radius rather than as note text.
  if (consumePrefix(rest, "R")) {
    if (const std::optional<double> number = parsePositiveNumber(rest)) {
      return {VectorDimensionKind::radius, number, true, kExactRadius};
    }
    return {VectorDimensionKind::other, std::nullopt, false, kInvalidRadius};
  }
  // Likewise any text starting with M, so "METRIC" becomes an invalid thread.
  if (normalized.front() == 'M') {
    return classifyThread(text, normalized);
  }
  // A bare number followed by one or two deviations, for example "10+0.1-0.2", is an asymmetric
  // tolerance with nominal 10.
  if (const std::optional<ToleranceNotation> notation = parseToleranceNotation(normalized);
      notation && notation->has_deviation) {
    return {VectorDimensionKind::tolerance, notation->nominal, false, kAsymmetricTolerance};
  }
  if (const std::optional<double> number = parsePositiveNumber(normalized)) {
    return {VectorDimensionKind::distance, number, true, kExactNumber};
  }
  return {VectorDimensionKind::other, std::nullopt, false, kNoteText};
}

}  // namespace

// The candidate keeps the trimmed text with its interior blanks and original case; only the
// decision uses the normalized form.
VectorDimensionCandidate classifyDimensionText(std::string_view text, const SourceBox& box) {
  const std::string_view trimmed = trimBlanks(text);
  const std::string normalized = normalizeToken(trimmed);
  const Verdict verdict = classifyNormalized(trimmed, normalized);
  return VectorDimensionCandidate{
      std::string(trimmed),        verdict.kind, verdict.value, verdict.supported,
      std::string(verdict.reason), box};
}

// Bytes of multi-byte UTF-8 characters lie outside 'a' to 'z' and pass through unchanged, so the
// diameter signs survive normalization; "  5 mm " becomes "5MM".
std::string normalizeToken(std::string_view text) {
  std::string normalized;
  normalized.reserve(text.size());
  for (char c : text) {
    if (isBlank(c)) {
      continue;
    }
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
    normalized.push_back(c);
  }
  return normalized;
}

// A comma is taken as the decimal point only when it is the sole comma, there is no dot, and
// digits stand on both sides: "12,5" gives 12.5, while "1,234.5" and "12," give nothing.
// from_chars must then consume the whole text, and zero, negatives, infinities and NaN are
// refused, so "0.0" and "-3" give nothing.
std::optional<double> parsePositiveNumber(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::string decimal_point;
  if (const std::size_t comma = text.find(','); comma != std::string_view::npos) {
    const bool lone_comma = text.find(',', comma + 1) == std::string_view::npos &&
                            text.find('.') == std::string_view::npos;
    const bool between_digits = comma > 0 && comma + 1 < text.size() && isDigit(text[comma - 1]) &&
                                isDigit(text[comma + 1]);
    if (!lone_comma || !between_digits) {
      return std::nullopt;
    }
    decimal_point.assign(text);
    decimal_point[comma] = '.';
    text = decimal_point;
  }
  double value = 0.0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (error != std::errc() || stop != end || !std::isfinite(value) || !(value > 0.0)) {
    return std::nullopt;
  }
  return value;
}

// Accepts a nominal followed by nothing, or by one or two deviations. Each deviation is a sign and
// a number that contains a separator and is smaller than the nominal: "10+0.1-0.2" passes, "10+1"
// fails for want of a separator, "0.5+0.6" fails on size, and a third deviation fails.
std::optional<ToleranceNotation> parseToleranceNotation(std::string_view text) {
  const std::size_t nominal_length = numberRunLength(text);
  const std::optional<double> nominal = parsePositiveNumber(text.substr(0, nominal_length));
  if (!nominal) {
    return std::nullopt;
  }
  std::string_view rest = text.substr(nominal_length);
  if (rest.empty()) {
    return ToleranceNotation{*nominal, false};
  }
  for (int deviations = 0; !rest.empty(); ++deviations) {
    if (deviations == 2 || (rest.front() != '+' && rest.front() != '-')) {
      return std::nullopt;
    }
    rest.remove_prefix(1);
    const std::string_view deviation = rest.substr(0, numberRunLength(rest));
    if (deviation.find_first_of(".,") == std::string_view::npos) {
      return std::nullopt;
    }
    const std::optional<double> magnitude = parsePositiveNumber(deviation);
    if (!magnitude || !(*magnitude < *nominal)) {
      return std::nullopt;
    }
    rest.remove_prefix(deviation.size());
  }
  return ToleranceNotation{*nominal, true};
}

// Opening brackets are skipped, and an optional diameter sign or R is taken before the number.
// Only the start of what follows is checked for a unit, so "0.394IN]" is 0.394 inches and "0.394]"
// is a number with no unit.
std::optional<DimensionPart> parseDimensionPart(std::string_view text) {
  const std::string normalized = normalizeToken(text);
  std::string_view rest = normalized;
  while (!rest.empty() && (rest.front() == '[' || rest.front() == '(')) {
    rest.remove_prefix(1);
  }
  DimensionPart part;
  if (consumePrefix(rest, kDiameterSign) || consumePrefix(rest, kDiameterSymbol)) {
    part.diameter = true;
  } else if (consumePrefix(rest, "R")) {
    part.radius = true;
  }
  const std::size_t length = numberRunLength(rest);
  const std::optional<double> value = parsePositiveNumber(rest.substr(0, length));
  if (!value) {
    return std::nullopt;
  }
  part.value = *value;
  rest.remove_prefix(length);
  if (rest.starts_with("MM")) {
    part.millimeter = true;
  } else if (rest.starts_with("IN") || rest.starts_with('"')) {
    part.inch = true;
  }
  return part;
}

std::optional<KindedValue> parseBracketedDualUnit(std::string_view normalized) {
  const std::size_t bracket = normalized.find('[');
  if (bracket == std::string_view::npos) {
    return std::nullopt;
  }
  const std::optional<DimensionPart> left = parseDimensionPart(normalized.substr(0, bracket));
  const std::optional<DimensionPart> right = parseDimensionPart(normalized.substr(bracket + 1));
  if (!right) {
    return std::nullopt;
  }
  // With no number on the left, as in "[10MM]", the bracketed part alone counts only when it
  // states millimeters.
  if (!left) {
    if (!right->millimeter) {
      return std::nullopt;
    }
    return KindedValue{right->value, partKind(right->diameter, right->radius)};
  }
  const double l = left->value;
  const double r = right->value;
  std::optional<double> value;
  // Stated units decide first. Only when no stated unit yields a match is the larger value taken
  // as millimeters, so "10[0.394]" gives 10, because 25.4 × 0.394 = 10.0076 lies within 0.15 of
  // 10.
  if (left->millimeter && right->inch && inchMatchesMillimeters(l, r)) {
    value = l;
  } else if (left->inch && inchMatchesMillimeters(r, l)) {
    value = r;
  } else if (right->inch && inchMatchesMillimeters(l, r)) {
    value = l;
  } else if (inchMatchesMillimeters(std::max(l, r), std::min(l, r))) {
    value = std::max(l, r);
  } else {
    return std::nullopt;
  }
  return KindedValue{*value,
                     partKind(left->diameter || right->diameter, left->radius || right->radius)};
}

// At least one byte must come before MM. A deviation makes this form give nothing, so "10+0.1MM"
// falls through to the later steps, while "Ø10MM" gives a diameter of 10.
std::optional<KindedValue> parseMillimeterSuffix(std::string_view normalized) {
  if (normalized.size() < 3 || !normalized.ends_with("MM")) {
    return std::nullopt;
  }
  std::string_view body = normalized.substr(0, normalized.size() - 2);
  VectorDimensionKind kind = VectorDimensionKind::distance;
  if (consumePrefix(body, kDiameterSign) || consumePrefix(body, kDiameterSymbol) ||
      consumePrefix(body, "DIA")) {
    kind = VectorDimensionKind::diameter;
  } else if (consumePrefix(body, "R")) {
    kind = VectorDimensionKind::radius;
  }
  const std::optional<ToleranceNotation> notation = parseToleranceNotation(body);
  if (!notation || notation->has_deviation) {
    return std::nullopt;
  }
  return KindedValue{notation->nominal, kind};
}

// After the nominal there must be one capital letter and a grade of 1 to 18 in one or two digits:
// "Ø20H7" and "20G12" give 20, while "20H19" and "20JS6" give nothing.
std::optional<double> parseIsoFit(std::string_view normalized) {
  std::string_view rest = normalized;
  if (!consumePrefix(rest, kDiameterSign)) {
    consumePrefix(rest, kDiameterSymbol);
  }
  const std::size_t length = numberRunLength(rest);
  const std::optional<double> nominal = parsePositiveNumber(rest.substr(0, length));
  if (!nominal) {
    return std::nullopt;
  }
  const std::string_view fit = rest.substr(length);
  if (fit.size() < 2 || fit.size() > 3 || fit.front() < 'A' || fit.front() > 'Z') {
    return std::nullopt;
  }
  int grade = 0;
  for (const char c : fit.substr(1)) {
    if (!isDigit(c)) {
      return std::nullopt;
    }
    grade = grade * 10 + (c - '0');
  }
  if (grade < 1 || grade > 18) {
    return std::nullopt;
  }
  return nominal;
}

// Needs a diameter between the M and the first X, then a pitch smaller than that diameter, then
// nothing or one of the listed through-hole words: "M10X1.5THRU" gives 10, "M6X8" gives nothing.
std::optional<double> parseMetricThread(std::string_view text) {
  const std::string normalized = normalizeToken(text);
  const std::string_view n = normalized;
  if (n.size() < 4 || n.front() != 'M') {
    return std::nullopt;
  }
  const std::size_t x = n.find('X', 1);
  if (x == std::string_view::npos || x == 1) {
    return std::nullopt;
  }
  const std::optional<double> diameter = parsePositiveNumber(n.substr(1, x - 1));
  const std::string_view after = n.substr(x + 1);
  const std::size_t pitch_length = numberRunLength(after);
  const std::optional<double> pitch = parsePositiveNumber(after.substr(0, pitch_length));
  const std::string_view note = after.substr(pitch_length);
  const bool known_note = note.empty() || note == "THRU" || note == "THROUGH" ||
                          note == "THRUHOLE" || note == "THROUGHHOLE";
  if (!diameter || !pitch || !known_note || !(*pitch < *diameter)) {
    return std::nullopt;
  }
  return diameter;
}

// All or nothing: the O-to-zero swap is made only when every byte is a digit, O, sign or
// separator, so "2O" becomes "20" but "2OH7" is left as it is.
std::string repairDiameterDigits(std::string_view text) {
  const bool repairable = std::all_of(text.begin(), text.end(), [](char c) {
    return isDigit(c) || c == 'O' || c == '+' || c == ',' || c == '-' || c == '.';
  });
  std::string repaired(text);
  if (repairable) {
    std::replace(repaired.begin(), repaired.end(), 'O', '0');
  }
  return repaired;
}

// The allowance is the larger of 0.015 mm and 1.5 percent of the millimeter value: 10 mm matches
// 0.394 in, with a difference of 0.0076 against an allowance of 0.15.
bool inchMatchesMillimeters(double millimeters, double inches) {
  if (!std::isfinite(millimeters) || !std::isfinite(inches) || !(millimeters > 0.0) ||
      !(inches > 0.0)) {
    return false;
  }
  return std::abs(millimeters - 25.4 * inches) <= std::max(0.015, 0.015 * millimeters);
}

// Levenshtein distance over bytes, kept in two rows of b.size() + 1 entries; a two-byte UTF-8
// character can count as two edits. "kitten" to "sitting" is 3.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> previous(b.size() + 1);
  std::vector<std::size_t> current(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    previous[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitution = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
    }
    std::swap(previous, current);
  }
  return previous[b.size()];
}

// Exactly one byte must remain after normalization: " 7 " and "," qualify, "12" does not.
bool isNumericGlyph(std::string_view text) {
  const std::string normalized = normalizeToken(text);
  return normalized.size() == 1 && isNumberByte(normalized.front());
}

}  // namespace ravo

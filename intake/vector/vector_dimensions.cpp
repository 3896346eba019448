/*
 * Turns one page's native text into reading-ordered dimension candidates and an Agent-Reader
 * response. The metric "DIMENSIONS ... METRIC" note is checked on the page as given. Numeric
 * fragments are then merged in two passes, and each merged text is classified while millimetre
 * evidence is gathered. The candidates are stably sorted with candidateOrderLess, and only
 * supported ones become numbered readings. Units count as verified when any one text gives
 * evidence or any page-level note is found.
 */
#include "intake/vector/vector_dimensions.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "intake/vector/numeric_fragments.h"
#include "intake/vector/source_box_geometry.h"
#include "intake/vector/unit_evidence.h"

namespace ravo {
namespace {

// A dimension notation that only a millimetre drawing writes counts as unit
// evidence, as does an explicit statement of the unit.
bool givesMillimeterEvidence(const std::string& text) {
  // The unit-statement test takes the raw text. The notation parsers take the normalized token,
  // except the metric-thread parser, which also takes the raw text.
  if (hasMillimeterEvidence(text)) {
    return true;
  }
  const std::string normalized = normalizeToken(text);
  return parseBracketedDualUnit(normalized) || parseIsoFit(normalized) || parseMetricThread(text);
}

}  // namespace

bool candidateOrderLess(const VectorDimensionCandidate& a, const VectorDimensionCandidate& b) {
  const double ay = boxCentreY(a.box);
  const double by = boxCentreY(b.box);
  // Example: centres at y 100 and 101.5 fall within the 2-pixel band and are ordered by x. At y
  // 100 and 102.5 the upper one comes first.
  if (std::abs(ay - by) > 2.0) {
    return ay < by;
  }
  return boxCentreX(a.box) < boxCentreX(b.box);
}

VectorDimensionExtraction classifyVectorDimensions(PdfPageVectors vectors, std::string drawing_id) {
  const auto started = std::chrono::steady_clock::now();
  // Looked for before glyphs are joined, which reorders the list.
  const bool metric_note = hasMetricDimensionsNote(vectors);
  // Both passes rewrite vectors.texts in place, so every later step, the page-level notes
  // included, sees the merged list.
  mergeNumericFragments(vectors, false);
  mergeNumericFragments(vectors, true);

  VectorDimensionExtraction result;
  bool evidence = false;
  result.candidates.reserve(vectors.texts.size());
  for (const TextItem& item : vectors.texts) {
    // Once one text has given evidence, later texts are not tested again, but every text is still
    // classified.
    evidence = evidence || givesMillimeterEvidence(item.text);
    result.candidates.push_back(classifyDimensionText(item.text, item.box));
  }
  result.millimeter_units_verified = evidence || hasAdjacentDualUnitNote(vectors) ||
                                     hasGeneralToleranceNote(vectors) || metric_note;
  std::stable_sort(result.candidates.begin(), result.candidates.end(), candidateOrderLess);

  AgentReaderResponse& response = result.response;
  response.drawing_id = std::move(drawing_id);
  for (const VectorDimensionCandidate& candidate : result.candidates) {
    if (candidate.supported) {
      // Ids count supported candidates only. Because this runs after the sort, the third supported
      // one in reading order is "vector_3" whatever unsupported candidates come before it.
      response.readings.push_back(
          DimensionReading{"vector_" + std::to_string(response.readings.size() + 1),
                           candidate.value, 1.0, ReadingOrigin::source_text, candidate.box});
    } else if (candidate.kind == VectorDimensionKind::thread ||
               candidate.kind == VectorDimensionKind::tolerance) {
      response.errors.push_back("unsupported vector dimension '" + candidate.text +
                                "': " + candidate.reason);
    }
  }
  if (!result.millimeter_units_verified) {
    response.errors.emplace_back("vector text did not provide explicit millimeter unit evidence");
  }
  if (response.readings.empty()) {
    response.errors.emplace_back("no supported vector dimension text was found");
  }

  const std::chrono::duration<double, std::milli> own = std::chrono::steady_clock::now() - started;
  // The page walk's time is added to this function's own time, which includes the merging.
  result.elapsed_ms = own.count() + vectors.elapsed_ms;
  result.vectors = std::move(vectors);
  return result;
}

}  // namespace ravo

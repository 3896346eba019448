#include "intake/vector/unit_evidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "intake/vector/dimension_notation.h"
#include "intake/vector/source_box_geometry.h"

namespace ravo {
namespace {

bool isCapitalLetter(char c) { return c >= 'A' && c <= 'Z'; }

bool isCapitalWord(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), isCapitalLetter);
}

struct PhraseToken {
  std::string token;
  SourceBox box;
};

// Items low enough on the sheet whose text, less one trailing ':', is a word
// of capital letters; in list order.
std::vector<PhraseToken> bottomWords(const PdfPageVectors& vectors) {
  const double top = 0.75 * vectors.height_px;
  std::vector<PhraseToken> words;
  for (const TextItem& item : vectors.texts) {
    if (boxCentreY(item.box) < top) {
      continue;
    }
    std::string token = normalizeToken(item.text);
    if (!token.empty() && token.back() == ':') {
      token.pop_back();
    }
    if (isCapitalWord(token)) {
      words.push_back(PhraseToken{std::move(token), item.box});
    }
  }
  return words;
}

// The closest word after `last` on its line that continues the phrase.
std::optional<std::size_t> nextPhraseWord(const std::vector<PhraseToken>& words,
                                          const std::vector<bool>& chained, std::size_t last,
                                          std::string_view remaining, double dpi) {
  const SourceBox& previous = words[last].box;
  std::optional<std::size_t> best;
  double best_gap = 0.0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (chained[i] || !remaining.starts_with(words[i].token)) {
      continue;
    }
    const SourceBox& box = words[i].box;
    const double height = std::max(previous.height, box.height);
    const double gap = box.x - (previous.x + previous.width);
    if (!(box.x > previous.x) || gap < -0.15 * height || gap > 0.35 * dpi ||
        std::abs(boxCentreY(box) - boxCentreY(previous)) > 0.75 * height) {
      continue;
    }
    if (!best || gap < best_gap) {
      best = i;
      best_gap = gap;
    }
  }
  return best;
}

bool containsLetterClassTail(std::string_view normalized) {
  constexpr std::string_view kStandard = "ISO2768-";
  for (std::size_t at = normalized.find(kStandard); at != std::string_view::npos;
       at = normalized.find(kStandard, at + 1)) {
    const std::string_view tail = normalized.substr(at + kStandard.size());
    if ((tail.size() == 1 || tail.size() == 2) && isCapitalWord(tail)) {
      return true;
    }
  }
  return false;
}

// Gap between two intervals; 0 when they touch or overlap.
double intervalGap(double start_a, double length_a, double start_b, double length_b) {
  return std::max(0.0,
                  std::max(start_a, start_b) - std::min(start_a + length_a, start_b + length_b));
}

}  // namespace

std::optional<SourceBox> findPhraseBox(const PdfPageVectors& vectors, std::string_view phrase) {
  const std::vector<PhraseToken> words = bottomWords(vectors);
  for (std::size_t start = 0; start < words.size(); ++start) {
    if (!phrase.starts_with(words[start].token)) {
      continue;
    }
    std::vector<bool> chained(words.size(), false);
    chained[start] = true;
    std::size_t spelled = words[start].token.size();
    SourceBox box = words[start].box;
    std::size_t last = start;
    while (spelled < phrase.size()) {
      const std::optional<std::size_t> next =
          nextPhraseWord(words, chained, last, phrase.substr(spelled), vectors.dpi);
      if (!next) {
        break;
      }
      chained[*next] = true;
      spelled += words[*next].token.size();
      box = coverBoxes(box, words[*next].box);
      last = *next;
    }
    if (spelled == phrase.size()) {
      return box;
    }
  }
  return std::nullopt;
}

bool hasMetricDimensionsNote(const PdfPageVectors& vectors) {
  const std::optional<SourceBox> dimensions = findPhraseBox(vectors, "DIMENSIONS");
  const std::optional<SourceBox> metric = findPhraseBox(vectors, "METRIC");
  if (!dimensions || !metric || !(metric->x > dimensions->x)) {
    return false;
  }
  const double gap = metric->x - (dimensions->x + dimensions->width);
  const double height = std::max(dimensions->height, metric->height);
  return gap >= 0.0 && gap <= 1.25 * vectors.dpi &&
         std::abs(boxCentreY(*metric) - boxCentreY(*dimensions)) <= 0.75 * height;
}

bool hasMillimeterEvidence(std::string_view text) {
  static constexpr std::array<std::string_view, 5> kStatements = {
      "UNITS:MM", "UNIT:MM", "DIMENSIONSAREINMM", "DIMENSIONSINMM", "BEMASSUNGENSINDINMILLIMETER"};
  const std::string normalized = normalizeToken(text);
  const std::string_view n = normalized;
  if (n == "MM") {
    return true;
  }
  for (const std::string_view statement : kStatements) {
    if (n.find(statement) != std::string_view::npos) {
      return true;
    }
  }
  if (isMillimeterWord(n)) {
    return true;
  }
  for (std::size_t at = n.find("MM"); at != std::string_view::npos; at = n.find("MM", at + 1)) {
    if (at > 0 && ((n[at - 1] >= '0' && n[at - 1] <= '9') || n[at - 1] == '.')) {
      return true;
    }
  }
  return false;
}

bool isMillimeterWord(std::string_view normalized) {
  std::string_view word = normalized;
  while (!word.empty() && (word.front() == '(' || word.front() == '[' || word.front() == '{')) {
    word.remove_prefix(1);
  }
  while (!word.empty() && std::string_view(")]},:;.").find(word.back()) != std::string_view::npos) {
    word.remove_suffix(1);
  }
  if (word.size() < 8 || word.size() > 13 || !word.starts_with("MIL") ||
      word.find('M', 1) == std::string_view::npos ||
      !(word.ends_with("ERS") || word.ends_with("RES"))) {
    return false;
  }
  return editDistance(word, "MILLIMETERS") <= 4 || editDistance(word, "MILLIMETRES") <= 4;
}

bool hasGeneralToleranceNote(const PdfPageVectors& vectors) {
  bool standard = false;
  bool tolerance_class = false;
  for (const TextItem& item : vectors.texts) {
    const std::string normalized = normalizeToken(item.text);
    const std::string_view n = normalized;
    if (containsLetterClassTail(n)) {
      standard = true;
      tolerance_class = true;
    }
    if (n == "ISO" || n.starts_with("ISO2768")) {
      standard = true;
    }
    if (n.starts_with("2768-") || n.starts_with("ISO2768-")) {
      tolerance_class = true;
    }
  }
  return standard && tolerance_class;
}

bool hasAdjacentDualUnitNote(const PdfPageVectors& vectors) {
  struct Placed {
    std::size_t index;
    double value;
  };
  std::vector<Placed> dimensions;
  std::vector<Placed> bracketed;
  for (std::size_t i = 0; i < vectors.texts.size(); ++i) {
    const TextItem& item = vectors.texts[i];
    const VectorDimensionCandidate candidate = classifyDimensionText(item.text, item.box);
    if (candidate.supported && candidate.value) {
      dimensions.push_back({i, *candidate.value});
    }
    if (normalizeToken(item.text).starts_with('[')) {
      if (const std::optional<DimensionPart> part = parseDimensionPart(item.text)) {
        bracketed.push_back({i, part->value});
      }
    }
  }
  for (const Placed& dimension : dimensions) {
    for (const Placed& inches : bracketed) {
      if (dimension.index != inches.index &&
          inchMatchesMillimeters(dimension.value, inches.value) &&
          boxesAdjacent(vectors.texts[dimension.index].box, vectors.texts[inches.index].box,
                        vectors.dpi)) {
        return true;
      }
    }
  }
  return false;
}

bool boxesAdjacent(const SourceBox& a, const SourceBox& b, double dpi) {
  const double horizontal_gap = intervalGap(a.x, a.width, b.x, b.width);
  const double vertical_gap = intervalGap(a.y, a.height, b.y, b.height);
  const bool beside = horizontal_gap <= 0.3 * dpi && std::abs(boxCentreY(a) - boxCentreY(b)) <=
                                                         0.75 * std::max(a.height, b.height);
  const bool stacked = vertical_gap <= 0.3 * dpi &&
                       std::abs(boxCentreX(a) - boxCentreX(b)) <= 0.75 * std::max(a.width, b.width);
  return beside || stacked;
}

}  // namespace ravo

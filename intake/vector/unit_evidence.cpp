#include "intake/vector/unit_evidence.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "intake/vector/box_index.h"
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

// Whether `word` may follow `previous` in a phrase, and at what gap.
std::optional<double> phraseGap(const SourceBox& previous, const SourceBox& word, double dpi) {
  const double height = std::max(previous.height, word.height);
  const double gap = word.x - (previous.x + previous.width);
  if (!(word.x > previous.x) || gap < -0.15 * height || gap > 0.35 * dpi ||
      std::abs(boxCentreY(word) - boxCentreY(previous)) > 0.75 * height) {
    return std::nullopt;
  }
  return gap;
}

// The closest word after `previous` on its line whose token continues the
// phrase, the first in list order on a tie; every word is looked at.
std::optional<std::size_t> scanForPhraseWord(const std::vector<PhraseToken>& words,
                                             const SourceBox& previous,
                                             std::string_view remaining, double dpi) {
  std::optional<std::size_t> best;
  double best_gap = 0.0;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!remaining.starts_with(words[i].token)) {
      continue;
    }
    const std::optional<double> gap = phraseGap(previous, words[i].box, dpi);
    if (gap && (!best || *gap < best_gap)) {
      best = i;
      best_gap = *gap;
    }
  }
  return best;
}

// Whether some word under `ranges` may follow `previous` at a gap no larger
// than `best_gap` (with a smaller first word on a tie): phraseGap on the
// ranges. `first_word` is the list position of the node's first word.
bool mayFollow(const SourceBox& previous, const BoxRanges& ranges, std::size_t first_word,
               double dpi, const std::optional<double>& best_gap, std::size_t best_word) {
  const double end = previous.x + previous.width;
  const double height = std::max(previous.height, ranges.height_max);
  const double least_gap = ranges.left_min - end;
  const double most_gap = ranges.left_max - end;
  const double centre = boxCentreY(previous);
  return ranges.left_max > previous.x && !(most_gap < -0.15 * height) &&
         !(least_gap > 0.35 * dpi) && !(ranges.centre_y_min - centre > 0.75 * height) &&
         !(centre - ranges.centre_y_max > 0.75 * height) &&
         !(best_gap && (least_gap > *best_gap ||
                        (least_gap == *best_gap && first_word > best_word)));
}

// The words of the foot of the sheet that may continue a phrase after its
// first word, grouped by token, each group in an index over its boxes.
// Chaining only ever moves right (each word starts right of the last), so no
// chained word can be picked again and the search needs no record of them.
class PhraseWords {
 public:
  PhraseWords(const std::vector<PhraseToken>& words, std::string_view phrase, double dpi)
      : words_(words), dpi_(dpi) {
    std::map<std::string_view, std::vector<std::size_t>> fitting;
    for (std::size_t i = 0; i < words.size(); ++i) {
      const std::string_view token = words[i].token;
      if (phrase.substr(1).find(token) == std::string_view::npos) {
        continue;
      }
      if (boxFitsIndex(words[i].box)) {
        fitting[token].push_back(i);
      } else {
        unindexed_.push_back(i);
      }
    }
    for (auto& [token, members] : fitting) {
      // The index's ids are positions in `members`, in list order like them.
      std::vector<SourceBox> boxes;
      std::vector<std::size_t> ids;
      for (const std::size_t word : members) {
        ids.push_back(boxes.size());
        boxes.push_back(words[word].box);
      }
      BoxIndex index(boxes, ids);
      groups_.emplace(token, Group{std::move(members), std::move(index)});
    }
  }

  // The closest word after `last` on its line whose token continues the
  // phrase with `remaining`, the first in list order on a tie.
  std::optional<std::size_t> next(std::size_t last, std::string_view remaining) const {
    const SourceBox& previous = words_[last].box;
    if (!boxFitsIndex(previous)) {
      return scanForPhraseWord(words_, previous, remaining, dpi_);
    }
    std::optional<std::size_t> best;
    std::optional<double> best_gap;
    const auto consider = [&](std::size_t i) {
      const std::optional<double> gap = phraseGap(previous, words_[i].box, dpi_);
      if (gap && (!best_gap || *gap < *best_gap || (*gap == *best_gap && i < *best))) {
        best = i;
        best_gap = *gap;
      }
    };
    for (std::size_t length = 1; length <= remaining.size(); ++length) {
      const auto group = groups_.find(remaining.substr(0, length));
      if (group == groups_.end()) {
        continue;
      }
      const std::vector<std::size_t>& members = group->second.words;
      group->second.index.search(
          [&](const BoxRanges& ranges) {
            return mayFollow(previous, ranges, members[ranges.id_min], dpi_, best_gap,
                             best.value_or(0));
          },
          [&](std::size_t id) { consider(members[id]); });
    }
    for (const std::size_t i : unindexed_) {
      if (!remaining.starts_with(words_[i].token)) {
        continue;
      }
      // A gap that compares with nothing decides by list order alone.
      const std::optional<double> gap = phraseGap(previous, words_[i].box, dpi_);
      if (gap && std::isnan(*gap)) {
        return scanForPhraseWord(words_, previous, remaining, dpi_);
      }
      consider(i);
    }
    return best;
  }

 private:
  struct Group {
    std::vector<std::size_t> words;  // list positions, ascending
    BoxIndex index;
  };

  const std::vector<PhraseToken>& words_;
  double dpi_;
  std::map<std::string_view, Group> groups_;  // views into words_' tokens
  std::vector<std::size_t> unindexed_;           // in list order
};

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

// Whether some key under `ranges`, read as inches, may be the conversion of
// `millimeters`: inchMatchesMillimeters on the ends of the key range, whose
// terms grow and shrink with the key under the same rounding.
bool mayMatchInches(double millimeters, const BoxRanges& ranges) {
  if (!std::isfinite(millimeters) || !(millimeters > 0.0)) {
    return false;
  }
  const double tolerance = std::max(0.015, 0.015 * millimeters);
  return !(millimeters - 25.4 * ranges.key_max > tolerance) &&
         !(25.4 * ranges.key_min - millimeters > tolerance);
}

// Whether some box under `ranges` may be adjacent to `box`: boxesAdjacent on
// the ranges, with the largest height and width any of them may bring.
bool mayBeAdjacent(const SourceBox& box, const BoxRanges& ranges, double dpi) {
  const double horizontal_gap =
      std::max(0.0, std::max(box.x, ranges.left_min) - std::min(box.x + box.width, ranges.right_max));
  const double vertical_gap = std::max(
      0.0, std::max(box.y, ranges.top_min) - std::min(box.y + box.height, ranges.bottom_max));
  const double centre_x = boxCentreX(box);
  const double centre_y = boxCentreY(box);
  const double height = std::max(box.height, ranges.height_max);
  const double width = std::max(box.width, ranges.width_max);
  const bool beside = horizontal_gap <= 0.3 * dpi &&
                      !(ranges.centre_y_min - centre_y > 0.75 * height) &&
                      !(centre_y - ranges.centre_y_max > 0.75 * height);
  const bool stacked = vertical_gap <= 0.3 * dpi &&
                       !(ranges.centre_x_min - centre_x > 0.75 * width) &&
                       !(centre_x - ranges.centre_x_max > 0.75 * width);
  return beside || stacked;
}

}  // namespace

std::optional<SourceBox> findPhraseBox(const PdfPageVectors& vectors, std::string_view phrase) {
  // Tokens are never empty, so none begins an empty phrase.
  if (phrase.empty()) {
    return std::nullopt;
  }
  const std::vector<PhraseToken> words = bottomWords(vectors);
  const PhraseWords continuations(words, phrase, vectors.dpi);
  for (std::size_t start = 0; start < words.size(); ++start) {
    if (!phrase.starts_with(words[start].token)) {
      continue;
    }
    std::size_t spelled = words[start].token.size();
    SourceBox box = words[start].box;
    std::size_t last = start;
    while (spelled < phrase.size()) {
      const std::optional<std::size_t> next = continuations.next(last, phrase.substr(spelled));
      if (!next) {
        break;
      }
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
  const std::vector<TextItem>& texts = vectors.texts;
  std::vector<std::size_t> dimensions;
  std::vector<double> values(texts.size(), 0.0);  // of the dimensions
  std::vector<std::size_t> bracketed;             // with boxes the index can hold
  std::vector<std::size_t> unindexed;             // the other bracketed texts
  std::vector<double> inches(texts.size(), 0.0);  // of the bracketed texts
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const TextItem& item = texts[i];
    const VectorDimensionCandidate candidate = classifyDimensionText(item.text, item.box);
    if (candidate.supported && candidate.value) {
      dimensions.push_back(i);
      values[i] = *candidate.value;
    }
    if (normalizeToken(item.text).starts_with('[')) {
      if (const std::optional<DimensionPart> part = parseDimensionPart(item.text)) {
        // Only a finite value above 0 can match; a parsed part is one.
        inches[i] = part->value;
        (boxFitsIndex(item.box) ? bracketed : unindexed).push_back(i);
      }
    }
  }
  std::vector<SourceBox> boxes;
  boxes.reserve(texts.size());
  for (const TextItem& item : texts) {
    boxes.push_back(item.box);
  }
  const BoxIndex index(boxes, bracketed, inches);
  const auto pairs = [&](std::size_t dimension, std::size_t inch) {
    return dimension != inch && inchMatchesMillimeters(values[dimension], inches[inch]) &&
           boxesAdjacent(texts[dimension].box, texts[inch].box, vectors.dpi);
  };
  for (const std::size_t dimension : dimensions) {
    const SourceBox& box = texts[dimension].box;
    bool found = false;
    if (boxFitsIndex(box)) {
      index.search(
          [&](const BoxRanges& ranges) {
            return !found && mayMatchInches(values[dimension], ranges) &&
                   mayBeAdjacent(box, ranges, vectors.dpi);
          },
          [&](std::size_t inch) { found = found || pairs(dimension, inch); });
    } else {
      for (const std::size_t inch : bracketed) {
        found = found || pairs(dimension, inch);
      }
    }
    for (const std::size_t inch : unindexed) {
      found = found || pairs(dimension, inch);
    }
    if (found) {
      return true;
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

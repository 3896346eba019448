// The indexed phrase search and dual-unit pairing against their rules written
// out plainly: every word (every pair) is tried, in list order. The plain
// forms cost a scan of the page per word; the indexed ones must give exactly
// their boxes and answers on every page.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "intake/vector/dimension_notation.h"
#include "intake/vector/source_box_geometry.h"
#include "intake/vector/tests/random_choices.h"
#include "intake/vector/unit_evidence.h"
#include "tests/fixtures/vector/page_vectors_fixture.h"

namespace ravo {
namespace {

using test_support::describeTexts;
using test_support::letterPage;
using test_support::textAt;

struct Word {
  std::string token;
  SourceBox box;
  std::size_t item;
};

std::optional<SourceBox> referencePhraseBox(const PdfPageVectors& vectors,
                                            std::string_view phrase) {
  std::vector<Word> words;
  for (std::size_t i = 0; i < vectors.texts.size(); ++i) {
    const TextItem& item = vectors.texts[i];
    if (boxCentreY(item.box) < 0.75 * vectors.height_px) {
      continue;
    }
    std::string token = normalizeToken(item.text);
    if (!token.empty() && token.back() == ':') {
      token.pop_back();
    }
    if (!token.empty() &&
        std::all_of(token.begin(), token.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
      words.push_back(Word{token, item.box, i});
    }
  }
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
      const std::string_view remaining = phrase.substr(spelled);
      const SourceBox& previous = words[last].box;
      std::optional<std::size_t> best;
      double best_gap = 0.0;
      for (std::size_t i = 0; i < words.size(); ++i) {
        if (chained[i] || !remaining.starts_with(words[i].token)) {
          continue;
        }
        const SourceBox& candidate = words[i].box;
        const double height = std::max(previous.height, candidate.height);
        const double gap = candidate.x - (previous.x + previous.width);
        if (!(candidate.x > previous.x) || gap < -0.15 * height || gap > 0.35 * vectors.dpi ||
            std::abs(boxCentreY(candidate) - boxCentreY(previous)) > 0.75 * height) {
          continue;
        }
        if (!best || gap < best_gap) {
          best = i;
          best_gap = gap;
        }
      }
      if (!best) {
        break;
      }
      chained[*best] = true;
      spelled += words[*best].token.size();
      box = coverBoxes(box, words[*best].box);
      last = *best;
    }
    if (spelled == phrase.size()) {
      return box;
    }
  }
  return std::nullopt;
}

bool referenceDualUnitNote(const PdfPageVectors& vectors) {
  for (std::size_t i = 0; i < vectors.texts.size(); ++i) {
    const TextItem& dimension = vectors.texts[i];
    const VectorDimensionCandidate candidate = classifyDimensionText(dimension.text, dimension.box);
    if (!candidate.supported || !candidate.value) {
      continue;
    }
    for (std::size_t j = 0; j < vectors.texts.size(); ++j) {
      const TextItem& inches = vectors.texts[j];
      if (i == j || !normalizeToken(inches.text).starts_with('[')) {
        continue;
      }
      const std::optional<DimensionPart> part = parseDimensionPart(inches.text);
      if (part && inchMatchesMillimeters(*candidate.value, part->value) &&
          boxesAdjacent(dimension.box, inches.box, vectors.dpi)) {
        return true;
      }
    }
  }
  return false;
}

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool sameBox(const std::optional<SourceBox>& a, const std::optional<SourceBox>& b) {
  if (!a || !b) {
    return !a && !b;
  }
  return sameNumber(a->x, b->x) && sameNumber(a->y, b->y) && sameNumber(a->width, b->width) &&
         sameNumber(a->height, b->height);
}

class RandomPages : public test_support::RandomChoices {
 public:
  explicit RandomPages(std::uint64_t seed) : RandomChoices(seed) {}

  // Letters and pieces of the two phrases on lines at the foot of the sheet
  // (some just above it), spaced around the chaining limits, often exactly
  // at one; glyphs repeated on one spot, lines crossing, now and then a word
  // anywhere or a box that is not finite.
  PdfPageVectors phrasePage() {
    static const char* const kPieces[] = {
        "D",   "I",    "M",     "E",   "N",   "S",       "O",     "T",   "R",   "C",  "D",
        "I",   "M",    "E",     "N",   "S",   "O",       "T",     "R",   "C",   "DIM", "ENS",
        "IONS", "DIMEN", "SIONS", "MET", "RIC", "METRIC:", "X",    "dim", "ME TRIC", "IC:"};
    std::vector<TextItem> items;
    const int lines = 1 + static_cast<int>(pick(4));
    for (int line = 0; line < lines; ++line) {
      const double size = chance(0.6) ? 30.0 : quarter(uniform(5.0, 60.0));
      double x = quarter(uniform(0.0, 2000.0));
      const double y = quarter(chance(0.9) ? uniform(2450.0, 3250.0) : uniform(2300.0, 2500.0));
      const int words = 1 + static_cast<int>(pick(30));
      for (int w = 0; w < words; ++w) {
        const std::string piece = kPieces[pick(std::size(kPieces))];
        const double width =
            chance(0.7) ? size * 0.6 * static_cast<double>(piece.size()) : quarter(uniform(1, 200));
        const double height = chance(0.8) ? size : quarter(size * uniform(0.4, 2.0));
        const double offset = chance(0.6) ? 0.0 : quarter(size * uniform(-0.9, 0.9));
        SourceBox box{x, y + offset, width, height};
        if (chance(0.04)) {
          box.x = quarter(uniform(0.0, 2500.0));
          box.y = quarter(uniform(2400.0, 3300.0));
        }
        items.push_back(TextItem{piece, box});
        if (chance(0.1)) {
          items.push_back(items.back());
        }
        // The same word again at the same gap, higher or lower on the line.
        if (chance(0.15)) {
          box.y += quarter(size * uniform(-0.8, 0.8));
          box.height = chance(0.5) ? box.height : quarter(size * uniform(0.4, 2.0));
          items.push_back(TextItem{piece, box});
        }
        // Gaps at the limits: -0.15 of the height, 0.35 inch, and touching.
        static const double kGaps[] = {-0.15, 0.0, 105.0};
        double gap = 0.0;
        if (chance(0.4)) {
          const std::size_t which = pick(3);
          gap = which == 2 ? kGaps[2] : kGaps[which] * height;
        } else {
          gap = quarter(uniform(-0.3 * size, 130.0));
        }
        x += width + gap;
      }
    }
    spoilSomeBoxes(items);
    shuffle(items);
    return letterPage(std::move(items));
  }

  // Dimensions and bracketed inch values whose values lie around the 1.5 %
  // (or 0.015 mm) limit of a match, on boxes around the 0.3 inch limits of
  // adjacency, beside, above and on top of each other. On `one_line` pages
  // up to 300 pairs of whole millimetres share a line, and all but a few
  // inch values are half a millimetre off every whole millimetre.
  PdfPageVectors dualUnitPage(bool one_line) {
    std::vector<TextItem> items;
    const int pairs = 1 + static_cast<int>(pick(one_line ? 300 : 8));
    const double line = quarter(uniform(0.0, 3200.0));
    double along = 0.0;
    for (int p = 0; p < pairs; ++p) {
      double millimeters =
          chance(0.3) ? std::round(uniform(0.5, 60.0)) : std::round(uniform(0.5, 60.0) * 100) / 100;
      double inches = millimeters / 25.4;
      if (one_line) {
        millimeters = std::round(uniform(2.0, 30.0));
        inches = (millimeters + (chance(0.004) ? 0.0 : 0.5)) / 25.4;
      } else if (chance(0.5)) {
        const double tolerance = std::max(0.015, 0.015 * millimeters);
        inches = (millimeters + tolerance * uniform(-2.0, 2.0)) / 25.4;
      }
      static const char* const kForms[] = {"#", "Ø#", "R#", "#MM", "# mm", "#±0.1"};
      static const char* const kBrackets[] = {"[#]", "[#IN]", "[Ø#\"]", "(#)", "[R#]", "[#MM]"};
      const auto fill = [](std::string form, const std::string& number) {
        const std::size_t at = form.find('#');
        form.replace(at, 1, number);
        return form;
      };
      char digits[32];
      std::snprintf(digits, sizeof digits, "%.4g", millimeters);
      char inch_digits[32];
      std::snprintf(inch_digits, sizeof inch_digits, chance(0.5) ? "%.3f" : "%.5f", inches);
      const double size = chance(0.7) ? 30.0 : quarter(uniform(5.0, 60.0));
      SourceBox first{quarter(uniform(0.0, 2400.0)), quarter(uniform(0.0, 3200.0)),
                      quarter(size * uniform(1.0, 4.0)), size};
      if (one_line) {
        first.x = along;
        first.y = line + (chance(0.7) ? 0.0 : quarter(uniform(-20.0, 20.0)));
        along += quarter(uniform(0.0, 30.0));
      }
      SourceBox second = first;
      second.width = quarter(size * uniform(1.0, 5.0));
      second.height = chance(0.7) ? size : quarter(size * uniform(0.5, 2.0));
      // Beside (gap around 90 pixels), above, overlapping, or far.
      const double gap = chance(0.4) ? 90.0 * (chance(0.5) ? 1.0 : uniform(0.8, 1.2))
                                     : quarter(uniform(-20.0, 120.0));
      switch (pick(4)) {
        case 0:
          second.x = first.x + first.width + gap;
          second.y = first.y + quarter(size * uniform(-0.9, 0.9));
          break;
        case 1:
          second.y = first.y + first.height + gap;
          second.x = first.x + quarter(size * uniform(-2.0, 2.0));
          break;
        case 2:
          second.x = first.x - second.width - gap;
          second.y = first.y + (chance(0.5) ? 0.0 : quarter(uniform(-40.0, 40.0)));
          break;
        default:
          second.x = quarter(uniform(0.0, 2400.0));
          second.y = quarter(uniform(0.0, 3200.0));
      }
      items.push_back(TextItem{fill(kForms[pick(std::size(kForms))], digits), first});
      items.push_back(TextItem{fill(kBrackets[pick(std::size(kBrackets))], inch_digits), second});
      if (chance(0.1)) {
        items.push_back(items.back());
      }
      if (chance(0.1)) {
        items.push_back(TextItem{"NOTE", first});
      }
    }
    spoilSomeBoxes(items);
    shuffle(items);
    return letterPage(std::move(items));
  }

 private:
  void spoilSomeBoxes(std::vector<TextItem>& items) {
    while (chance(0.04)) {
      const double odd[] = {std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(), 1e308, -1e308};
      SourceBox& box = items[pick(items.size())].box;
      double* const fields[] = {&box.x, &box.y, &box.width, &box.height};
      *fields[pick(4)] = odd[pick(4)];
    }
  }
};

TEST(UnitEvidenceReference, IndexedPhraseSearchGivesThePlainRulesBoxOnRandomPages) {
  RandomPages pages(20240611);
  int found = 0;
  int notes = 0;
  for (int page = 0; page < 4000; ++page) {
    const PdfPageVectors vectors = pages.phrasePage();
    for (const std::string_view phrase : {"DIMENSIONS", "METRIC"}) {
      const std::optional<SourceBox> expected = referencePhraseBox(vectors, phrase);
      ASSERT_TRUE(sameBox(findPhraseBox(vectors, phrase), expected))
          << "page " << page << " " << phrase << "\n"
          << describeTexts(vectors);
      found += expected ? 1 : 0;
    }
    notes += hasMetricDimensionsNote(vectors) ? 1 : 0;
  }
  // Both answers are common, and some pages carry the whole note.
  EXPECT_GT(found, 2000);
  EXPECT_LT(found, 6000);
  EXPECT_GT(notes, 5);
}

// How many of `pages` random pages carry the note; each answer must be the
// plain rule's.
int expectPlainPairing(std::uint64_t seed, int pages, bool one_line) {
  RandomPages random(seed);
  int notes = 0;
  for (int page = 0; page < pages; ++page) {
    const PdfPageVectors vectors = random.dualUnitPage(one_line);
    const bool expected = referenceDualUnitNote(vectors);
    const bool actual = hasAdjacentDualUnitNote(vectors);
    EXPECT_EQ(actual, expected) << "page " << page << "\n" << describeTexts(vectors);
    if (actual != expected) {
      break;
    }
    notes += expected ? 1 : 0;
  }
  return notes;
}

TEST(UnitEvidenceReference, IndexedDualUnitPairingGivesThePlainRulesAnswerOnRandomPages) {
  const int notes = expectPlainPairing(4111, 4000, false);
  EXPECT_GT(notes, 1000);
  EXPECT_LT(notes, 3000);
}

TEST(UnitEvidenceReference, IndexedDualUnitPairingGivesThePlainRulesAnswerOnCrowdedLines) {
  const int notes = expectPlainPairing(8191, 300, true);
  EXPECT_GT(notes, 30);
  EXPECT_LT(notes, 270);
}

TEST(UnitEvidenceReference, TiesGoToTheWordListedFirst) {
  // Three I's at one gap after the D, on one line: the first listed is
  // chained; either of the others would stretch the box upwards and miss the
  // M that follows.
  const std::vector<TextItem> texts = {
      textAt("D", 100, 3000, 20, 30), textAt("M", 160, 3020, 20, 30),
      textAt("I", 125, 3010, 20, 30), textAt("I", 125, 2995, 20, 30),
      textAt("I", 125, 2990, 20, 30), textAt("ENSIONS", 185, 3020, 140, 30)};
  const PdfPageVectors page = letterPage(texts);
  const std::optional<SourceBox> expected = referencePhraseBox(page, "DIMENSIONS");
  ASSERT_TRUE(expected.has_value());
  EXPECT_TRUE(sameBox(findPhraseBox(page, "DIMENSIONS"), expected));
  EXPECT_DOUBLE_EQ(expected->y, 3000.0);
}

}  // namespace
}  // namespace ravo

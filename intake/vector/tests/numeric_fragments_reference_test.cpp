// The indexed glyph joining against the join rules written out plainly: for
// every group, every item in scan order is tried and the first with the
// smallest gap wins. The plain form costs a scan of the page per glyph; the
// indexed one must give exactly its texts and boxes on every page.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "intake/vector/box_index.h"
#include "intake/vector/dimension_notation.h"
#include "intake/vector/numeric_fragments.h"
#include "intake/vector/source_box_geometry.h"
#include "intake/vector/tests/random_choices.h"
#include "tests/fixtures/vector/page_vectors_fixture.h"

namespace ravo {
namespace {

using test_support::describeTexts;
using test_support::letterPage;

struct Group {
  std::string text;
  SourceBox box;
  double edge = 0.0;
  std::vector<std::size_t> members;
};

double leadingEdge(const SourceBox& box, bool vertical) {
  return vertical ? box.y : box.x + box.width;
}

std::optional<double> continuationGap(const Group& group, const SourceBox& item, bool vertical) {
  double size = 0.0;
  double gap = 0.0;
  double misalignment = 0.0;
  if (vertical) {
    if (!(group.edge > item.y)) {
      return std::nullopt;
    }
    size = std::max(item.width, group.box.width);
    gap = group.edge - (item.y + item.height);
    misalignment = std::abs(boxCentreX(item) - boxCentreX(group.box));
  } else {
    if (!(item.x > group.box.x)) {
      return std::nullopt;
    }
    size = std::max(item.height, group.box.height);
    gap = item.x - group.edge;
    misalignment = std::abs(boxCentreY(item) - boxCentreY(group.box));
  }
  if (misalignment > 0.55 * size || gap < -0.15 * size || gap > 0.45 * size) {
    return std::nullopt;
  }
  return gap;
}

void referenceMerge(PdfPageVectors& vectors, bool vertical) {
  std::vector<TextItem>& items = vectors.texts;
  const std::size_t count = items.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return fragmentOrderLess(items[a], items[b], vertical);
  });
  std::vector<std::string> glyphs(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (isNumericGlyph(items[i].text)) {
      glyphs[i] = normalizeToken(items[i].text);
    }
  }
  std::vector<bool> free(count, true);
  std::vector<bool> in_group(count, false);
  std::vector<TextItem> merged;
  for (const std::size_t start : order) {
    if (!free[start] || glyphs[start].empty() || glyphs[start] == "." || glyphs[start] == ",") {
      continue;
    }
    Group group{glyphs[start], items[start].box, leadingEdge(items[start].box, vertical), {start}};
    in_group[start] = true;
    for (;;) {
      std::optional<std::size_t> best;
      double best_gap = 0.0;
      for (const std::size_t next : order) {
        if (in_group[next] || !free[next] || glyphs[next].empty()) {
          continue;
        }
        const std::optional<double> gap = continuationGap(group, items[next].box, vertical);
        if (gap && (!best || *gap < best_gap)) {
          best = next;
          best_gap = *gap;
        }
      }
      if (!best) {
        break;
      }
      group.text += glyphs[*best];
      group.box = coverBoxes(group.box, items[*best].box);
      group.edge = leadingEdge(items[*best].box, vertical);
      group.members.push_back(*best);
      in_group[*best] = true;
    }
    const bool joined = group.members.size() >= 2 && parsePositiveNumber(group.text).has_value();
    for (const std::size_t member : group.members) {
      in_group[member] = false;
      if (joined) {
        free[member] = false;
      }
    }
    if (joined) {
      merged.push_back(TextItem{std::move(group.text), group.box});
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (free[i]) {
      merged.push_back(std::move(items[i]));
    }
  }
  vectors.texts = std::move(merged);
}

bool sameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool samePage(const PdfPageVectors& a, const PdfPageVectors& b) {
  if (a.texts.size() != b.texts.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.texts.size(); ++i) {
    const SourceBox& p = a.texts[i].box;
    const SourceBox& q = b.texts[i].box;
    if (a.texts[i].text != b.texts[i].text || !sameNumber(p.x, q.x) || !sameNumber(p.y, q.y) ||
        !sameNumber(p.width, q.width) || !sameNumber(p.height, q.height)) {
      return false;
    }
  }
  return true;
}

// Joins `original` both ways, by the plain rules into `expected` and by the
// index; the two must give the same pages.
::testing::AssertionResult joinsAsThePlainRules(const PdfPageVectors& original,
                                                PdfPageVectors& expected) {
  expected = original;
  PdfPageVectors actual = original;
  for (const bool vertical : {false, true}) {
    referenceMerge(expected, vertical);
    mergeNumericFragments(actual, vertical);
    if (!samePage(actual, expected)) {
      return ::testing::AssertionFailure()
             << (vertical ? "vertical" : "horizontal") << "\nfrom\n"
             << describeTexts(original) << "expected\n"
             << describeTexts(expected) << "actual\n"
             << describeTexts(actual);
    }
  }
  return ::testing::AssertionSuccess();
}

// Glyphs laid along up to eight lines, each next glyph at a spacing around
// the join limits (often exactly at one), on coordinates of quarter pixels so
// that equal gaps, equal centres and glyphs stacked on one spot are common;
// now and then a glyph anywhere, a taller or wider one, a word, or a box that
// is not finite. Lines cross and overlap, so the index splits pages into
// many small parts.
PdfPageVectors randomPage(std::mt19937_64& random) {
  const auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };
  const auto chance = [&](double p) { return std::bernoulli_distribution(p)(random); };
  const auto quarter = [](double value) { return std::round(value * 4.0) / 4.0; };
  static const char* const kGlyphs[] = {"0", "1", "2", "3", "4",   "5", "6",  "7",
                                        "8", "9", ".", ",", " 7 ", "A", "12", "-"};
  const auto glyph = [&]() -> std::string {
    const std::size_t pick = std::uniform_int_distribution<std::size_t>(0, 99)(random);
    return kGlyphs[pick < 70 ? pick % 10 : pick < 82 ? 10 : pick < 90 ? 11 : 12 + pick % 4];
  };
  std::vector<TextItem> items;
  // Fractions of the glyph size at and around the limits.
  const auto near_limit = [&](double low, double high, std::initializer_list<double> limits) {
    if (chance(0.4)) {
      const std::size_t pick =
          std::uniform_int_distribution<std::size_t>(0, limits.size() - 1)(random);
      return *(limits.begin() + pick);
    }
    return uniform(low, high);
  };
  const int lines = std::uniform_int_distribution<int>(1, 8)(random);
  for (int line = 0; line < lines; ++line) {
    const bool upwards = chance(0.3);
    const double size = chance(0.7) ? 20.0 : quarter(uniform(4.0, 40.0));
    double along = quarter(uniform(50.0, 400.0));
    const double across = quarter(uniform(50.0, 400.0));
    const int glyphs = std::uniform_int_distribution<int>(1, 40)(random);
    for (int g = 0; g < glyphs; ++g) {
      const double thickness = chance(0.8) ? size : quarter(size * uniform(0.5, 2.0));
      const double length = chance(0.5) ? size / 2.0 : quarter(uniform(1.0, size));
      const double offset =
          chance(0.5) ? 0.0 : quarter(size * near_limit(-0.7, 0.7, {-0.55, 0.55, -0.275, 0.275}));
      SourceBox box = upwards ? SourceBox{across + offset, along - length, thickness, length}
                              : SourceBox{along, across + offset, length, thickness};
      if (chance(0.05)) {
        box.x = quarter(uniform(0.0, 500.0));
        box.y = quarter(uniform(0.0, 500.0));
      }
      items.push_back(TextItem{glyph(), box});
      if (chance(0.1)) {
        items.push_back(items.back());  // the same glyph twice on one spot
      }
      const double step = length + quarter(size * near_limit(-0.3, 0.6, {-0.15, 0.45}));
      along += upwards ? -step : step;
    }
  }
  while (chance(0.05)) {
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(),
                          std::numeric_limits<double>::infinity(), 1e308};
    SourceBox& box =
        items[std::uniform_int_distribution<std::size_t>(0, items.size() - 1)(random)].box;
    double* const fields[] = {&box.x, &box.y, &box.width, &box.height};
    *fields[std::uniform_int_distribution<int>(0, 3)(random)] =
        odd[std::uniform_int_distribution<int>(0, 2)(random)];
  }
  std::shuffle(items.begin(), items.end(), random);
  return letterPage(std::move(items));
}

TEST(NumericFragmentsReference, IndexedJoiningGivesThePlainRulesResultOnRandomPages) {
  std::mt19937_64 random(8675309);
  int joined_pages = 0;
  int unindexed_pages = 0;
  for (int page = 0; page < 3000; ++page) {
    const PdfPageVectors original = randomPage(random);
    PdfPageVectors expected;
    ASSERT_TRUE(joinsAsThePlainRules(original, expected)) << "page " << page;
    joined_pages += expected.texts.size() < original.texts.size() ? 1 : 0;
    unindexed_pages += std::any_of(original.texts.begin(), original.texts.end(),
                                   [](const TextItem& item) { return !boxFitsIndex(item.box); })
                           ? 1
                           : 0;
  }
  // The pages join glyphs, and some hold boxes that only the plain scan can
  // place.
  EXPECT_GT(joined_pages, 2000);
  EXPECT_GT(unindexed_pages, 30);
}

// Pages of rows and columns of glyphs whose walks are dropped and walked
// again from each later glyph. `longest` bounds a row.
class RandomRows : public test_support::RandomChoices {
 public:
  explicit RandomRows(std::uint64_t seed) : RandomChoices(seed) {}

  // Rows run along whole or rough coordinates, touching or at the join
  // limits, some tilted, zigzag or of narrow glyphs; glyphs are repeated on
  // one spot or beside one another at the same place along the row; rows
  // lie on top of each other, and the list holds them in order, reversed or
  // shuffled.
  PdfPageVectors rowPage(std::size_t longest) {
    std::vector<TextItem> items;
    const int rows = 1 + static_cast<int>(pick(4));
    double across = 0.0;
    for (int r = 0; r < rows; ++r) {
      const auto [upwards, rough, size, length, step] = look();
      const double tilt = chance(0.2) ? uniform(-0.02, 0.02) * size : 0.0;
      const bool zigzag = chance(0.15);
      // Rows now and then one pixel from the last, so their glyphs interleave.
      across = r > 0 && chance(0.3) ? across + 1.0 : uniform(100.0, 2000.0);
      if (rough) {
        across += 1.0 / 3.0;
      }
      double along = uniform(100.0, 400.0) + (rough ? 0.1 : 0.0);
      const std::string row = glyphs(1 + pick(longest));
      for (std::size_t g = 0; g < row.size(); ++g) {
        const double offset =
            tilt * static_cast<double>(g) + (zigzag && g % 2 == 1 ? 0.3 * size : 0.0);
        items.push_back(TextItem{std::string(1, row[g]),
                                 placed(upwards, along, across + offset, length, size)});
        if (chance(0.05)) {
          items.push_back(items.back());
        } else if (chance(0.03)) {
          TextItem beside = items.back();
          (upwards ? beside.box.x : beside.box.y) += 0.25 * size;
          items.push_back(beside);
        }
        along += upwards ? -step : step;
      }
    }
    return page(std::move(items));
  }

  // Rows whose glyphs are each shifted across the line by a random rise of
  // up to a fraction of the glyph size: below, at and above the alignment
  // limit of 0.55, and several sizes. Rises are rough or whole quarter
  // pixels; glyphs touch, or stand at or between the join limits.
  PdfPageVectors jitteredPage(std::size_t longest) {
    static const double kAmplitudes[] = {0.2, 0.5, 0.55, 0.8, 1.1, 3.0};
    std::vector<TextItem> items;
    const int rows = 1 + static_cast<int>(pick(3));
    for (int r = 0; r < rows; ++r) {
      const auto [upwards, rough, size, length, step] = look();
      const double amplitude = size * kAmplitudes[pick(std::size(kAmplitudes))];
      const double across = uniform(100.0, 2000.0);
      double along = uniform(100.0, 400.0);
      const std::string row = glyphs(1 + pick(longest));
      for (std::size_t g = 0; g < row.size(); ++g) {
        const double rise = rough ? uniform(0.0, amplitude) : quarter(uniform(0.0, amplitude));
        items.push_back(
            TextItem{std::string(1, row[g]), placed(upwards, along, across - rise, length, size)});
        along += upwards ? -step : step;
      }
    }
    return page(std::move(items));
  }

  // Pairs of rows half a pitch apart along the line: the second row starts
  // half a pitch before or after the first and lies above or below it by a
  // fraction of the glyph size. Glyphs are narrower than the pitch, as wide
  // or wider, so that they may overlap their neighbours in their own row
  // and walks may zigzag from one row to the other.
  PdfPageVectors interleavedPage(std::size_t longest) {
    static const double kPitches[] = {0.25, 0.4, 0.5};
    static const double kLengths[] = {0.5, 1.0, 1.5};
    static const double kOffsets[] = {0.1, 0.3, 0.4, 0.5, 0.55};
    std::vector<TextItem> items;
    const int pairs = 1 + static_cast<int>(pick(2));
    for (int r = 0; r < pairs; ++r) {
      const bool upwards = chance(0.4);
      const bool rough = chance(0.5);
      const double size = rough ? uniform(3.0, 30.0) : quarter(uniform(3.0, 30.0));
      const double pitch = size * (rough ? uniform(0.2, 0.8) : kPitches[pick(std::size(kPitches))]);
      const double length =
          pitch * (chance(0.3) ? uniform(0.4, 2.0) : kLengths[pick(std::size(kLengths))]);
      const double offset =
          size * (chance(0.3) ? uniform(0.0, 0.7) : kOffsets[pick(std::size(kOffsets))]) *
          (chance(0.5) ? 1.0 : -1.0);
      const double shift = (chance(0.5) ? 0.5 : -0.5) * pitch;
      const double across = uniform(100.0, 2000.0);
      const double along = uniform(100.0, 400.0);
      const std::size_t count = 1 + pick(longest);
      const std::string first_glyphs = glyphs(count);
      const std::string second_glyphs = glyphs(count);
      std::vector<TextItem> first;
      std::vector<TextItem> second;
      for (std::size_t g = 0; g < count; ++g) {
        const double at = pitch * static_cast<double>(g);
        first.push_back(
            TextItem{std::string(1, first_glyphs[g]),
                     placed(upwards, along + (upwards ? -at : at), across, length, size)});
        second.push_back(TextItem{std::string(1, second_glyphs[g]),
                                  placed(upwards, along + (upwards ? -(at + shift) : at + shift),
                                         across + offset, length, size)});
      }
      // The list holds one row, then the other, or the two glyph by glyph.
      const bool by_rows = chance(0.5);
      for (std::size_t g = 0; g < count; ++g) {
        items.push_back(first[g]);
        if (!by_rows) {
          items.push_back(second[g]);
        }
      }
      if (by_rows) {
        items.insert(items.end(), second.begin(), second.end());
      }
    }
    return page(std::move(items));
  }

 private:
  // How a row looks: upwards (a column) or not, on rough or quarter pixel
  // coordinates, its glyphs' size across and length along it, and the step
  // from one glyph to the next: touching, at either join limit, or between.
  struct Look {
    bool upwards;
    bool rough;
    double size;
    double length;
    double step;
  };

  Look look() {
    Look row{};
    row.upwards = chance(0.4);
    row.rough = chance(0.5);
    row.size = row.rough ? uniform(3.0, 30.0) : quarter(uniform(3.0, 30.0));
    row.length = chance(0.2) ? row.size * 0.1 : row.size * (row.rough ? uniform(0.3, 0.7) : 0.5);
    switch (pick(4)) {
      case 0:
        row.step = row.length + 0.45 * row.size;
        break;
      case 1:
        row.step = row.length - 0.15 * row.size;
        break;
      case 2:
        row.step = row.length + uniform(-0.15, 0.45) * row.size;
        break;
      default:
        row.step = row.length;
    }
    return row;
  }

  static SourceBox placed(bool upwards, double along, double across, double length, double size) {
    return upwards ? SourceBox{across, along - length, size, length}
                   : SourceBox{along, across, length, size};
  }

  // Zeros, one digit over and over, zeros that end in a digit and a
  // separator, separators among zeros, zeros with a few digits, or zeros
  // that turn into a run of one digit.
  std::string glyphs(std::size_t length) {
    std::string row;
    const char digit = static_cast<char>('1' + pick(9));
    switch (pick(6)) {
      case 0:
        row.assign(length, '0');
        break;
      case 1:
        row.assign(length, digit);
        break;
      case 2:
        row.assign(length, '0');
        row[pick(length)] = digit;
        row[pick(length)] = chance(0.5) ? ',' : '.';
        break;
      case 3:
        row.assign(length, '0');
        for (int k = static_cast<int>(pick(3)); k >= 0; --k) {
          row[pick(length)] = chance(0.5) ? ',' : '.';
        }
        if (chance(0.5)) {
          row[pick(length)] = digit;
        }
        break;
      case 4:
        for (std::size_t i = 0; i < length; ++i) {
          row += chance(0.8) ? '0' : static_cast<char>('0' + pick(10));
        }
        break;
      default:
        row.assign(length, '0');
        row.replace(pick(length), std::string::npos, std::string(length, digit));
        row.resize(length);
        row.back() = chance(0.5) ? ',' : digit;
    }
    return row;
  }

  // The list in order, reversed or shuffled.
  PdfPageVectors page(std::vector<TextItem> items) {
    switch (pick(3)) {
      case 0:
        std::reverse(items.begin(), items.end());
        break;
      case 1:
        shuffle(items);
        break;
      default:
        break;
    }
    return letterPage(std::move(items));
  }
};

void expectPlainResults(std::uint64_t seed, PdfPageVectors (RandomRows::*make)(std::size_t),
                        int pages, std::size_t longest) {
  RandomRows rows(seed);
  for (int page = 0; page < pages; ++page) {
    PdfPageVectors expected;
    ASSERT_TRUE(joinsAsThePlainRules((rows.*make)(longest), expected)) << "page " << page;
  }
}

TEST(NumericFragmentsReference, RowsThatDropTheirWalksJoinAsThePlainRulesJoin) {
  expectPlainResults(271828, &RandomRows::rowPage, 1500, 60);
}

TEST(NumericFragmentsReference, RowsLongerThanANumberJoinAsThePlainRulesJoin) {
  // Rows past 310 digits, where a walk stops reading as a number before it
  // ends and the walks from later glyphs read further.
  expectPlainResults(141421, &RandomRows::rowPage, 40, 340);
}

TEST(NumericFragmentsReference, JitteredRowsJoinAsThePlainRulesJoin) {
  expectPlainResults(161803, &RandomRows::jitteredPage, 1500, 60);
}

TEST(NumericFragmentsReference, InterleavedRowsJoinAsThePlainRulesJoin) {
  expectPlainResults(173205, &RandomRows::interleavedPage, 1000, 40);
}

TEST(NumericFragmentsReference,
     JitteredAndInterleavedRowsLongerThanANumberJoinAsThePlainRulesJoin) {
  expectPlainResults(223606, &RandomRows::jitteredPage, 25, 340);
  expectPlainResults(244948, &RandomRows::interleavedPage, 10, 330);
}

TEST(NumericFragmentsReference, LongRunsOfDigitsEndAsThePlainRulesEnd) {
  // A double holds numbers below 1.8e308 and above about 4.9e-324: 308
  // nines read as a number, 309 do not; leading zeros do not count, and a
  // second separator ends any hope. Each run lies on a line of its own.
  const std::vector<std::string> runs = {
      std::string(305, '9'),
      std::string(308, '9'),
      std::string(309, '9'),
      std::string(40, '0') + std::string(300, '9'),
      std::string(312, '9') + "5",
      "12.5" + std::string(300, '0') + "1",
      "1,5,7" + std::string(20, '3'),
      "1.2.3" + std::string(20, '3'),
      "00." + std::string(330, '0') + "5",
  };
  std::vector<TextItem> items;
  for (std::size_t line = 0; line < runs.size(); ++line) {
    for (std::size_t i = 0; i < runs[line].size(); ++i) {
      items.push_back(test_support::textAt(std::string(1, runs[line][i]), 10.0 + 6.0 * i,
                                           100.0 + 50.0 * line, 6.0, 10.0));
    }
  }
  const PdfPageVectors original = letterPage(std::move(items));
  PdfPageVectors expected = original;
  referenceMerge(expected, false);
  PdfPageVectors actual = original;
  mergeNumericFragments(actual, false);
  EXPECT_TRUE(samePage(actual, expected)) << describeTexts(actual);
  // Some runs join from their first glyph, some from a later one: 308 nines
  // come from their own line and from the second glyph of the 309. A 5 that
  // far behind the point is too small for a double, so the zeros after the
  // point join with it, without the zeros and the point before them.
  const std::vector<std::string> texts = test_support::textsOf(expected);
  EXPECT_EQ(texts.front(), runs[0]);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), runs[1]), 2);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), runs[2]), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), std::string(330, '0') + "5"), 1);
}

TEST(NumericFragmentsReference, AWalkThatLooksFurtherBackThanAKeptOneSearchesItself) {
  // The zeros from x = 92 are walked first (their line lies highest) and
  // dropped. The 5 then takes the tall 0 at x = 92, where the kept walk
  // began; its box reaches back to x = 80, so the 7 at x = 92, which the kept
  // walk could not take, is its nearest next glyph.
  using test_support::textAt;
  const PdfPageVectors original = letterPage(
      {textAt("0", 92, 495, 2, 30), textAt("0", 94, 500, 2, 20), textAt("0", 96, 500, 2, 20),
       textAt("0", 98, 500, 2, 20), textAt("0", 100, 500, 2, 20), textAt("5", 80, 503, 10, 20),
       textAt("7", 92, 506, 2, 20)});
  PdfPageVectors expected;
  ASSERT_TRUE(joinsAsThePlainRules(original, expected));
  EXPECT_EQ(test_support::textsOf(expected), (std::vector<std::string>{"5070000"}));
}

TEST(NumericFragmentsReference, AGapThatIsNoNumberWinsOnlyByComingFirst) {
  // Written upwards: "2" has no height, so its gap compares with nothing; it
  // comes first in scan order, so it is taken before "3" with its gap of 2.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const PdfPageVectors original = letterPage({test_support::textAt("3", 100, 488, 20, 10),
                                              test_support::textAt("1", 100, 500, 20, 10),
                                              test_support::textAt("2", 100, 495, 20, nan)});
  PdfPageVectors expected = original;
  referenceMerge(expected, true);
  ASSERT_EQ(test_support::textsOf(expected), (std::vector<std::string>{"123"}));
  PdfPageVectors actual = original;
  mergeNumericFragments(actual, true);
  EXPECT_TRUE(samePage(actual, expected)) << describeTexts(actual);
}

}  // namespace
}  // namespace ravo

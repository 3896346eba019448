/*
 * Joins numeric text items that sit next to each other along a line, or stacked when `vertical` is
 * set, into single items. Items are visited in the reading order that fragmentOrderLess gives.
 * Each numeric glyph that is not a lone "." or "," starts a group, and the group keeps taking the
 * candidate with the smallest gap that continuationGap accepts. A group of two or more members
 * whose text parses as a positive number replaces those members. Merged items come first in the
 * result, followed by the untouched items in their original order.
 */
#include "intake/numeric_fragments.h"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "intake/dimension_notation.h"
#include "intake/source_box_geometry.h"

namespace ravo {
namespace {

// The text of one group under construction, and where the next glyph must
// start: the right edge of the last glyph (horizontal) or its top (vertical).
struct FragmentGroup {
  std::string text;
  SourceBox box;
  double edge = 0.0;
  std::vector<std::size_t> members;
};

double leadingEdge(const SourceBox& box, bool vertical) {
  return vertical ? box.y : box.x + box.width;
}

// The gap from the group's edge to the item, when the item may continue it.
std::optional<double> continuationGap(const FragmentGroup& group, const SourceBox& item,
                                      bool vertical) {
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
  // The limits scale with the larger of the two cross sizes, and the centre is measured against
  // the whole group's box. With a size of 10, gaps from -1.5 to 4.5 are accepted, which allows a
  // slight overlap, and centres may differ by up to 5.5.
  if (misalignment > 0.55 * size || gap < -0.15 * size || gap > 0.45 * size) {
    return std::nullopt;
  }
  return gap;
}

}  // namespace

bool fragmentOrderLess(const TextItem& a, const TextItem& b, bool vertical) {
  if (vertical) {
    const double ax = boxCentreX(a.box);
    const double bx = boxCentreX(b.box);
    // Centres within 2 units of each other count as one line, so small baseline jitter does not
    // reorder the glyphs on it.
    if (std::abs(ax - bx) > 2.0) {
      return ax < bx;
    }
    return a.box.y > b.box.y;
  }
  const double ay = boxCentreY(a.box);
  const double by = boxCentreY(b.box);
  if (std::abs(ay - by) > 2.0) {
    return ay < by;
  }
  return a.box.x < b.box.x;
}

void mergeNumericFragments(PdfPageVectors& vectors, bool vertical) {
  std::vector<TextItem>& items = vectors.texts;
  const std::size_t count = items.size();
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return fragmentOrderLess(items[a], items[b], vertical);
  });

  // An empty glyph marks an item that is no numeric glyph.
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
    // Separators cannot start a group, but they may still join one that a digit started.
    if (!free[start] || glyphs[start].empty() || glyphs[start] == "." || glyphs[start] == ",") {
      continue;
    }
    FragmentGroup group{
        glyphs[start], items[start].box, leadingEdge(items[start].box, vertical), {start}};
    in_group[start] = true;
    for (;;) {
      std::optional<std::size_t> best;
      double best_gap = 0.0;
      for (const std::size_t next : order) {
        if (in_group[next] || !free[next] || glyphs[next].empty()) {
          continue;
        }
        const std::optional<double> gap = continuationGap(group, items[next].box, vertical);
        // The comparison is strict, so on equal gaps the candidate that comes earlier in reading
        // order wins.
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
    // A group that fails this check releases its members, and they stay available to groups
    // started later.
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

  // Only items that no successful group consumed are carried over; the members of merged groups
  // are dropped.
  for (std::size_t i = 0; i < count; ++i) {
    if (free[i]) {
      merged.push_back(std::move(items[i]));
    }
  }
  vectors.texts = std::move(merged);
}

}  // namespace ravo

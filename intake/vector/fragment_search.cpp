/*
 * Finds the free numeric glyph that continues a group under construction at the smallest gap, ties
 * going to scan order. Glyphs whose boxes the index holds are searched there, with subtrees pruned
 * by the group's reach and the best gap so far. The rest are tried one by one. A non-finite group,
 * or a NaN gap from an unindexed glyph, falls back to a full scan in scan order.
 */
#include "intake/vector/fragment_search.h"

#include <algorithm>
#include <cmath>

#include "intake/vector/dimension_notation.h"
#include "intake/vector/source_box_geometry.h"
#include "intake/vector/step_decisions.h"

namespace ravo {
namespace {

// The gap from the group's edge to the item, when the item may continue it.
std::optional<double> continuationGap(const FragmentGroup& group, const SourceBox& item,
                                      bool vertical) {
  double size = 0.0;
  double gap = 0.0;
  double misalignment = 0.0;
  if (vertical) {
    // The negated test also rejects a NaN edge or top; the next glyph must start above the last
    // glyph's top, since y grows downwards.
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
  // Limits scale with the larger size: for size 10 the gap must lie in -1.5..4.5 and the centres
  // within 5.5. A NaN gap fails every comparison and so is returned.
  if (misalignment > 0.55 * size || gap < -0.15 * size || gap > 0.45 * size) {
    return std::nullopt;
  }
  return gap;
}

// Whether some item under `ranges` may continue the group, at a gap no
// larger than `best_gap` (when set).
bool mayContinue(const FragmentGroup& group, const BoxRanges& ranges, bool vertical,
                 const std::optional<double>& best_gap) {
  const double centre = vertical ? boxCentreX(group.box) : boxCentreY(group.box);
  const double size = vertical ? group.box.width : group.box.height;
  if (!mayContinueUnder(ranges, {group.box.x, group.edge, centre, centre, size}, vertical)) {
    return false;
  }
  // A subtree whose least gap exceeds the best is skipped. An equal one is still entered, since a
  // tie can go to an earlier glyph.
  const double least_gap = vertical ? group.edge - ranges.bottom_max : ranges.left_min - group.edge;
  return !(best_gap && least_gap > *best_gap);
}

// Boxes keep their item positions, so index ids are item indices.
std::vector<SourceBox> boxesOf(const std::vector<TextItem>& items) {
  std::vector<SourceBox> boxes;
  boxes.reserve(items.size());
  for (const TextItem& item : items) {
    boxes.push_back(item.box);
  }
  return boxes;
}

// The numeric glyphs whose boxes the index can hold, or the others.
std::vector<std::size_t> fragmentsFitting(const std::vector<TextItem>& items, bool fitting) {
  std::vector<std::size_t> ids;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (isNumericGlyph(items[i].text) && boxFitsIndex(items[i].box) == fitting) {
      ids.push_back(i);
    }
  }
  return ids;
}

}  // namespace

FragmentSearch::FragmentSearch(const std::vector<TextItem>& items,
                               const std::vector<std::size_t>& order, bool vertical)
    : items_(items),
      order_(order),
      vertical_(vertical),
      glyphs_(items.size()),
      rank_(items.size()),
      joined_(items.size(), false),
      group_of_(items.size(), 0),
      index_(boxesOf(items), fragmentsFitting(items, true)),
      unindexed_(fragmentsFitting(items, false)) {
  // Non-numeric items keep an empty glyph, which scanInOrder skips.
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (isNumericGlyph(items[i].text)) {
      glyphs_[i] = normalizeToken(items[i].text);
    }
  }
  // rank_ inverts the scan order for tie-breaks and for sorting unindexed_.
  for (std::size_t k = 0; k < order.size(); ++k) {
    rank_[order[k]] = k;
  }
  // Until the first beginGroup, group_ and every group_of_ entry are 0, so no glyph is free.
  std::sort(unindexed_.begin(), unindexed_.end(),
            [&](std::size_t a, std::size_t b) { return rank_[a] < rank_[b]; });
}

void FragmentSearch::join(std::size_t i) {
  // Unindexed glyphs are excluded through joined_ in isFree instead.
  joined_[i] = true;
  if (index_.indexed(i)) {
    index_.setActive(i, false);
  }
}

std::optional<std::size_t> FragmentSearch::bestNext(const FragmentGroup& group) const {
  if (!isFiniteGroup(group)) {
    return scanInOrder(group);
  }
  std::optional<std::size_t> best;
  std::optional<double> best_gap;
  const auto consider = [&](std::size_t i, double gap) {
    // Smaller gap wins; an equal gap goes to the earlier glyph in scan order.
    if (!best_gap || gap < *best_gap || (gap == *best_gap && rank_[i] < rank_[*best])) {
      best = i;
      best_gap = gap;
    }
  };
  index_.search(
      [&](const BoxRanges& ranges) { return mayContinue(group, ranges, vertical_, best_gap); },
      [&](std::size_t i) {
        // Joined glyphs are already inactive in the index.
        if (group_of_[i] == group_) {
          return;
        }
        if (const std::optional<double> gap = continuationGap(group, items_[i].box, vertical_)) {
          consider(i, *gap);
        }
      });
  for (const std::size_t i : unindexed_) {
    if (!isFree(i)) {
      continue;
    }
    if (const std::optional<double> gap = continuationGap(group, items_[i].box, vertical_)) {
      // A gap that compares with nothing decides by scan order alone.
      if (std::isnan(*gap)) {
        return scanInOrder(group);
      }
      consider(i, *gap);
    }
  }
  return best;
}

// Every item in scan order, the first with the smallest gap winning: what
// the index search stands for when gaps are plain numbers.
std::optional<std::size_t> FragmentSearch::scanInOrder(const FragmentGroup& group) const {
  std::optional<std::size_t> best;
  double best_gap = 0.0;
  // Strict < keeps the first in scan order among equal gaps.
  for (const std::size_t next : order_) {
    if (!isFree(next) || glyphs_[next].empty()) {
      continue;
    }
    const std::optional<double> gap = continuationGap(group, items_[next].box, vertical_);
    if (gap && (!best || *gap < best_gap)) {
      best = next;
      best_gap = *gap;
    }
  }
  return best;
}

}  // namespace ravo

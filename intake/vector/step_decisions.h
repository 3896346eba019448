#pragma once
// Whether one step of a walk is what every group of a whole range would have
// taken: the test that lets a later walk take a kept walk's glyphs without
// searching for them.
//
// A group's choice of its next glyph depends on its newest member (where the
// next glyph must start), on its box across the line (the alignment of the
// next glyph and the size that scales every limit) and, horizontally, on its
// left edge (the next glyph must start right of it). Groups that share the
// newest member and whose boxes across the line lie in a range all take the
// same glyph when it beats every glyph any of them might take and each of
// them may take it. Every glyph not joined yet is counted as one that might
// be taken, the groups' own members too, so the answer holds whatever the
// groups hold, as long as none holds the chosen glyph.

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "graph/dimension_graph.h"
#include "intake/vector/box_index.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

// Where the glyph may lie that continues any of a set of groups: right of
// `left` (horizontal) or above `edge` (vertical), at a gap from `edge`, with
// a centre across the line near [centre_min, centre_max] and a size across
// of at most `size_max` for the groups.
struct ContinuationReach {
  double left = 0.0;
  double edge = 0.0;
  double centre_min = 0.0;
  double centre_max = 0.0;
  double size_max = 0.0;
};

// Whether some glyph under `ranges` may continue a group of the set: the
// join limits on the ranges, with the largest size any glyph there brings.
// Inline: every index search asks it of every node it visits.
inline bool mayContinueUnder(const BoxRanges& ranges, const ContinuationReach& reach,
                             bool vertical) {
  double least_gap = 0.0;
  double most_gap = 0.0;
  double size = 0.0;
  double centre_min = 0.0;
  double centre_max = 0.0;
  if (vertical) {
    if (!(reach.edge > ranges.top_min)) {
      return false;
    }
    least_gap = reach.edge - ranges.bottom_max;
    most_gap = reach.edge - ranges.bottom_min;
    size = std::max(ranges.width_max, reach.size_max);
    centre_min = ranges.centre_x_min;
    centre_max = ranges.centre_x_max;
  } else {
    if (!(ranges.left_max > reach.left)) {
      return false;
    }
    least_gap = ranges.left_min - reach.edge;
    most_gap = ranges.left_max - reach.edge;
    size = std::max(ranges.height_max, reach.size_max);
    centre_min = ranges.centre_y_min;
    centre_max = ranges.centre_y_max;
  }
  return !(most_gap < -0.15 * size || least_gap > 0.45 * size ||
           centre_min - reach.centre_max > 0.55 * size ||
           reach.centre_min - centre_max > 0.55 * size);
}

// The groups of one step: their box across the line starts between
// `outer_low` and `inner_low` and ends between `inner_high` and
// `outer_high`; horizontally their left edge lies at `left` or right of it.
// The inner interval holds the newest member's.
struct GroupRange {
  double outer_low = 0.0;
  double outer_high = 0.0;
  double inner_low = 0.0;
  double inner_high = 0.0;
  double left = 0.0;
};

// The page's numeric glyphs as the test sees them. `glyphs` indexes their
// boxes under their scan positions (ids into `order`), so that the smallest
// id under a node is the first glyph in scan order.
struct StepSearch {
  const std::vector<TextItem>& items;
  const std::vector<std::size_t>& order;
  const BoxIndex& glyphs;
  const std::vector<bool>& joined;  // by item
  bool vertical;
};

// Whether every group of `range` whose newest member is `last` takes `next`,
// or, with no `next`, finds nothing to take.
bool stepDecided(const StepSearch& search, const GroupRange& range, std::size_t last,
                 const std::optional<std::size_t>& next);

}  // namespace ravo

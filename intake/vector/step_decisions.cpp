#include "intake/vector/step_decisions.h"

#include <cmath>

#include "intake/vector/source_box_geometry.h"

namespace ravo {
namespace {

// The range of a step made explicit: the reach of all its groups together,
// and the bounds of their boxes' starts, ends and sizes, all a little wider
// for the rounding of boxes grown one glyph at a time.
struct GroupsBetween {
  ContinuationReach reach;
  double start_min = 0.0;
  double start_max = 0.0;
  double end_min = 0.0;
  double end_max = 0.0;
  double size_min = 0.0;
  double slack = 0.0;
};

GroupsBetween groupsBetween(const GroupRange& range, const SourceBox& last, bool vertical) {
  const double slack = 1e-9 * (std::abs(range.outer_low) + std::abs(range.outer_high) + 1.0);
  GroupsBetween groups;
  groups.reach.left = range.left;
  groups.reach.edge = vertical ? last.y : last.x + last.width;
  groups.start_min = range.outer_low - slack;
  groups.start_max = range.inner_low + slack;
  groups.end_min = range.inner_high - slack;
  groups.end_max = range.outer_high + slack;
  groups.reach.centre_min = (range.outer_low + range.inner_high) / 2.0 - slack;
  groups.reach.centre_max = (range.inner_low + range.outer_high) / 2.0 + slack;
  groups.size_min = (range.inner_high - range.inner_low) - slack;
  groups.reach.size_max = (range.outer_high - range.outer_low) + slack;
  groups.slack = slack;
  return groups;
}

// Whether a glyph of centre `centre` and size `size` across lies within the
// centre limit of every group between: |centre - (s + e) / 2| <= 0.55 *
// max(size, e - s) over the box starts s and ends e. Both sides are linear
// on the pieces cut by e - s = size and by (s + e) / 2 = centre, so the
// worst case lies at a corner of the ranges, where a cut meets an edge of
// them, or where the cuts meet: each is tried, with a margin for rounding.
bool alignedForAll(double centre, double size, const GroupsBetween& groups) {
  const auto within = [&](double start, double end) {
    if (start < groups.start_min || start > groups.start_max || end < groups.end_min ||
        end > groups.end_max) {
      return true;  // not a box of the range
    }
    return std::abs(centre - (start + end) / 2.0) <=
           0.55 * std::max(size, end - start) - groups.slack;
  };
  const double starts[] = {groups.start_min, groups.start_max};
  const double ends[] = {groups.end_min, groups.end_max};
  for (const double start : starts) {
    if (!within(start, groups.end_min) || !within(start, groups.end_max) ||
        !within(start, start + size) || !within(start, 2.0 * centre - start)) {
      return false;
    }
  }
  for (const double end : ends) {
    if (!within(end - size, end) || !within(2.0 * centre - end, end)) {
      return false;
    }
  }
  return within(centre - size / 2.0, centre + size / 2.0);
}

// Gap, size across and centre of a glyph, as a group's test of it sees them.
struct Candidate {
  double gap;
  double size;  // height (horizontal) or width (vertical)
  double centre;
};

Candidate candidate(const SourceBox& box, const GroupsBetween& groups, bool vertical) {
  if (vertical) {
    return {groups.reach.edge - (box.y + box.height), box.width, boxCentreX(box)};
  }
  return {box.x - groups.reach.edge, box.height, boxCentreY(box)};
}

// Whether some group between may take the glyph (at its gap).
bool anyMayTake(const SourceBox& box, const GroupsBetween& groups, bool vertical) {
  if (vertical ? !(groups.reach.edge > box.y) : !(box.x > groups.reach.left)) {
    return false;
  }
  const Candidate c = candidate(box, groups, vertical);
  const double size = std::max(c.size, groups.reach.size_max);
  const double off = c.centre < groups.reach.centre_min   ? groups.reach.centre_min - c.centre
                     : c.centre > groups.reach.centre_max ? c.centre - groups.reach.centre_max
                                                          : 0.0;
  return !(c.gap < -0.15 * size || c.gap > 0.45 * size || off > 0.55 * size);
}

// Whether every group between may take the glyph; `last` is their newest
// member, whose left edge is as far right as any of them looks from.
bool allMayTake(const SourceBox& box, const SourceBox& last, const GroupsBetween& groups,
                bool vertical) {
  if (vertical ? !(groups.reach.edge > box.y) : !(box.x > last.x)) {
    return false;
  }
  const Candidate c = candidate(box, groups, vertical);
  const double size = std::max(c.size, groups.size_min);
  return !(c.gap < -0.15 * size || c.gap > 0.45 * size) && alignedForAll(c.centre, c.size, groups);
}

}  // namespace

bool stepDecided(const StepSearch& search, const GroupRange& range, std::size_t last,
                 const std::optional<std::size_t>& next) {
  const bool vertical = search.vertical;
  const SourceBox& last_box = search.items[last].box;
  const GroupsBetween groups = groupsBetween(range, last_box, vertical);
  // The glyph any group between would take: the first in scan order of
  // those at the smallest gap among every glyph not joined yet.
  std::optional<std::size_t> best;  // scan position
  std::optional<double> best_gap;
  search.glyphs.search(
      [&](const BoxRanges& ranges) {
        if (!mayContinueUnder(ranges, groups.reach, vertical)) {
          return false;
        }
        const double least_gap =
            vertical ? groups.reach.edge - ranges.bottom_max : ranges.left_min - groups.reach.edge;
        return !(best_gap &&
                 (least_gap > *best_gap || (least_gap == *best_gap && ranges.id_min > *best)));
      },
      [&](std::size_t position) {
        const std::size_t item = search.order[position];
        if (item == last || search.joined[item] ||
            !anyMayTake(search.items[item].box, groups, vertical)) {
          return;
        }
        const double gap = candidate(search.items[item].box, groups, vertical).gap;
        if (!best_gap || gap < *best_gap || (gap == *best_gap && position < *best)) {
          best = position;
          best_gap = gap;
        }
      });
  if (!next || !best) {
    return !next && !best;
  }
  return search.order[*best] == *next &&
         allMayTake(search.items[*next].box, last_box, groups, vertical);
}

}  // namespace ravo

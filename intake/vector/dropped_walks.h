#pragma once
// Glyph joining walks from every free digit, and a walk whose text reads as
// no number is dropped and walked again from each of its later glyphs. On a
// long row of zeros, or of one digit too many for a double, that is a walk
// per glyph over the rest of the row. These are the dropped walks, kept so
// that the walk from a later glyph can be told from the kept one instead.
//
// A later walk W that stands on member p of a kept walk K takes what K took
// after p when one of two things holds, and none of W's own glyphs comes
// later in K:
// - W's box across the line is K's: W's candidates at each step are K's
//   (fewer, if glyphs were joined since), except K's members before p, which
//   W may take and K could not; and W's box may reach further back, so
//   glyphs K could not take may open to it. Both are ruled out on ranges of
//   K's members: they lie behind every place W may still look, and W looks
//   no further back than K did. This holds on straight rows of any glyphs.
// - Every step of K from p on was, when K was kept, the choice of every
//   group whose box across the line lies between the box of K's member and
//   K's own box: K's choice beat every free glyph that any such group might
//   take (K's earlier members too, for the groups started after them), and
//   every such group could take it. W's box lies there when at p it lies
//   within the member's box and looks no further back. This holds on tilted
//   and zigzag rows, whose boxes grow with every glyph.
// A walk that fits neither is walked.
//
// Kept walks are walked to their end even past the glyph that made them read
// as no number, so that a later walk, which may read further, finds its end
// in them. Boxes must all fit the box index (no rounding of a gap to NaN).

#include <algorithm>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/dimension_graph.h"
#include "intake/vector/box_index.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

// The text of one group under construction, and where the next glyph must
// start: the right edge of the last glyph (horizontal) or its top (vertical).
struct FragmentGroup {
  std::string text;
  SourceBox box;
  double edge = 0.0;
  std::vector<std::size_t> members;
};

// What of a group's text decides that no glyphs added later can make it a
// number: a second separator, or an integer part of 310 significant digits
// (at least 1e309, beyond every finite double).
class NumberProspect {
 public:
  static constexpr int kLostDigits = 310;

  void add(char glyph);
  bool lost() const { return separators_ >= 2 || significant_ >= kLostDigits; }
  int separators() const { return separators_; }
  int significant() const { return significant_; }

 private:
  int separators_ = 0;
  int significant_ = 0;  // integer digits from the first that is not 0
};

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
inline bool mayContinueUnder(const BoxRanges& ranges, const ContinuationReach& reach, bool vertical) {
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

class DroppedWalks {
 public:
  // `items`, `glyphs` (normalized, one byte each; empty for no numeric
  // glyph) and `order` (the scan order) stay the caller's and must outlive
  // this; every numeric glyph's box must fit the box index.
  DroppedWalks(const std::vector<TextItem>& items, const std::vector<std::string>& glyphs,
               const std::vector<std::size_t>& order, bool vertical);

  // A walk that was dropped: its members in the order taken and the group's
  // box after each. Walks that no later walk could be told from would
  // otherwise pile up a page's square in memory: past a fixed multiple of
  // the page's glyphs in all, no more are kept (and the rest are walked).
  void keep(const std::vector<std::size_t>& members, const std::vector<SourceBox>& boxes);

  // A member of a joined group: kept walks through it end before it.
  void joined(std::size_t item);

  // The end of the walk of `group`, whose last member is its newest, if a
  // kept walk tells it: the members it still takes, and whether it is
  // dropped. `prospect` is that of the group's text.
  struct Ending {
    std::vector<std::size_t> more;  // empty when dropped
    bool dropped = true;
  };
  std::optional<Ending> end(const FragmentGroup& group, const NumberProspect& prospect);

 private:
  struct Walk {
    std::vector<std::size_t> items;
    std::vector<double> across_start;  // group box y (horizontal) or x (vertical), per member
    std::vector<double> across_size;   // group box height or width
    std::string glyphs;
    std::vector<std::size_t> separators;  // positions, ascending
    std::vector<std::size_t> nonzero;     // positions of digits 1-9, ascending
    // Horizontal only, over the members' x: the least and largest up to each
    // member, and the least from each member on.
    std::vector<double> prefix_min;
    std::vector<double> prefix_max;
    std::vector<double> suffix_min;
    // Horizontal only: over members t' >= t, the least position of the
    // member before t' nearest to it that lies left of it, plus one (0: none).
    std::vector<std::size_t> suffix_least_left;
    // The first position from t on whose step was not decided for every
    // group between (npos: none).
    std::vector<std::size_t> first_undecided;
    std::set<std::size_t> joined;                // positions of joined members
    std::unordered_map<std::size_t, bool> reads;  // text from a position reads as a number
  };

  struct Place {
    std::size_t walk;
    std::size_t position;
  };

  // Whether the group, whose newest member is member `position` of kept
  // walk `index`, takes what that walk took after it.
  bool follows(std::size_t index, std::size_t position, const FragmentGroup& group) const;
  bool followsOnItsLine(const Walk& walk, std::size_t position, const FragmentGroup& group) const;
  bool followsWithin(const Walk& walk, std::size_t position, const FragmentGroup& group) const;

  std::optional<std::size_t> lostAt(const Walk& walk, std::size_t position,
                                    const NumberProspect& prospect) const;
  // Whether the walk's glyphs from `from` on, with a 0 before a separator,
  // read as a number; remembered per walk.
  bool readsAsNumber(Walk& walk, std::size_t from);

  const std::vector<TextItem>& items_;
  const std::vector<std::string>& glyphs_;
  const std::vector<std::size_t>& order_;
  bool vertical_;
  // Made with the first walk kept, like walked_ and places_.
  std::optional<BoxIndex> glyph_index_;  // every numeric glyph, by scan position
  std::vector<bool> joined_items_;        // by item
  std::vector<std::size_t> walked_;       // by item: position in the walk being kept, or npos
  std::vector<Walk> walks_;
  std::vector<std::vector<Place>> places_;  // by item, oldest first; empty: none kept
  std::size_t room_;                        // members that may still be kept
};

}  // namespace ravo

#pragma once
// Glyph joining walks from every free digit, and a walk whose text reads as
// no number is dropped and walked again from each of its later glyphs. On a
// long row of zeros, or of one digit too many for a double, that is a walk
// per glyph over the rest of the row. The stretches that dropped walks chose
// glyph by glyph are kept, so that a later walk standing on one of their
// glyphs can take what they took without searching for it.
//
// Each step of a kept stretch is tested once, when it is kept (see
// step_decisions.h), on groups whose newest member is the step's glyph and
// whose box across the line lies between the stretch's own box and the cover
// of the stretch's members from some position q up to the step. The step
// records the latest q for which every such group takes what the stretch
// took: the later q, the smaller that cover and the more groups it serves.
// Rows whose glyphs all stand on one line are decided from the step's own
// glyph on; on jittered rows a step may need the cover of a few glyphs
// before it, and where two rows interleave, the cover of the whole stretch.
//
// A later walk follows a stretch from the glyph it stands on while each step
// holds for it: its box lies within the stretch's box there (and looks no
// further back), it covers the stretch's members from some position on that
// is no later than the step's q, no glyph it would take has been joined
// since, and it holds none of them. Its box only grows towards the
// stretch's along the way, so both stay true. Where a step does not hold,
// the walk searches for itself again.
//
// Kept walks are walked to their end even past the glyph that made them read
// as no number, so that a later walk, which may read further, finds its end
// in them. Boxes must all fit the box index (no rounding of a gap to NaN).

#include <cstddef>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "graph/dimension_graph.h"
#include "intake/vector/box_index.h"
#include "intake/vector/fragment_group.h"
#include "intake/vector/minimum_tree.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

class DroppedWalks {
 public:
  // `items`, `glyphs` (normalized, one byte each; empty for no numeric
  // glyph) and `order` (the scan order) stay the caller's and must outlive
  // this; every numeric glyph's box must fit the box index.
  DroppedWalks(const std::vector<TextItem>& items, const std::vector<std::string>& glyphs,
               const std::vector<std::size_t>& order, bool vertical);

  // A stretch of a dropped walk that the walk chose glyph by glyph: its
  // members in the order taken and the group's box after each; `ends` when
  // the walk found nothing to take after the last one. Stretches that no
  // later walk could follow would otherwise pile up a page's square in
  // memory: past a fixed multiple of the page's glyphs in all, no more are
  // kept (and the rest are walked).
  void keep(std::span<const std::size_t> members, std::span<const SourceBox> boxes, bool ends);
  // Whether a stretch of one more member would still be kept.
  bool hasRoom() const { return room_ > 0; }

  // A member of a joined group: kept stretches through it end before it.
  void joined(std::size_t item);

  // How far a group follows a kept stretch from its newest member, member
  // `from` of the stretch: to member `to`, where it must search again, or to
  // the stretch's last member, after which its walk `ends`.
  struct Trail {
    std::size_t stretch = 0;
    std::size_t from = 0;
    std::size_t to = 0;
    bool ends = false;
  };
  // None when no stretch takes the group a step further. The group's box
  // must be finite.
  std::optional<Trail> follow(const FragmentGroup& group) const;
  // The members a trail takes, after `from` up to `to`.
  std::span<const std::size_t> members(const Trail& trail) const;
  // Whether the group's text followed by the glyphs of a trail that ends
  // reads as a number, with the group's members and the trail's at least
  // two. `prospect` is that of the group's text.
  bool readsAsNumber(const Trail& trail, const FragmentGroup& group,
                     const NumberProspect& prospect);

 private:
  struct Stretch {
    std::vector<std::size_t> items;
    std::string glyphs;
    std::vector<std::size_t> separators;  // positions, ascending
    std::vector<std::size_t> nonzero;     // positions of digits 1-9, ascending
    // The group's box after each member: its left edge, and its start and end
    // across the line (y and y + height horizontally, x and x + width
    // vertically).
    std::vector<double> box_left;
    std::vector<double> box_low;
    std::vector<double> box_high;
    // Horizontal only: the least left edge of the members after each.
    std::vector<double> later_left_min;
    // The members' own starts across the line, and their ends negated.
    MinimumTree member_low;
    MinimumTree member_high_negated;
    // Per step, the latest position from which on the cover of the members
    // decides it: -1 when only the stretch's own box does, -2 when not even
    // that.
    MinimumTree decided_from;
    std::set<std::size_t> joined;                 // positions of joined members
    std::unordered_map<std::size_t, bool> reads;  // text from a position reads as a number
  };

  struct Place {
    std::size_t stretch;
    std::size_t position;
  };

  std::optional<Trail> followFrom(const Place& place, const FragmentGroup& group) const;
  // For each step of a new stretch, the latest position from which on the
  // cover of its members decides it.
  std::vector<double> decidedFrom(const Stretch& stretch, bool ends) const;

  std::optional<std::size_t> lostAt(const Stretch& stretch, std::size_t position,
                                    const NumberProspect& prospect) const;
  // Whether the stretch's glyphs from `from` on, with a 0 before a
  // separator, read as a number; remembered per stretch.
  bool readsFrom(Stretch& stretch, std::size_t from);

  const std::vector<TextItem>& items_;
  const std::vector<std::string>& glyphs_;
  const std::vector<std::size_t>& order_;
  bool vertical_;
  // Made with the first stretch kept, like places_.
  std::optional<BoxIndex> glyph_index_;  // every numeric glyph, by scan position
  std::vector<bool> joined_items_;       // by item
  std::vector<Stretch> stretches_;
  std::vector<std::vector<Place>> places_;  // by item, oldest first; empty: none kept
  std::size_t room_;                        // members that may still be kept
};

}  // namespace ravo

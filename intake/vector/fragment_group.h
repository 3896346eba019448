#pragma once
// One group of glyphs under construction while numbers are rejoined, and
// what of its text already decides that it can never read as a number.

#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

#include "graph/dimension_graph.h"
#include "intake/vector/box_index.h"

namespace ravo {

// The text of one group under construction, and where the next glyph must
// start: the right edge of the last glyph (horizontal) or its top (vertical).
struct FragmentGroup {
  std::string text;
  SourceBox box;
  double edge = 0.0;
  std::vector<std::size_t> members;
  double farthest_left = 0.0;  // the largest left edge of its members
};

// Where the glyph after one with this box must start from.
inline double leadingEdge(const SourceBox& box, bool vertical) {
  return vertical ? box.y : box.x + box.width;
}

// Whether every gap from the group compares as a plain number.
inline bool isFiniteGroup(const FragmentGroup& group) {
  return boxFitsIndex(group.box) && std::isfinite(group.edge);
}

// A second separator, or an integer part of 310 significant digits (at least
// 1e309, beyond every finite double), means that no glyphs added later can
// make the text a number.
class NumberProspect {
 public:
  static constexpr int kLostDigits = 310;

  void add(char glyph) {
    if (glyph == '.' || glyph == ',') {
      ++separators_;
    } else if (separators_ == 0 && (significant_ > 0 || glyph != '0')) {
      ++significant_;
    }
  }
  bool lost() const { return separators_ >= 2 || significant_ >= kLostDigits; }
  int separators() const { return separators_; }
  int significant() const { return significant_; }

 private:
  int separators_ = 0;
  int significant_ = 0;  // integer digits from the first that is not 0
};

}  // namespace ravo

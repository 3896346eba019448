#pragma once
// The glyphs that may join groups while numbers are rejoined, and the search
// for the glyph that continues a group.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "intake/vector/box_index.h"
#include "intake/vector/fragment_group.h"
#include "intake/vector/pdf_page_vectors.h"

namespace ravo {

// A glyph is free unless a joined group or the group under construction
// holds it. `items` and `order` (the scan order) stay the caller's and must
// outlive this.
class FragmentSearch {
 public:
  FragmentSearch(const std::vector<TextItem>& items, const std::vector<std::size_t>& order,
                 bool vertical);

  // Normalized, one byte; empty for an item that is no numeric glyph.
  const std::string& glyph(std::size_t i) const { return glyphs_[i]; }
  const std::vector<std::string>& glyphs() const { return glyphs_; }
  // Whether every numeric glyph's box fits the index.
  bool allIndexed() const { return unindexed_.empty(); }
  bool startsNumber(std::size_t i) const {
    return !glyphs_[i].empty() && glyphs_[i] != "." && glyphs_[i] != ",";
  }
  bool isJoined(std::size_t i) const { return joined_[i]; }

  // A new group under construction; the last one's members are free again.
  void beginGroup() { ++group_; }
  // Into the group under construction.
  void take(std::size_t i) { group_of_[i] = group_; }
  // Into a joined group, for good.
  void join(std::size_t i);

  // The free numeric glyph that continues the group under construction with
  // the smallest gap, the first in scan order on a tie.
  std::optional<std::size_t> bestNext(const FragmentGroup& group) const;

 private:
  bool isFree(std::size_t i) const { return !joined_[i] && group_of_[i] != group_; }
  std::optional<std::size_t> scanInOrder(const FragmentGroup& group) const;

  const std::vector<TextItem>& items_;
  const std::vector<std::size_t>& order_;
  bool vertical_;
  std::vector<std::string> glyphs_;
  std::vector<std::size_t> rank_;  // position in scan order
  std::vector<bool> joined_;
  // Members of the group under construction carry its number, so that
  // dropping a group frees them at no cost.
  std::vector<std::uint32_t> group_of_;
  std::uint32_t group_ = 0;
  BoxIndex index_;                      // numeric glyphs with finite boxes, not joined
  std::vector<std::size_t> unindexed_;  // the other numeric glyphs, in scan order
};

}  // namespace ravo

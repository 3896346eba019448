#pragma once
// A static index over the boxes of a page's text items, for the searches of
// vector text reading that look for a neighbour of one box among all the
// others: a k-d tree over box centres whose nodes know the ranges of their
// boxes' edges and centres and their largest width and height. A search
// names, for a node's ranges, whether the node may hold a match; every node
// that cannot is skipped with everything below it. Entries can be switched
// off and on; nodes whose entries are all off are skipped too.
//
// An index may also carry one number per entry, its key (a value read from
// the text, say): its nodes then know the range of their keys too, and the
// tree halves by key as often as by position, so a search that needs a key
// in some interval skips the rest however the boxes lie.
//
// The ranges are taken over the values as source_box_geometry.h and the
// plain sums x + width and y + height compute them, so a test that is
// monotone in a value can be decided on the range with the same rounding.
// Every indexed box must be finite, those values included (boxFitsIndex).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

struct BoxRanges {
  double left_min = 0.0;  // x
  double left_max = 0.0;
  double top_min = 0.0;  // y
  double top_max = 0.0;
  double bottom_min = 0.0;  // y + height
  double bottom_max = 0.0;
  double right_min = 0.0;  // x + width
  double right_max = 0.0;
  double centre_x_min = 0.0;
  double centre_x_max = 0.0;
  double centre_y_min = 0.0;
  double centre_y_max = 0.0;
  double width_max = 0.0;
  double height_max = 0.0;
  // Over every entry below the node, on or off: a search that prefers the
  // smallest id among equals can skip a node whose smallest id is larger.
  std::size_t id_min = 0;
  // Only for an index with keys.
  double key_min = 0.0;
  double key_max = 0.0;
};

// Whether every value the ranges are taken over is finite.
bool boxFitsIndex(const SourceBox& box);

class BoxIndex {
 public:
  // Indexes boxes[id] for every id in `ids` (distinct, each below
  // boxes.size(), each box fitting the index); every entry starts on.
  BoxIndex(const std::vector<SourceBox>& boxes, const std::vector<std::size_t>& ids);
  // With keys[id] for every indexed id; every key must be finite.
  BoxIndex(const std::vector<SourceBox>& boxes, const std::vector<std::size_t>& ids,
           const std::vector<double>& keys);

  // `id` must be indexed.
  void setActive(std::size_t id, bool active);
  bool indexed(std::size_t id) const { return id < leaf_of_.size() && leaf_of_[id] != kNone; }

  // Calls visit(id) for the entries that are on in every node for which
  // may_hold(ranges) holds. may_hold is asked again for every node, so it
  // may tighten as visit finds matches.
  template <class MayHold, class Visit>
  void search(MayHold&& may_hold, Visit&& visit) const {
    if (nodes_.empty()) {
      return;
    }
    std::vector<std::uint32_t>& pending = pending_;
    pending.assign(1, 0);
    while (!pending.empty()) {
      const Node& node = nodes_[pending.back()];
      pending.pop_back();
      if (node.active == 0 || !may_hold(node.ranges)) {
        continue;
      }
      if (node.first_child == kNone) {
        for (std::uint32_t i = node.begin; i < node.end; ++i) {
          if (active_[entries_[i]]) {
            visit(entries_[i]);
          }
        }
        continue;
      }
      pending.push_back(node.first_child + 1);
      pending.push_back(node.first_child);
    }
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  BoxIndex(const std::vector<SourceBox>& boxes, const std::vector<std::size_t>& ids,
           const std::vector<double>* keys);

  struct Node {
    BoxRanges ranges;
    std::uint32_t begin = 0;  // into entries_
    std::uint32_t end = 0;
    std::uint32_t first_child = kNone;  // the second is first_child + 1
    std::uint32_t parent = kNone;
    std::uint32_t active = 0;  // entries on below this node
  };

  // Makes nodes_[node] the node over entries_[begin, end), and its subtree.
  void fill(const std::vector<SourceBox>& boxes, const std::vector<double>* keys,
            std::uint32_t node, std::uint32_t begin, std::uint32_t end, std::uint32_t depth);

  std::vector<Node> nodes_;
  std::vector<std::size_t> entries_;            // ids, grouped by leaf
  std::vector<std::uint32_t> leaf_of_;          // by id
  std::vector<char> active_;                    // by id
  mutable std::vector<std::uint32_t> pending_;  // search's stack, kept for its capacity
};

}  // namespace ravo

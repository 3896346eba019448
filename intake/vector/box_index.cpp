/*
 * Builds the k-d tree behind BoxIndex and keeps its counts of switched-on entries. The constructor
 * copies the ids into entries_, then fill reorders slices of entries_ in place, so every node
 * covers one contiguous slice and every leaf records itself in leaf_of_ for its ids. setActive
 * walks from an id's leaf up the parent links, adjusting the counts that search reads to skip
 * subtrees with nothing on.
 */
#include "intake/vector/box_index.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "intake/vector/source_box_geometry.h"

namespace ravo {
namespace {

// A slice is split only when it holds more than 8 entries, so 9 entries become leaves of 4 and 5.
constexpr std::uint32_t kLeafSize = 8;

void include(double value, double& low, double& high) {
  low = std::min(low, value);
  high = std::max(high, value);
}

// The ranges of a single box: every min equals its max, ready for fill to widen. The values are
// positional and must follow the field order of BoxRanges.
BoxRanges rangesOf(const SourceBox& box, std::size_t id, double key) {
  const double bottom = box.y + box.height;
  const double right = box.x + box.width;
  return BoxRanges{box.x,           box.x,           box.y,     box.y,      bottom,
                   bottom,          right,           right,     boxCentreX(box), boxCentreX(box),
                   boxCentreY(box), boxCentreY(box), box.width, box.height, id,
                   key,             key};
}

}  // namespace

// The sums and centres are checked too, since two large finite values can add up to infinity, and
// the ranges store those derived values.
bool boxFitsIndex(const SourceBox& box) {
  return std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) &&
         std::isfinite(box.height) && std::isfinite(box.x + box.width) &&
         std::isfinite(box.y + box.height) && std::isfinite(boxCentreX(box)) &&
         std::isfinite(boxCentreY(box));
}

BoxIndex::BoxIndex(const std::vector<SourceBox>& boxes, const std::vector<std::size_t>& ids)
    : BoxIndex(boxes, ids, nullptr) {}

BoxIndex::BoxIndex(const std::vector<SourceBox>& boxes, const std::vector<std::size_t>& ids,
                   const std::vector<double>& keys)
    : BoxIndex(boxes, ids, &keys) {}

BoxIndex::BoxIndex(const std::vector<SourceBox>& boxes, const std::vector<std::size_t>& ids,
                   const std::vector<double>* keys)
    : entries_(ids), leaf_of_(boxes.size(), kNone), active_(boxes.size(), 0) {
  // Entry positions and node numbers are 32-bit, and kNone marks "no node", so that many ids
  // cannot be indexed.
  if (ids.size() >= kNone) {
    throw std::length_error("Too many text boxes to index");
  }
  // With no ids nodes_ stays empty, which search takes as nothing to visit.
  if (entries_.empty()) {
    return;
  }
  nodes_.reserve(2 * (entries_.size() / kLeafSize + 1));
  nodes_.emplace_back();
  fill(boxes, keys, 0, 0, static_cast<std::uint32_t>(entries_.size()), 0);
}

void BoxIndex::fill(const std::vector<SourceBox>& boxes, const std::vector<double>* keys,
                    std::uint32_t node, std::uint32_t begin, std::uint32_t end,
                    std::uint32_t depth) {
  const auto key = [&](std::size_t id) { return keys ? (*keys)[id] : 0.0; };
  // A slice is never empty here: the root has at least one entry, and both halves of a split slice
  // of more than 8 have at least 4.
  BoxRanges ranges = rangesOf(boxes[entries_[begin]], entries_[begin], key(entries_[begin]));
  for (std::uint32_t i = begin + 1; i < end; ++i) {
    const BoxRanges one = rangesOf(boxes[entries_[i]], entries_[i], key(entries_[i]));
    include(one.left_min, ranges.left_min, ranges.left_max);
    include(one.top_min, ranges.top_min, ranges.top_max);
    include(one.bottom_min, ranges.bottom_min, ranges.bottom_max);
    include(one.right_min, ranges.right_min, ranges.right_max);
    include(one.centre_x_min, ranges.centre_x_min, ranges.centre_x_max);
    include(one.centre_y_min, ranges.centre_y_min, ranges.centre_y_max);
    ranges.width_max = std::max(ranges.width_max, one.width_max);
    ranges.height_max = std::max(ranges.height_max, one.height_max);
    ranges.id_min = std::min(ranges.id_min, one.id_min);
    include(one.key_min, ranges.key_min, ranges.key_max);
  }
  nodes_[node].ranges = ranges;
  nodes_[node].begin = begin;
  nodes_[node].end = end;
  nodes_[node].active = end - begin;
  // A leaf starts with all its entries on, matching the active count set just above.
  if (end - begin <= kLeafSize) {
    for (std::uint32_t i = begin; i < end; ++i) {
      leaf_of_[entries_[i]] = node;
      active_[entries_[i]] = 1;
    }
    return;
  }
  // Halve along the wider spread of centres; with keys, every third level
  // halves by key instead.
  const bool by_key = keys != nullptr && depth % 3 == 2;
  // Equal spreads choose x; at depths 2, 5, 8 and so on of a keyed index, the key is used instead.
  const bool by_x =
      ranges.centre_x_max - ranges.centre_x_min >= ranges.centre_y_max - ranges.centre_y_min;
  const auto coordinate = [&](std::size_t id) {
    if (by_key) {
      return (*keys)[id];
    }
    return by_x ? boxCentreX(boxes[id]) : boxCentreY(boxes[id]);
  };
  // nth_element puts the smaller coordinates in [begin, middle) and the rest after, unordered
  // inside each half, so the children differ by at most one entry: 17 entries split into 8 and 9.
  const std::uint32_t middle = begin + (end - begin) / 2;
  std::nth_element(entries_.begin() + begin, entries_.begin() + middle, entries_.begin() + end,
                   [&](std::size_t a, std::size_t b) { return coordinate(a) < coordinate(b); });
  // The child pair is appended together so the second is always first_child + 1; nodes are
  // addressed by index because resize may move them.
  const auto first_child = static_cast<std::uint32_t>(nodes_.size());
  nodes_.resize(nodes_.size() + 2);
  nodes_[node].first_child = first_child;
  nodes_[first_child].parent = node;
  nodes_[first_child + 1].parent = node;
  fill(boxes, keys, first_child, begin, middle, depth + 1);
  fill(boxes, keys, first_child + 1, middle, end, depth + 1);
}

void BoxIndex::setActive(std::size_t id, bool active) {
  // Setting an entry to the state it already has returns early, so no count is changed twice.
  if (static_cast<bool>(active_[id]) == active) {
    return;
  }
  active_[id] = active ? 1 : 0;
  // The root's parent is kNone, so the walk adjusts every node from the leaf up to the root,
  // keeping each count equal to the entries on below that node.
  for (std::uint32_t node = leaf_of_[id]; node != kNone; node = nodes_[node].parent) {
    if (active) {
      ++nodes_[node].active;
    } else {
      --nodes_[node].active;
    }
  }
}

}  // namespace ravo

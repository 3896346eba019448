/*
 * Builds a segment tree with a power-of-two leaf count over a fixed list. Range minima are
 * answered bottom-up. The below-bound searches descend from the root, entering only nodes whose
 * minimum is below the bound.
 */
#include "intake/vector/minimum_tree.h"

#include <algorithm>
#include <limits>

namespace ravo {

MinimumTree::MinimumTree(const std::vector<double>& values) {
  leaves_ = 1;
  // Example: 5 values give 8 leaves and 16 nodes, with leaves 13..15 left at infinity; node 0
  // stays unused.
  while (leaves_ < values.size()) {
    leaves_ *= 2;
  }
  tree_.assign(2 * leaves_, std::numeric_limits<double>::infinity());
  std::copy(values.begin(), values.end(), tree_.begin() + static_cast<std::ptrdiff_t>(leaves_));
  for (std::size_t node = leaves_ - 1; node > 0; --node) {
    tree_[node] = std::min(tree_[2 * node], tree_[2 * node + 1]);
  }
}

double MinimumTree::minimum(std::size_t first, std::size_t last) const {
  double least = std::numeric_limits<double>::infinity();
  // Half-open [low, high) climbs, taking lone edge nodes. Example, positions 1..3 with 8 leaves:
  // take nodes 9 and 5, then stop at 3, 3.
  for (std::size_t low = first + leaves_, high = last + leaves_ + 1; low < high;
       low /= 2, high /= 2) {
    if (low % 2 == 1) {
      least = std::min(least, tree_[low++]);
    }
    if (high % 2 == 1) {
      least = std::min(least, tree_[--high]);
    }
  }
  return least;
}

std::size_t MinimumTree::firstBelow(std::size_t from, double bound) const {
  // Positions from leaves_ on lie beyond every leaf.
  if (from >= leaves_) {
    return npos;
  }
  return firstBelow(1, 0, leaves_ - 1, from, bound);
}

std::size_t MinimumTree::lastBelow(std::size_t upto, double bound) const {
  if (tree_.empty()) {
    return npos;
  }
  return lastBelow(1, 0, leaves_ - 1, std::min(upto, leaves_ - 1), bound);
}

// A node wholly inside the range is entered only when it holds a match, so
// the search walks down at most two paths.
std::size_t MinimumTree::firstBelow(std::size_t node, std::size_t low, std::size_t high,
                                    std::size_t from, double bound) const {
  // Visiting left before right returns the earliest match.
  if (high < from || !(tree_[node] < bound)) {
    return npos;
  }
  if (low == high) {
    return low;
  }
  const std::size_t middle = low + (high - low) / 2;
  const std::size_t left = firstBelow(2 * node, low, middle, from, bound);
  return left != npos ? left : firstBelow(2 * node + 1, middle + 1, high, from, bound);
}

std::size_t MinimumTree::lastBelow(std::size_t node, std::size_t low, std::size_t high,
                                   std::size_t upto, double bound) const {
  if (low > upto || !(tree_[node] < bound)) {
    return npos;
  }
  if (low == high) {
    return low;
  }
  const std::size_t middle = low + (high - low) / 2;
  const std::size_t right = lastBelow(2 * node + 1, middle + 1, high, upto, bound);
  return right != npos ? right : lastBelow(2 * node, low, middle, upto, bound);
}

}  // namespace ravo

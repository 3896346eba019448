// The segment tree's answers against plain scans of the list, on lists of
// every length up to past a few powers of two, with many equal values.

#include "intake/vector/minimum_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "intake/vector/tests/random_choices.h"

namespace ravo {
namespace {

std::size_t plainFirstBelow(const std::vector<double>& values, std::size_t from, double bound) {
  for (std::size_t i = from; i < values.size(); ++i) {
    if (values[i] < bound) {
      return i;
    }
  }
  return MinimumTree::npos;
}

std::size_t plainLastBelow(const std::vector<double>& values, std::size_t upto, double bound) {
  for (std::size_t i = std::min(upto + 1, values.size()); i-- > 0;) {
    if (values[i] < bound) {
      return i;
    }
  }
  return MinimumTree::npos;
}

TEST(MinimumTree, AnswersAsPlainScansOfTheList) {
  test_support::RandomChoices random(3141);
  for (std::size_t size = 1; size <= 70; ++size) {
    std::vector<double> values(size);
    for (double& value : values) {
      value = random.chance(0.1) ? -std::numeric_limits<double>::infinity()
                                 : static_cast<double>(random.pick(9)) - 4.0;
    }
    const MinimumTree tree(values);
    for (int query = 0; query < 200; ++query) {
      const std::size_t first = random.pick(size);
      const std::size_t last = first + random.pick(size - first);
      const double bound =
          static_cast<double>(random.pick(11)) - 5.5 + (random.chance(0.5) ? 0.5 : 0.0);
      EXPECT_EQ(tree.minimum(first, last),
                *std::min_element(values.begin() + static_cast<std::ptrdiff_t>(first),
                                  values.begin() + static_cast<std::ptrdiff_t>(last) + 1));
      EXPECT_EQ(tree.firstBelow(first, bound), plainFirstBelow(values, first, bound))
          << "size " << size << " from " << first << " bound " << bound;
      EXPECT_EQ(tree.lastBelow(last, bound), plainLastBelow(values, last, bound))
          << "size " << size << " upto " << last << " bound " << bound;
    }
    // Past either end: nothing after the last position, everything up to it.
    EXPECT_EQ(tree.firstBelow(size, 100.0), MinimumTree::npos);
    EXPECT_EQ(tree.lastBelow(size + 5, 100.0), size - 1);
  }
}

}  // namespace
}  // namespace ravo

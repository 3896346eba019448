#pragma once
// A fixed list of numbers under a segment tree: the least of any range of
// positions, and the nearest position after or before a given one whose
// number lies below a bound, each in logarithmic time. A list of largest
// values is kept as their negations.

#include <cstddef>
#include <string>
#include <vector>

namespace ravo {

class MinimumTree {
 public:
  static constexpr std::size_t npos = std::string::npos;

  MinimumTree() = default;
  // Values must not be NaN.
  explicit MinimumTree(const std::vector<double>& values);

  // Over positions first..last, first <= last < the list's size.
  double minimum(std::size_t first, std::size_t last) const;
  // The first position at or after `from` whose value is below `bound`.
  std::size_t firstBelow(std::size_t from, double bound) const;
  // The last position at or before `upto` whose value is below `bound`.
  std::size_t lastBelow(std::size_t upto, double bound) const;

 private:
  std::size_t firstBelow(std::size_t node, std::size_t low, std::size_t high, std::size_t from,
                         double bound) const;
  std::size_t lastBelow(std::size_t node, std::size_t low, std::size_t high, std::size_t upto,
                        double bound) const;

  std::size_t leaves_ = 0;    // a power of two; the padding holds +infinity
  std::vector<double> tree_;  // node k covers children 2k and 2k + 1; leaves from leaves_ on
};

}  // namespace ravo

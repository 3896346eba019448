#pragma once
// The random draws of the reference tests' generated pages, from one seeded
// engine, so that a seed gives the same pages on every run.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace ravo::test_support {

class RandomChoices {
 public:
  explicit RandomChoices(std::uint64_t seed) : engine_(seed) {}

  double uniform(double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(engine_); }
  // One of 0 ... count - 1.
  std::size_t pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine_);
  }
  template <class T>
  void shuffle(std::vector<T>& values) {
    std::shuffle(values.begin(), values.end(), engine_);
  }
  // To whole quarter pixels, so that equal gaps and offsets are common.
  static double quarter(double value) { return std::round(value * 4.0) / 4.0; }

 private:
  std::mt19937_64 engine_;
};

}  // namespace ravo::test_support

#pragma once
// Caller-side parameter storage for the solver tests: every value keeps its
// address for the store's lifetime (a deque never moves its elements on
// growth at the ends), as the solver requires of its callers.

#include <gtest/gtest.h>

#include <deque>

#include "planesolve/geometry.h"

namespace ravo::test_support {

struct ParamStore {
  double* add(double v) { return &values.emplace_back(v); }
  GCS::PointRef point(double x, double y) {
    double* px = add(x);
    return {px, add(y)};
  }

  std::deque<double> values;
};

// A test fixture over one ParamStore.
class ParamFixture : public ::testing::Test {
 protected:
  double* add(double v) { return store_.add(v); }
  GCS::PointRef point(double x, double y) { return store_.point(x, y); }

  ParamStore store_;
};

}  // namespace ravo::test_support

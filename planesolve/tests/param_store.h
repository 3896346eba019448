#pragma once
// Caller-side parameter storage for the solver tests: every value keeps its
// address for the store's lifetime (a deque never moves its elements on
// growth at the ends), as the solver requires of its callers.

#include <deque>

#include "planesolve/geometry.h"

namespace planesolve_testing {

struct ParamStore {
  double* add(double v) { return &values.emplace_back(v); }
  GCS::PointRef point(double x, double y) {
    double* px = add(x);
    return {px, add(y)};
  }

  std::deque<double> values;
};

}  // namespace planesolve_testing

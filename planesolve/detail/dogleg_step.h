#pragma once
// The dog-leg step of the DogLeg solver, separate so that its branch
// geometry can be checked on its own.

#include <Eigen/Dense>

namespace GCS::detail {

// Combines the steepest-descent step `hsd` (= alpha * g) and the
// Gauss-Newton step `hgn` within the trust radius `delta`; `gNorm` is |g|.
// Branches: the Gauss-Newton step when it is shorter than delta; else the
// steepest-descent direction cut at delta when alpha |g| reaches delta; else
// a point between the two, blended with the magnitude of a . (b - a).
Eigen::VectorXd doglegStep(const Eigen::VectorXd& hsd, const Eigen::VectorXd& hgn, double alpha,
                           double gNorm, double delta);

}  // namespace GCS::detail

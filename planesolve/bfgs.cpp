/*
 * Minimises a cluster's half squared constraint error with BFGS. An inverse-Hessian estimate D
 * starts as the identity; each step searches along -D times the gradient, and D is then updated
 * from the step h and the gradient change y. The cluster is switched to working values first and
 * back to original values before returning. The result is Success for near-zero error, Converged
 * for a small last step, and Failed otherwise.
 */
#include <cmath>

#include "planesolve/solver_log.h"
#include "planesolve/system.h"

namespace GCS {

SolveOutcome System::solveBfgs(SolveCluster* cluster, bool redundancyMode) {
  const int n = cluster->xsize;
  if (n == 0) {
    return SolveOutcome::Success;
  }

  cluster->useWorkingValues();
  // Inverse-Hessian estimate.
  Eigen::MatrixXd D = Eigen::MatrixXd::Identity(n, n);
  Eigen::VectorXd x;
  cluster->readValues(x);
  Eigen::VectorXd grad(n);
  cluster->computeGradient(grad);
  Eigen::VectorXd direction = -grad;
  // The first step is plain steepest descent, because D is still the identity. Its error also sets
  // the divergence limit below.
  searchStepLength(*cluster, direction);
  double err = cluster->halfSquaredError();
  Eigen::VectorXd xNew;
  cluster->readValues(xNew);
  Eigen::VectorXd h = xNew - x;
  x = xNew;

  const bool scaleBySize = redundancyMode ? scaleMaxIterBySizeRedundant : scaleMaxIterBySize;
  // With size scaling, maxIter 100 and 7 parameters give a cap of 700. The loop runs iter
  // 1..cap-1.
  const long long iterationCap =
      static_cast<long long>(redundancyMode ? maxIterRedundant : maxIter) * (scaleBySize ? n : 1);
  const double tolerance = redundancyMode ? convergenceRedundant : convergence;
  const bool verbose = logLevel == SolverLogLevel::All;

  if (verbose) {
    logToStderr("%s", logText("BFGS: convergence: ", tolerance, ", xsize: ", n,
                              ", maxIter: ", iterationCap, "\n")
                          .c_str());
  }

  const double divergingLim = 1e6 * err + 1e12;
  Eigen::VectorXd y(n);
  for (long long iter = 1; iter < iterationCap; ++iter) {
    const double hNorm = h.norm();
    if (hNorm <= tolerance || err <= 1e-20) {
      if (verbose) {
        logToStderr("%s",
                    logText("BFGS Converged!!: , err: ", err, ", h_norm: ", hNorm, "\n").c_str());
      }
      break;
    }
    if (err > divergingLim || std::isnan(err)) {
      if (verbose) {
        logToStderr("%s", logText("BFGS Failed: Diverging!!: , err: ", err,
                                  ", divergingLim: ", divergingLim, "\n")
                              .c_str());
      }
      break;
    }

    // y first keeps the old gradient and then becomes the new gradient minus the old one.
    y = grad;
    cluster->computeGradient(grad);
    y = grad - y;

    double hty = h.dot(y);
    // A zero h·y would divide by zero in the update, so it is replaced by 1e-10.
    if (hty == 0.0) {
      hty = 1e-10;
    }
    const Eigen::VectorXd Dy = D * y;
    D += ((y.dot(Dy) / hty + 1.0) / hty) * (h * h.transpose()) -
         (h * Dy.transpose() + Dy * h.transpose()) / hty;

    direction = -D * grad;
    searchStepLength(*cluster, direction);
    err = cluster->halfSquaredError();
    cluster->readValues(xNew);
    h = xNew - x;
    x = xNew;

    // hNorm here is the previous step's norm, taken before this iteration's search.
    if (verbose) {
      logToStderr(
          "%s",
          logText("BFGS, Iteration: ", iter, ", err: ", err, ", h_norm: ", hNorm, "\n").c_str());
    }
  }

  cluster->useOriginalValues();
  if (err <= 1e-20) {
    return SolveOutcome::Success;
  }
  if (h.norm() <= tolerance) {
    return SolveOutcome::Converged;
  }
  return SolveOutcome::Failed;
}

}  // namespace GCS

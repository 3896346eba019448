/*
 * Runs damped Gauss-Newton (Levenberg-Marquardt) on one SolveCluster until the residual, the
 * gradient or the step becomes small, the error diverges, or the iteration cap is reached. The
 * cluster is switched to its working copies first, and each trial point is written into them
 * before its residual is measured. Only stop code 1, a residual below eps, counts as success. On
 * exit the constraints are pointed back at the caller's values while the result stays in the
 * cluster's working values, so a caller that wants the solution must call writeSolutionBack.
 */
#include <algorithm>
#include <cmath>

#include "planesolve/solver_log.h"
#include "planesolve/system.h"

namespace GCS {

SolveOutcome System::solveLevenbergMarquardt(SolveCluster* cluster, bool redundancyMode) {
  const int n = cluster->xsize;
  if (n == 0) {
    return SolveOutcome::Success;
  }

  cluster->useWorkingValues();
  Eigen::VectorXd x;
  cluster->readValues(x);
  Eigen::VectorXd e(cluster->csize);
  cluster->computeResidual(e);
  // The residual is negated so that g = Jᵀe points downhill. The step h then solves (JᵀJ + μI)h =
  // g and is added to x.
  e = -e;

  const double eps = redundancyMode ? lmEpsRedundant : lmEps;
  const double eps1 = redundancyMode ? lmEps1Redundant : lmEps1;
  const double tau = redundancyMode ? lmTauRedundant : lmTau;
  const bool scaleBySize = redundancyMode ? scaleMaxIterBySizeRedundant : scaleMaxIterBySize;
  // For example, a cap of 100 with scaling on and n=6 gives 600 iterations. A cap of zero or less
  // sets stop=5 before the loop, so the call returns Failed.
  const long long iterationCap =
      static_cast<long long>(redundancyMode ? maxIterRedundant : maxIter) * (scaleBySize ? n : 1);
  const bool verbose = logLevel == SolverLogLevel::All;

  // The limit is fixed from the starting error. For example, an initial squared error of 4 gives
  // 4e6 + 1e12.
  const double divergingLim = 1e6 * e.squaredNorm() + 1e12;
  if (verbose) {
    logToStderr("%s", logText("LM: eps: ", eps, ", eps1: ", eps1, ", tau: ", tau, ", convergence: ",
                              redundancyMode ? convergenceRedundant : convergence, ", xsize: ", n,
                              ", maxIter: ", iterationCap, "\n")
                          .c_str());
  }

  // 2^104: a step whose squared length reaches this relative to |x| is a
  // breakdown, not progress.
  constexpr double kHugeStep = 2.028240960365167e31;
  constexpr int kAttempts = 50;
  double nu = 2.0;
  double mu = 0.0;
  int stop = 0;
  long long iter = 0;
  if (iterationCap <= 0) {
    stop = 5;
  }
  Eigen::MatrixXd J;
  Eigen::MatrixXd A;
  Eigen::VectorXd g;
  Eigen::VectorXd diagA;
  Eigen::VectorXd h = Eigen::VectorXd::Zero(n);
  Eigen::VectorXd xNew;
  Eigen::VectorXd eNew(cluster->csize);
  while (stop == 0) {
    const double err = e.squaredNorm();
    if (err <= eps * eps) {
      stop = 1;
      break;
    }
    if (err > divergingLim || std::isnan(err)) {
      stop = 6;
      break;
    }

    cluster->computeJacobian(J);
    A = J.transpose() * J;
    g = J.transpose() * e;
    const double gInf = g.lpNorm<Eigen::Infinity>();
    diagA = A.diagonal();
    if (gInf <= eps1) {
      stop = 2;
      break;
    }
    if (iter == 0) {
      // μ starts at tau times the largest diagonal entry of JᵀJ and is only adapted after that.
      mu = tau * diagA.maxCoeff();
    }

    // Each attempt either accepts a step or multiplies μ by ν and doubles ν. A linear solve whose
    // relative residual is 1e-5 or more is treated as a failed attempt.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
      A.diagonal() = diagA.array() + mu;
      h = A.fullPivLu().solve(g);
      if ((A * h - g).norm() / g.norm() < 1e-5) {
        const double limit = cluster->stepLimit(h);
        if (limit < 1.0) {
          h *= limit;
        }
        const double hSquared = h.squaredNorm();
        if (hSquared <= eps1 * eps1 * x.norm()) {
          stop = 3;
          break;
        }
        if (hSquared >= (x.norm() + eps1) * kHugeStep) {
          stop = 4;
          break;
        }
        xNew = x + h;
        cluster->writeValues(xNew);
        cluster->computeResidual(eNew);
        eNew = -eNew;

        const double dF = e.squaredNorm() - eNew.squaredNorm();
        const double dL = h.dot(mu * h + g);
        if (dF > 0.0 && dL > 0.0) {
          // With r = dF/dL, the factor is max(1/3, 1-(2r-1)³). For example, r=1 gives 1/3 and
          // r=0.5 gives 1. The break skips the μ·ν growth below.
          mu = mu * std::max(1.0 / 3.0, 1.0 - std::pow(2.0 * dF / dL - 1.0, 3));
          nu = 2.0;
          x = xNew;
          e = eNew;
          break;
        }
      }
      mu = mu * nu;
      nu = 2.0 * nu;
      // The damping is taken off again so that the next attempt adds its new μ to the plain
      // diagonal.
      A.diagonal() = diagA;
    }

    if (verbose) {
      logToStderr("%s", logText("LM, Iteration: ", iter, ", err(eps): ", err,
                                ", g_inf(eps1): ", gInf, ", h_norm: ", h.norm(), "\n")
                            .c_str());
    }
    ++iter;
    if (iter >= iterationCap) {
      stop = 5;
    }
  }

  cluster->useOriginalValues();
  return stop == 1 ? SolveOutcome::Success : SolveOutcome::Failed;
}

}  // namespace GCS

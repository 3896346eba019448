/*
 * Minimises a cluster's constraint residuals with a trust-region dog-leg method. solveDogLeg
 * points evaluation at the working values and then loops: it builds a steepest-descent step and a
 * Gauss-Newton step from the Jacobian, and doglegStep combines them within radius delta. The trial
 * point is kept only when both the predicted and the actual decrease are positive, and their ratio
 * resizes delta. Only stop code 1, a residual within tolf, counts as success; afterwards
 * evaluation reads the original values again.
 */
#include <cmath>
#include <string>

#include "planesolve/detail/dogleg_step.h"
#include "planesolve/solver_log.h"
#include "planesolve/system.h"

namespace GCS {

namespace detail {

Eigen::VectorXd doglegStep(const Eigen::VectorXd& hsd, const Eigen::VectorXd& hgn, double alpha,
                           double gNorm, double delta) {
  if (hgn.norm() < delta) {
    return hgn;
  }
  // |hsd| equals alpha |g| for positive alpha, so this scales the steepest-descent step to length
  // delta.
  if (alpha * gNorm >= delta) {
    return (delta / (alpha * gNorm)) * hsd;
  }
  const Eigen::VectorXd& a = hsd;
  const Eigen::VectorXd bMinusA = hgn - a;
  // The magnitude of a . (b - a), not its signed value: when the product is
  // negative the blend does not land on the trust radius.
  const double c = std::abs(a.dot(bMinusA));
  const double d = bMinusA.squaredNorm();
  const double aNorm = a.norm();
  // Beta solves |a + beta (b - a)| = delta, that is d beta^2 + 2c beta - K = 0. For c > 0 the root
  // is written as K / (s + c) so that s - c does not cancel. Example: a = (1,0), hgn = (3,0),
  // delta = 2 gives c = 2, d = 4, K = 3, s = 4, beta = 0.5, and the step (2,0) of length delta.
  const double K = (delta - aNorm) * (delta + aNorm);
  const double s = std::sqrt(c * c + d * K);
  const double beta = c > 0.0 ? K / (s + c) : (s - c) / d;
  return a + beta * bMinusA;
}

}  // namespace detail

namespace {

const char* gaussStepName(GaussStepMethod method) {
  switch (method) {
    case GaussStepMethod::FullPivLU:
      return "FullPivLU";
    case GaussStepMethod::LeastNormFullPivLU:
      return "LeastNormFullPivLU";
    // Also covers LeastNormLdlt and any other value.
    default:
      return "LeastNormLdlt";
  }
}

// Solves Jx h = -fx (or its least-norm form) for the Gauss-Newton step.
Eigen::VectorXd gaussNewtonStep(GaussStepMethod method, const Eigen::MatrixXd& Jx,
                                const Eigen::VectorXd& fx) {
  switch (method) {
    case GaussStepMethod::FullPivLU:
      return Jx.fullPivLu().solve(-fx);
    // h = Jx^T (Jx Jx^T)^-1 (-fx) satisfies Jx h = -fx and, where Jx Jx^T is invertible, is the
    // shortest such step.
    case GaussStepMethod::LeastNormFullPivLU: {
      const Eigen::MatrixXd normal = Jx * Jx.transpose();
      const Eigen::VectorXd y = normal.fullPivLu().solve(-fx);
      return Jx.transpose() * y;
    }
    default: {
      const Eigen::MatrixXd normal = Jx * Jx.transpose();
      const Eigen::VectorXd y = normal.ldlt().solve(-fx);
      return Jx.transpose() * y;
    }
  }
}

}  // namespace

SolveOutcome System::solveDogLeg(SolveCluster* cluster, bool redundancyMode) {
  if (cluster->xsize == 0) {
    return SolveOutcome::Success;
  }
  const double tolg = redundancyMode ? dlTolgRedundant : dlTolg;
  const double tolx = redundancyMode ? dlTolxRedundant : dlTolx;
  const double tolf = redundancyMode ? dlTolfRedundant : dlTolf;
  const bool scaleBySize = redundancyMode ? scaleMaxIterBySizeRedundant : scaleMaxIterBySize;
  // With scaling on, the cap grows with the parameter count; for example 100 iterations and 7
  // parameters give 700.
  const long long iterationCap =
      static_cast<long long>(redundancyMode ? maxIterRedundant : maxIter) *
      (scaleBySize ? cluster->xsize : 1);
  const bool verbose = logLevel == SolverLogLevel::All;

  if (verbose) {
    logToStderr(
        "%s",
        logText("DL: tolg: ", tolg, ", tolx: ", tolx, ", tolf: ", tolf,
                ", convergence: ", redundancyMode ? convergenceRedundant : convergence,
                ", dogLegGaussStep: ", gaussStepName(dogLegGaussStep), ", xsize: ", cluster->xsize,
                ", csize: ", cluster->csize, ", maxIter: ", iterationCap, "\n")
            .c_str());
  }

  cluster->useWorkingValues();
  Eigen::VectorXd x;
  cluster->readValues(x);
  Eigen::VectorXd fx(cluster->csize);
  double err = 0.0;
  cluster->computeResidualAndError(fx, err);
  Eigen::MatrixXd Jx;
  cluster->computeJacobian(Jx);
  Eigen::VectorXd g = Jx.transpose() * (-fx);
  double gInf = g.lpNorm<Eigen::Infinity>();
  double fxInf = fx.lpNorm<Eigen::Infinity>();

  // Fixed from the starting error, so later growth is measured against where the run began.
  const double divergingLim = 1e6 * err + 1e12;
  double delta = 0.1;
  double nu = 2.0;
  int reduce = 0;
  long long iter = 0;
  int stop = 0;
  Eigen::VectorXd xNew;
  Eigen::VectorXd fxNew(cluster->csize);
  Eigen::MatrixXd JxNew;
  for (;;) {
    if (fxInf <= tolf) {
      stop = 1;
      break;
    }
    if (gInf <= tolg) {
      stop = 2;
      break;
    }
    // A radius negligible next to |x| ends the run with the same code as a flat gradient.
    if (delta <= tolx * (tolx + x.norm())) {
      stop = 2;
      break;
    }
    if (iter >= iterationCap) {
      stop = 4;
      break;
    }
    if (err > divergingLim || std::isnan(err)) {
      stop = 6;
      break;
    }

    // Cauchy step length, which minimises the linear model along g.
    const double alpha = g.squaredNorm() / (Jx * g).squaredNorm();
    const Eigen::VectorXd hsd = alpha * g;
    const Eigen::VectorXd hgn = gaussNewtonStep(dogLegGaussStep, Jx, fx);
    // Only a linear solve whose residual exceeds |fx| by fifteen orders of
    // magnitude ends the run; a merely inexact step from a singular Jx is
    // still tried.
    if ((Jx * hgn + fx).norm() / fx.norm() > 1e15) {
      stop = 0;
      break;
    }
    const Eigen::VectorXd hdl = detail::doglegStep(hsd, hgn, alpha, g.norm(), delta);
    // The full Gauss-Newton step fitted inside the radius and is itself negligibly short.
    if (hgn.norm() < delta && hdl.norm() <= tolx * (tolx + x.norm())) {
      stop = 5;
      break;
    }

    xNew = x + hdl;
    cluster->writeValues(xNew);
    double errNew = 0.0;
    cluster->computeResidualAndError(fxNew, errNew);
    cluster->computeJacobian(JxNew);

    const double dL = err - 0.5 * (fx + Jx * hdl).squaredNorm();
    const double dF = err - errNew;
    // Predicted over actual decrease (the inverse of the usual gain ratio);
    // the radius rules below read it that way.
    double rho = dL / dF;
    // A rejected point leaves x, fx, Jx and err unchanged, and rho = -1 forces the shrink branch
    // below.
    if (dF > 0.0 && dL > 0.0) {
      x = xNew;
      Jx = JxNew;
      fx = fxNew;
      err = errNew;
      g = Jx.transpose() * (-fx);
      gInf = g.lpNorm<Eigen::Infinity>();
      fxInf = fx.lpNorm<Eigen::Infinity>();
    } else {
      rho = -1.0;
    }

    // Growth is threefold when the model predicts well and the step used the radius. A shrink sets
    // reduce to 2, and each neutral iteration lowers it, so growth waits two iterations after a
    // shrink. Because nu doubles, successive shrinks divide delta by 2, then 4, then 8.
    if (std::abs(rho - 1.0) < 0.2 && hdl.norm() > delta / 3.0 && reduce <= 0) {
      delta = 3.0 * delta;
      nu = 2.0;
      reduce = 0;
    } else if (rho < 0.25) {
      delta = delta / nu;
      nu = 2.0 * nu;
      reduce = 2;
    } else {
      reduce = reduce - 1;
    }

    if (verbose) {
      logToStderr(
          "%s", logText("DL, Iteration: ", iter, ", fx_inf(tolf): ", fxInf, ", g_inf(tolg): ", gInf,
                        ", delta(f(tolx)): ", delta, ", err(divergingLim): ", err, "\n")
                    .c_str());
    }
    ++iter;
  }

  cluster->useOriginalValues();
  if (verbose) {
    logToStderr(
        "%s", logText("DL: stopcode: ", stop, stop == 1 ? ", Success" : ", Failed", "\n").c_str());
  }
  return stop == 1 ? SolveOutcome::Success : SolveOutcome::Failed;
}

}  // namespace GCS

// DogLeg (all three Gauss-Newton steps), BFGS and Levenberg-Marquardt on a
// table of small systems. Residuals are recomputed here from the geometry,
// independently of the constraints' own errors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "planesolve/detail/dogleg_step.h"
#include "planesolve/system.h"

namespace {

using GCS::Constraint;
using GCS::GaussStepMethod;
using GCS::Line;
using GCS::PointRef;
using GCS::SolveCluster;
using GCS::SolveOutcome;
using GCS::System;

constexpr double kPi = std::numbers::pi;

// A small solvable (or not) problem: caller parameters at fixed addresses,
// constraints, the cluster's parameters and aliases, and the geometric
// residuals computed straight from the parameter values.
struct Problem {
  std::deque<double> store;
  std::vector<std::unique_ptr<Constraint>> owned;
  std::vector<Constraint*> constraints;
  std::vector<double*> unknowns;
  std::map<double*, double*> aliases;
  std::function<std::vector<double>()> residuals;

  double* add(double v) { return &store.emplace_back(v); }
  double* unknown(double v) {
    double* p = add(v);
    unknowns.push_back(p);
    return p;
  }
  PointRef fixedPoint(double x, double y) {
    double* px = add(x);
    return {px, add(y)};
  }
  PointRef freePoint(double x, double y) {
    double* px = unknown(x);
    return {px, unknown(y)};
  }
  template <typename T, typename... Args>
  void constrain(Args&&... args) {
    owned.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    constraints.push_back(owned.back().get());
  }
  std::unique_ptr<SolveCluster> cluster() {
    return std::make_unique<SolveCluster>(constraints, unknowns, aliases);
  }
};

double dist(const PointRef& a, const PointRef& b) { return std::hypot(*a.x - *b.x, *a.y - *b.y); }
double dir(const PointRef& a, const PointRef& b) { return std::atan2(*b.y - *a.y, *b.x - *a.x); }
// Wraps an angle difference into (-pi, pi].
double wrap(double a) { return std::remainder(a, 2 * kPi); }

using Builder = std::function<void(Problem&)>;

// p at distance 3 from (0,0) and 5 from (4,0): two equations, two unknowns.
void wellDetermined(Problem& pr) {
  PointRef a = pr.fixedPoint(0, 0);
  PointRef b = pr.fixedPoint(4, 0);
  PointRef p = pr.freePoint(1, 2);
  pr.constrain<GCS::ConstraintP2PDistance>(a, p, pr.add(3));
  pr.constrain<GCS::ConstraintP2PDistance>(b, p, pr.add(5));
  pr.residuals = [=] { return std::vector<double>{dist(a, p) - 3, dist(b, p) - 5}; };
}

// The same plus a consistent third equation: the direction a->p is pi/2.
void overdeterminedConsistent(Problem& pr) {
  PointRef a = pr.fixedPoint(0, 0);
  PointRef b = pr.fixedPoint(4, 0);
  PointRef p = pr.freePoint(1, 2);
  pr.constrain<GCS::ConstraintP2PDistance>(a, p, pr.add(3));
  pr.constrain<GCS::ConstraintP2PDistance>(b, p, pr.add(5));
  pr.constrain<GCS::ConstraintP2PAngle>(a, p, pr.add(kPi / 2), 0.0);
  pr.residuals = [=] {
    return std::vector<double>{dist(a, p) - 3, dist(b, p) - 5, wrap(dir(a, p) - kPi / 2)};
  };
}

// One distance, two unknowns.
void underdetermined(Problem& pr) {
  PointRef a = pr.fixedPoint(0, 0);
  PointRef p = pr.freePoint(1, 2);
  pr.constrain<GCS::ConstraintP2PDistance>(a, p, pr.add(3));
  pr.residuals = [=] { return std::vector<double>{dist(a, p) - 3}; };
}

// p at distance 3 and 4 from the same point.
void inconsistent(Problem& pr) {
  PointRef a = pr.fixedPoint(0, 0);
  PointRef p = pr.freePoint(1, 2);
  pr.constrain<GCS::ConstraintP2PDistance>(a, p, pr.add(3));
  pr.constrain<GCS::ConstraintP2PDistance>(a, p, pr.add(4));
  pr.residuals = [=] { return std::vector<double>{dist(a, p) - 3, dist(a, p) - 4}; };
}

// Two segments joined at one point, given as two caller points of which the
// second stands for the first (a merged coincidence).
void mergedJoint(Problem& pr) {
  PointRef a = pr.fixedPoint(0, 0);
  PointRef b = pr.fixedPoint(3, 4);
  PointRef p = pr.freePoint(2.5, 0.5);
  PointRef q = pr.freePoint(2.0, 1.0);
  pr.constrain<GCS::ConstraintP2PDistance>(a, p, pr.add(3));
  pr.constrain<GCS::ConstraintP2PDistance>(q, b, pr.add(4));
  pr.aliases = {{q.x, p.x}, {q.y, p.y}};
  pr.residuals = [=] {
    return std::vector<double>{dist(a, p) - 3, dist(q, b) - 4, *p.x - *q.x, *p.y - *q.y};
  };
}

// A right-angled chain o -> p1 -> p2 with lengths 2 and 1 and the first leg
// at 0.3 rad.
void rightAngleChain(Problem& pr) {
  PointRef o = pr.fixedPoint(0, 0);
  PointRef p1 = pr.freePoint(1.5, 1.0);
  PointRef p2 = pr.freePoint(1.0, 2.0);
  double* right = pr.add(kPi / 2);
  pr.constrain<GCS::ConstraintL2LAngle>(Line(o, p1), Line(p1, p2), right);
  pr.constrain<GCS::ConstraintP2PDistance>(o, p1, pr.add(2));
  pr.constrain<GCS::ConstraintP2PDistance>(p1, p2, pr.add(1));
  pr.constrain<GCS::ConstraintP2PAngle>(o, p1, pr.add(0.3), 0.0);
  pr.residuals = [=] {
    return std::vector<double>{wrap(dir(p1, p2) - dir(o, p1) - kPi / 2), dist(o, p1) - 2,
                               dist(p1, p2) - 1, wrap(dir(o, p1) - 0.3)};
  };
}

// A segment from (0,2) of length 3, parallel to a fixed line, and a second
// one from there perpendicular to it.
void parallelAndPerpendicular(Problem& pr) {
  PointRef f1 = pr.fixedPoint(0, 0);
  PointRef f2 = pr.fixedPoint(4, 1);
  PointRef s = pr.fixedPoint(0, 2);
  PointRef p = pr.freePoint(2, 2.2);
  PointRef r = pr.freePoint(1.5, 5);
  pr.constrain<GCS::ConstraintParallel>(Line(f1, f2), Line(s, p));
  pr.constrain<GCS::ConstraintP2PDistance>(s, p, pr.add(3));
  pr.constrain<GCS::ConstraintPerpendicular>(Line(s, p), Line(p, r));
  pr.constrain<GCS::ConstraintP2PDistance>(p, r, pr.add(2));
  pr.residuals = [=] {
    const double ux = *f2.x - *f1.x, uy = *f2.y - *f1.y;
    const double vx = *p.x - *s.x, vy = *p.y - *s.y;
    const double wx = *r.x - *p.x, wy = *r.y - *p.y;
    return std::vector<double>{
        (ux * vy - uy * vx) / (std::hypot(ux, uy) * std::hypot(vx, vy)), dist(s, p) - 3,
        (vx * wx + vy * wy) / (std::hypot(vx, vy) * std::hypot(wx, wy)), dist(p, r) - 2};
  };
}

// A circle whose radius is half a diameter value, with its centre on a
// fixed point's distance.
void circleDiameter(Problem& pr) {
  PointRef c = pr.freePoint(0.5, 0.2);
  double* r = pr.unknown(1.0);
  double* diameter = pr.add(5.0);
  PointRef o = pr.fixedPoint(0, 0);
  pr.constrain<GCS::ConstraintEqual>(r, diameter, 0.5);
  pr.constrain<GCS::ConstraintEqual>(c.x, pr.add(1.0), 1.0);
  pr.constrain<GCS::ConstraintP2PDistance>(o, c, r);
  pr.residuals = [=] { return std::vector<double>{*r - 2.5, *c.x - 1.0, dist(o, c) - *r}; };
}

// Already solved, with exactly zero errors: p = (3, 0) at distance 3 from
// the origin and direction 0.
void solvedPair(Problem& pr) {
  PointRef a = pr.fixedPoint(0, 0);
  PointRef p = pr.freePoint(3, 0);
  pr.constrain<GCS::ConstraintP2PDistance>(a, p, pr.add(3));
  pr.constrain<GCS::ConstraintP2PAngle>(a, p, pr.add(0.0), 0.0);
}

enum class Solver { BFGS, LM, DLFullPivLU, DLLeastNormFullPivLU, DLLeastNormLdlt };

const char* solverName(Solver s) {
  switch (s) {
    case Solver::BFGS:
      return "BFGS";
    case Solver::LM:
      return "LM";
    case Solver::DLFullPivLU:
      return "DL_FullPivLU";
    case Solver::DLLeastNormFullPivLU:
      return "DL_LeastNormFullPivLU";
    case Solver::DLLeastNormLdlt:
      return "DL_LeastNormLdlt";
  }
  return "";
}

SolveOutcome runSolver(System& system, Solver solver, SolveCluster* cluster, bool redundancy) {
  switch (solver) {
    case Solver::BFGS:
      return system.solveBfgs(cluster, redundancy);
    case Solver::LM:
      return system.solveLevenbergMarquardt(cluster, redundancy);
    case Solver::DLFullPivLU:
      system.dogLegGaussStep = GaussStepMethod::FullPivLU;
      break;
    case Solver::DLLeastNormFullPivLU:
      system.dogLegGaussStep = GaussStepMethod::LeastNormFullPivLU;
      break;
    case Solver::DLLeastNormLdlt:
      system.dogLegGaussStep = GaussStepMethod::LeastNormLdlt;
      break;
  }
  return system.solveDogLeg(cluster, redundancy);
}

struct SolveCase {
  std::string problem;
  Builder build;
  Solver solver;
  bool solvable;  // a solution exists
  friend void PrintTo(const SolveCase& c, std::ostream* os) {
    *os << c.problem << "_" << solverName(c.solver);
  }
};

std::vector<SolveCase> solveCases() {
  const std::vector<std::pair<std::string, Builder>> problems = {
      {"wellDetermined", wellDetermined},
      {"overdeterminedConsistent", overdeterminedConsistent},
      {"underdetermined", underdetermined},
      {"inconsistent", inconsistent},
      {"mergedJoint", mergedJoint},
      {"rightAngleChain", rightAngleChain},
      {"parallelAndPerpendicular", parallelAndPerpendicular},
      {"circleDiameter", circleDiameter},
  };
  std::vector<SolveCase> cases;
  for (const auto& [name, build] : problems) {
    for (Solver solver : {Solver::BFGS, Solver::LM, Solver::DLFullPivLU,
                          Solver::DLLeastNormFullPivLU, Solver::DLLeastNormLdlt}) {
      cases.push_back({name, build, solver, name != "inconsistent"});
    }
  }
  return cases;
}

std::vector<std::uint64_t> bitsOf(const std::deque<double>& values) {
  std::vector<std::uint64_t> bits;
  for (double v : values) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    bits.push_back(b);
  }
  return bits;
}

class SolverTable : public ::testing::TestWithParam<SolveCase> {};

TEST_P(SolverTable, ReachesTheExpectedOutcomeAndOnlyWritesBackOnRequest) {
  const SolveCase& tc = GetParam();
  Problem pr;
  tc.build(pr);
  System system;
  system.logLevel = GCS::SolverLogLevel::Silent;
  auto cluster = pr.cluster();
  const std::vector<std::uint64_t> before = bitsOf(pr.store);

  const SolveOutcome outcome = runSolver(system, tc.solver, cluster.get(), false);

  // The solver works on copies: the caller's parameters are untouched and
  // the constraints read them again.
  EXPECT_EQ(bitsOf(pr.store), before);
  for (Constraint* c : pr.constraints) {
    EXPECT_EQ(c->evalParams, c->params);
  }

  if (tc.solvable) {
    ASSERT_EQ(outcome, SolveOutcome::Success);
    cluster->writeSolutionBack();
    for (double r : pr.residuals()) {
      EXPECT_LT(std::abs(r), 1e-9);
    }
    // Parameters outside the cluster keep their values.
    std::set<double*> varied(pr.unknowns.begin(), pr.unknowns.end());
    for (std::size_t i = 0; i < pr.store.size(); ++i) {
      if (varied.count(&pr.store[i]) == 0) {
        EXPECT_EQ(bitsOf({pr.store[i]}), std::vector<std::uint64_t>{before[i]});
      }
    }
  } else {
    EXPECT_NE(outcome, SolveOutcome::Success);
    if (tc.solver != Solver::BFGS) {
      EXPECT_EQ(outcome, SolveOutcome::Failed);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Problems, SolverTable, ::testing::ValuesIn(solveCases()),
                         [](const auto& info) {
                           return info.param.problem + "_" + solverName(info.param.solver);
                         });

const std::vector<Solver> kAllSolvers = {Solver::BFGS, Solver::LM, Solver::DLFullPivLU,
                                         Solver::DLLeastNormFullPivLU, Solver::DLLeastNormLdlt};

TEST(Solvers, EmptyClusterSucceedsWithoutTouchingAnything) {
  Problem pr;
  PointRef a = pr.fixedPoint(0, 0);
  PointRef b = pr.fixedPoint(1, 0);
  pr.constrain<GCS::ConstraintP2PDistance>(a, b, pr.add(5));
  double* unrelated = pr.add(7);
  SolveCluster cluster(pr.constraints, {unrelated});
  ASSERT_EQ(cluster.xsize, 0);
  System system;
  for (Solver solver : kAllSolvers) {
    EXPECT_EQ(runSolver(system, solver, &cluster, false), SolveOutcome::Success)
        << solverName(solver);
  }
  EXPECT_EQ(*unrelated, 7);
}

TEST(Solvers, StartingAtASolutionSucceedsWithoutMoving) {
  for (Solver solver : kAllSolvers) {
    Problem pr;
    solvedPair(pr);
    auto cluster = pr.cluster();
    System system;
    system.logLevel = GCS::SolverLogLevel::Silent;
    EXPECT_EQ(runSolver(system, solver, cluster.get(), false), SolveOutcome::Success)
        << solverName(solver);
    EXPECT_EQ(cluster->values, (std::vector<double>{3, 0})) << solverName(solver);
  }
}

TEST(Solvers, LevenbergMarquardtWithoutIterationsFails) {
  Problem pr;
  wellDetermined(pr);
  auto cluster = pr.cluster();
  System system;
  system.maxIter = 0;
  EXPECT_EQ(system.solveLevenbergMarquardt(cluster.get(), false), SolveOutcome::Failed);
  EXPECT_EQ(cluster->values, (std::vector<double>{1, 2}));
}

// The first step would move the angle by almost 1 rad; the constraint's step
// limit cuts it to pi/18, and the cut step is still accepted.
TEST(Solvers, LevenbergMarquardtStepIsCutToTheConstraintsLimit) {
  Problem pr;
  double* angle = pr.unknown(1.0);
  pr.constrain<GCS::ConstraintP2PAngle>(pr.fixedPoint(0, 0), pr.fixedPoint(1, 0), angle, 0.0);
  auto cluster = pr.cluster();
  System system;
  system.logLevel = GCS::SolverLogLevel::Silent;
  system.maxIter = 1;
  EXPECT_EQ(system.solveLevenbergMarquardt(cluster.get(), false), SolveOutcome::Failed);
  EXPECT_NEAR(cluster->values[0], 1.0 - kPi / 18, 1e-15);
  EXPECT_EQ(*angle, 1.0);
}

TEST(Solvers, BfgsAtAStationaryPointOfAnInconsistentSystemReportsConverged) {
  // Distances 3 and 4 from one point: the best compromise, at distance 3.5,
  // is a minimum with a nonzero error; BFGS stops there with "converged".
  Problem pr;
  inconsistent(pr);
  auto cluster = pr.cluster();
  System system;
  EXPECT_EQ(system.solveBfgs(cluster.get(), false), SolveOutcome::Converged);
  EXPECT_NEAR(std::hypot(cluster->values[0], cluster->values[1]), 3.5, 1e-6);
}

// A setting of one mode must not leak into the other: each row changes one
// setting of the target mode, which then decides that mode's run, while the
// other mode still solves with its defaults.
struct ModeCase {
  std::string name;
  Solver solver;
  bool redundancyTarget;  // the changed setting belongs to redundancy mode
  std::function<void(System&)> configure;
  SolveOutcome targetOutcome;
  bool targetMoves;  // whether the target mode's run leaves the start point
  friend void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }
};

class ModeSettings : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeSettings, EachModeReadsItsOwnSettings) {
  const ModeCase& tc = GetParam();
  for (bool redundancy : {false, true}) {
    SCOPED_TRACE(redundancy ? "redundancy mode" : "normal mode");
    Problem pr;
    wellDetermined(pr);
    auto cluster = pr.cluster();
    System system;
    system.logLevel = GCS::SolverLogLevel::Silent;
    tc.configure(system);
    const SolveOutcome outcome = runSolver(system, tc.solver, cluster.get(), redundancy);
    if (redundancy != tc.redundancyTarget) {
      EXPECT_EQ(outcome, SolveOutcome::Success);
      continue;
    }
    EXPECT_EQ(outcome, tc.targetOutcome);
    const bool moved = cluster->values != std::vector<double>{1, 2};
    EXPECT_EQ(moved, tc.targetMoves);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModeSettings,
    ::testing::Values(
        ModeCase{"dogLegTolfRedundant", Solver::DLFullPivLU, true,
                 [](System& s) { s.dlTolfRedundant = 1e3; }, SolveOutcome::Success, false},
        ModeCase{"dogLegTolgRedundant", Solver::DLFullPivLU, true,
                 [](System& s) { s.dlTolgRedundant = 1e3; }, SolveOutcome::Failed, false},
        ModeCase{"dogLegTolxRedundant", Solver::DLFullPivLU, true,
                 [](System& s) { s.dlTolxRedundant = 1.0; }, SolveOutcome::Failed, false},
        ModeCase{"dogLegMaxIterRedundant", Solver::DLLeastNormLdlt, true,
                 [](System& s) { s.maxIterRedundant = 0; }, SolveOutcome::Failed, false},
        ModeCase{"lmEpsRedundant", Solver::LM, true, [](System& s) { s.lmEpsRedundant = 1e3; },
                 SolveOutcome::Success, false},
        ModeCase{"lmEps1Redundant", Solver::LM, true, [](System& s) { s.lmEps1Redundant = 1e3; },
                 SolveOutcome::Failed, false},
        ModeCase{"lmTauRedundant", Solver::LM, true, [](System& s) { s.lmTauRedundant = 1e300; },
                 SolveOutcome::Failed, false},
        ModeCase{"lmMaxIterRedundant", Solver::LM, true, [](System& s) { s.maxIterRedundant = 0; },
                 SolveOutcome::Failed, false},
        ModeCase{"bfgsConvergenceRedundant", Solver::BFGS, true,
                 [](System& s) { s.convergenceRedundant = 1e3; }, SolveOutcome::Converged, true},
        ModeCase{"dogLegTolf", Solver::DLFullPivLU, false, [](System& s) { s.dlTolf = 1e3; },
                 SolveOutcome::Success, false},
        ModeCase{"dogLegTolg", Solver::DLLeastNormFullPivLU, false,
                 [](System& s) { s.dlTolg = 1e3; }, SolveOutcome::Failed, false},
        ModeCase{"dogLegTolx", Solver::DLFullPivLU, false, [](System& s) { s.dlTolx = 1.0; },
                 SolveOutcome::Failed, false},
        ModeCase{"dogLegMaxIter", Solver::DLFullPivLU, false, [](System& s) { s.maxIter = 0; },
                 SolveOutcome::Failed, false},
        ModeCase{"lmEps", Solver::LM, false, [](System& s) { s.lmEps = 1e3; },
                 SolveOutcome::Success, false},
        ModeCase{"lmEps1", Solver::LM, false, [](System& s) { s.lmEps1 = 1e3; },
                 SolveOutcome::Failed, false},
        ModeCase{"lmTau", Solver::LM, false, [](System& s) { s.lmTau = 1e300; },
                 SolveOutcome::Failed, false},
        ModeCase{"lmMaxIter", Solver::LM, false, [](System& s) { s.maxIter = 0; },
                 SolveOutcome::Failed, false},
        ModeCase{"bfgsConvergence", Solver::BFGS, false, [](System& s) { s.convergence = 1e3; },
                 SolveOutcome::Converged, true}),
    [](const auto& info) { return info.param.name; });

// ---- log output ----

struct Captured {
  std::string out;
  std::string err;
};

Captured captureSolve(Solver solver, GCS::SolverLogLevel level, const Builder& build,
                      const std::function<void(System&)>& configure = {}) {
  Problem pr;
  build(pr);
  auto cluster = pr.cluster();
  System system;
  system.logLevel = level;
  if (configure) {
    configure(system);
  }
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  runSolver(system, solver, cluster.get(), false);
  runSolver(system, solver, cluster.get(), true);
  std::fflush(stdout);
  std::fflush(stderr);
  Captured c;
  c.err = testing::internal::GetCapturedStderr();
  c.out = testing::internal::GetCapturedStdout();
  return c;
}

TEST(SolverLog, SilentAndSummaryLevelsPrintNothing) {
  for (GCS::SolverLogLevel level : {GCS::SolverLogLevel::Silent, GCS::SolverLogLevel::Redundancy}) {
    for (Solver solver : kAllSolvers) {
      for (const Builder& build : {Builder(wellDetermined), Builder(inconsistent)}) {
        const Captured c = captureSolve(solver, level, build);
        EXPECT_EQ(c.out, "") << solverName(solver);
        EXPECT_EQ(c.err, "") << solverName(solver);
      }
    }
  }
}

TEST(SolverLog, FullLevelWritesHeadersAndStopCodes) {
  struct Case {
    Solver solver;
    std::string expected;  // one normal-mode and one redundancy-mode run
  };
  const std::vector<Case> cases = {
      {Solver::DLFullPivLU,
       "DL: tolg: 1e-80, tolx: 1e-80, tolf: 1e-10, convergence: 1e-10, dogLegGaussStep: "
       "FullPivLU, xsize: 2, csize: 2, maxIter: 10\n"
       "DL: stopcode: 1, Success\n"
       "DL: tolg: 1e-80, tolx: 1e-80, tolf: 1e-10, convergence: 0.001, dogLegGaussStep: "
       "FullPivLU, xsize: 2, csize: 2, maxIter: 14\n"
       "DL: stopcode: 1, Success\n"},
      {Solver::DLLeastNormLdlt,
       "DL: tolg: 1e-80, tolx: 1e-80, tolf: 1e-10, convergence: 1e-10, dogLegGaussStep: "
       "LeastNormLdlt, xsize: 2, csize: 2, maxIter: 10\n"
       "DL: stopcode: 1, Success\n"
       "DL: tolg: 1e-80, tolx: 1e-80, tolf: 1e-10, convergence: 0.001, dogLegGaussStep: "
       "LeastNormLdlt, xsize: 2, csize: 2, maxIter: 14\n"
       "DL: stopcode: 1, Success\n"},
      {Solver::BFGS,
       "BFGS: convergence: 1e-10, xsize: 2, maxIter: 10\n"
       "BFGS Converged!!: , err: 0, h_norm: 0\n"
       "BFGS: convergence: 0.001, xsize: 2, maxIter: 14\n"
       "BFGS Converged!!: , err: 0, h_norm: 0\n"},
      {Solver::LM,
       "LM: eps: 1e-10, eps1: 1e-80, tau: 0.001, convergence: 1e-10, xsize: 2, maxIter: 10\n"
       "LM: eps: 1e-10, eps1: 1e-80, tau: 0.001, convergence: 0.001, xsize: 2, maxIter: 14\n"},
  };
  for (const Case& tc : cases) {
    const Captured c = captureSolve(tc.solver, GCS::SolverLogLevel::All, solvedPair, [](System& s) {
      s.maxIter = 5;
      s.scaleMaxIterBySize = true;
      s.maxIterRedundant = 7;
      s.scaleMaxIterBySizeRedundant = true;
      s.convergenceRedundant = 1e-3;
    });
    EXPECT_EQ(c.out, "") << solverName(tc.solver);
    EXPECT_EQ(c.err, tc.expected) << solverName(tc.solver);
  }
}

// Lines of `text` that start with `prefix`.
std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0) {
      lines.push_back(line);
    }
  }
  return lines;
}

TEST(SolverLog, FullLevelWritesEveryIteration) {
  struct Case {
    Solver solver;
    std::string iterationPrefix;
    std::string finalLine;
  };
  const std::vector<Case> cases = {
      {Solver::DLFullPivLU, "DL, Iteration: ", "DL: stopcode: 1, Success"},
      {Solver::LM, "LM, Iteration: ", ""},
      {Solver::BFGS, "BFGS, Iteration: ", "BFGS Converged!!: , err: "},
  };
  for (const Case& tc : cases) {
    Problem pr;
    wellDetermined(pr);
    auto cluster = pr.cluster();
    System system;
    system.logLevel = GCS::SolverLogLevel::All;
    testing::internal::CaptureStderr();
    const SolveOutcome outcome = runSolver(system, tc.solver, cluster.get(), false);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(outcome, SolveOutcome::Success) << solverName(tc.solver);
    const auto iterations = linesStartingWith(err, tc.iterationPrefix);
    ASSERT_FALSE(iterations.empty()) << err;
    // Numbered from 0 (BFGS from 1), one line per iteration, in order.
    const int first = tc.solver == Solver::BFGS ? 1 : 0;
    for (std::size_t i = 0; i < iterations.size(); ++i) {
      EXPECT_EQ(iterations[i].rfind(tc.iterationPrefix + std::to_string(first + i) + ", ", 0), 0u)
          << iterations[i];
    }
    if (!tc.finalLine.empty()) {
      EXPECT_EQ(linesStartingWith(err, tc.finalLine).size(), 1u) << err;
    }
  }
}

// ---- DogLeg's own formulas ----

TEST(DogLegGainRatio, IsPredictedOverActualDecrease) {
  // One unknown x: p2 = (x, 1) at distance 0.5 from the origin, from x = 0.06.
  // The first step is the steepest-descent step cut at the trust radius 0.1
  // (x -> -0.04). The actual decrease is far smaller than the predicted one
  // (dF / dL < 0.25): with the textbook ratio dF / dL the radius would be
  // halved; with this solver's ratio dL / dF (> 4) it stays at 0.1.
  auto f = [](double x) { return std::hypot(x, 1.0) - 0.5; };
  const double x0 = 0.06;
  const double J = x0 / std::hypot(x0, 1.0);
  const double h = -0.1;
  const double dL = 0.5 * f(x0) * f(x0) - 0.5 * std::pow(f(x0) + J * h, 2);
  const double dF = 0.5 * f(x0) * f(x0) - 0.5 * f(x0 + h) * f(x0 + h);
  ASSERT_GT(dF, 0.0);
  ASSERT_LT(dF / dL, 0.25);
  ASSERT_GT(std::abs(dL / dF - 1.0), 0.2);

  Problem pr;
  PointRef o = pr.fixedPoint(0, 0);
  double* x = pr.unknown(x0);
  PointRef p{x, pr.add(1.0)};
  pr.constrain<GCS::ConstraintP2PDistance>(o, p, pr.add(0.5));
  auto cluster = pr.cluster();
  System system;
  system.logLevel = GCS::SolverLogLevel::All;
  system.maxIter = 1;
  testing::internal::CaptureStderr();
  system.solveDogLeg(cluster.get(), false);
  const std::string err = testing::internal::GetCapturedStderr();
  const auto iterations = linesStartingWith(err, "DL, Iteration: 0, ");
  ASSERT_EQ(iterations.size(), 1u) << err;
  EXPECT_NE(iterations[0].find(", delta(f(tolx)): 0.1, "), std::string::npos) << iterations[0];
  EXPECT_NEAR(cluster->values[0], x0 + h, 1e-15);  // the step was accepted
}

TEST(DogLegTrustRegion, RejectedStepShrinksTheRadiusAndLeavesTheTrialPoint) {
  // One unknown x: p2 = (x, 1) at distance 0.5 from the origin, from x = 0.05.
  // The first step, cut at the radius 0.1, lands on the mirror point -0.05
  // with exactly the same error: rejected. The radius is divided by nu = 2,
  // and the working value stays at the rejected trial point.
  ASSERT_EQ(std::hypot(-0.05, 1.0), std::hypot(0.05, 1.0));
  for (int iterations : {1, 2}) {
    Problem pr;
    PointRef o = pr.fixedPoint(0, 0);
    double* x = pr.unknown(0.05);
    PointRef p{x, pr.add(1.0)};
    pr.constrain<GCS::ConstraintP2PDistance>(o, p, pr.add(0.5));
    auto cluster = pr.cluster();
    System system;
    system.logLevel = GCS::SolverLogLevel::All;
    system.maxIter = iterations;
    testing::internal::CaptureStderr();
    EXPECT_EQ(system.solveDogLeg(cluster.get(), false), SolveOutcome::Failed);
    const std::string err = testing::internal::GetCapturedStderr();
    const auto first = linesStartingWith(err, "DL, Iteration: 0, ");
    ASSERT_EQ(first.size(), 1u) << err;
    EXPECT_NE(first[0].find(", delta(f(tolx)): 0.05, "), std::string::npos) << first[0];
    if (iterations == 1) {
      EXPECT_NEAR(cluster->values[0], -0.05, 1e-15);
      continue;
    }
    // From x = 0.05 again, the step of 0.05 reaches x = 0, which is better
    // and accepted; the radius stays, because the rejection blocks growth
    // for the next steps.
    const auto second = linesStartingWith(err, "DL, Iteration: 1, ");
    ASSERT_EQ(second.size(), 1u) << err;
    EXPECT_NE(second[0].find(", delta(f(tolx)): 0.05, "), std::string::npos) << second[0];
    EXPECT_NEAR(cluster->values[0], 0.0, 1e-15);
    EXPECT_EQ(*x, 0.05);
  }
}

// Two equalities x = 0 and x = 1.7e-10 cannot both hold. Started at the best
// x, halfway, the sum of squared errors is 1.445e-20: within DogLeg's bound
// (largest error 0.85e-10 <= 1e-10) and BFGS's (half the sum <= 1e-20), but
// above Levenberg-Marquardt's (the sum <= 1e-20).
TEST(SuccessBounds, EachSolverAppliesItsOwnMeasure) {
  struct Case {
    Solver solver;
    SolveOutcome expected;
  };
  const double c = 1.7e-10;
  for (const Case& tc :
       {Case{Solver::BFGS, SolveOutcome::Success}, Case{Solver::DLFullPivLU, SolveOutcome::Success},
        Case{Solver::LM, SolveOutcome::Failed}}) {
    Problem pr;
    double* x = pr.unknown(c / 2);
    pr.constrain<GCS::ConstraintEqual>(x, pr.add(0.0), 1.0);
    pr.constrain<GCS::ConstraintEqual>(x, pr.add(c), 1.0);
    auto cluster = pr.cluster();
    System system;
    system.logLevel = GCS::SolverLogLevel::Silent;
    EXPECT_EQ(runSolver(system, tc.solver, cluster.get(), false), tc.expected)
        << solverName(tc.solver);
    const double best = cluster->values[0];
    const double sum = best * best + (best - c) * (best - c);
    EXPECT_GE(sum, c * c / 2 * (1 - 1e-9)) << solverName(tc.solver);
  }
}

TEST(DogLegStep, BranchesOfTheCombinedStep) {
  using Eigen::Vector2d;
  // Gauss-Newton step inside the radius: taken as it is.
  {
    const Vector2d hgn(0.03, 0.04);
    const Eigen::VectorXd h = GCS::detail::doglegStep(Vector2d(1, 0), hgn, 1.0, 1.0, 0.1);
    EXPECT_EQ(h, Eigen::VectorXd(hgn));
  }
  // Steepest-descent step beyond the radius: cut to it, same direction.
  {
    const Vector2d g(3, 4);
    const double alpha = 0.5;
    const Eigen::VectorXd h =
        GCS::detail::doglegStep(alpha * g, Vector2d(10, 0), alpha, g.norm(), 1.0);
    EXPECT_NEAR(h.norm(), 1.0, 1e-15);
    EXPECT_NEAR(h.normalized().dot(g.normalized()), 1.0, 1e-15);
  }
  // Blend with a . (b - a) > 0: the textbook point on the trust radius.
  {
    const Vector2d a(0.5, 0);
    const Vector2d b(3, 1);
    const Eigen::VectorXd h = GCS::detail::doglegStep(a, b, 1.0, a.norm(), 1.0);
    EXPECT_NEAR(h.norm(), 1.0, 1e-14);
    const Vector2d along = (h - a).cwiseQuotient(b - a);
    EXPECT_NEAR(along[0], along[1], 1e-14);  // on the segment from a to b
  }
  // Blend with a . (b - a) < 0: the magnitude |a . (b - a)| is used, so beta
  // solves d beta^2 + 2 |c| beta - K = 0 and the point lies inside the
  // radius, not on it.
  {
    const Vector2d a(1, 0);
    const Vector2d b(-1, 3);
    const double delta = 2.0;
    const Vector2d bma = b - a;
    const double c = std::abs(a.dot(bma));
    const double d = bma.squaredNorm();
    const double K = delta * delta - a.squaredNorm();
    ASSERT_LT(a.dot(bma), 0.0);
    const Eigen::VectorXd h = GCS::detail::doglegStep(a, b, 1.0, a.norm(), delta);
    const Vector2d along = (h - a).cwiseQuotient(bma);
    ASSERT_NEAR(along[0], along[1], 1e-14);
    const double beta = along[0];
    EXPECT_NEAR(d * beta * beta + 2 * c * beta - K, 0.0, 1e-13);
    EXPECT_GT(beta, 0.0);
    EXPECT_LT(h.norm(), delta - 0.5);
  }
}

}  // namespace

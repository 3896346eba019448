// The solve cluster: working set, aliases, working copies, Jacobian,
// gradient, step limit and the line search.

#include "planesolve/solve_cluster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <memory>
#include <numbers>
#include <vector>

#include "planesolve/tests/param_store.h"

namespace {

using GCS::Constraint;
using GCS::PointRef;
using GCS::SolveCluster;

class ClusterFixture : public ravo::test_support::ParamFixture {
 protected:
  template <typename T, typename... Args>
  Constraint* make(Args&&... args) {
    owned_.push_back(std::make_unique<T>(std::forward<Args>(args)...));
    return owned_.back().get();
  }

  std::vector<std::unique_ptr<Constraint>> owned_;
};

TEST_F(ClusterFixture, WorkingSetHoldsUsedParametersInAddressOrder) {
  PointRef a = point(1, 2);
  PointRef b = point(4, 6);
  double* dist = add(5);
  double* unused = add(9);
  Constraint* distance = make<GCS::ConstraintP2PDistance>(a, b, dist);
  Constraint* fixX = make<GCS::ConstraintEqual>(b.x, a.x, 1.0);
  // Given in reverse order, with a parameter no constraint uses and without
  // the distance value (which then stays the caller's).
  SolveCluster cluster({distance, fixX}, {unused, b.y, b.x, a.y, a.x});
  EXPECT_EQ(cluster.csize, 2);
  EXPECT_EQ(cluster.xsize, 4);
  EXPECT_EQ(cluster.clusterParams, (std::vector<double*>{a.x, a.y, b.x, b.y}));
  EXPECT_EQ(cluster.workingRef.count(unused), 0u);
  EXPECT_EQ(cluster.workingRef.count(dist), 0u);
  EXPECT_EQ(cluster.values, (std::vector<double>{1, 2, 4, 6}));
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(cluster.workingRef.at(cluster.clusterParams[i]), &cluster.values[i]);
  }
  const std::vector<double*> working = {&cluster.values[0], &cluster.values[1], &cluster.values[2],
                                        &cluster.values[3]};
  EXPECT_EQ(cluster.constraintWorking.at(distance), working);
  EXPECT_EQ(cluster.constraintWorking.at(fixX),
            (std::vector<double*>{&cluster.values[0], &cluster.values[2]}));
  EXPECT_EQ(cluster.workingConstraints.at(&cluster.values[0]),
            (std::vector<Constraint*>{distance, fixX}));
  EXPECT_EQ(cluster.workingConstraints.at(&cluster.values[1]),
            (std::vector<Constraint*>{distance}));
  // Built but not yet in use: the constraints still read the caller's values.
  EXPECT_EQ(distance->evalParams, distance->params);
}

TEST_F(ClusterFixture, NoSharedParametersGivesAnEmptyCluster) {
  PointRef a = point(1, 2);
  double* other = add(3);
  SolveCluster cluster({make<GCS::ConstraintEqual>(a.x, a.y, 1.0)}, {other});
  EXPECT_EQ(cluster.xsize, 0);
  EXPECT_EQ(cluster.csize, 1);
  EXPECT_TRUE(cluster.values.empty());
}

TEST_F(ClusterFixture, AliasesShareOneWorkingValue) {
  // Two lines meeting at a point: p (end of line 1) and q (start of line 2)
  // are the same point, q standing for p.
  PointRef a = point(0, 0);
  PointRef p = point(3, 0.5);
  PointRef q = point(3.2, -0.1);
  PointRef b = point(3, 4);
  double* d1 = add(3);
  double* d2 = add(4);
  Constraint* first = make<GCS::ConstraintP2PDistance>(a, p, d1);
  Constraint* second = make<GCS::ConstraintP2PDistance>(q, b, d2);
  Constraint* join = make<GCS::ConstraintEqual>(p.x, q.x, 1.0);
  SolveCluster cluster({first, second, join}, {p.x, p.y, q.x, q.y}, {{q.x, p.x}, {q.y, p.y}});
  EXPECT_EQ(cluster.xsize, 2);
  EXPECT_EQ(cluster.clusterParams, (std::vector<double*>{p.x, p.y}));
  EXPECT_EQ(cluster.workingRef.at(q.x), cluster.workingRef.at(p.x));
  EXPECT_EQ(cluster.workingRef.at(q.y), cluster.workingRef.at(p.y));

  // One column per working value; the merged constraint's derivatives sum.
  cluster.useWorkingValues();
  Eigen::MatrixXd J;
  cluster.computeJacobian(J);
  ASSERT_EQ(J.rows(), 3);
  ASSERT_EQ(J.cols(), 2);
  EXPECT_DOUBLE_EQ(J(2, 0), 0.0);  // p.x - q.x over one value: 1 - 1
  EXPECT_NE(J(0, 0), 0.0);
  EXPECT_NE(J(1, 0), 0.0);

  Eigen::VectorXd x(2);
  x << 2.5, 1.5;
  cluster.writeValues(x);
  cluster.useOriginalValues();
  cluster.writeSolutionBack();
  EXPECT_EQ(*p.x, 2.5);
  EXPECT_EQ(*q.x, 2.5);
  EXPECT_EQ(*p.y, 1.5);
  EXPECT_EQ(*q.y, 1.5);
  EXPECT_EQ(*a.x, 0.0);
}

TEST_F(ClusterFixture, AliasTargetVisitedLaterKeepsItsIndex) {
  double* lo = add(1);
  double* hi = add(2);
  double* third = add(3);
  Constraint* c = make<GCS::ConstraintEqual>(lo, hi, 1.0);
  Constraint* d = make<GCS::ConstraintEqual>(third, hi, 1.0);
  // `lo` is merged into `hi`: visiting `lo` first gives `hi` the first index,
  // and `hi` itself is not entered again.
  SolveCluster cluster({c, d}, {lo, hi, third}, {{lo, hi}});
  EXPECT_EQ(cluster.clusterParams, (std::vector<double*>{hi, third}));
  EXPECT_EQ(cluster.workingRef.at(lo), &cluster.values[0]);
  EXPECT_EQ(cluster.workingRef.at(hi), &cluster.values[0]);
  EXPECT_EQ(cluster.values[0], 2.0);  // the representative's value
}

TEST_F(ClusterFixture, WorkingCopiesAreSeparateFromTheCallersValues) {
  PointRef a = point(0, 0);
  PointRef b = point(3, 4);
  double* dist = add(4);
  Constraint* c = make<GCS::ConstraintP2PDistance>(a, b, dist);
  SolveCluster cluster({c}, {b.x, b.y});
  cluster.useWorkingValues();
  EXPECT_DOUBLE_EQ(c->errorValue(), 1.0);
  Eigen::VectorXd x(2);
  x << 6, 8;
  cluster.writeValues(x);
  EXPECT_DOUBLE_EQ(c->errorValue(), 6.0);
  EXPECT_EQ(*b.x, 3.0);
  cluster.useOriginalValues();
  EXPECT_DOUBLE_EQ(c->errorValue(), 1.0);
  // The caller's values changed meanwhile: the next useWorkingValues takes
  // them over.
  *b.x = 0;
  *b.y = 7;
  cluster.useWorkingValues();
  EXPECT_DOUBLE_EQ(c->errorValue(), 3.0);
  cluster.useOriginalValues();
}

TEST_F(ClusterFixture, ReadAndWriteValues) {
  double* u = add(1);
  double* v = add(2);
  SolveCluster cluster({make<GCS::ConstraintEqual>(u, v, 1.0)}, {u, v});
  Eigen::VectorXd x(2);
  const double* storage = x.data();
  cluster.readValues(x);
  EXPECT_EQ(x.data(), storage);  // right size: no reallocation
  EXPECT_EQ(x, Eigen::Vector2d(1, 2));
  Eigen::VectorXd wrong(5);
  cluster.readValues(wrong);
  EXPECT_EQ(wrong.size(), 2);
  EXPECT_EQ(wrong, Eigen::Vector2d(1, 2));
  Eigen::VectorXd longer(3);
  longer << 7, 8, 9;
  cluster.writeValues(longer);
  EXPECT_EQ(cluster.values, (std::vector<double>{7, 8}));
}

TEST_F(ClusterFixture, JacobianGradientAndErrorsAgreeWithDirectEvaluation) {
  PointRef a = point(0.3, -0.2);
  PointRef b = point(3.1, 4.2);
  PointRef c = point(-1.0, 2.0);
  double* dist = add(4.0);
  double* angle = add(0.4);
  std::vector<Constraint*> constraints = {
      make<GCS::ConstraintP2PDistance>(a, b, dist),
      make<GCS::ConstraintP2PAngle>(a, c, angle, 0.0),
      make<GCS::ConstraintPerpendicular>(GCS::Line(a, b), GCS::Line(a, c)),
  };
  SolveCluster cluster(constraints, {a.x, a.y, b.x, b.y, c.x, c.y, dist});
  cluster.useWorkingValues();

  Eigen::VectorXd r(cluster.csize);
  double err = 0.0;
  cluster.computeResidualAndError(r, err);
  Eigen::VectorXd direct(cluster.csize);
  for (int i = 0; i < cluster.csize; ++i) {
    direct[i] = constraints[i]->errorValue();
  }
  EXPECT_EQ(r, direct);
  EXPECT_DOUBLE_EQ(err, 0.5 * direct.squaredNorm());
  EXPECT_DOUBLE_EQ(cluster.halfSquaredError(), err);
  Eigen::VectorXd residual(cluster.csize);
  cluster.computeResidual(residual);
  EXPECT_EQ(residual, direct);

  // Jacobian columns against central differences of the residual.
  Eigen::MatrixXd J;
  cluster.computeJacobian(J);
  ASSERT_EQ(J.rows(), 3);
  ASSERT_EQ(J.cols(), 7);
  Eigen::VectorXd x;
  cluster.readValues(x);
  for (int j = 0; j < cluster.xsize; ++j) {
    Eigen::VectorXd shifted = x;
    shifted[j] += 1e-6;
    cluster.writeValues(shifted);
    Eigen::VectorXd plus(3);
    cluster.computeResidual(plus);
    shifted[j] -= 2e-6;
    cluster.writeValues(shifted);
    Eigen::VectorXd minus(3);
    cluster.computeResidual(minus);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(J(i, j), (plus[i] - minus[i]) / 2e-6, 1e-7) << i << "," << j;
    }
  }
  cluster.writeValues(x);

  // The gradient of half the squared error is J^T r.
  Eigen::VectorXd g(cluster.xsize);
  g.setConstant(99);
  cluster.computeGradient(g);
  const Eigen::VectorXd expected = J.transpose() * r;
  for (int j = 0; j < cluster.xsize; ++j) {
    EXPECT_NEAR(g[j], expected[j], 1e-12);
  }
  cluster.useOriginalValues();
}

TEST_F(ClusterFixture, StepLimitPassesThroughEveryConstraint) {
  PointRef a = point(0, 0);
  PointRef b = point(1, 1);
  double* angle = add(0.2);
  double* dist = add(2.0);
  Constraint* byAngle = make<GCS::ConstraintP2PAngle>(a, b, angle, 0.0);
  Constraint* byDistance = make<GCS::ConstraintP2PDistance>(a, b, dist);
  SolveCluster cluster({byAngle, byDistance}, {angle, dist});
  cluster.useWorkingValues();
  // Working order is address order: angle, then dist.
  EXPECT_EQ(cluster.stepLimit(Eigen::Vector2d(0, 0)), 1e10);
  EXPECT_DOUBLE_EQ(cluster.stepLimit(Eigen::Vector2d(4 * std::numbers::pi / 18, 0)), 0.25);
  EXPECT_DOUBLE_EQ(cluster.stepLimit(Eigen::Vector2d(0, -8)), 0.25);  // 2 / 8
  EXPECT_DOUBLE_EQ(cluster.stepLimit(Eigen::Vector2d(2 * std::numbers::pi / 18, -8)), 0.25);
  cluster.useOriginalValues();
}

TEST_F(ClusterFixture, LineSearchUsesAThirdOfTheCurvatureInItsParabolaFit) {
  // f(a) = 0.5 (1.5 - a)^2 sampled at 0, 1, 2: 1.125, 0.125, 0.125. The
  // vertex of the parabola through them is 1.5; the fit of this solver
  // divides by 3 (f0 - 2 f1 + f2) and lands at 1 + 1/3.
  double* x = add(0.0);
  double* target = add(1.5);
  SolveCluster cluster({make<GCS::ConstraintEqual>(x, target, 1.0)}, {x});
  cluster.useWorkingValues();
  const double f0 = 1.125;
  const double f1 = 0.125;
  const double f2 = 0.125;
  const double expected = 1.0 + (f0 - f2) / (3.0 * (f0 - 2 * f1 + f2));
  const double a = GCS::searchStepLength(cluster, Eigen::VectorXd::Ones(1));
  EXPECT_DOUBLE_EQ(a, expected);
  EXPECT_NE(a, 1.5);
  EXPECT_DOUBLE_EQ(cluster.values[0], expected);
  cluster.useOriginalValues();
  EXPECT_EQ(*x, 0.0);
}

TEST_F(ClusterFixture, LineSearchShrinksWhenTheFirstTrialOvershoots) {
  // f(a) = 0.5 (0.25 - a)^2: a = 1 is worse than a = 0, so the search
  // halves to a1 = 0.5 (a2 = 1) and fits inside that bracket.
  double* x = add(0.0);
  double* target = add(0.25);
  SolveCluster cluster({make<GCS::ConstraintEqual>(x, target, 1.0)}, {x});
  cluster.useWorkingValues();
  const double a = GCS::searchStepLength(cluster, Eigen::VectorXd::Ones(1));
  EXPECT_GT(a, 0.0);
  EXPECT_LT(a, 1.0);
  EXPECT_LT(cluster.halfSquaredError(), 0.5 * 0.25 * 0.25);
  cluster.useOriginalValues();
}

TEST_F(ClusterFixture, LineSearchNeverExceedsTheStepLimit) {
  // An angle parameter may change by at most pi/18 per unit of direction.
  PointRef a = point(0, 0);
  PointRef b = point(1, 1);
  double* angle = add(0.0);
  SolveCluster cluster({make<GCS::ConstraintP2PAngle>(a, b, angle, 0.0)}, {angle});
  cluster.useWorkingValues();
  const double step = GCS::searchStepLength(cluster, Eigen::VectorXd::Ones(1));
  EXPECT_DOUBLE_EQ(step, std::numbers::pi / 18);
  EXPECT_DOUBLE_EQ(cluster.values[0], std::numbers::pi / 18);
  cluster.useOriginalValues();
}

TEST_F(ClusterFixture, LineSearchAlongAFlatDirectionDoesNotMove) {
  // The error x - 0 * y does not change along y: the three samples are
  // equal, the fit is 0 / 0, and the step is 0, not the 1e10 limit.
  double* x = add(1.0);
  double* y = add(2.0);
  SolveCluster cluster({make<GCS::ConstraintEqual>(x, y, 0.0)}, {x, y});
  ASSERT_EQ(cluster.xsize, 2);
  Eigen::VectorXd direction(2);
  for (int i = 0; i < 2; ++i) {
    direction[i] = cluster.clusterParams[static_cast<std::size_t>(i)] == y ? 1.0 : 0.0;
  }
  cluster.useWorkingValues();
  EXPECT_EQ(cluster.stepLimit(direction), 1e10);
  EXPECT_EQ(GCS::searchStepLength(cluster, direction), 0.0);
  EXPECT_EQ(*cluster.workingRef.at(x), 1.0);
  EXPECT_EQ(*cluster.workingRef.at(y), 2.0);
  cluster.useOriginalValues();
}

TEST_F(ClusterFixture, LineSearchFallsBackWhenTheFitLeavesTheBracket) {
  // D starts at 3 and moves at -2 per unit; the distance constraint limits
  // the step to 1.5 (D reaches 0). Errors: |p1 - p2| - D with the points 1
  // apart, and D - (-6). f still falls at a = 2, so the search stops at the
  // limit, and the fit lands at 2 + 1/6, beyond a2 = 2: the step falls back
  // to a1 = 1 rather than min(limit, fit) = 1.5.
  PointRef p1 = point(0, 0);
  PointRef p2 = point(1, 0);
  double* D = add(3.0);
  double* target = add(-6.0);
  SolveCluster cluster(
      {make<GCS::ConstraintP2PDistance>(p1, p2, D), make<GCS::ConstraintEqual>(D, target, 1.0)},
      {D});
  cluster.useWorkingValues();
  EXPECT_DOUBLE_EQ(cluster.stepLimit(Eigen::VectorXd::Constant(1, -2.0)), 1.5);
  const double a = GCS::searchStepLength(cluster, Eigen::VectorXd::Constant(1, -2.0));
  EXPECT_EQ(a, 1.0);
  EXPECT_EQ(cluster.values[0], 1.0);
  cluster.useOriginalValues();
}

}  // namespace

// Solve preparation: components, merged parameters and clusters.

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "planesolve/system.h"
#include "planesolve/tests/sketch_builder.h"

namespace {

using GCS::Constraint;
using GCS::SolverKind;
using GCS::System;
using ravo::test_support::quiet;
using ravo::test_support::SketchBuilder;

TEST(PrepareSolve, WithoutUnknownsDoesNothing) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.pinnedLine(0, 0, 3, 4);
  sketch.distance(a, 5, 1);
  system.prepareSolve(SolverKind::DogLeg);
  EXPECT_FALSE(system.prepared);
  EXPECT_FALSE(system.diagnosisValid);
  EXPECT_TRUE(system.referenceValues.empty());
  EXPECT_TRUE(system.componentParams.empty());
  EXPECT_TRUE(system.drivingClusters.empty());
}

// Line b starts where line a ends: the coincidence merges b's start into
// a's end, so the cluster works on six values for eight unknowns and the two
// equality halves are no longer constraints of the component.
TEST(PrepareSolve, CoincidenceMergesTheSecondPointIntoTheFirst) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.pinnedLine(0, 0, 4, 0);
  sketch.distance(a, 4, 1);
  const GCS::Line& b = sketch.line(4, 0, 4, 3);
  system.addCoincident(a.p2, b.p1, 2, true);
  system.addPointAngle(b.p1, b.p2, sketch.value(1.5707963267948966), 0, true);
  sketch.distance(b, 3, 3);
  system.addParallel(a, b, -1, true);
  system.addPerpendicular(a, b, 4, false);
  sketch.declareUnknowns();
  const std::vector<unsigned char> before = sketch.snapshot();

  system.prepareSolve(SolverKind::DogLeg);

  ASSERT_TRUE(system.prepared);
  EXPECT_EQ(system.dof, 0);
  EXPECT_EQ(sketch.snapshot(), before);
  ASSERT_EQ(system.componentParams.size(), 1u);
  EXPECT_EQ(system.componentParams[0], sketch.unknowns());
  const std::map<double*, double*> aliases = {{b.p1.x, a.p2.x}, {b.p1.y, a.p2.y}};
  ASSERT_EQ(system.componentAliases.size(), 1u);
  EXPECT_EQ(system.componentAliases[0], aliases);

  // Registration order: pins and angle of a (0-2), distance 1 (3), the two
  // coincidence halves (4, 5), angle of b (6), distance 3 (7), the parallel
  // with tag -1 (8) and the non-driving perpendicular (9).
  const std::vector<Constraint*>& all = system.constraints;
  ASSERT_EQ(all.size(), 10u);
  const std::vector<Constraint*> expected = {all[0], all[1], all[2], all[3],
                                             all[6], all[7], all[8], all[9]};
  ASSERT_EQ(system.componentConstraints.size(), 1u);
  EXPECT_EQ(system.componentConstraints[0], expected);

  ASSERT_EQ(system.drivingClusters.size(), 1u);
  ASSERT_EQ(system.otherClusters.size(), 1u);
  ASSERT_NE(system.drivingClusters[0], nullptr);
  ASSERT_NE(system.otherClusters[0], nullptr);
  const GCS::SolveCluster& driving = *system.drivingClusters[0];
  EXPECT_EQ(driving.clusterConstraints,
            (std::vector<Constraint*>{all[0], all[1], all[2], all[3], all[6], all[7]}));
  EXPECT_EQ(driving.xsize, 6);
  EXPECT_EQ(driving.workingRef.at(b.p1.x), driving.workingRef.at(a.p2.x));
  EXPECT_EQ(driving.workingRef.at(b.p1.y), driving.workingRef.at(a.p2.y));
  EXPECT_EQ(system.otherClusters[0]->clusterConstraints,
            (std::vector<Constraint*>{all[8], all[9]}));
}

TEST(PrepareSolve, RedundantConstraintJoinsNoComponent) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.pinnedLine(0, 0, 3, 4);
  sketch.distance(a, 5, 5);
  sketch.distance(a, 5, 6);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_TRUE(system.prepared);
  ASSERT_EQ(system.redundantConstraints.size(), 1u);
  Constraint* redundant = *system.redundantConstraints.begin();
  EXPECT_EQ(redundant, system.constraints[4]);
  ASSERT_EQ(system.componentConstraints.size(), 1u);
  EXPECT_EQ(system.componentConstraints[0],
            (std::vector<Constraint*>(system.constraints.begin(), system.constraints.begin() + 4)));
  EXPECT_EQ(system.drivingClusters[0]->clusterConstraints, system.componentConstraints[0]);
  EXPECT_EQ(system.otherClusters[0], nullptr);
}

// Components are numbered by their lowest node: unknowns first, in order,
// then constraints that touch no unknown.
TEST(PrepareSolve, ComponentsNumberedByLowestNode) {
  System system;
  SketchBuilder sketch(quiet(system));
  double* loose = sketch.unknown(7);
  const GCS::Circle& c = sketch.pinnedCircle(1, 1, 2);
  system.addCircleRadius(c, sketch.value(2), 1, true);
  GCS::PointRef fixed = sketch.fixedPoint(5, 5);
  // Tag -1: as a Jacobian row it would touch no unknown and be redundant.
  system.addCoordinateX(fixed, sketch.value(5), -1, true);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_TRUE(system.prepared);
  EXPECT_EQ(system.dof, 1);

  // Each pin and the radius touch one parameter of the circle only, so the
  // circle's three unknowns are three components.
  const std::vector<std::vector<double*>> params = {
      {loose}, {c.center.x}, {c.center.y}, {c.radius}, {}};
  EXPECT_EQ(system.componentParams, params);
  const std::vector<Constraint*>& all = system.constraints;
  const std::vector<std::vector<Constraint*>> constraints = {
      {}, {all[0]}, {all[1]}, {all[2]}, {all[3]}};
  EXPECT_EQ(system.componentConstraints, constraints);
  ASSERT_EQ(system.drivingClusters.size(), 5u);
  ASSERT_EQ(system.otherClusters.size(), 5u);
  // The loose unknown has no constraint, so no cluster either.
  EXPECT_EQ(system.drivingClusters[0], nullptr);
  for (std::size_t i = 1; i < 4; ++i) {
    ASSERT_NE(system.drivingClusters[i], nullptr);
    EXPECT_EQ(system.drivingClusters[i]->xsize, 1);
    EXPECT_EQ(system.otherClusters[i], nullptr);
  }
  EXPECT_EQ(system.drivingClusters[4], nullptr);
  ASSERT_NE(system.otherClusters[4], nullptr);
  EXPECT_EQ(system.otherClusters[4]->xsize, 0);
}

TEST(PrepareSolve, EmptyUnknownListMakesEveryConstraintItsOwnComponent) {
  System system;
  SketchBuilder sketch(quiet(system));
  GCS::PointRef p = sketch.fixedPoint(1, 2);
  system.addCoordinateX(p, sketch.value(1), 1, true);
  system.addCoordinateY(p, sketch.value(2), 2, false);
  system.addCoordinateY(p, sketch.value(2), 3, true);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_TRUE(system.prepared);
  EXPECT_TRUE(system.diagnosisValid);
  EXPECT_EQ(system.dof, 0);
  ASSERT_EQ(system.componentConstraints.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(system.componentConstraints[i], std::vector<Constraint*>{system.constraints[i]});
    EXPECT_TRUE(system.componentParams[i].empty());
    EXPECT_TRUE(system.componentAliases[i].empty());
  }
  EXPECT_NE(system.drivingClusters[0], nullptr);
  EXPECT_EQ(system.drivingClusters[1], nullptr);
  EXPECT_NE(system.otherClusters[1], nullptr);
  EXPECT_NE(system.drivingClusters[2], nullptr);
}

// A second preparation rebuilds the clusters from the values at its own call.
TEST(PrepareSolve, SecondCallRebuildsClusters) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.pinnedLine(0, 0, 3, 4);
  sketch.distance(a, 5, 1);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_TRUE(system.prepared);
  ASSERT_NE(system.drivingClusters[0], nullptr);
  EXPECT_EQ(*system.drivingClusters[0]->workingRef.at(a.p2.x), 3);

  *a.p2.x = 6;
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_TRUE(system.prepared);
  EXPECT_EQ(system.referenceValues, (std::vector<double>{0, 0, 6, 4}));
  ASSERT_EQ(system.drivingClusters.size(), 1u);
  ASSERT_NE(system.drivingClusters[0], nullptr);
  EXPECT_EQ(*system.drivingClusters[0]->workingRef.at(a.p2.x), 6);
  EXPECT_EQ(system.componentConstraints[0], system.constraints);
}

struct LabelCase {
  const char* name;
  std::vector<std::vector<int>> neighbours;
  int count;
  std::vector<int> labels;
};

TEST(LabelComponents, WorkedCases) {
  const std::vector<LabelCase> cases = {
      {"no_nodes", {}, 0, {}},
      {"isolated_nodes", {{}, {}, {}}, 3, {0, 1, 2}},
      // 0-3-1 and 2-4: the second component starts at node 2.
      {"two_components", {{3}, {3}, {4}, {0, 1}, {2}}, 2, {0, 0, 1, 0, 1}},
      // A later node reaches an earlier one only through the chain.
      {"chain_reaches_back", {{2}, {}, {0, 3}, {2, 4}, {3}}, 2, {0, 1, 0, 0, 0}},
  };
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> labels(c.neighbours.size(), 42);
    EXPECT_EQ(System::labelComponents(c.neighbours, labels), c.count);
    EXPECT_EQ(labels, c.labels);
  }
}

}  // namespace

// Rank diagnosis on sketches whose rank is known independently: each runs
// through both the dense and the sparse factorisation and must give the same
// degrees of freedom, dependency count and tags on both.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numbers>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "planesolve/system.h"
#include "planesolve/tests/sketch_builder.h"

namespace {

using GCS::QrMethod;
using GCS::SolverKind;
using GCS::System;
using ravo::test_support::quiet;
using ravo::test_support::SketchBuilder;

struct SketchCase {
  const char* name;
  std::function<void(SketchBuilder&)> build;
  // Unknowns and Jacobian rank from expected_ranks.py (exact arithmetic);
  // the verdicts follow from the dependencies it lists, worked by hand.
  int unknowns;
  int rank;
  int dof;
  std::vector<int> conflicting;
  std::vector<int> redundant;
  std::vector<int> partiallyRedundant;
};

const std::vector<SketchCase>& sketchCases() {
  static const std::vector<SketchCase> cases = {
      {"dimensioned_line",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         s.distance(a, 5, 1);
       },
       4,
       4,
       0,
       {},
       {},
       {}},
      {"undimensioned_line",
       [](SketchBuilder& s) { s.pinnedLine(0, 0, 3, 4); },
       4,
       3,
       1,
       {},
       {},
       {}},
      // One dependency {5, 6}: both occur once with one row each, so the
      // larger tag is tried without and satisfies the solution.
      {"line_with_two_equal_distances",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         s.distance(a, 5, 5);
         s.distance(a, 5, 6);
       },
       4,
       4,
       0,
       {},
       {6},
       {}},
      // Fully ranked with one unresolved group: one more row than unknowns.
      {"line_with_two_different_distances",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         s.distance(a, 5, 5);
         s.distance(a, 6, 6);
       },
       4,
       4,
       -1,
       {5, 6},
       {},
       {}},
      {"parallel_pair",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 4, 0);
         const GCS::Line& b = s.pinnedLine(0, 3, 6, 3, false);
         s.distance(a, 4, 1);
         s.distance(b, 6, 2);
         s.system().addParallel(a, b, 3, true);
       },
       8,
       8,
       0,
       {},
       {},
       {}},
      {"parallel_triangle",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 4, 0);
         const GCS::Line& b = s.pinnedLine(0, 3, 6, 3, false);
         const GCS::Line& c = s.pinnedLine(1, 7, 3, 7, false);
         s.distance(a, 4, 1);
         s.distance(b, 6, 2);
         s.distance(c, 2, 3);
         s.system().addParallel(a, b, 4, true);
         s.system().addParallel(b, c, 5, true);
         s.system().addParallel(c, a, 6, true);
       },
       12,
       12,
       0,
       {},
       {6},
       {}},
      {"circle_with_agreeing_diameter_and_radius",
       [](SketchBuilder& s) {
         const GCS::Circle& c = s.pinnedCircle(2, 1, 5);
         s.system().addCircleDiameter(c, s.value(10), 1, true);
         s.system().addCircleRadius(c, s.value(5), 2, true);
       },
       3,
       3,
       0,
       {},
       {2},
       {}},
      {"circle_with_disagreeing_diameter_and_radius",
       [](SketchBuilder& s) {
         const GCS::Circle& c = s.pinnedCircle(2, 1, 5);
         s.system().addCircleDiameter(c, s.value(10), 1, true);
         s.system().addCircleRadius(c, s.value(6), 2, true);
       },
       3,
       3,
       -1,
       {1, 2},
       {},
       {}},
      // Tags 9 (two rows) and 8 (one row) each occur once in the one group;
      // the fewer rows win over the larger tag.
      {"coincidence_against_a_single_distance",
       [](SketchBuilder& s) {
         GCS::PointRef b = s.point(3, 4);
         s.system().addCoincident(b, s.fixedPoint(3, 4), 9, true);
         s.system().addPointDistance(s.fixedPoint(0, 0), b, s.value(5), 8, true);
       },
       2,
       2,
       0,
       {},
       {8},
       {}},
      {"one_redundant_and_one_conflicting_pair",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         const GCS::Line& b = s.pinnedLine(10, 0, 10, 7);
         s.distance(a, 5, 1);
         s.distance(a, 5, 2);
         s.distance(b, 7, 3);
         s.distance(b, 8, 4);
       },
       8,
       8,
       -1,
       {3, 4},
       {2},
       {}},
      {"line_and_undimensioned_circle",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         s.distance(a, 5, 1);
         s.pinnedCircle(9, 9, 2);
       },
       7,
       6,
       1,
       {},
       {},
       {}},
      // Not fully ranked: the freedom stays n - rank whatever the verdict.
      {"undimensioned_lines_with_a_doubled_parallel",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 4, 0);
         const GCS::Line& b = s.pinnedLine(0, 3, 6, 3, false);
         s.system().addParallel(a, b, 1, true);
         s.system().addParallel(a, b, 2, true);
       },
       8,
       6,
       2,
       {},
       {2},
       {}},
      {"undimensioned_lines_with_contradicting_angles",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 4, 0);
         const GCS::Line& b = s.pinnedLine(1, 1, 1, 5, false);
         s.system().addLineAngle(a, b, s.value(std::numbers::pi / 2), 1, true);
         s.system().addLineAngle(a, b, s.value(std::numbers::pi / 3), 2, true);
       },
       8,
       6,
       2,
       {1, 2},
       {},
       {}},
      {"angle_and_perpendicular_on_one_pair",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 4, 0);
         const GCS::Line& b = s.pinnedLine(1, 1, 1, 5, false);
         s.distance(a, 4, 1);
         s.distance(b, 4, 2);
         s.system().addLineAngle(a, b, s.value(std::numbers::pi / 2), 3, true);
         s.system().addPerpendicular(a, b, 4, true);
       },
       8,
       8,
       0,
       {},
       {4},
       {}},
      // Two disjoint dependencies: {pins, 1, coincidence x} and {pins,
      // coincidence y}. Tag 1 (one row) beats tag 8 (two rows) in the first;
      // only the y half is left to choose in the second, so tag 8 is only
      // partially redundant.
      {"closed_rectangle",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 8, 0);
         const GCS::Line& b = s.pinnedLine(8, 0, 8, 5, false);
         const GCS::Line& c = s.pinnedLine(8, 5, 0, 5, false);
         const GCS::Line& d = s.pinnedLine(0, 5, 0, 0, false);
         s.distance(a, 8, 1);
         s.distance(b, 5, 2);
         s.distance(c, 8, 3);
         s.distance(d, 5, 4);
         s.system().addPerpendicular(a, b, 5, true);
         s.system().addParallel(a, c, 6, true);
         s.system().addPerpendicular(a, d, 7, true);
         s.system().addCoincident(a.p2, b.p1, 8, true);
       },
       16,
       16,
       0,
       {},
       {1},
       {8}},
  };
  return cases;
}

class SketchDiagnosis : public testing::TestWithParam<std::tuple<std::size_t, QrMethod>> {};

TEST_P(SketchDiagnosis, MatchesExactRankAndVerdict) {
  const SketchCase& c = sketchCases()[std::get<0>(GetParam())];
  const QrMethod method = std::get<1>(GetParam());
  System system;
  SketchBuilder sketch(quiet(system, method));
  c.build(sketch);
  sketch.declareUnknowns();
  ASSERT_EQ(static_cast<int>(sketch.unknowns().size()), c.unknowns);
  const std::vector<unsigned char> before = sketch.snapshot();

  system.prepareSolve(SolverKind::DogLeg);

  ASSERT_TRUE(system.diagnosisValid);
  EXPECT_TRUE(system.prepared);
  EXPECT_EQ(system.qrMethod, method);
  EXPECT_EQ(system.dof, c.dof);
  // The dependent-parameter search factorises the Jacobian itself: one
  // group per column beyond its rank.
  EXPECT_EQ(c.unknowns - static_cast<int>(system.dependentGroups.size()), c.rank);
  EXPECT_EQ(system.conflictingTags, c.conflicting);
  EXPECT_EQ(system.redundantTags, c.redundant);
  EXPECT_EQ(system.partiallyRedundantTags, c.partiallyRedundant);
  std::vector<int> copied{99};
  system.copyConflictingTags(copied);
  EXPECT_EQ(copied, c.conflicting);
  system.copyRedundantTags(copied);
  EXPECT_EQ(copied, c.redundant);
  EXPECT_EQ(sketch.snapshot(), before);
}

std::string sketchCaseName(const testing::TestParamInfo<SketchDiagnosis::ParamType>& info) {
  const char* method = std::get<1>(info.param) == QrMethod::DenseQR ? "dense" : "sparse";
  return std::string(sketchCases()[std::get<0>(info.param)].name) + "_" + method;
}

INSTANTIATE_TEST_SUITE_P(BothMethods, SketchDiagnosis,
                         testing::Combine(testing::Range<std::size_t>(0, sketchCases().size()),
                                          testing::Values(QrMethod::DenseQR,
                                                          QrMethod::EigenSparseQR)),
                         sketchCaseName);

TEST(Diagnosis, UnknownsNeverSetLeavesItInvalid) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.pinnedLine(0, 0, 3, 4);
  sketch.distance(a, 5, 1);
  system.prepareSolve(SolverKind::DogLeg);
  EXPECT_FALSE(system.diagnosisValid);
  EXPECT_FALSE(system.prepared);
  EXPECT_EQ(system.dof, 0);
  EXPECT_TRUE(system.referenceValues.empty());
  EXPECT_EQ(system.runDiagnosis(SolverKind::DogLeg), -1);
  EXPECT_EQ(system.dof, -1);
  EXPECT_FALSE(system.diagnosisValid);
}

TEST(Diagnosis, NoUnknownsIsValidWithNoFreedom) {
  System system;
  SketchBuilder sketch(quiet(system));
  GCS::PointRef p = sketch.fixedPoint(1, 2);
  system.addCoordinateX(p, sketch.value(3), 1, true);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  EXPECT_TRUE(system.diagnosisValid);
  EXPECT_EQ(system.dof, 0);
  EXPECT_TRUE(system.dependentGroups.empty());
  EXPECT_TRUE(system.conflictingTags.empty());
}

// Rows come only from driving constraints with a tag of at least 0.
TEST(Diagnosis, NoQualifyingRowLeavesEveryUnknownFree) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.line(0, 0, 3, 4);
  system.addPointDistance(a.p1, a.p2, sketch.value(5), -1, true);
  system.addCoordinateX(a.p1, sketch.value(0), 2, false);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  EXPECT_TRUE(system.diagnosisValid);
  EXPECT_EQ(system.dof, 4);
  EXPECT_TRUE(system.dependentGroups.empty());
  EXPECT_TRUE(system.dependentParams.empty());
}

// A row whose tag is negative or that is not driving changes nothing, even
// when it would contradict the rest.
TEST(Diagnosis, NegativeAndNonDrivingRowsTakeNoPart) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.pinnedLine(0, 0, 3, 4);
  sketch.distance(a, 5, 1);
  system.addPointDistance(a.p1, a.p2, sketch.value(6), -3, true);
  system.addPointDistance(a.p1, a.p2, sketch.value(7), 2, false);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_TRUE(system.diagnosisValid);
  EXPECT_EQ(system.dof, 0);
  EXPECT_TRUE(system.conflictingTags.empty());
  EXPECT_TRUE(system.redundantTags.empty());
}

struct AutoMethodCase {
  int unknowns;
  QrMethod expected;
  std::string name() const {
    return std::to_string(unknowns) + "_unknowns_" +
           (expected == QrMethod::DenseQR ? "dense" : "sparse");
  }
  friend void PrintTo(const AutoMethodCase& c, std::ostream* os) { *os << c.name(); }
};

class AutomaticMethod : public testing::TestWithParam<AutoMethodCase> {};

TEST_P(AutomaticMethod, ChosenBySize) {
  System system;
  quiet(system).qrMethod =
      GetParam().expected == QrMethod::DenseQR ? QrMethod::EigenSparseQR : QrMethod::DenseQR;
  SketchBuilder sketch(system);
  for (int i = 0; i < GetParam().unknowns; ++i) {
    sketch.unknown(i);
  }
  // One row keeps the factorisations small at any size.
  system.addCoordinateX({sketch.unknowns()[0], sketch.unknowns()[1]}, sketch.value(0), 1, true);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_TRUE(system.diagnosisValid);
  EXPECT_EQ(system.qrMethod, GetParam().expected);
  EXPECT_EQ(system.dof, GetParam().unknowns - 1);
  EXPECT_EQ(system.dependentGroups.size(), static_cast<std::size_t>(GetParam().unknowns - 1));
}

INSTANTIATE_TEST_SUITE_P(Threshold, AutomaticMethod,
                         testing::Values(AutoMethodCase{2, QrMethod::DenseQR},
                                         AutoMethodCase{999, QrMethod::DenseQR},
                                         AutoMethodCase{1000, QrMethod::EigenSparseQR},
                                         AutoMethodCase{1001, QrMethod::EigenSparseQR}),
                         [](const auto& info) { return info.param.name(); });

// The line's free length moves its end along the line: the end point's two
// coordinates depend on each other, the pinned start does not take part.
TEST(Diagnosis, DependentParametersOfAnUndimensionedLine) {
  for (QrMethod method : {QrMethod::DenseQR, QrMethod::EigenSparseQR}) {
    SCOPED_TRACE(method == QrMethod::DenseQR ? "dense" : "sparse");
    System system;
    SketchBuilder sketch(quiet(system, method));
    const GCS::Line& a = sketch.pinnedLine(0, 0, 3, 4);
    sketch.declareUnknowns();
    system.prepareSolve(SolverKind::DogLeg);
    ASSERT_EQ(system.dependentGroups.size(), 1u);
    const std::set<double*> group(system.dependentGroups[0].begin(),
                                  system.dependentGroups[0].end());
    EXPECT_EQ(group, (std::set<double*>{a.p2.x, a.p2.y}));
    EXPECT_EQ(system.dependentGroups[0].size(), 2u);
    EXPECT_EQ(system.dependentParams, system.dependentGroups[0]);
  }
}

// A later diagnosis reports its own dependencies, not the earlier ones too.
TEST(Diagnosis, RepeatedDiagnosisReplacesDependentParameters) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.pinnedLine(0, 0, 3, 4);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_EQ(system.dependentParams.size(), 2u);
  sketch.distance(a, 5, 1);
  EXPECT_FALSE(system.diagnosisValid);
  system.prepareSolve(SolverKind::DogLeg);
  EXPECT_EQ(system.dof, 0);
  EXPECT_TRUE(system.dependentGroups.empty());
  EXPECT_TRUE(system.dependentParams.empty());
}

// Rows in registration order for driving constraints with a tag of at least
// 0, evaluated on the caller's values even when a constraint was left
// pointing at working copies; the rows the skipped constraints would have
// used stay zero at the bottom.
TEST(ReducedJacobian, RowsMapAndTagMultiplicity) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.line(0, 0, 3, 4);
  system.addCoincident(a.p1, sketch.fixedPoint(0, 0), 2, true);    // 0, 1
  system.addPointDistance(a.p1, a.p2, sketch.value(5), -1, true);  // 2
  system.addCoordinateX(a.p2, sketch.value(3), 4, false);          // 3
  system.addPointDistance(a.p1, a.p2, sketch.value(5), 7, true);   // 4
  sketch.declareUnknowns();
  double elsewhere = 100.0;
  system.constraints[4]->useWorkingValues({{a.p2.x, &elsewhere}});

  Eigen::MatrixXd jacobian;
  std::map<int, int> rowMap{{9, 9}};
  std::map<int, int> tagMultiplicity{{9, 9}};
  system.buildReducedJacobian(jacobian, rowMap, tagMultiplicity);

  // Distance rows: the unit vector from p2 to p1, (-0.6, -0.8), and its
  // negative for p2.
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(5, 4);
  expected.row(0) << 1, 0, 0, 0;
  expected.row(1) << 0, 1, 0, 0;
  expected.row(2) << -0.6, -0.8, 0.6, 0.8;
  EXPECT_TRUE(jacobian.isApprox(expected, 1e-15)) << jacobian;
  EXPECT_EQ(jacobian.rows(), 5);
  EXPECT_EQ(rowMap, (std::map<int, int>{{0, 0}, {1, 1}, {2, 4}}));
  EXPECT_EQ(tagMultiplicity, (std::map<int, int>{{2, 1}, {7, 0}}));
  EXPECT_EQ(system.constraints[4]->evalParams, system.constraints[4]->params);

  System none;
  SketchBuilder noneSketch(quiet(none));
  const GCS::Line& b = noneSketch.line(0, 0, 3, 4);
  none.addPointDistance(b.p1, b.p2, noneSketch.value(5), -1, true);
  noneSketch.declareUnknowns();
  none.buildReducedJacobian(jacobian, rowMap, tagMultiplicity);
  EXPECT_EQ(jacobian.rows(), 0);
  EXPECT_EQ(jacobian.cols(), 0);
  EXPECT_TRUE(rowMap.empty());
  EXPECT_TRUE(tagMultiplicity.empty());
}

struct ClearCase {
  const char* name;
  Eigen::MatrixXd input;
  int rank;
  Eigen::MatrixXd expected;
};

Eigen::MatrixXd matrix(int rows, int cols, std::initializer_list<double> values) {
  Eigen::MatrixXd m(rows, cols);
  auto it = values.begin();
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < cols; ++j) {
      m(i, j) = *it++;
    }
  }
  return m;
}

TEST(ClearAbovePivots, WorkedCases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<ClearCase> cases = {
      // Row 0 minus 4 x row 1 from column 2 on.
      {"two_pivots", matrix(2, 3, {2, 4, 6, 0, 1, 3}), 2, matrix(2, 3, {2, 0, -6, 0, 1, 3})},
      {"rank_one_untouched", matrix(2, 3, {2, 4, 6, 0, 1, 3}), 1, matrix(2, 3, {2, 4, 6, 0, 1, 3})},
      // Both rows above pivot 2 are cleared after pivot 1 has been.
      {"three_pivots", matrix(3, 4, {1, 2, 3, 4, 0, 1, 1, 2, 0, 0, 2, 6}), 3,
       matrix(3, 4, {1, 0, 0, -3, 0, 1, 0, -1, 0, 0, 2, 6})},
      // A zero above a pivot needs no division, even by a zero pivot.
      {"zero_entry_skipped", matrix(2, 3, {1, 0, 5, 0, 0, 7}), 2, matrix(2, 3, {1, 0, 5, 0, 0, 7})},
  };
  for (const ClearCase& c : cases) {
    SCOPED_TRACE(c.name);
    Eigen::MatrixXd r = c.input;
    System::clearAbovePivots(r, c.rank);
    EXPECT_EQ(r, c.expected);
  }

  Eigen::MatrixXd withNan = matrix(2, 3, {1, nan, 5, 0, 2, 7});
  System::clearAbovePivots(withNan, 2);
  EXPECT_EQ(withNan(0, 1), 0.0);
  EXPECT_TRUE(std::isnan(withNan(0, 2)));
  EXPECT_EQ(withNan(1, 2), 7.0);
}

}  // namespace

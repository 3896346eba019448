// The System's registry: adders, tags, the driving flag, unknowns,
// reference values, result copies, ownership and the int-range check.

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "planesolve/int_range.h"
#include "planesolve/system.h"
#include "planesolve/tests/param_store.h"
#include "tests/support/thrown.h"

namespace {

using GCS::Circle;
using GCS::ConstraintKind;
using GCS::Line;
using GCS::PointRef;
using GCS::System;

using Registry = ravo::test_support::ParamFixture;

// Pins every default that a freshly built System reports. None of the flags says the diagnosis,
// unknowns or clusters are ready, and the normal and the redundant solver settings start from the
// same values. A changed constructor default or member initializer shows up here.
TEST_F(Registry, FreshSystemHasTheDocumentedDefaults) {
  System s;
  EXPECT_FALSE(s.diagnosisValid);
  EXPECT_FALSE(s.unknownsSet);
  EXPECT_FALSE(s.prepared);
  EXPECT_EQ(s.dof, 0);
  EXPECT_TRUE(s.conflictingTags.empty());
  EXPECT_TRUE(s.redundantTags.empty());
  EXPECT_TRUE(s.partiallyRedundantTags.empty());
  EXPECT_TRUE(s.constraints.empty());
  EXPECT_EQ(s.logLevel, GCS::SolverLogLevel::Redundancy);
  EXPECT_EQ(s.qrMethod, GCS::QrMethod::EigenSparseQR);
  EXPECT_TRUE(s.autoQrMethod);
  EXPECT_EQ(s.autoQrThreshold, 1000);
  EXPECT_EQ(s.maxIter, 100);
  EXPECT_EQ(s.maxIterRedundant, 100);
  EXPECT_FALSE(s.scaleMaxIterBySize);
  EXPECT_FALSE(s.scaleMaxIterBySizeRedundant);
  // The tolerances are compared with exact equality because each is a literal default that no
  // arithmetic touches.
  EXPECT_EQ(s.convergence, 1e-10);
  EXPECT_EQ(s.convergenceRedundant, 1e-10);
  EXPECT_EQ(s.dogLegGaussStep, GCS::GaussStepMethod::FullPivLU);
  EXPECT_EQ(s.pivotThreshold, 1e-13);
  EXPECT_EQ(s.lmEps, 1e-10);
  EXPECT_EQ(s.lmEps1, 1e-80);
  EXPECT_EQ(s.lmTau, 1e-3);
  EXPECT_EQ(s.dlTolg, 1e-80);
  EXPECT_EQ(s.dlTolx, 1e-80);
  EXPECT_EQ(s.dlTolf, 1e-10);
  EXPECT_EQ(s.lmEpsRedundant, 1e-10);
  EXPECT_EQ(s.lmEps1Redundant, 1e-80);
  EXPECT_EQ(s.lmTauRedundant, 1e-3);
  EXPECT_EQ(s.dlTolgRedundant, 1e-80);
  EXPECT_EQ(s.dlTolxRedundant, 1e-80);
  EXPECT_EQ(s.dlTolfRedundant, 1e-10);
}

// Runs each adder twice, each time on a fresh System: first with a positive tag and driving set,
// then with a negative tag and driving cleared. It checks the one constraint registered: its kind,
// its parameter references in order, its tag and flag, and the copy kept in constraintParams.
TEST_F(Registry, EachAdderCreatesItsConstraintWithTagAndDrivingFlag) {
  PointRef a = point(0, 0);
  PointRef b = point(3, 4);
  PointRef c = point(1, 1);
  PointRef d = point(1, 5);
  Line l1(a, b);
  Line l2(c, d);
  Circle circle(point(2, 2), add(1.5));
  double* value = add(2.0);
  // The eight point coordinates of both lines, in the order that parallel and perpendicular list
  // them; the angle case adds the value reference last.
  const std::vector<double*> lines = {a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y};
  std::vector<double*> linesAngle = lines;
  linesAngle.push_back(value);

  // One row per adder: the call under test, the kind and parameter list it must produce, and the
  // ratio that an Equal constraint must carry (ignored for other kinds).
  struct Case {
    std::string name;
    std::function<void(System&, int, bool)> add;
    ConstraintKind kind;
    std::vector<double*> params;
    double ratio;
  };
  // Diameter and radius register the same parameter pair and differ only in the expected ratio,
  // 0.5 against 1.0.
  const std::vector<Case> cases = {
      {"diameter",
       [&](System& s, int t, bool dr) { s.addCircleDiameter(circle, value, t, dr); },
       ConstraintKind::Equal,
       {circle.radius, value},
       0.5},
      {"radius",
       [&](System& s, int t, bool dr) { s.addCircleRadius(circle, value, t, dr); },
       ConstraintKind::Equal,
       {circle.radius, value},
       1.0},
      {"x",
       [&](System& s, int t, bool dr) { s.addCoordinateX(b, value, t, dr); },
       ConstraintKind::Equal,
       {b.x, value},
       1.0},
      {"y",
       [&](System& s, int t, bool dr) { s.addCoordinateY(b, value, t, dr); },
       ConstraintKind::Equal,
       {b.y, value},
       1.0},
      {"lineAngle", [&](System& s, int t, bool dr) { s.addLineAngle(l1, l2, value, t, dr); },
       ConstraintKind::L2LAngle, linesAngle, 0.0},
      {"pointAngle",
       [&](System& s, int t, bool dr) { s.addPointAngle(a, b, value, t, dr); },
       ConstraintKind::P2PAngle,
       {a.x, a.y, b.x, b.y, value},
       0.0},
      {"distance",
       [&](System& s, int t, bool dr) { s.addPointDistance(a, b, value, t, dr); },
       ConstraintKind::P2PDistance,
       {a.x, a.y, b.x, b.y, value},
       0.0},
      {"parallel", [&](System& s, int t, bool dr) { s.addParallel(l1, l2, t, dr); },
       ConstraintKind::Parallel, lines, 0.0},
      {"perpendicular", [&](System& s, int t, bool dr) { s.addPerpendicular(l1, l2, t, dr); },
       ConstraintKind::Perpendicular, lines, 0.0},
  };

  for (const Case& tc : cases) {
    // Names the row in every failure message from the inner loop.
    SCOPED_TRACE(tc.name);
    // A tag of -3 checks that a negative tag is stored exactly as given.
    for (const auto& [tag, driving] : {std::pair{7, true}, std::pair{-3, false}}) {
      System s;
      tc.add(s, tag, driving);
      // ASSERT rather than EXPECT, because indexing constraints[0] below would go out of range if
      // the adder registered nothing.
      ASSERT_EQ(s.constraints.size(), 1u);
      GCS::Constraint* made = s.constraints[0];
      EXPECT_EQ(made->kind(), tc.kind);
      EXPECT_EQ(made->params, tc.params);
      EXPECT_EQ(made->tag, tag);
      EXPECT_EQ(made->driving, driving);
      EXPECT_EQ(s.constraintParams.at(made), tc.params);
      // The downcasts happen only after the kind has been checked, so each cast matches the
      // object's real type.
      if (tc.kind == ConstraintKind::Equal) {
        EXPECT_EQ(static_cast<GCS::ConstraintEqual*>(made)->ratio, tc.ratio);
      }
      if (tc.kind == ConstraintKind::P2PAngle) {
        EXPECT_EQ(static_cast<GCS::ConstraintP2PAngle*>(made)->angleOffset, 0.0);
      }
    }
  }
}

// A coincidence becomes two Equal constraints with ratio 1, the x pair first and then the y pair,
// both taking its tag and driving flag. The distance registered first puts them at indices 1 and
// 2, which shows they are appended.
TEST_F(Registry, CoincidentRegistersXThenYUnderOneTag) {
  PointRef a = point(0, 0);
  PointRef b = point(1, 1);
  System s;
  s.addPointDistance(a, b, add(1), 1, true);
  s.addCoincident(a, b, 9, false);
  ASSERT_EQ(s.constraints.size(), 3u);
  for (int i : {1, 2}) {
    EXPECT_EQ(s.constraints[i]->kind(), ConstraintKind::Equal);
    EXPECT_EQ(s.constraints[i]->tag, 9);
    EXPECT_FALSE(s.constraints[i]->driving);
    EXPECT_EQ(static_cast<GCS::ConstraintEqual*>(s.constraints[i])->ratio, 1.0);
  }
  EXPECT_EQ(s.constraints[1]->params, (std::vector<double*>{a.x, b.x}));
  EXPECT_EQ(s.constraints[2]->params, (std::vector<double*>{a.y, b.y}));
}

// registerConstraint returns the index the constraint lands at, 0 and then 1. It records both
// directions: each constraint to its parameters, and each parameter to the constraints that use
// it. The System keeps the raw pointers, so the test never deletes them.
TEST_F(Registry, RegistrationIndexesAndMapsParameters) {
  double* v = add(1.0);
  double* w = add(2.0);
  System s;
  auto* first = new GCS::ConstraintEqual(v, w, 1.0);
  auto* twice = new GCS::ConstraintEqual(v, v, 2.0);
  EXPECT_EQ(s.registerConstraint(first), 0);
  EXPECT_EQ(s.registerConstraint(twice), 1);
  EXPECT_EQ(s.constraintParams.at(twice), (std::vector<double*>{v, v}));
  // A reference listed twice is entered twice.
  EXPECT_EQ(s.paramConstraints.at(v), (std::vector<GCS::Constraint*>{first, twice, twice}));
  EXPECT_EQ(s.paramConstraints.at(w), (std::vector<GCS::Constraint*>{first}));
}

// The negative tag leaves diagnosisValid as it was, while tag 0 counts as non-negative and clears
// it. Both adds clear prepared, which is why prepared is set again in between.
TEST_F(Registry, OnlyNonNegativeTagsInvalidateTheDiagnosis) {
  PointRef a = point(0, 0);
  PointRef b = point(1, 1);
  System s;
  s.diagnosisValid = true;
  s.prepared = true;
  s.addPointDistance(a, b, add(1), -1, true);
  EXPECT_TRUE(s.diagnosisValid);
  EXPECT_FALSE(s.prepared);
  s.prepared = true;
  s.addCoordinateX(a, add(0), 0, false);
  EXPECT_FALSE(s.diagnosisValid);
  EXPECT_FALSE(s.prepared);
}

// While diagnosisValid is false, the copies come out empty, replacing the 99 rather than appending
// to it. Once the flag is true, they match the stored lists, again replacing the old content.
TEST_F(Registry, TagCopiesRequireAValidDiagnosis) {
  System s;
  s.conflictingTags = {2, 5};
  s.redundantTags = {3};
  std::vector<int> conflicting = {99};
  std::vector<int> redundant = {99};
  s.copyConflictingTags(conflicting);
  s.copyRedundantTags(redundant);
  EXPECT_TRUE(conflicting.empty());
  EXPECT_TRUE(redundant.empty());
  s.diagnosisValid = true;
  s.copyConflictingTags(conflicting);
  s.copyRedundantTags(redundant);
  EXPECT_EQ(conflicting, (std::vector<int>{2, 5}));
  EXPECT_EQ(redundant, (std::vector<int>{3}));
}

// With u listed at positions 0 and 2, unknownIndex keeps one entry per distinct reference and
// holds the last position. So its size is 2, u maps to 2 and v maps to 1.
TEST_F(Registry, UnknownListKeepsDuplicatesAndIndexesTheLaterPosition) {
  double* u = add(1);
  double* v = add(2);
  System s;
  s.setUnknownParameters({u, v, u});
  EXPECT_TRUE(s.unknownsSet);
  EXPECT_EQ(s.unknowns, (std::vector<double*>{u, v, u}));
  EXPECT_EQ(s.unknownIndex.size(), 2u);
  EXPECT_EQ(s.unknownIndex.at(u), 2);
  EXPECT_EQ(s.unknownIndex.at(v), 1);
  // A second call replaces the list and its index.
  s.setUnknownParameters({v});
  EXPECT_EQ(s.unknownIndex.size(), 1u);
  EXPECT_EQ(s.unknownIndex.at(v), 0);
}

TEST_F(Registry, ReferenceValuesRestoreBitIdentically) {
  // Values whose bits a careless copy would change: negative zero, a NaN
  // with a payload, a denormal.
  std::uint64_t payloadBits = 0x7ff8000000012345ULL;
  double payloadNan;
  std::memcpy(&payloadNan, &payloadBits, sizeof payloadNan);
  // Besides the two special values, 4.9e-324 is the smallest positive denormal double, and 1/3 has
  // no exact binary form.
  const std::vector<double> original = {-0.0, payloadNan, 4.9e-324, 1.0 / 3.0};
  std::vector<double*> refs;
  for (double v : original) {
    refs.push_back(add(v));
  }
  System s;
  s.setUnknownParameters(refs);
  s.saveReferenceValues();
  // Every reference is overwritten, so the restore has to write all four for the comparison to
  // pass.
  for (double* r : refs) {
    *r = 42.0;
  }
  s.restoreReferenceValues();
  for (std::size_t i = 0; i < refs.size(); ++i) {
    // memcmp rather than EXPECT_EQ: a NaN never compares equal, and -0.0 equals 0.0, so only a
    // byte comparison catches a lost sign or payload.
    EXPECT_EQ(std::memcmp(refs[i], &original[i], sizeof(double)), 0) << i;
  }
}

// The values were saved for one unknown, and then two were set. Once the lengths differ, restore
// leaves both values as the test set them; not even u gets its saved value back.
TEST_F(Registry, RestoreWithMismatchedLengthWritesNothing) {
  double* u = add(1);
  double* v = add(2);
  System s;
  s.setUnknownParameters({u});
  s.saveReferenceValues();
  s.setUnknownParameters({u, v});
  *u = 10;
  *v = 20;
  s.restoreReferenceValues();
  EXPECT_EQ(*u, 10);
  EXPECT_EQ(*v, 20);
}

// Records its own destruction, so that ownership can be observed.
class WatchedConstraint : public GCS::Constraint {
 public:
  explicit WatchedConstraint(int* deletions) : deletions_(deletions) {}
  // Each destruction bumps the shared counter, so the test can count deletions after the System is
  // gone.
  ~WatchedConstraint() override { ++*deletions_; }

 private:
  int* deletions_;
};

// The two watched constraints, registered directly beside those the adders make, are deleted with
// the System, and a count of 2 shows each went exactly once. The unchanged store and the line
// still pointing at a.x show that destruction neither frees nor writes parameters.
TEST_F(Registry, DestructionDeletesConstraintsOnceAndLeavesParametersAlone) {
  int deletions = 0;
  PointRef a = point(1.5, -2.5);
  PointRef b = point(3, 4);
  Line l1(a, b);
  Line l2(point(0, 0), point(0, 1));
  // A copy of the fixture's parameter values, compared after the System is destroyed.
  const std::deque<double> before = store_.values;
  {
    System s;
    s.registerConstraint(new WatchedConstraint(&deletions));
    s.registerConstraint(new WatchedConstraint(&deletions));
    s.addParallel(l1, l2, 1, true);
    s.addCoincident(a, b, 2, true);
    s.setUnknownParameters({a.x, a.y, b.x, b.y});
    s.saveReferenceValues();
  }
  EXPECT_EQ(deletions, 2);
  EXPECT_EQ(store_.values, before);
  EXPECT_EQ(l1.p1.x, a.x);
}

// discardClusters empties both cluster lists, including a null entry, and clears prepared, but it
// keeps the registered constraints.
TEST_F(Registry, DiscardClustersClearsPreparedState) {
  double* u = add(1);
  double* v = add(2);
  System s;
  s.addCoordinateX({u, v}, v, 1, true);
  s.drivingClusters.push_back(
      std::make_unique<GCS::SolveCluster>(s.constraints, std::vector<double*>{u}));
  s.otherClusters.push_back(nullptr);
  s.prepared = true;
  s.discardClusters();
  EXPECT_FALSE(s.prepared);
  EXPECT_TRUE(s.drivingClusters.empty());
  EXPECT_TRUE(s.otherClusters.empty());
  EXPECT_EQ(s.constraints.size(), 1u);
}

struct IntRangeCase {
  std::size_t value;
  bool throws;
  // Gives each case a readable name, used both by PrintTo and by the suite's name generator below.
  std::string name() const { return "value_" + std::to_string(value); }
  friend void PrintTo(const IntRangeCase& c, std::ostream* os) { *os << c.name(); }
};

class IntRange : public ::testing::TestWithParam<IntRangeCase> {};

// checkedInt either throws overflow_error carrying the message it was given, or returns the value
// as an int. The round trip back to size_t confirms the value did not change.
TEST_P(IntRange, RefusesValuesBeyondInt) {
  const IntRangeCase& tc = GetParam();
  if (tc.throws) {
    EXPECT_EQ(ravo::test_support::thrownMessage<std::overflow_error>([&] {
                GCS::checkedInt(tc.value, "PlaneSolve constraint count exceeds int range");
              }),
              "PlaneSolve constraint count exceeds int range")
        << tc.value;
  } else {
    EXPECT_EQ(static_cast<std::size_t>(GCS::checkedInt(tc.value, "unused")), tc.value);
  }
}

// The edges are 0, the largest 32-bit int and one past it, and the largest size_t.
INSTANTIATE_TEST_SUITE_P(Cases, IntRange,
                         ::testing::Values(IntRangeCase{0, false}, IntRangeCase{2147483647, false},
                                           IntRangeCase{2147483648ULL, true},
                                           IntRangeCase{std::numeric_limits<std::size_t>::max(),
                                                        true}),
                         [](const auto& info) { return info.param.name(); });

}  // namespace

// Conflict and redundancy verdicts that do not depend on the factorisation's
// pivot order (every dependency here is a single group), on both methods.

#include <gtest/gtest.h>

#include <functional>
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

const QrMethod kMethods[] = {QrMethod::DenseQR, QrMethod::EigenSparseQR};

const char* methodName(QrMethod method) { return method == QrMethod::DenseQR ? "dense" : "sparse"; }

struct VerdictCase {
  const char* name;
  std::function<void(SketchBuilder&)> build;
  SolverKind kind;
  int dof;
  std::vector<int> conflicting;
  std::vector<int> redundant;
};

void lineWithTwoDistances(SketchBuilder& s, double first, double second) {
  const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
  s.distance(a, first, 5);
  s.distance(a, second, 6);
}

TEST(RedundancyVerdict, PivotIndependentCases) {
  const std::vector<VerdictCase> cases = {
      // The solve without tag 6 leaves it off by exactly the difference.
      {"off_by_1e-6_is_redundant",
       [](SketchBuilder& s) { lineWithTwoDistances(s, 5, 5 + 1e-6); },
       SolverKind::DogLeg,
       0,
       {},
       {6}},
      {"off_by_1e-4_conflicts",
       [](SketchBuilder& s) { lineWithTwoDistances(s, 5, 5 + 1e-4); },
       SolverKind::DogLeg,
       -1,
       {5, 6},
       {}},
      // The drawing is 5 long, both dimensions say 7: the solve has to move
      // the end point before tag 6 can be judged.
      {"drawn_length_differs_from_both",
       [](SketchBuilder& s) { lineWithTwoDistances(s, 7, 7); },
       SolverKind::DogLeg,
       0,
       {},
       {6}},
      {"bfgs_confirms",
       [](SketchBuilder& s) { lineWithTwoDistances(s, 5, 5); },
       SolverKind::BFGS,
       0,
       {},
       {6}},
      {"levenberg_marquardt_confirms",
       [](SketchBuilder& s) { lineWithTwoDistances(s, 5, 5); },
       SolverKind::LevenbergMarquardt,
       0,
       {},
       {6}},
      // An unknown solver kind is a failed solve: every group conflicts.
      {"unknown_kind_fails",
       [](SketchBuilder& s) { lineWithTwoDistances(s, 5, 5); },
       static_cast<SolverKind>(7),
       -1,
       {5, 6},
       {}},
      // A group of pinning rows alone offers nothing to choose and stays,
      // but tag 0 is never reported: negative freedom without evidence.
      {"group_of_tag_zero_only",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         s.system().addCoordinateX(a.p1, s.value(0), 0, true);
         s.distance(a, 5, 1);
       },
       SolverKind::DogLeg,
       -1,
       {},
       {}},
      // Contradicting pins make the solve fail; then tag 6 is not confirmed
      // and its group is reported as conflicting too.
      {"failed_solve_keeps_every_group",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         s.system().addCoordinateX(a.p1, s.value(1), 0, true);
         s.distance(a, 5, 5);
         s.distance(a, 5, 6);
       },
       SolverKind::DogLeg,
       -2,
       {5, 6},
       {}},
      // A negative tag never forms a row but still takes part in the solve:
      // there it contradicts tag 5, the solve fails and nothing is confirmed.
      {"negative_tag_constrains_the_solve",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         s.distance(a, 5, 5);
         s.distance(a, 5, 6);
         s.system().addPointDistance(a.p1, a.p2, s.value(6), -1, true);
       },
       SolverKind::DogLeg,
       -1,
       {5, 6},
       {}},
      // A non-driving constraint is left out of the solve as well.
      {"non_driving_left_out_of_the_solve",
       [](SketchBuilder& s) {
         const GCS::Line& a = s.pinnedLine(0, 0, 3, 4);
         s.distance(a, 5, 5);
         s.distance(a, 5, 6);
         s.system().addPointDistance(a.p1, a.p2, s.value(6), 7, false);
       },
       SolverKind::DogLeg,
       0,
       {},
       {6}},
  };
  for (const VerdictCase& c : cases) {
    for (QrMethod method : kMethods) {
      SCOPED_TRACE(std::string(c.name) + " " + methodName(method));
      System system;
      SketchBuilder sketch(quiet(system, method));
      c.build(sketch);
      sketch.declareUnknowns();
      const std::vector<unsigned char> before = sketch.snapshot();
      system.prepareSolve(c.kind);
      ASSERT_TRUE(system.diagnosisValid);
      EXPECT_EQ(system.dof, c.dof);
      EXPECT_EQ(system.conflictingTags, c.conflicting);
      EXPECT_EQ(system.redundantTags, c.redundant);
      EXPECT_TRUE(system.partiallyRedundantTags.empty());
      EXPECT_EQ(sketch.snapshot(), before);
    }
  }
}

// A coincidence whose halves land in different groups: only one half is
// chosen and confirmed, so its tag is partially redundant, never redundant.
TEST(RedundancyVerdict, TagRedundantOnlyWhenEveryCarrierIs) {
  for (QrMethod method : kMethods) {
    SCOPED_TRACE(methodName(method));
    System system;
    SketchBuilder sketch(quiet(system, method));
    // The end of a pinned, dimensioned horizontal line made coincident with
    // a fixed point where it already is: the y half repeats the direction
    // pin, the x half repeats the length (tag 4 wins that group by having
    // one row).
    const GCS::Line& a = sketch.pinnedLine(0, 0, 4, 0);
    sketch.distance(a, 4, 4);
    system.addCoincident(a.p2, sketch.fixedPoint(4, 0), 3, true);
    sketch.declareUnknowns();
    system.prepareSolve(SolverKind::DogLeg);
    ASSERT_TRUE(system.diagnosisValid);
    EXPECT_EQ(system.dof, 0);
    EXPECT_TRUE(system.conflictingTags.empty());
    EXPECT_EQ(system.redundantTags, (std::vector<int>{4}));
    EXPECT_EQ(system.partiallyRedundantTags, (std::vector<int>{3}));
    std::vector<int> copied;
    system.copyRedundantTags(copied);
    EXPECT_EQ(copied, (std::vector<int>{4}));
  }
}

// The verdict is kept until a tagged constraint is registered: a second
// preparation does not diagnose again.
TEST(RedundancyVerdict, KeptUntilATaggedConstraintIsAdded) {
  System system;
  SketchBuilder sketch(quiet(system));
  const GCS::Line& a = sketch.pinnedLine(0, 0, 3, 4);
  double* second = sketch.value(5);
  sketch.distance(a, 5, 5);
  system.addPointDistance(a.p1, a.p2, second, 6, true);
  sketch.declareUnknowns();
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_EQ(system.redundantTags, (std::vector<int>{6}));

  *second = 6;
  system.prepareSolve(SolverKind::DogLeg);
  EXPECT_TRUE(system.prepared);
  EXPECT_EQ(system.redundantTags, (std::vector<int>{6}));
  EXPECT_TRUE(system.conflictingTags.empty());

  system.addPointDistance(a.p1, a.p2, sketch.value(5), -1, true);
  EXPECT_TRUE(system.diagnosisValid);
  system.addParallel(a, a, 0, false);
  EXPECT_FALSE(system.diagnosisValid);
  system.prepareSolve(SolverKind::DogLeg);
  ASSERT_TRUE(system.diagnosisValid);
  EXPECT_TRUE(system.redundantTags.empty());
  EXPECT_EQ(system.conflictingTags, (std::vector<int>{5, 6}));
  EXPECT_EQ(system.dof, -1);
}

std::string runAndCaptureStderr(GCS::SolverLogLevel level, double secondDistance) {
  System system;
  system.logLevel = level;
  system.autoQrMethod = false;
  system.qrMethod = QrMethod::DenseQR;
  SketchBuilder sketch(system);
  lineWithTwoDistances(sketch, 5, secondDistance);
  sketch.declareUnknowns();
  testing::internal::CaptureStderr();
  system.prepareSolve(SolverKind::DogLeg);
  return testing::internal::GetCapturedStderr();
}

TEST(RedundancyLog, SilentWritesNothing) {
  EXPECT_EQ(runAndCaptureStderr(GCS::SolverLogLevel::Silent, 5), "");
  EXPECT_EQ(runAndCaptureStderr(GCS::SolverLogLevel::Silent, 6), "");
}

TEST(RedundancyLog, SummaryLevelWritesTheTwoSolvingLines) {
  EXPECT_EQ(runAndCaptureStderr(GCS::SolverLogLevel::Redundancy, 5),
            "PlaneSolve::RedundantSolving-DogLeg-\n"
            "PlaneSolve redundant solving: 1 redundants\n");
  EXPECT_EQ(runAndCaptureStderr(GCS::SolverLogLevel::Redundancy, 6),
            "PlaneSolve::RedundantSolving-DogLeg-\n"
            "PlaneSolve redundant solving: 0 redundants\n");
}

TEST(RedundancyLog, SummaryLevelAfterAFailedSolveWritesOneLine) {
  System system;
  system.logLevel = GCS::SolverLogLevel::Redundancy;
  SketchBuilder sketch(system);
  lineWithTwoDistances(sketch, 5, 5);
  sketch.declareUnknowns();
  testing::internal::CaptureStderr();
  system.prepareSolve(static_cast<SolverKind>(9));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "PlaneSolve::RedundantSolving--\n");
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

TEST(RedundancyLog, FullLevelListsTheAnalysis) {
  const std::string log = runAndCaptureStderr(GCS::SolverLogLevel::All, 5);
  // One summary: the dependent-parameter search factorises silently.
  EXPECT_EQ(occurrences(log, "DenseQR, Threads: 1, Vectorization: On"), 1u);
  EXPECT_EQ(occurrences(log,
                        "DenseQR, Threads: 1, Vectorization: On, Pivot Threshold: 1e-13, "
                        "Params: 4, Constr: 5, Rank: 4\n"),
            1u);
  EXPECT_EQ(occurrences(log, "Analysing groups of constraints of special interest:\n"), 1u);
  const bool listed =
      occurrences(log, "interest:\n[5 6 ]\n") == 1 || occurrences(log, "interest:\n[6 5 ]\n") == 1;
  EXPECT_TRUE(listed) << log;
  EXPECT_EQ(occurrences(log, "Chosen redundants: [6 ]\n"), 1u);
  EXPECT_EQ(occurrences(log, "PlaneSolve::RedundantSolving-DogLeg-\n"), 1u);
  EXPECT_EQ(occurrences(log, "PlaneSolve redundant solving: 1 redundants\n"), 1u);
  const bool dropped = occurrences(log, "(Partially) Redundant, Group 0, index 1, Tag: 6\n") == 1 ||
                       occurrences(log, "(Partially) Redundant, Group 0, index 0, Tag: 6\n") == 1;
  EXPECT_TRUE(dropped) << log;
}

// The listings follow the System's level themselves, whoever calls them.
TEST(RedundancyLog, ListingsWriteOnlyAtTheFullLevel) {
  struct Case {
    GCS::SolverLogLevel level;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {GCS::SolverLogLevel::Silent, ""},
      {GCS::SolverLogLevel::Redundancy, ""},
      {GCS::SolverLogLevel::All, "Groups:\n[3 -2 ]\n[]\nSet: [3 ]\n"},
  };
  double a = 1.0;
  double b = 2.0;
  GCS::ConstraintEqual tagged(&a, &b, 1.0);
  tagged.tag = 3;
  GCS::ConstraintEqual negative(&a, &b, 1.0);
  negative.tag = -2;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.level));
    System system;
    system.logLevel = c.level;
    testing::internal::CaptureStderr();
    system.logConstraintGroups("Groups", {{&tagged, &negative}, {}});
    system.logConstraintSet("Set", {&tagged});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.expected);
  }
}

TEST(RedundancyLog, NoQualifyingRowIsNotSummarised) {
  System system;
  system.logLevel = GCS::SolverLogLevel::All;
  SketchBuilder sketch(system);
  sketch.unknown(1);
  sketch.declareUnknowns();
  testing::internal::CaptureStderr();
  system.prepareSolve(SolverKind::DogLeg);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(system.dof, 1);
}

TEST(RedundancyLog, EmptyJacobianSummary) {
  for (QrMethod method : kMethods) {
    System system;
    system.logLevel = GCS::SolverLogLevel::All;
    system.qrMethod = method;
    const Eigen::MatrixXd empty(0, 0);
    int rank = 7;
    Eigen::MatrixXd R;
    testing::internal::CaptureStderr();
    if (method == QrMethod::DenseQR) {
      GCS::DenseQR qr;
      system.decomposeDense(empty, {}, qr, rank, R, true, false);
      system.decomposeDense(empty, {}, qr, rank, R, true, true);
    } else {
      GCS::SparseQR qr;
      system.decomposeSparse(empty, {}, qr, rank, R, true, false);
      system.decomposeSparse(empty, {}, qr, rank, R, true, true);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string(method == QrMethod::DenseQR ? "DenseQR" : "EigenSparseQR") +
                  ", Threads: 1, Vectorization: On, Empty Sketch, nothing to solve\n");
    EXPECT_EQ(rank, 7);
  }
}

}  // namespace

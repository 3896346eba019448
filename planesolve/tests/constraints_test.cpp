// Errors, derivatives and step limits of the six constraint kinds.

#include "planesolve/constraints.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <numbers>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "planesolve/tests/param_store.h"

namespace {

using GCS::Constraint;
using GCS::Line;
using GCS::PointRef;

// Pi as a double, used for the angle wrap checks and the ten-degree step cap below.
constexpr double kPi = std::numbers::pi;

using Params = ravo::test_support::ParamStore;

// One constraint over fresh random parameters. `shared` makes the two lines
// (or points) share one point, so that a parameter plays two roles.
struct Sample {
  Params params;
  // The constraint points at addresses inside params. Members are destroyed in reverse order, so
  // the constraint goes before the store it refers to.
  std::unique_ptr<Constraint> constraint;
};

using Factory = std::function<void(Sample&, std::mt19937&, bool shared)>;

// A fresh distribution on each call draws from the shared engine, so every value depends only on
// the seed and the order of calls.
double uniform(std::mt19937& rng, double lo, double hi) {
  return std::uniform_real_distribution<double>(lo, hi)(rng);
}

PointRef randomPoint(Params& p, std::mt19937& rng) {
  return p.point(uniform(rng, -10, 10), uniform(rng, -10, 10));
}

// Two lines; when shared, line 2 starts at line 1's end point.
std::pair<Line, Line> randomLines(Params& p, std::mt19937& rng, bool shared) {
  // With shared, l2.p1 is the same PointRef as l1.p2, so those two coordinate addresses appear in
  // both lines' parameter lists.
  Line l1(randomPoint(p, rng), randomPoint(p, rng));
  Line l2(shared ? l1.p2 : randomPoint(p, rng), randomPoint(p, rng));
  return {l1, l2};
}

// One constraint kind under test. The name labels the test instance and failure output, and kind
// is checked against what make builds.
struct KindCase {
  std::string name;
  GCS::ConstraintKind kind;
  Factory make;
  friend void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<KindCase> kindCases() {
  return {
      {"Equal", GCS::ConstraintKind::Equal,
       [](Sample& s, std::mt19937& rng, bool shared) {
         double* a = s.params.add(uniform(rng, -10, 10));
         // Shared makes both sides of the equality the same address.
         double* b = shared ? a : s.params.add(uniform(rng, -10, 10));
         s.constraint = std::make_unique<GCS::ConstraintEqual>(a, b, uniform(rng, 0.1, 3));
       }},
      {"P2PDistance", GCS::ConstraintKind::P2PDistance,
       [](Sample& s, std::mt19937& rng, bool shared) {
         PointRef p1 = randomPoint(s.params, rng);
         // A shared coordinate: p2.y is p1.x.
         PointRef p2 = randomPoint(s.params, rng);
         if (shared) {
           // Only the y address is replaced; the y value allocated for p2 stays in the store
           // unused.
           p2.y = p1.x;
         }
         s.constraint = std::make_unique<GCS::ConstraintP2PDistance>(
             p1, p2, s.params.add(uniform(rng, 0, 10)));
       }},
      {"P2PAngle", GCS::ConstraintKind::P2PAngle,
       [](Sample& s, std::mt19937& rng, bool shared) {
         PointRef p1 = randomPoint(s.params, rng);
         PointRef p2 = randomPoint(s.params, rng);
         if (shared) {
           p2.y = p1.x;
         }
         // The last argument is an offset added to the angle parameter, as ValuesOfEachKind shows:
         // error dir1 - 0.35 for angle 0.25 with offset 0.1.
         s.constraint = std::make_unique<GCS::ConstraintP2PAngle>(
             p1, p2, s.params.add(uniform(rng, -3, 3)), uniform(rng, -1, 1));
       }},
      {"Parallel", GCS::ConstraintKind::Parallel,
       [](Sample& s, std::mt19937& rng, bool shared) {
         auto [l1, l2] = randomLines(s.params, rng, shared);
         s.constraint = std::make_unique<GCS::ConstraintParallel>(l1, l2);
       }},
      {"Perpendicular", GCS::ConstraintKind::Perpendicular,
       [](Sample& s, std::mt19937& rng, bool shared) {
         auto [l1, l2] = randomLines(s.params, rng, shared);
         s.constraint = std::make_unique<GCS::ConstraintPerpendicular>(l1, l2);
       }},
      {"L2LAngle", GCS::ConstraintKind::L2LAngle,
       [](Sample& s, std::mt19937& rng, bool shared) {
         auto [l1, l2] = randomLines(s.params, rng, shared);
         s.constraint =
             std::make_unique<GCS::ConstraintL2LAngle>(l1, l2, s.params.add(uniform(rng, -3, 3)));
       }},
  };
}

// Central difference of the constraint's error with respect to *param.
double centralDifference(Constraint& c, double* param) {
  // The saved value is written back after both probes, so later parameters and trials see the
  // original configuration.
  const double saved = *param;
  // The step scales with the value's magnitude, with a floor of 1e-6, so large values are not
  // perturbed below their rounding.
  const double h = 1e-6 * std::max(1.0, std::abs(saved));
  *param = saved + h;
  // Writing through the address moves every role that shares it. For shared parameters the
  // quotient is therefore the sum of all roles' derivatives, and partialDerivative must match that
  // sum.
  const double plus = c.errorValue();
  *param = saved - h;
  const double minus = c.errorValue();
  *param = saved;
  return (plus - minus) / (2 * h);
}

// Configurations too close to a singularity for a finite difference: angle
// errors near the wrap at +-pi, points closer than 0.5.
bool wellConditioned(Constraint& c) {
  // Indices follow construction order (see OrderAsConstructed): entries 0 to 3 are the first two
  // points' coordinates, and for L2LAngle entries 4 to 7 are the second line's.
  const auto& v = c.evalParams;
  switch (c.kind()) {
    case GCS::ConstraintKind::P2PAngle:
    case GCS::ConstraintKind::L2LAngle:
      // Within 0.05 of +-pi, the error can jump by 2pi between the two probes, which would make
      // the difference meaningless.
      if (std::abs(c.errorValue()) > kPi - 0.05) {
        return false;
      }
      [[fallthrough]];
    case GCS::ConstraintKind::P2PDistance:
      // Points this close make direction and length derivatives steep, so the finite difference
      // loses accuracy. For P2PDistance this is the only check.
      if (std::hypot(*v[0] - *v[2], *v[1] - *v[3]) < 0.5) {
        return false;
      }
      if (c.kind() == GCS::ConstraintKind::L2LAngle &&
          std::hypot(*v[4] - *v[6], *v[5] - *v[7]) < 0.5) {
        return false;
      }
      return true;
    // Equal, Parallel and Perpendicular pass without a check.
    default:
      return true;
  }
}

class ConstraintDerivatives : public ::testing::TestWithParam<KindCase> {};

TEST_P(ConstraintDerivatives, AgreeWithCentralDifferences) {
  const KindCase& kc = GetParam();
  // A fixed seed means every run sees the same 400 configurations, so a failing trial number can
  // be reproduced.
  std::mt19937 rng(20261216);
  int checked = 0;
  for (int trial = 0; trial < 400; ++trial) {
    // Odd trials share a parameter; even trials use distinct ones.
    const bool shared = trial % 2 == 1;
    Sample s;
    kc.make(s, rng, shared);
    ASSERT_EQ(s.constraint->kind(), kc.kind);
    // Skipping happens after make has drawn its values, so the random sequence of later trials
    // does not depend on the filter.
    if (!wellConditioned(*s.constraint)) {
      continue;
    }
    ++checked;
    // The loop iterates over the caller addresses, which equal evalParams right after construction
    // (checked below). A shared address appears twice and is simply checked twice.
    for (double* param : s.constraint->params) {
      const double analytic = s.constraint->partialDerivative(param);
      const double numeric = centralDifference(*s.constraint, param);
      // The tolerance is relative for slopes above magnitude 1 and an absolute 1e-6 below that.
      ASSERT_NEAR(analytic, numeric, 1e-6 * std::max(1.0, std::abs(numeric)))
          << kc.name << " trial " << trial << (shared ? " (shared)" : "");
    }
  }
  // Guards against the filter rejecting most samples and leaving the comparison nearly empty.
  EXPECT_GT(checked, 100) << "too few usable random configurations";
}

TEST_P(ConstraintDerivatives, UnreferencedParameterHasZeroDerivative) {
  std::mt19937 rng(7);
  Sample s;
  GetParam().make(s, rng, false);
  double outsider = 3.0;
  // Derivatives are matched by address, so a parameter outside the constraint gives exactly zero.
  EXPECT_EQ(s.constraint->partialDerivative(&outsider), 0.0);
  // Same value as a referenced parameter, different address.
  outsider = *s.constraint->params[0];
  EXPECT_EQ(s.constraint->partialDerivative(&outsider), 0.0);
}

TEST_P(ConstraintDerivatives, ConstructorDefaultsAndEvaluationCopy) {
  std::mt19937 rng(11);
  Sample s;
  GetParam().make(s, rng, false);
  EXPECT_EQ(s.constraint->tag, 0);
  EXPECT_TRUE(s.constraint->driving);
  // A new constraint evaluates on the addresses it was built with until useWorkingValues redirects
  // it.
  EXPECT_EQ(s.constraint->evalParams, s.constraint->params);
}

// Each kind becomes its own test instance, named by KindCase::name.
INSTANTIATE_TEST_SUITE_P(AllKinds, ConstraintDerivatives, ::testing::ValuesIn(kindCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ConstraintParams, OrderAsConstructed) {
  Params p;
  PointRef a = p.point(1, 2);
  PointRef b = p.point(3, 4);
  PointRef c = p.point(5, 6);
  PointRef d = p.point(7, 9);
  double* angle = p.add(0.3);
  double* distance = p.add(2.0);
  Line l1(a, b);
  Line l2(c, d);
  // Both line kinds list the four points in order, first line then second; L2LAngle appends the
  // angle last.
  const std::vector<double*> lines = {a.x, a.y, b.x, b.y, c.x, c.y, d.x, d.y};
  std::vector<double*> linesAndAngle = lines;
  linesAndAngle.push_back(angle);

  EXPECT_EQ(GCS::ConstraintEqual(a.x, b.y, 2.0).params, (std::vector<double*>{a.x, b.y}));
  EXPECT_EQ(GCS::ConstraintP2PDistance(a, b, distance).params,
            (std::vector<double*>{a.x, a.y, b.x, b.y, distance}));
  EXPECT_EQ(GCS::ConstraintP2PAngle(a, b, angle, 0.0).params,
            (std::vector<double*>{a.x, a.y, b.x, b.y, angle}));
  EXPECT_EQ(GCS::ConstraintParallel(l1, l2).params, lines);
  EXPECT_EQ(GCS::ConstraintPerpendicular(l1, l2).params, lines);
  EXPECT_EQ(GCS::ConstraintL2LAngle(l1, l2, angle).params, linesAndAngle);
}

TEST(ConstraintErrors, ValuesOfEachKind) {
  Params p;
  // Line 1 from (0,0) to (3,4); line 2 from (1,1) to (1,6) (vertical).
  PointRef a = p.point(0, 0);
  PointRef b = p.point(3, 4);
  PointRef c = p.point(1, 1);
  PointRef d = p.point(1, 6);
  Line l1(a, b);
  Line l2(c, d);
  double* dist = p.add(4.0);
  double* angle = p.add(0.25);
  const double dir1 = std::atan2(4.0, 3.0);

  // b.x - 0.5 * b.y = 3 - 2.
  EXPECT_DOUBLE_EQ(GCS::ConstraintEqual(b.x, b.y, 0.5).errorValue(), 3.0 - 0.5 * 4.0);
  EXPECT_DOUBLE_EQ(GCS::ConstraintP2PDistance(a, b, dist).errorValue(), 5.0 - 4.0);
  EXPECT_NEAR(GCS::ConstraintP2PAngle(a, b, angle, 0.1).errorValue(), dir1 - 0.35, 1e-15);
  // Unit-scaled: sine and cosine of the angle between the lines.
  const double between = kPi / 2 - dir1;
  // Both lines have length 5, so the scale is 1/25. The cross product 3*5 - 4*0 = 15 gives 0.6,
  // and for Perpendicular the dot product 4*5 = 20 gives 0.8.
  EXPECT_NEAR(GCS::ConstraintParallel(l1, l2).errorValue(), std::sin(between), 1e-15);
  EXPECT_NEAR(GCS::ConstraintPerpendicular(l1, l2).errorValue(), std::cos(between), 1e-15);
  EXPECT_NEAR(GCS::ConstraintL2LAngle(l1, l2, angle).errorValue(), kPi / 2 - dir1 - 0.25, 1e-15);
}

TEST(ConstraintErrors, EqualWithRatioHalfIsTheDiameterForm) {
  Params p;
  double* r = p.add(2.0);
  double* diameter = p.add(5.0);
  GCS::ConstraintEqual c(r, diameter, 0.5);
  EXPECT_DOUBLE_EQ(c.errorValue(), 2.0 - 2.5);
  // The derivative is 1 for the first parameter and minus the ratio for the second.
  EXPECT_EQ(c.partialDerivative(r), 1.0);
  EXPECT_EQ(c.partialDerivative(diameter), -0.5);
}

TEST(ConstraintErrors, EqualOnOneParameterTwiceSumsBothRoles) {
  Params p;
  double* v = p.add(2.0);
  GCS::ConstraintEqual c(v, v, 0.25);
  // Both roles add: 1 from the first side and -0.25 from the second.
  EXPECT_DOUBLE_EQ(c.partialDerivative(v), 1.0 - 0.25);
}

TEST(ConstraintErrors, AngleWrapsIntoHalfOpenRange) {
  Params p;
  PointRef a = p.point(0, 0);
  PointRef b = p.point(-1, 0);  // direction exactly pi
  double* angle = p.add(0.0);
  GCS::ConstraintP2PAngle c(a, b, angle, 0.0);
  // atan2(0, -1) is exactly pi, and it stays pi because the range is (-pi, pi].
  EXPECT_EQ(c.errorValue(), kPi);
  *b.y = -1e-9;  // just beyond pi
  // A tiny negative y turns the direction to about -pi + 1e-9, so the error lies just above -pi.
  EXPECT_LT(c.errorValue(), -kPi + 1e-8);
  EXPECT_GT(c.errorValue(), -kPi);
  *b.y = 0.0;
  *angle = -0.5;  // pi + 0.5 wraps to -pi + 0.5
  EXPECT_NEAR(c.errorValue(), -kPi + 0.5, 1e-15);
}

TEST(ConstraintErrors, DegenerateGeometryFollowsIeee) {
  Params p;
  PointRef a = p.point(2, 2);
  PointRef b = p.point(2, 2);
  double* dist = p.add(1.0);
  GCS::ConstraintP2PDistance distance(a, b, dist);
  // With coincident points the derivative in a coordinate is not finite, while the derivative in
  // the distance parameter stays -1.
  EXPECT_FALSE(std::isfinite(distance.partialDerivative(a.x)));
  EXPECT_EQ(distance.partialDerivative(dist), -1.0);

  Line zero(a, b);
  Line other(p.point(0, 0), p.point(1, 0));
  // A zero-length line makes the length product zero, so the scale set at construction is infinite
  // in either argument position.
  EXPECT_TRUE(std::isinf(GCS::ConstraintParallel(zero, other).scale));
  EXPECT_TRUE(std::isinf(GCS::ConstraintPerpendicular(other, zero).scale));
}

TEST(ConstraintScale, ParallelAndPerpendicularScaleFromLengthsAtConstruction) {
  Params p;
  Line l1(p.point(0, 0), p.point(2, 0));  // length 2
  Line l2(p.point(0, 0), p.point(0, 3));  // length 3
  GCS::ConstraintParallel parallel(l1, l2);
  GCS::ConstraintPerpendicular perpendicular(l1, l2);
  // 1 / (2 * 3).
  EXPECT_EQ(parallel.scale, 1.0 / 6.0);
  EXPECT_EQ(perpendicular.scale, 1.0 / 6.0);
  // The scale stays when the lines change; setErrorScale takes the lengths
  // of the moment. The coefficient is divided by the length product in one
  // rounding: 5 / 12 and 7 / 12 differ in the last bit from 5 * (1 / 12)
  // and 7 * (1 / 12).
  *l1.p2.x = 4.0;
  EXPECT_EQ(parallel.scale, 1.0 / 6.0);
  parallel.setErrorScale(5.0);
  // Coefficient 5 over the current lengths 4 * 3.
  EXPECT_EQ(parallel.scale, 5.0 / 12.0);
  perpendicular.setErrorScale(7.0);
  EXPECT_EQ(perpendicular.scale, 7.0 / 12.0);

  GCS::ConstraintEqual equal(l1.p1.x, l1.p2.x, 1.0);
  equal.setErrorScale(4.0);
  // For Equal the coefficient becomes the scale directly, with no length factor.
  EXPECT_EQ(equal.scale, 4.0);
  // Error is 4 * (p1.x - p2.x) with ratio 1: 4 * (0 - 4) = -16. The derivative in the second
  // parameter is -4.
  EXPECT_DOUBLE_EQ(equal.errorValue(), 4.0 * (0.0 - 4.0));
  EXPECT_DOUBLE_EQ(equal.partialDerivative(l1.p2.x), -4.0);
}

TEST(ConstraintBase, GenericConstraintIsZeroEverywhere) {
  GCS::Constraint base;
  double v = 1.0;
  EXPECT_EQ(base.kind(), GCS::ConstraintKind::Generic);
  EXPECT_EQ(base.errorValue(), 0.0);
  EXPECT_EQ(base.partialDerivative(&v), 0.0);
  double error = 5.0;
  double derivative = 5.0;
  base.errorAndDerivative(&error, &derivative, &v);
  EXPECT_EQ(error, 0.0);
  EXPECT_EQ(derivative, 0.0);
  base.errorAndDerivative(nullptr, nullptr, &v);  // absent outputs are skipped
  // The base limitStep returns the given limit unchanged for any direction.
  EXPECT_EQ(base.limitStep({{&v, 100.0}}, 0.75), 0.75);
}

// A constraint that only supplies errorAndDerivative: error 2 and
// derivative 3 for every parameter, so the base forms can be seen scaling
// and filtering them.
class ErrorAndDerivativeOnly : public GCS::Constraint {
 public:
  explicit ErrorAndDerivativeOnly(double* param) {
    // Both lists are filled here so the base forms have addresses to match against.
    params = {param};
    evalParams = params;
  }
  void errorAndDerivative(double* error, double* derivative, double* /*param*/) override {
    if (error != nullptr) {
      *error = 2.0;
    }
    if (derivative != nullptr) {
      *derivative = 3.0;
    }
  }
};

TEST(ConstraintBase, BaseFormsScaleWhatErrorAndDerivativeGives) {
  double v = 1.0;
  double other = 1.0;
  ErrorAndDerivativeOnly c(&v);
  c.scale = 0.5;
  // errorValue gives scale * 2 = 1.
  EXPECT_EQ(c.errorValue(), 1.0);
  // scale * 3 = 1.5 for the listed address, and 0 for an address that is not listed.
  EXPECT_EQ(c.partialDerivative(&v), 1.5);
  EXPECT_EQ(c.partialDerivative(&other), 0.0);
}

TEST(ConstraintRedirection, WorkingValuesReplaceOnlyMappedEntries) {
  Params p;
  PointRef a = p.point(0, 0);
  PointRef b = p.point(3, 4);
  double* dist = p.add(5.0);
  GCS::ConstraintP2PDistance c(a, b, dist);
  double workX = 6.0;
  double workDist = 1.0;
  // Only b.x and dist get working values; the other entries keep their caller addresses.
  c.useWorkingValues({{b.x, &workX}, {dist, &workDist}});
  EXPECT_EQ(c.evalParams, (std::vector<double*>{a.x, a.y, &workX, b.y, &workDist}));
  EXPECT_EQ(c.params, (std::vector<double*>{a.x, a.y, b.x, b.y, dist}));
  // Evaluates on (0,0) to (6,4) with distance 1, giving sqrt(52) - 1.
  EXPECT_DOUBLE_EQ(c.errorValue(), std::hypot(6.0, 4.0) - 1.0);
  // Derivatives follow the evaluation addresses.
  EXPECT_EQ(c.partialDerivative(b.x), 0.0);
  EXPECT_DOUBLE_EQ(c.partialDerivative(&workX), 6.0 / std::hypot(6.0, 4.0));
  c.useOriginalValues();
  EXPECT_EQ(c.evalParams, c.params);
  // Back on the caller's values: |(3,4)| - 5 = 0.
  EXPECT_DOUBLE_EQ(c.errorValue(), 0.0);
}

// ---- step limits ----

struct AngleLimitCase {
  std::string name;
  double component;  // direction entry of the angle parameter
  double limit;
  double expected;
  friend void PrintTo(const AngleLimitCase& c, std::ostream* os) { *os << c.name; }
};

class AngleStepLimit : public ::testing::TestWithParam<AngleLimitCase> {};

TEST_P(AngleStepLimit, CapsTenDegreesPerUnitStep) {
  const AngleLimitCase& tc = GetParam();
  Params p;
  PointRef a = p.point(0, 0);
  PointRef b = p.point(1, 1);
  PointRef c = p.point(2, 0);
  double* angle = p.add(0.1);
  GCS::ConstraintP2PAngle pointAngle(a, b, angle, 0.0);
  GCS::ConstraintL2LAngle lineAngle(Line(a, b), Line(a, c), angle);
  // Both constraints use the same angle parameter, so one direction map serves both.
  const GCS::StepDirection direction = {{angle, tc.component}, {b.x, 50.0}};
  EXPECT_DOUBLE_EQ(pointAngle.limitStep(direction, tc.limit), tc.expected);
  EXPECT_DOUBLE_EQ(lineAngle.limitStep(direction, tc.limit), tc.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AngleStepLimit,
    ::testing::Values(AngleLimitCase{"exactlyTenDegrees", kPi / 18, 7.0, 7.0},
                      AngleLimitCase{"twentyDegrees", 2 * kPi / 18, 7.0, 0.5},
                      AngleLimitCase{"negativeTwentyDegrees", -2 * kPi / 18, 7.0, 0.5},
                      AngleLimitCase{"smallerLimitKept", 2 * kPi / 18, 0.25, 0.25},
                      AngleLimitCase{"smallStep", 0.01, 7.0, 7.0}),
    [](const auto& info) { return info.param.name; });

TEST(StepLimit, AngleWithoutDirectionEntryKeepsLimit) {
  Params p;
  PointRef a = p.point(0, 0);
  PointRef b = p.point(1, 1);
  double* angle = p.add(0.1);
  GCS::ConstraintP2PAngle c(a, b, angle, 0.0);
  // A direction without an angle entry imposes no cap.
  EXPECT_EQ(c.limitStep({{a.x, 100.0}}, 3.0), 3.0);
}

struct DistanceLimitCase {
  std::string name;
  double distance;     // value of the distance parameter
  double currentGap;   // |p1 - p2| (along x)
  double dirDistance;  // direction of the distance parameter (NaN: absent)
  double dirX1;        // direction of p1.x
  double dirX2;        // direction of p2.x
  double limit;
  double expected;
  friend void PrintTo(const DistanceLimitCase& c, std::ostream* os) { *os << c.name; }
};

class DistanceStepLimit : public ::testing::TestWithParam<DistanceLimitCase> {};

TEST_P(DistanceStepLimit, KeepsDistancePositiveAndPointMovesBounded) {
  const DistanceLimitCase& tc = GetParam();
  Params p;
  PointRef a = p.point(0, 0);
  // Both points lie on the x axis, so the gap equals currentGap and only x direction entries are
  // needed.
  PointRef b = p.point(tc.currentGap, 0);
  double* dist = p.add(tc.distance);
  GCS::ConstraintP2PDistance c(a, b, dist);
  GCS::StepDirection direction = {{a.x, tc.dirX1}, {b.x, tc.dirX2}};
  // NaN marks an absent entry; isnan is needed because NaN never compares equal.
  if (!std::isnan(tc.dirDistance)) {
    direction[dist] = tc.dirDistance;
  }
  EXPECT_DOUBLE_EQ(c.limitStep(direction, tc.limit), tc.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DistanceStepLimit,
    ::testing::Values(
        // A shrinking distance stops at zero: 2 / 4.
        DistanceLimitCase{"distanceShrinks", 2.0, 2.0, -4.0, 0.0, 0.0, 10.0, 0.5},
        DistanceLimitCase{"distanceGrows", 2.0, 2.0, 4.0, 0.0, 0.0, 10.0, 10.0},
        DistanceLimitCase{"distanceAbsent", 2.0, 2.0, NAN, 0.0, 0.0, 10.0, 10.0},
        // Relative point move 10 exceeds distance 2 and gap 3: max(2,3)/10.
        DistanceLimitCase{"largePointMove", 2.0, 3.0, NAN, 4.0, -6.0, 10.0, 0.3},
        // Move 10 does not exceed the gap 12: unchanged.
        DistanceLimitCase{"moveWithinGap", 2.0, 12.0, NAN, 4.0, -6.0, 10.0, 10.0},
        // Move 10 does not exceed the distance 11: unchanged.
        DistanceLimitCase{"moveWithinDistance", 11.0, 3.0, NAN, 4.0, -6.0, 10.0, 10.0},
        // Both points moving together do not change their distance.
        DistanceLimitCase{"parallelMove", 2.0, 3.0, NAN, 50.0, 50.0, 10.0, 10.0},
        // Both rules: distance 2 shrinking at -1 gives 2, move 10 gives 0.3.
        DistanceLimitCase{"bothRules", 2.0, 3.0, -1.0, 4.0, -6.0, 10.0, 0.3},
        DistanceLimitCase{"givenLimitSmaller", 2.0, 3.0, -1.0, 4.0, -6.0, 0.1, 0.1}),
    [](const auto& info) { return info.param.name; });

TEST(StepLimit, UnlimitedKindsReturnLimitUnchanged) {
  Params p;
  PointRef a = p.point(0, 0);
  PointRef b = p.point(1, 0);
  PointRef c = p.point(0, 0);
  PointRef d = p.point(0, 1);
  Line l1(a, b);
  Line l2(c, d);
  // Entries of 1e9 would trip any step rule; Equal, Parallel and Perpendicular apply none.
  const GCS::StepDirection huge = {{a.x, 1e9}, {b.y, -1e9}, {c.x, 1e9}, {d.y, 1e9}};
  EXPECT_EQ(GCS::ConstraintEqual(a.x, b.x, 1.0).limitStep(huge, 0.9), 0.9);
  EXPECT_EQ(GCS::ConstraintParallel(l1, l2).limitStep(huge, 0.9), 0.9);
  EXPECT_EQ(GCS::ConstraintPerpendicular(l1, l2).limitStep(huge, 0.9), 0.9);
}

}  // namespace

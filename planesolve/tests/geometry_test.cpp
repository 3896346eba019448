// Curve evaluation, normals and parameter rebinding.

#include "planesolve/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "planesolve/tests/param_store.h"

namespace {

using GCS::Circle;
using GCS::Curve;
using GCS::DualVector2;
using GCS::Line;
using GCS::PointRef;

using CurveFixture = ravo::test_support::ParamFixture;

// Central difference of a DualVector2-valued function of *param.
DualVector2 numericDerivative(double* param, const std::function<DualVector2()>& f) {
  // Restores *param before returning, so later evaluations see the unperturbed geometry; the
  // difference quotients go into the value fields x and y, which the callers compare against an
  // analytic dx and dy.
  const double saved = *param;
  // The central difference's truncation error is of order h squared, about 1e-12 here, far inside
  // the 1e-7 tolerance of the checks.
  const double h = 1e-6;
  *param = saved + h;
  const DualVector2 plus = f();
  *param = saved - h;
  const DualVector2 minus = f();
  *param = saved;
  return {(plus.x - minus.x) / (2 * h), 0.0, (plus.y - minus.y) / (2 * h), 0.0};
}

TEST_F(CurveFixture, PointAtParameterDerivativesMatchFiniteDifferences) {
  Line line(point(1, 2), point(4, -3));
  Circle circle(point(0.5, -1), add(2.5));
  std::vector<double*> lineParams;
  line.appendParameters(lineParams);
  std::vector<double*> circleParams;
  circle.appendParameters(circleParams);

  // The parameters include -0.5 and 2.2, so derivatives are compared outside the 0 to 1 range as
  // well as inside it.
  for (double u : {-0.5, 0.0, 0.3, 1.0, 2.2}) {
    for (const auto& [curve, params] :
         {std::pair<const Curve*, std::vector<double*>*>{&line, &lineParams},
          {&circle, &circleParams}}) {
      for (double* param : *params) {
        // Naming one parameter makes dx and dy the partial derivatives with respect to it; the
        // numeric side passes nullptr because it reads only the values.
        const DualVector2 analytic = curve->pointAtParameter(u, 0.0, param);
        const DualVector2 numeric =
            numericDerivative(param, [&] { return curve->pointAtParameter(u, 0.0, nullptr); });
        EXPECT_NEAR(analytic.dx, numeric.x, 1e-7);
        EXPECT_NEAR(analytic.dy, numeric.y, 1e-7);
      }
      // du carries the derivative along the curve parameter itself.
      const DualVector2 alongU = curve->pointAtParameter(u, 1.0, nullptr);
      const DualVector2 ahead = curve->pointAtParameter(u + 1e-6, 0.0, nullptr);
      const DualVector2 behind = curve->pointAtParameter(u - 1e-6, 0.0, nullptr);
      EXPECT_NEAR(alongU.dx, (ahead.x - behind.x) / 2e-6, 1e-7);
      EXPECT_NEAR(alongU.dy, (ahead.y - behind.y) / 2e-6, 1e-7);
    }
  }
  const DualVector2 mid = line.pointAtParameter(0.5, 0.0, nullptr);
  EXPECT_DOUBLE_EQ(mid.x, 2.5);
  EXPECT_DOUBLE_EQ(mid.y, -0.5);
  // Centre (0.5, -1) plus radius 2.5 at a quarter turn gives (0.5, 1.5); the cosine of the rounded
  // half pi is not exactly zero, hence the near check on x.
  const DualVector2 top = circle.pointAtParameter(std::acos(-1.0) / 2, 0.0, nullptr);
  EXPECT_NEAR(top.x, 0.5, 1e-15);
  EXPECT_DOUBLE_EQ(top.y, 1.5);
}

TEST_F(CurveFixture, NormalsAndTheirDerivatives) {
  Line line(point(1, 2), point(4, 6));
  // For p1 (1, 2) and p2 (4, 6) the normal is (-(6 - 2), 4 - 1) = (-4, 3), so its x part falls by
  // one per unit of p2.y and its y part by one per unit of p1.x; the point (100, 100) lies off the
  // line, yet the result is the plain direction normal.
  const DualVector2 lineNormal = line.normalAtPoint(point(100, 100), line.p2.y);
  EXPECT_DOUBLE_EQ(lineNormal.x, -4.0);
  EXPECT_DOUBLE_EQ(lineNormal.dx, -1.0);
  EXPECT_DOUBLE_EQ(lineNormal.y, 3.0);
  EXPECT_DOUBLE_EQ(lineNormal.dy, 0.0);
  EXPECT_DOUBLE_EQ(line.normalAtPoint({}, line.p1.x).dy, -1.0);

  Circle circle(point(1, 1), add(2));
  PointRef p = point(3, 1);
  // Centre minus point, (1 - 3, 1 - 1) = (-2, 0): raising p.x lowers x by one, and raising the
  // centre's y raises y by one.
  const DualVector2 towardCentre = circle.normalAtPoint(p, p.x);
  EXPECT_DOUBLE_EQ(towardCentre.x, -2.0);
  EXPECT_DOUBLE_EQ(towardCentre.dx, -1.0);
  EXPECT_DOUBLE_EQ(towardCentre.y, 0.0);
  EXPECT_DOUBLE_EQ(circle.normalAtPoint(p, circle.center.y).dy, 1.0);

  // At curve parameter 0 the circle's point is (3, 1), taken as a plain
  // value: only the curve's own parameters contribute derivatives.
  const double u = 0.0;
  const DualVector2 atZero = circle.normalAtParameter(u, circle.center.x);
  EXPECT_DOUBLE_EQ(atZero.x, -2.0);
  EXPECT_DOUBLE_EQ(atZero.dx, 1.0);
  EXPECT_DOUBLE_EQ(atZero.y, 0.0);
  EXPECT_DOUBLE_EQ(circle.normalAtParameter(u, circle.radius).dx, 0.0);
  EXPECT_DOUBLE_EQ(line.normalAtParameter(u, line.p1.x).dy, -1.0);
}

TEST_F(CurveFixture, AppendRebindAndClone) {
  Line line(point(1, 2), point(3, 4));
  Circle circle(point(5, 6), add(7));
  std::vector<double*> params;
  EXPECT_EQ(line.appendParameters(params), 4);
  EXPECT_EQ(circle.appendParameters(params), 3);
  EXPECT_EQ(params, (std::vector<double*>{line.p1.x, line.p1.y, line.p2.x, line.p2.y,
                                          circle.center.x, circle.center.y, circle.radius}));

  // Rebinding to fresh parameters, reading past a leading entry.
  std::vector<double*> fresh = {add(0)};
  for (int i = 0; i < 7; ++i) {
    fresh.push_back(add(10 + i));
  }
  // Starting at 1 skips the leading entry; the line consumes four pointers (cursor 5) and the
  // circle three (cursor 8, the end of fresh).
  int cursor = 1;
  Line rebound;
  rebound.rebindParameters(fresh, cursor);
  EXPECT_EQ(cursor, 5);
  Circle reboundCircle;
  reboundCircle.rebindParameters(fresh, cursor);
  EXPECT_EQ(cursor, 8);
  std::vector<double*> again;
  rebound.appendParameters(again);
  reboundCircle.appendParameters(again);
  EXPECT_EQ(again, std::vector<double*>(fresh.begin() + 1, fresh.end()));

  // The clone's parameter pointers equal the original's, so the copy reads and writes the same
  // values rather than its own.
  std::unique_ptr<Curve> lineCopy = line.clone();
  auto* asLine = dynamic_cast<Line*>(lineCopy.get());
  ASSERT_NE(asLine, nullptr);
  EXPECT_EQ(asLine->p2.y, line.p2.y);
  std::unique_ptr<Curve> circleCopy = circle.clone();
  auto* asCircle = dynamic_cast<Circle*>(circleCopy.get());
  ASSERT_NE(asCircle, nullptr);
  EXPECT_EQ(asCircle->radius, circle.radius);
  EXPECT_EQ(asCircle->center.x, circle.center.x);
}

}  // namespace

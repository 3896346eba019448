/*
 * Evaluates lines and circles whose coordinates are caller-owned doubles, returning each point or
 * normal together with its derivative with respect to one parameter address that the caller names.
 * The derivative parts come from `partial`, which adds 1 for a term whose address equals the
 * requested one and 0 for every other term. `appendParameters` and `rebindParameters` use the same
 * fixed order, so one cursor walked over a list that several curves appended rebinds each curve to
 * its own slots.
 */
#include "planesolve/geometry.h"

#include <cmath>

namespace GCS {

namespace {

// 1 when `param` is the parameter at `ref`, else 0.
double partial(const double* ref, const double* param) { return ref == param ? 1.0 : 0.0; }

}  // namespace

// The point is evaluated with a null request, so its coordinates live in locals whose addresses
// can never match a curve parameter. As a result only the curve's own parameters contribute to the
// derivative.
DualVector2 Line::normalAtParameter(const double& u, double* param) const {
  DualVector2 point = pointAtParameter(u, 0.0, nullptr);
  return normalAtPoint(PointRef{&point.x, &point.y}, param);
}

// The result is the direction p1→p2 turned a quarter turn, (-(y2-y1), x2-x1), and it is not
// normalised. For example, p1=(0,0) and p2=(3,4) give (-4,3).
DualVector2 Line::normalAtPoint(const PointRef& /*point*/, double* param) const {
  return DualVector2{-(*p2.y - *p1.y), -(partial(p2.y, param) - partial(p1.y, param)),
                     *p2.x - *p1.x, partial(p2.x, param) - partial(p1.x, param)};
}

// The derivatives follow the product rule on x1 + u(x2-x1), where `du` is the derivative of u
// itself. For example, with param=p2.x, u=0.25 and du=0, this gives dx=0.25 and dy=0.
DualVector2 Line::pointAtParameter(double u, double du, double* param) const {
  const double x1 = *p1.x;
  const double y1 = *p1.y;
  const double x2 = *p2.x;
  const double y2 = *p2.y;
  DualVector2 result;
  result.x = x1 + u * (x2 - x1);
  result.dx =
      u * (partial(p2.x, param) - partial(p1.x, param)) + du * (x2 - x1) + partial(p1.x, param);
  result.y = y1 + u * (y2 - y1);
  result.dy =
      u * (partial(p2.y, param) - partial(p1.y, param)) + du * (y2 - y1) + partial(p1.y, param);
  return result;
}

int Line::appendParameters(std::vector<double*>& params) const {
  params.push_back(p1.x);
  params.push_back(p1.y);
  params.push_back(p2.x);
  params.push_back(p2.y);
  return 4;
}

void Line::rebindParameters(const std::vector<double*>& params, int& cursor) {
  p1.x = params[cursor];
  p1.y = params[cursor + 1];
  p2.x = params[cursor + 2];
  p2.y = params[cursor + 3];
  cursor += 4;
}

std::unique_ptr<Curve> Line::clone() const { return std::make_unique<Line>(*this); }

DualVector2 Circle::normalAtParameter(const double& u, double* param) const {
  DualVector2 point = pointAtParameter(u, 0.0, nullptr);
  return normalAtPoint(PointRef{&point.x, &point.y}, param);
}

// The result is the unnormalised vector from the point to the centre, so its length equals their
// distance. The point's own coordinates count in the derivative when they are the requested
// parameter.
DualVector2 Circle::normalAtPoint(const PointRef& point, double* param) const {
  return DualVector2{*center.x - *point.x, partial(center.x, param) - partial(point.x, param),
                     *center.y - *point.y, partial(center.y, param) - partial(point.y, param)};
}

// For example, u=0 with param=radius gives the point (cx+r, cy) with dx=1 and dy=0. A nonzero du
// adds the tangent (-r·sin u, r·cos u) scaled by du.
DualVector2 Circle::pointAtParameter(double u, double du, double* param) const {
  const double r = *radius;
  const double c = std::cos(u);
  const double s = std::sin(u);
  DualVector2 result;
  result.x = *center.x + r * c;
  result.dx = -r * s * du + c * partial(radius, param) + partial(center.x, param);
  result.y = *center.y + r * s;
  result.dy = r * c * du + s * partial(radius, param) + partial(center.y, param);
  return result;
}

int Circle::appendParameters(std::vector<double*>& params) const {
  params.push_back(center.x);
  params.push_back(center.y);
  params.push_back(radius);
  return 3;
}

// The cursor advances by 3, the same count that appendParameters returns, so the next curve reads
// from the right slot.
void Circle::rebindParameters(const std::vector<double*>& params, int& cursor) {
  center.x = params[cursor];
  center.y = params[cursor + 1];
  radius = params[cursor + 2];
  cursor += 3;
}

std::unique_ptr<Curve> Circle::clone() const { return std::make_unique<Circle>(*this); }

}  // namespace GCS

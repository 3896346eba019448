/*
 * Defines the error and partial derivatives of each constraint kind the solver minimises. A
 * constraint keeps the addresses it was built on (params) and a parallel list it evaluates through
 * (evalParams). useWorkingValues may redirect evalParams to working copies and useOriginalValues
 * resets it, so partialDerivative must be given addresses from the current evalParams. Every error
 * and derivative is multiplied by scale; Parallel and Perpendicular set scale to the reciprocal of
 * their two line lengths. limitStep lets a kind shrink the step length along a search direction.
 */
#include "planesolve/constraints.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace GCS {

namespace {

// Largest angle change a unit step may make: 10 degrees.
constexpr double kMaxAngleStep = 0.17453292519943295;

// Sums `roleDerivatives[i]` over every index i at which `param` occurs in
// `refs`, times `scale`; exactly 0 when `param` occurs nowhere, so that an
// unrelated parameter stays 0 even under an infinite scale.
template <std::size_t N>
double sumOverRoles(const std::vector<double*>& refs, const double* param,
                    const std::array<double, N>& roleDerivatives, double scale) {
  // A parameter used in two roles adds both terms: ConstraintEqual on one address with ratio 2
  // gives 1 - 2 = -1.
  bool found = false;
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    if (refs[i] == param) {
      found = true;
      sum += roleDerivatives[i];
    }
  }
  return found ? sum * scale : 0.0;
}

bool references(const std::vector<double*>& refs, const double* param) {
  return std::find(refs.begin(), refs.end(), param) != refs.end();
}

// Direction of d = (dx, dy) minus t, wrapped into (-pi, pi].
double angleBetween(double dx, double dy, double t) {
  // Rotating d by -t before atan2 yields the difference already in (-pi, pi], so no separate
  // wrapping step is needed.
  const double c = std::cos(t);
  const double s = std::sin(t);
  return std::atan2(dy * c - dx * s, dx * c + dy * s);
}

// Derivatives of angleBetween with respect to the start point (x, y) and the
// end point (x, y) of d.
std::array<double, 4> angleBetweenPointDerivatives(double dx, double dy, double t) {
  const double c = std::cos(t);
  const double s = std::sin(t);
  const double u = dy * c - dx * s;
  const double v = dx * c + dy * s;
  // A rotation keeps length, so u*u + v*v equals lengthSquared. The derivative of atan2(u, v) is
  // (v du - u dv) over that, and the start point's entries are the end point's entries negated.
  const double lengthSquared = dx * dx + dy * dy;
  const double V = v / lengthSquared;
  const double W = -u / lengthSquared;
  return {s * V - c * W, -s * W - c * V, c * W - s * V, c * V + s * W};
}

// Shrinks limit so the angle parameter moves at most kMaxAngleStep per unit of step: a component
// of 0.5 gives 0.1745 / 0.5, about 0.349. A direction that leaves the angle out keeps limit
// unchanged.
double angleStepLimit(const StepDirection& direction, double* angle, double limit) {
  auto entry = direction.find(angle);
  if (entry != direction.end()) {
    const double magnitude = std::abs(entry->second);
    if (magnitude > kMaxAngleStep) {
      return std::min(limit, kMaxAngleStep / magnitude);
    }
  }
  return limit;
}

// A parameter the direction does not move counts as 0.
double directionComponent(const StepDirection& direction, double* param) {
  auto entry = direction.find(param);
  return entry == direction.end() ? 0.0 : entry->second;
}

std::vector<double*> lineRefs(const Line& l1, const Line& l2) {
  return {l1.p1.x, l1.p1.y, l1.p2.x, l1.p2.y, l2.p1.x, l2.p1.y, l2.p2.x, l2.p2.y};
}

// d1 = l1.p1 - l1.p2 and d2 = l2.p1 - l2.p2 of the two lines held at the
// first eight addresses, as dx1, dy1, dx2, dy2.
std::array<double, 4> lineDirections(const std::vector<double*>& refs) {
  return {*refs[0] - *refs[2], *refs[1] - *refs[3], *refs[4] - *refs[6], *refs[5] - *refs[7]};
}

// coefficient / (|d1| |d2|) for the two lines held at the first eight
// addresses. The coefficient is divided, not multiplied by the reciprocal,
// which would round twice.
double lengthScale(double coefficient, const std::vector<double*>& refs) {
  const auto [dx1, dy1, dx2, dy2] = lineDirections(refs);
  return coefficient / std::sqrt((dx1 * dx1 + dy1 * dy1) * (dx2 * dx2 + dy2 * dy2));
}

}  // namespace

// ---- base ----

ConstraintKind Constraint::kind() const { return ConstraintKind::Generic; }

void Constraint::setErrorScale(double coefficient) { scale = coefficient; }

// The base kind contributes nothing. Either output pointer may be null, and a null output is
// skipped.
void Constraint::errorAndDerivative(double* error, double* derivative, double* /*param*/) {
  if (error != nullptr) {
    *error = 0.0;
  }
  if (derivative != nullptr) {
    *derivative = 0.0;
  }
}

double Constraint::errorValue() {
  double error = 0.0;
  errorAndDerivative(&error, nullptr, nullptr);
  return error * scale;
}

double Constraint::partialDerivative(double* param) {
  // The test runs against evalParams, so after useWorkingValues only the working address is
  // recognised.
  if (!references(evalParams, param)) {
    return 0.0;
  }
  double derivative = 0.0;
  errorAndDerivative(nullptr, &derivative, param);
  return derivative * scale;
}

double Constraint::limitStep(const StepDirection& /*direction*/, double limit) { return limit; }

// params and evalParams share indices, so entry i is swapped only when params[i] has a working
// copy. Entries without one keep their current address.
void Constraint::useWorkingValues(const std::map<double*, double*>& workingRef) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    auto entry = workingRef.find(params[i]);
    if (entry != workingRef.end()) {
      evalParams[i] = entry->second;
    }
  }
}

void Constraint::useOriginalValues() { evalParams = params; }

void Constraint::setParams(std::vector<double*> refs) {
  params = std::move(refs);
  // Evaluation uses the original addresses until useWorkingValues is called.
  evalParams = params;
}

// ---- Equal ----

ConstraintEqual::ConstraintEqual(double* p1, double* p2, double ratioValue) : ratio(ratioValue) {
  setParams({p1, p2});
}

ConstraintKind ConstraintEqual::kind() const { return ConstraintKind::Equal; }

// Zero when the first parameter is ratio times the second, for example 6 and 3 with ratio 2.
double ConstraintEqual::errorValue() { return scale * (value(0) - ratio * value(1)); }

double ConstraintEqual::partialDerivative(double* param) {
  return sumOverRoles<2>(evalParams, param, {1.0, -ratio}, scale);
}

// ---- P2PDistance ----

ConstraintP2PDistance::ConstraintP2PDistance(const PointRef& p1, const PointRef& p2,
                                             double* distance) {
  setParams({p1.x, p1.y, p2.x, p2.y, distance});
}

ConstraintKind ConstraintP2PDistance::kind() const { return ConstraintKind::P2PDistance; }

double ConstraintP2PDistance::errorValue() {
  const double dx = value(0) - value(2);
  const double dy = value(1) - value(3);
  return scale * (std::sqrt(dx * dx + dy * dy) - value(4));
}

double ConstraintP2PDistance::partialDerivative(double* param) {
  const double dx = value(0) - value(2);
  const double dy = value(1) - value(3);
  const double length = std::sqrt(dx * dx + dy * dy);
  // For p1 the gradient of |p1 - p2| is the unit vector from p2 to p1, and for p2 it is that
  // vector's negative. The distance parameter enters with -1.
  return sumOverRoles<5>(evalParams, param,
                         {dx / length, dy / length, -dx / length, -dy / length, -1.0}, scale);
}

double ConstraintP2PDistance::limitStep(const StepDirection& direction, double limit) {
  const double distance = value(4);
  // First cap: the distance parameter may not go below zero. A distance of 4 moving at -2 per unit
  // limits the step to 2.
  auto entry = direction.find(evalParams[4]);
  if (entry != direction.end() && entry->second < 0.0) {
    // The step must not take the distance below zero.
    limit = std::min(limit, -distance / entry->second);
  }
  const double ddx =
      directionComponent(direction, evalParams[0]) - directionComponent(direction, evalParams[2]);
  const double ddy =
      directionComponent(direction, evalParams[1]) - directionComponent(direction, evalParams[3]);
  const double n = std::sqrt(ddx * ddx + ddy * ddy);
  const double dx = value(0) - value(2);
  const double dy = value(1) - value(3);
  const double current = std::sqrt(dx * dx + dy * dy);
  // Second cap: if the points' relative motion n per unit step exceeds both the target and the
  // current distance, the step is cut so they move by at most the larger of the two. Target 3,
  // current 5 and n 20 give 0.25.
  if (n > distance && n > current) {
    limit = std::min(limit, std::max(distance, current) / n);
  }
  return limit;
}

// ---- P2PAngle ----

ConstraintP2PAngle::ConstraintP2PAngle(const PointRef& p1, const PointRef& p2, double* angle,
                                       double offset)
    : angleOffset(offset) {
  setParams({p1.x, p1.y, p2.x, p2.y, angle});
}

ConstraintKind ConstraintP2PAngle::kind() const { return ConstraintKind::P2PAngle; }

double ConstraintP2PAngle::errorValue() {
  // The direction from p1 to p2 minus (angle + offset); the wrap makes a difference of a full turn
  // count as zero.
  return scale * angleBetween(value(2) - value(0), value(3) - value(1), value(4) + angleOffset);
}

double ConstraintP2PAngle::partialDerivative(double* param) {
  const std::array<double, 4> d = angleBetweenPointDerivatives(
      value(2) - value(0), value(3) - value(1), value(4) + angleOffset);
  // d[0..1] belong to p1 as the start and d[2..3] to p2; the angle parameter enters with -1.
  return sumOverRoles<5>(evalParams, param, {d[0], d[1], d[2], d[3], -1.0}, scale);
}

double ConstraintP2PAngle::limitStep(const StepDirection& direction, double limit) {
  return angleStepLimit(direction, evalParams[4], limit);
}

// ---- Parallel ----

ConstraintParallel::ConstraintParallel(const Line& l1, const Line& l2) {
  setParams(lineRefs(l1, l2));
  // Scale is 1 / (|d1| |d2|) at construction, so the error is the sine of the angle between the
  // lines. Scale does not follow length changes while solving; only setErrorScale recomputes it,
  // measuring through evalParams.
  scale = lengthScale(1.0, params);
}

ConstraintKind ConstraintParallel::kind() const { return ConstraintKind::Parallel; }

void ConstraintParallel::setErrorScale(double coefficient) {
  scale = lengthScale(coefficient, evalParams);
}

double ConstraintParallel::errorValue() {
  const auto [dx1, dy1, dx2, dy2] = lineDirections(evalParams);
  // Example: d1 (2, 0) and d2 (0, 3) give a cross product of 6 and a scale of 1/6, so the error is
  // 1.
  return scale * (dx1 * dy2 - dy1 * dx2);
}

double ConstraintParallel::partialDerivative(double* param) {
  const auto [dx1, dy1, dx2, dy2] = lineDirections(evalParams);
  // Derivatives of dx1*dy2 - dy1*dx2. Each line's p2 entries are its p1 entries negated, because d
  // = p1 - p2.
  return sumOverRoles<8>(evalParams, param, {dy2, -dx2, -dy2, dx2, -dy1, dx1, dy1, -dx1}, scale);
}

// ---- Perpendicular ----

ConstraintPerpendicular::ConstraintPerpendicular(const Line& l1, const Line& l2) {
  setParams(lineRefs(l1, l2));
  scale = lengthScale(1.0, params);
}

ConstraintKind ConstraintPerpendicular::kind() const { return ConstraintKind::Perpendicular; }

void ConstraintPerpendicular::setErrorScale(double coefficient) {
  scale = lengthScale(coefficient, evalParams);
}

double ConstraintPerpendicular::errorValue() {
  const auto [dx1, dy1, dx2, dy2] = lineDirections(evalParams);
  // The dot product over the lengths is the cosine of the angle between the lines: d1 (1, 0) and
  // d2 (1, 1) give 1 / sqrt(2).
  return scale * (dx2 * dx1 + dy2 * dy1);
}

double ConstraintPerpendicular::partialDerivative(double* param) {
  const auto [dx1, dy1, dx2, dy2] = lineDirections(evalParams);
  return sumOverRoles<8>(evalParams, param, {dx2, dy2, -dx2, -dy2, dx1, dy1, -dx1, -dy1}, scale);
}

// ---- L2LAngle ----

ConstraintL2LAngle::ConstraintL2LAngle(const Line& l1, const Line& l2, double* angle) {
  std::vector<double*> refs = lineRefs(l1, l2);
  refs.push_back(angle);
  setParams(std::move(refs));
}

ConstraintKind ConstraintL2LAngle::kind() const { return ConstraintKind::L2LAngle; }

double ConstraintL2LAngle::errorValue() {
  // t is l1's direction from p1 to p2 plus the angle parameter, and the error is l2's p1-to-p2
  // direction minus t.
  const double t = std::atan2(value(3) - value(1), value(2) - value(0)) + value(8);
  return scale * angleBetween(value(6) - value(4), value(7) - value(5), t);
}

double ConstraintL2LAngle::partialDerivative(double* param) {
  const double ex = value(2) - value(0);
  const double ey = value(3) - value(1);
  const double e2 = ex * ex + ey * ey;
  const double t = std::atan2(ey, ex) + value(8);
  const std::array<double, 4> d =
      angleBetweenPointDerivatives(value(6) - value(4), value(7) - value(5), t);
  // l1's entries are minus the derivatives of atan2(ey, ex), because t enters the error with a
  // minus sign. l2's entries come from angleBetweenPointDerivatives, and the angle parameter gives
  // -1.
  return sumOverRoles<9>(evalParams, param,
                         {-ey / e2, ex / e2, ey / e2, -ex / e2, d[0], d[1], d[2], d[3], -1.0},
                         scale);
}

// Only the angle parameter's motion is bounded; this kind sets no limit on how far the points
// move.
double ConstraintL2LAngle::limitStep(const StepDirection& direction, double limit) {
  return angleStepLimit(direction, evalParams[8], limit);
}

}  // namespace GCS

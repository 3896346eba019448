#pragma once
// Constraints between caller-owned parameters.
//
// A constraint turns the values behind its evaluation addresses into one
// scaled error that is zero when it holds, and gives the partial derivative
// of that error with respect to any parameter address. It never owns a
// parameter; a System owns the constraints its adders create and deletes
// them through the virtual destructor.
//
// Parameters are compared by address only. `params` is fixed at
// construction; `evalParams` starts as a copy and is redirected to a solve
// cluster's working copies while that cluster is being solved.

#include <map>
#include <vector>

#include "planesolve/geometry.h"

namespace GCS {

// The numbers `Constraint::kind` returns; 2 and 5 to 7 are unused.
enum class ConstraintKind : int {
  Generic = 0,
  Equal = 1,
  P2PDistance = 3,
  P2PAngle = 4,
  Parallel = 8,
  Perpendicular = 9,
  L2LAngle = 10,
};

// Map from a (working) parameter address to the component of a proposed
// step; an absent address is a zero component.
using StepDirection = std::map<double*, double>;

class Constraint {
 public:
  Constraint() = default;
  Constraint(const Constraint&) = delete;
  Constraint& operator=(const Constraint&) = delete;
  virtual ~Constraint() = default;

  virtual ConstraintKind kind() const;
  virtual void setErrorScale(double coefficient);
  // The base form writes 0 into every non-null output.
  virtual void errorAndDerivative(double* error, double* derivative, double* param);
  virtual double errorValue();
  // Sums the derivative over every role `param` plays in `evalParams`; 0 for
  // an address the constraint does not read. Scaled like the error.
  virtual double partialDerivative(double* param);
  // Returns a step-length limit no larger than `limit` that keeps a step
  // along `direction` within this constraint's bounds.
  virtual double limitStep(const StepDirection& direction, double limit);

  // For each index whose `params` entry has a map entry, evaluation reads the
  // mapped address instead; other indices keep their current address.
  void useWorkingValues(const std::map<double*, double*>& workingRef);
  // Evaluation reads `params` again.
  void useOriginalValues();

  std::vector<double*> params;
  std::vector<double*> evalParams;
  double scale = 1.0;
  int tag = 0;
  bool driving = true;

 protected:
  // Fills `params` and copies it into `evalParams`.
  void setParams(std::vector<double*> refs);
  double value(std::size_t index) const { return *evalParams[index]; }
};

// p1 - ratio * p2
class ConstraintEqual : public Constraint {
 public:
  ConstraintEqual(double* p1, double* p2, double ratioValue);
  ConstraintKind kind() const override;
  double errorValue() override;
  double partialDerivative(double* param) override;

  double ratio;
};

// |p1 - p2| - distance
class ConstraintP2PDistance : public Constraint {
 public:
  ConstraintP2PDistance(const PointRef& p1, const PointRef& p2, double* distance);
  ConstraintKind kind() const override;
  double errorValue() override;
  double partialDerivative(double* param) override;
  double limitStep(const StepDirection& direction, double limit) override;
};

// Direction of p1->p2 minus (angle + angleOffset), wrapped into (-pi, pi].
class ConstraintP2PAngle : public Constraint {
 public:
  ConstraintP2PAngle(const PointRef& p1, const PointRef& p2, double* angle, double offset);
  ConstraintKind kind() const override;
  double errorValue() override;
  double partialDerivative(double* param) override;
  double limitStep(const StepDirection& direction, double limit) override;

  double angleOffset;
};

// Cross product of the two line directions, scaled by the line lengths at
// construction, so it measures the sine of the angle between them.
class ConstraintParallel : public Constraint {
 public:
  ConstraintParallel(const Line& l1, const Line& l2);
  ConstraintKind kind() const override;
  void setErrorScale(double coefficient) override;
  double errorValue() override;
  double partialDerivative(double* param) override;
};

// Dot product of the two line directions, scaled like ConstraintParallel.
class ConstraintPerpendicular : public Constraint {
 public:
  ConstraintPerpendicular(const Line& l1, const Line& l2);
  ConstraintKind kind() const override;
  void setErrorScale(double coefficient) override;
  double errorValue() override;
  double partialDerivative(double* param) override;
};

// Direction of line 2 minus direction of line 1 minus angle, wrapped into
// (-pi, pi].
class ConstraintL2LAngle : public Constraint {
 public:
  ConstraintL2LAngle(const Line& l1, const Line& l2, double* angle);
  ConstraintKind kind() const override;
  double errorValue() override;
  double partialDerivative(double* param) override;
  double limitStep(const StepDirection& direction, double limit) override;
};

}  // namespace GCS

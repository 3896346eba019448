#pragma once
// Points, lines and circles over parameters that the caller owns.
//
// A parameter is a plain double owned by the caller; the solver only ever
// holds its address, and the address is its identity: two pointers to the
// same double are the same parameter. Curves never own what they point to,
// and the caller must keep every parameter at a fixed address for as long as
// any curve, constraint or System refers to it.

#include <memory>
#include <vector>

namespace GCS {

// A point as two parameter addresses, x then y.
struct PointRef {
  double* x = nullptr;
  double* y = nullptr;
};

// A 2D vector together with its derivative with respect to one chosen
// parameter, in the order x, dx, y, dy.
struct DualVector2 {
  double x = 0.0;
  double dx = 0.0;
  double y = 0.0;
  double dy = 0.0;
};

// Base of the two curve kinds. In the derivative parts of the results below
// a curve parameter contributes 1 when it is the requested parameter address
// and 0 otherwise; a null request gives plain values with zero derivatives.
class Curve {
 public:
  virtual ~Curve() = default;

  // The normal at curve parameter u; only the curve's own parameters take
  // part in the derivative.
  virtual DualVector2 normalAtParameter(const double& u, double* param) const = 0;
  virtual DualVector2 normalAtPoint(const PointRef& point, double* param) const = 0;
  virtual DualVector2 pointAtParameter(double u, double du, double* param) const = 0;
  // Appends the curve's parameter addresses and returns how many it appended.
  virtual int appendParameters(std::vector<double*>& params) const = 0;
  // Takes the curve's parameter addresses from `params`, starting at `cursor`,
  // in the order appendParameters writes them, and advances `cursor`.
  virtual void rebindParameters(const std::vector<double*>& params, int& cursor) = 0;
  // A new curve of the same kind referring to the same parameters.
  virtual std::unique_ptr<Curve> clone() const = 0;

 protected:
  Curve() = default;
  Curve(const Curve&) = default;
  Curve& operator=(const Curve&) = default;
};

class Line : public Curve {
 public:
  Line() = default;
  Line(PointRef start, PointRef end) : p1(start), p2(end) {}

  DualVector2 normalAtParameter(const double& u, double* param) const override;
  // The point is not read: a line's normal is the same everywhere.
  DualVector2 normalAtPoint(const PointRef& point, double* param) const override;
  DualVector2 pointAtParameter(double u, double du, double* param) const override;
  int appendParameters(std::vector<double*>& params) const override;  // x1, y1, x2, y2
  void rebindParameters(const std::vector<double*>& params, int& cursor) override;
  std::unique_ptr<Curve> clone() const override;

  PointRef p1;  // start
  PointRef p2;  // end
};

class Circle : public Curve {
 public:
  Circle() = default;
  Circle(PointRef centerPoint, double* radiusParam) : center(centerPoint), radius(radiusParam) {}

  DualVector2 normalAtParameter(const double& u, double* param) const override;
  // Points from the given point towards the centre.
  DualVector2 normalAtPoint(const PointRef& point, double* param) const override;
  DualVector2 pointAtParameter(double u, double du, double* param) const override;
  int appendParameters(std::vector<double*>& params) const override;  // cx, cy, r
  void rebindParameters(const std::vector<double*>& params, int& cursor) override;
  std::unique_ptr<Curve> clone() const override;

  PointRef center;
  double* radius = nullptr;
};

}  // namespace GCS

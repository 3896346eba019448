#pragma once
// Builds solver sketches the way the constraint analysis models a drawing:
// every line's start point pinned by tag-0 coordinate constraints, its
// direction pinned by a tag-0 point angle unless a relation gives it, every
// circle's centre pinned; the lengths and radii are what the tagged
// dimensions fix.
//
// The builder owns every parameter and curve in deques, so their addresses
// stay fixed while the System refers to them; it must outlive the System's
// last use. Shared by the solver tests and the diagnosis benchmark.

#include <cmath>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "planesolve/system.h"

namespace ravo::test_support {

// Silences `system` and, when a method is given, makes the diagnosis use it
// whatever the sketch's size.
inline GCS::System& quiet(GCS::System& system, std::optional<GCS::QrMethod> method = {}) {
  system.logLevel = GCS::SolverLogLevel::Silent;
  if (method) {
    system.autoQrMethod = false;
    system.qrMethod = *method;
  }
  return system;
}

class SketchBuilder {
 public:
  explicit SketchBuilder(GCS::System& system) : system_(system) {}
  SketchBuilder(const SketchBuilder&) = delete;
  SketchBuilder& operator=(const SketchBuilder&) = delete;

  GCS::System& system() { return system_; }

  // A value slot the solver reads but never varies (dimension values,
  // pinned coordinates).
  double* value(double v) { return &values_.emplace_back(v); }

  double* unknown(double v) {
    double* slot = &values_.emplace_back(v);
    unknowns_.push_back(slot);
    return slot;
  }

  GCS::PointRef point(double x, double y) {
    double* px = unknown(x);
    return {px, unknown(y)};
  }

  GCS::PointRef fixedPoint(double x, double y) {
    double* px = value(x);
    return {px, value(y)};
  }

  const GCS::Line& line(double x1, double y1, double x2, double y2) {
    GCS::PointRef start = point(x1, y1);
    return lines_.emplace_back(start, point(x2, y2));
  }

  const GCS::Line& pinnedLine(double x1, double y1, double x2, double y2,
                              bool ownDirection = true) {
    const GCS::Line& l = line(x1, y1, x2, y2);
    system_.addCoordinateX(l.p1, value(x1), 0, true);
    system_.addCoordinateY(l.p1, value(y1), 0, true);
    if (ownDirection) {
      system_.addPointAngle(l.p1, l.p2, value(std::atan2(y2 - y1, x2 - x1)), 0, true);
    }
    return l;
  }

  const GCS::Circle& pinnedCircle(double cx, double cy, double r) {
    GCS::PointRef centre = point(cx, cy);
    const GCS::Circle& c = circles_.emplace_back(centre, unknown(r));
    system_.addCoordinateX(c.center, value(cx), 0, true);
    system_.addCoordinateY(c.center, value(cy), 0, true);
    return c;
  }

  void distance(const GCS::Line& l, double d, int tag) {
    system_.addPointDistance(l.p1, l.p2, value(d), tag, true);
  }

  void declareUnknowns() { system_.setUnknownParameters(unknowns_); }

  const std::vector<double*>& unknowns() const { return unknowns_; }

  // Every parameter's bit pattern, so a test can tell that nothing was
  // written, not even a value equal to the old one in a different form.
  std::vector<unsigned char> snapshot() const {
    std::vector<unsigned char> bits(values_.size() * sizeof(double));
    std::size_t offset = 0;
    for (const double& v : values_) {
      std::memcpy(bits.data() + offset, &v, sizeof(double));
      offset += sizeof(double);
    }
    return bits;
  }

 private:
  GCS::System& system_;
  std::deque<double> values_;
  std::deque<GCS::Line> lines_;
  std::deque<GCS::Circle> circles_;
  std::vector<double*> unknowns_;
};

}  // namespace ravo::test_support

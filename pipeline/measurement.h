#pragma once
// Bounds and hole cylinders of a solid, used to compare a STEP read-back with
// the model it came from. Stateless and thread-compatible.

#include <TopoDS_Shape.hxx>
#include <vector>

namespace ravo {

struct ModelBounds {
  double xmin = 0.0;
  double ymin = 0.0;
  double zmin = 0.0;
  double xmax = 0.0;
  double ymax = 0.0;
  double zmax = 0.0;
};

// Where a Z-parallel cylinder axis meets the XY plane, and its radius.
struct MeasuredCylinder {
  double x = 0.0;
  double y = 0.0;
  double radius = 0.0;
};

// Cylinders ascending by y, then x (each compared with a 1e-8 tolerance), then
// radius; a wall split over several faces counts once.
struct ModelMeasurement {
  double xmin = 0.0;
  double ymin = 0.0;
  double zmin = 0.0;
  double xmax = 0.0;
  double ymax = 0.0;
  double zmax = 0.0;
  std::vector<MeasuredCylinder> cylinders;
};

// Exact (not triangulated) axis-aligned bounds; std::runtime_error "OCCT ..."
// when they are void, open or not finite.
ModelBounds modelBounds(const TopoDS_Shape& shape);

// Bounds plus the concave (reversed) cylindrical faces whose axis runs along Z.
ModelMeasurement measureModel(const TopoDS_Shape& shape);

}  // namespace ravo

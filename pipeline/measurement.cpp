#include "pipeline/measurement.h"

#include <BRepAdaptor_Surface.hxx>
#include <BRepBndLib.hxx>
#include <Bnd_Box.hxx>
#include <TopAbs_Orientation.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Face.hxx>
#include <algorithm>
#include <array>
#include <cmath>
#include <gp_Cylinder.hxx>
#include <stdexcept>

#include "occt/occt_boundary.h"

namespace ravo {
namespace {

constexpr double kCylinderTolerance = 1e-8;
constexpr double kAxisAlongZ = 0.99999999;

bool sameCylinder(const MeasuredCylinder& a, const MeasuredCylinder& b) {
  return std::abs(a.x - b.x) <= kCylinderTolerance && std::abs(a.y - b.y) <= kCylinderTolerance &&
         std::abs(a.radius - b.radius) <= kCylinderTolerance;
}

// Not a strict weak ordering (the tolerance is not transitive), hence only
// ever used with a stable merge sort, never std::sort.
bool cylinderBefore(const MeasuredCylinder& a, const MeasuredCylinder& b) {
  if (std::abs(a.y - b.y) > kCylinderTolerance) {
    return a.y < b.y;
  }
  if (std::abs(a.x - b.x) > kCylinderTolerance) {
    return a.x < b.x;
  }
  return a.radius < b.radius;
}

}  // namespace

ModelBounds modelBounds(const TopoDS_Shape& shape) {
  return guardOcct([&shape] {
    Bnd_Box box;
    BRepBndLib::AddOptimal(shape, box, Standard_False, Standard_False);
    if (box.IsVoid() || box.IsOpen()) {
      throw std::runtime_error("OCCT could not determine finite model bounds");
    }
    ModelBounds b;
    box.Get(b.xmin, b.ymin, b.zmin, b.xmax, b.ymax, b.zmax);
    for (double v : std::array<double, 6>{b.xmin, b.ymin, b.zmin, b.xmax, b.ymax, b.zmax}) {
      if (!std::isfinite(v)) {
        throw std::runtime_error("OCCT returned non-finite model bounds");
      }
    }
    return b;
  });
}

ModelMeasurement measureModel(const TopoDS_Shape& shape) {
  if (shape.IsNull()) {
    throw std::invalid_argument("Cannot measure a null shape");
  }
  const ModelBounds bounds = modelBounds(shape);
  std::vector<MeasuredCylinder> cylinders = guardOcct([&shape] {
    std::vector<MeasuredCylinder> found;
    for (TopExp_Explorer it(shape, TopAbs_FACE); it.More(); it.Next()) {
      const TopoDS_Face& face = TopoDS::Face(it.Current());
      // A hole's wall has the material outside the cylinder; a forward
      // cylinder such as a flange's rim is not a hole.
      if (face.Orientation() != TopAbs_REVERSED) {
        continue;
      }
      const BRepAdaptor_Surface surface(face, Standard_True);
      if (surface.GetType() != GeomAbs_Cylinder) {
        continue;
      }
      const gp_Cylinder cylinder = surface.Cylinder();
      if (std::abs(cylinder.Axis().Direction().Z()) < kAxisAlongZ) {
        continue;
      }
      const gp_Pnt& location = cylinder.Location();
      const MeasuredCylinder candidate{location.X(), location.Y(), cylinder.Radius()};
      const bool seen = std::any_of(found.begin(), found.end(), [&](const MeasuredCylinder& kept) {
        return sameCylinder(kept, candidate);
      });
      if (!seen) {
        found.push_back(candidate);
      }
    }
    return found;
  });
  std::stable_sort(cylinders.begin(), cylinders.end(), cylinderBefore);
  return ModelMeasurement{bounds.xmin, bounds.ymin, bounds.zmin,         bounds.xmax,
                          bounds.ymax, bounds.zmax, std::move(cylinders)};
}

}  // namespace ravo

/*
 * Builds the solid for a dimension graph in one of two ways, chosen by its part class. Both paths
 * fetch the views they need and collect each view's entities as pointers into graph.entities. Each
 * takes the solid's Z thickness from the extent of a second view. The prismatic path extrudes the
 * front-view line outline. The revolved path turns a rectangular profile about a Z axis through
 * the largest front circle. Front circles other than the bore are then cut as through holes one at
 * a time, and the finished shape must pass the B-rep check before it and its hole list are
 * returned.
 */
#include "pipeline/model_builder.h"

#include <BRepAlgoAPI_Cut.hxx>
#include <BRepBuilderAPI_MakeFace.hxx>
#include <BRepBuilderAPI_MakePolygon.hxx>
#include <BRepCheck_Analyzer.hxx>
#include <BRepPrimAPI_MakeCylinder.hxx>
#include <BRepPrimAPI_MakePrism.hxx>
#include <BRepPrimAPI_MakeRevol.hxx>
#include <TopTools_ListOfShape.hxx>
#include <algorithm>
#include <cmath>
#include <gp_Ax1.hxx>
#include <gp_Ax2.hxx>
#include <gp_Dir.hxx>
#include <gp_Pnt.hxx>
#include <gp_Vec.hxx>
#include <limits>
#include <stdexcept>

#include "occt/occt_boundary.h"
#include "pipeline/outline_chain.h"

namespace ravo {
namespace {

// Absolute tolerance for equal coordinates, thicknesses and diameters.
constexpr double kEqualTolerance = 1e-9;

// Axis-aligned 2D box of a view's entities, in that view's own coordinates.
struct ViewBounds {
  double min_x = 0.0;
  double min_y = 0.0;
  double max_x = 0.0;
  double max_y = 0.0;
};

using EntityList = std::vector<const GraphEntity*>;

// Returns the first view of the given type, so later views of the same type are ignored. A graph
// with no view of that type is refused with std::invalid_argument.
const GraphView& requireView(const DimensionGraph& graph, ViewType type) {
  for (const GraphView& view : graph.views) {
    if (view.type == type) {
      return view;
    }
  }
  throw std::invalid_argument("M2 builder requires a '" + std::string(viewTypeName(type)) +
                              "' view");
}

// The pointers address graph.entities, so they stay valid only while the graph lives and its
// entity vector is not changed. They keep the graph's order.
EntityList entitiesOfView(const DimensionGraph& graph, const GraphView& view) {
  EntityList result;
  for (const GraphEntity& entity : graph.entities) {
    if (entity.view_id == view.id) {
      result.push_back(&entity);
    }
  }
  return result;
}

// An empty view is refused, so the infinite starting box never reaches a caller. Entities of any
// other geometry kind add nothing to the box.
ViewBounds viewBounds(const EntityList& entities, const std::string& view_name) {
  if (entities.empty()) {
    throw std::invalid_argument("M2 " + view_name + " view is empty");
  }
  // Starting at +inf and -inf lets the first covered point set every side.
  constexpr double inf = std::numeric_limits<double>::infinity();
  ViewBounds box{inf, inf, -inf, -inf};
  auto cover = [&box](double x, double y) {
    box.min_x = std::min(box.min_x, x);
    box.min_y = std::min(box.min_y, y);
    box.max_x = std::max(box.max_x, x);
    box.max_y = std::max(box.max_y, y);
  };
  // Covers the circle's bounding square: centre (5, 5) and radius 2 give x and y from 3 to 7.
  auto coverCircle = [&cover](const Point2& c, double r) {
    cover(c.x - r, c.y - r);
    cover(c.x + r, c.y + r);
  };
  for (const GraphEntity* entity : entities) {
    if (const auto* line = std::get_if<LineGeometry>(&entity->geometry)) {
      cover(line->start.x, line->start.y);
      cover(line->end.x, line->end.y);
    } else if (const auto* circle = std::get_if<CircleGeometry>(&entity->geometry)) {
      coverCircle(circle->center, circle->radius);
    } else if (const auto* arc = std::get_if<ArcGeometry>(&entity->geometry)) {
      // An arc counts with its whole circle, not only the swept part.
      coverCircle(arc->center, arc->radius);
    }
  }
  return box;
}

// Turns a null or invalid result into std::runtime_error, naming the construction given in word.
void validateShape(const TopoDS_Shape& shape, const std::string& word) {
  if (shape.IsNull()) {
    throw std::runtime_error("OCCT produced a null " + word + " shape");
  }
  BRepCheck_Analyzer analyzer(shape, Standard_True, Standard_False);
  if (!analyzer.IsValid()) {
    throw std::runtime_error("OCCT produced an invalid " + word + " B-rep");
  }
}

// Through holes reach from z = -t to z = 2t so that both faces are pierced
// whatever the tolerances.
TopoDS_Shape cutHoles(TopoDS_Shape shape, const std::vector<HoleRecord>& holes, double t) {
  // Each hole cuts the result of the previous cut, so a failing hole names itself and the
  // remaining holes are not cut.
  for (const HoleRecord& hole : holes) {
    const gp_Ax2 axis(gp_Pnt(hole.x, hole.y, -t), gp_Dir(0.0, 0.0, 1.0));
    // Height 3t starting at z = -t: for t = 10 the tool runs from z = -10 to 20, against a solid
    // from 0 to 10.
    const TopoDS_Shape tool = BRepPrimAPI_MakeCylinder(axis, hole.radius, 3.0 * t).Shape();
    TopTools_ListOfShape objects;
    objects.Append(shape);
    TopTools_ListOfShape tools;
    tools.Append(tool);
    // The constructor with arguments would already cut once; Build() would
    // then cut again. Set the arguments and build exactly once.
    BRepAlgoAPI_Cut cut;
    cut.SetArguments(objects);
    cut.SetTools(tools);
    cut.Build();
    // A cut that reports done but yields a null shape also counts as a failure.
    if (!cut.IsDone() || cut.Shape().IsNull()) {
      throw std::runtime_error("OCCT failed to cut hole '" + hole.entity_id + "'");
    }
    shape = cut.Shape();
  }
  return shape;
}

// The entity must hold a CircleGeometry; otherwise std::get throws std::bad_variant_access.
HoleRecord holeOf(const GraphEntity& entity) {
  const auto& circle = std::get<CircleGeometry>(entity.geometry);
  return HoleRecord{entity.id, circle.center.x, circle.center.y, circle.radius};
}

// The front view gives the outline and the holes; the top view gives only the thickness, as its y
// extent. Top lines from y = 0 to y = 8 give a prism 8 deep.
BuiltModel buildPrismaticModel(const DimensionGraph& graph) {
  const EntityList front = entitiesOfView(graph, requireView(graph, ViewType::front));
  const EntityList top = entitiesOfView(graph, requireView(graph, ViewType::top));
  const std::vector<Point2> outline = outlineChain(front);
  const ViewBounds tb = viewBounds(top, "top");
  const double t = tb.max_y - tb.min_y;
  if (t <= kEqualTolerance) {
    throw std::invalid_argument("M2 prismatic top view has zero thickness");
  }

  // Vertices go into the z = 0 plane, and Close joins the last one back to the first, which is why
  // outlineChain drops the repeated closing point.
  BRepBuilderAPI_MakePolygon polygon;
  for (const Point2& p : outline) {
    polygon.Add(gp_Pnt(p.x, p.y, 0.0));
  }
  polygon.Close();
  if (!polygon.IsDone()) {
    throw std::runtime_error("OCCT could not build the prismatic outline wire");
  }
  BRepBuilderAPI_MakeFace face(polygon.Wire(), Standard_False);
  if (!face.IsDone()) {
    throw std::runtime_error("OCCT could not build the prismatic outline face");
  }
  // Sweeps the face along +Z by t, so the solid spans z = 0 to t.
  TopoDS_Shape shape =
      BRepPrimAPI_MakePrism(face.Face(), gp_Vec(0.0, 0.0, t), Standard_True, Standard_True).Shape();

  // Every front circle becomes a hole. Lines were already used for the outline, and arcs are
  // ignored.
  std::vector<HoleRecord> holes;
  for (const GraphEntity* entity : front) {
    if (entity->type == EntityType::circle) {
      holes.push_back(holeOf(*entity));
    }
  }
  shape = cutHoles(shape, holes, t);
  validateShape(shape, "extruded");
  return BuiltModel{shape, "extrude", holes};
}

// Every front entity must be a circle. The largest is the outer profile, at most one concentric
// circle is the bore, and the rest are flange holes. The side view gives the thickness as its x
// extent, and its y extent must equal the outer diameter.
BuiltModel buildRevolvedModel(const DimensionGraph& graph) {
  const EntityList front = entitiesOfView(graph, requireView(graph, ViewType::front));
  const EntityList side = entitiesOfView(graph, requireView(graph, ViewType::side));
  for (const GraphEntity* entity : front) {
    if (entity->type != EntityType::circle) {
      throw std::invalid_argument("M2 revolve front view contains unsupported non-circle entity '" +
                                  entity->id + "'");
    }
  }
  // Checked after the type loop, because an empty front view passes that loop and is refused only
  // here.
  if (front.empty()) {
    throw std::invalid_argument("M2 revolve front view requires at least one circle");
  }
  // The strict > keeps the first of several equally large circles as the outer one.
  const GraphEntity* outer = front.front();
  for (const GraphEntity* entity : front) {
    if (std::get<CircleGeometry>(entity->geometry).radius >
        std::get<CircleGeometry>(outer->geometry).radius) {
      outer = entity;
    }
  }
  const CircleGeometry& outer_circle = std::get<CircleGeometry>(outer->geometry);
  const double cx = outer_circle.center.x;
  const double cy = outer_circle.center.y;
  const double big_r = outer_circle.radius;

  const ViewBounds sb = viewBounds(side, "side");
  const double t = sb.max_x - sb.min_x;
  if (t <= kEqualTolerance) {
    throw std::invalid_argument("M2 revolve side view has zero thickness");
  }
  // For example, an outer radius of 50 needs a side-view y extent of 100, within 1e-9.
  if (std::abs((sb.max_y - sb.min_y) - 2.0 * big_r) > kEqualTolerance) {
    throw std::invalid_argument("Front and side views disagree on revolve outer diameter");
  }

  const GraphEntity* bore = nullptr;
  std::vector<HoleRecord> flange_holes;
  for (const GraphEntity* entity : front) {
    if (entity == outer) {
      continue;
    }
    const CircleGeometry& circle = std::get<CircleGeometry>(entity->geometry);
    const double dx = circle.center.x - cx;
    const double dy = circle.center.y - cy;
    // A circle centred on the outer centre, within 1e-9 on both axes, is taken as the bore; a
    // second such circle is refused.
    if (std::abs(dx) <= kEqualTolerance && std::abs(dy) <= kEqualTolerance) {
      if (bore != nullptr) {
        throw std::invalid_argument("M2 revolve supports one concentric through-bore");
      }
      bore = entity;
      continue;
    }
    // The hole's far edge must lie strictly inside the outer circle. With outer radius 50, a hole
    // at centre distance 40 with radius 10 reaches exactly 50 and is refused.
    if (std::hypot(dx, dy) + circle.radius >= big_r - kEqualTolerance) {
      throw std::invalid_argument("Flange hole '" + entity->id +
                                  "' is not inside the outer profile");
    }
    flange_holes.push_back(holeOf(*entity));
  }

  // With no bore, rb is 0 and the profile's inner edge lies on the axis, which gives a solid disc.
  const double rb = bore != nullptr ? std::get<CircleGeometry>(bore->geometry).radius : 0.0;
  // A rectangle in the XZ plane at y = cy, running from radius rb to big_r and from z = 0 to t.
  // Centre (0,0), rb 10, big_r 50 and t 12 give corners (10,0,0), (50,0,0), (50,0,12) and
  // (10,0,12).
  BRepBuilderAPI_MakePolygon polygon;
  polygon.Add(gp_Pnt(cx + rb, cy, 0.0));
  polygon.Add(gp_Pnt(cx + big_r, cy, 0.0));
  polygon.Add(gp_Pnt(cx + big_r, cy, t));
  polygon.Add(gp_Pnt(cx + rb, cy, t));
  polygon.Close();
  if (!polygon.IsDone()) {
    throw std::runtime_error("OCCT could not build the revolve profile wire");
  }
  BRepBuilderAPI_MakeFace face(polygon.Wire(), Standard_False);
  if (!face.IsDone()) {
    throw std::runtime_error("OCCT could not build the revolve profile face");
  }
  // Turns the profile about the Z axis through the outer centre, so the bore comes from the
  // profile and is never passed to cutHoles.
  BRepPrimAPI_MakeRevol revol(face.Face(), gp_Ax1(gp_Pnt(cx, cy, 0.0), gp_Dir(0.0, 0.0, 1.0)),
                              6.283185307179586, Standard_True);
  revol.Build();
  if (!revol.IsDone()) {
    throw std::runtime_error("OCCT failed to revolve the flange profile");
  }
  TopoDS_Shape shape = cutHoles(revol.Shape(), flange_holes, t);

  // The bore goes first, then the flange holes, in the order that BuiltModel documents and
  // checkStepRoundTripHoles walks.
  std::vector<HoleRecord> holes;
  if (bore != nullptr) {
    holes.push_back(holeOf(*bore));
  }
  holes.insert(holes.end(), flange_holes.begin(), flange_holes.end());
  validateShape(shape, "revolved");
  return BuiltModel{shape, "revolve", holes};
}

}  // namespace

// Dispatches on part_class inside guardOcct.
BuiltModel buildModel(const DimensionGraph& graph) {
  return guardOcct([&graph] {
    switch (graph.part_class) {
      case PartClass::prismatic:
        return buildPrismaticModel(graph);
      case PartClass::revolve:
        return buildRevolvedModel(graph);
    }
    // Reached only for a part_class outside the two listed values, since both cases return.
    throw std::logic_error("Unknown PartClass value");
  });
}

}  // namespace ravo

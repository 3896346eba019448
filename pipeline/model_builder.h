#pragma once
// Turns a validated DimensionGraph into a B-rep solid: a prismatic extrusion of
// the front outline through the top view's thickness, or a revolved flange with
// at most one concentric bore; front-view circles become through holes.
// Stateless: every call owns its OCCT objects, so threads may build at once.

#include <TopoDS_Shape.hxx>
#include <string>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

// Circle centre in front-view millimetres (the model's X and Y).
struct HoleRecord {
  std::string entity_id;
  double x = 0.0;
  double y = 0.0;
  double radius = 0.0;
};

// The solid runs along +Z from z = 0 to the view thickness. Holes in model
// order: prismatic front circles in graph order; for a revolve the bore first,
// then the flange holes in graph order.
struct BuiltModel {
  TopoDS_Shape shape;
  std::string construction;  // "extrude" or "revolve"
  std::vector<HoleRecord> holes;
};

// Refusals of unsupported graphs are std::invalid_argument, OCCT failures
// std::runtime_error beginning "OCCT ". The graph must have passed the graph
// reader: every entity holds the geometry of its type.
BuiltModel buildModel(const DimensionGraph& graph);

}  // namespace ravo

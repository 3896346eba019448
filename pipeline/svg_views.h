#pragma once
// Front, top and side views of a solid by OCCT's exact hidden-line removal,
// written as stand-alone SVG files. Stateless: every call owns its algorithm
// and its output stream.

#include <TopoDS_Shape.hxx>
#include <filesystem>
#include <gp_Ax2.hxx>
#include <map>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

// Projection-plane millimetres; hidden when the solid covers the edge.
struct ViewPolyline {
  std::vector<Point2> points;
  bool hidden = false;
};

// Writes the front, top and side files in that order; only those three
// entries of `paths` are looked up. A failing view leaves the files of the
// views before it in place.
void projectViewsToSvg(const TopoDS_Shape& shape,
                       const std::map<ViewType, std::filesystem::path>& paths);

// One view's projected edges, visible ones first, then hidden ones.
std::vector<ViewPolyline> hlrPolylines(const TopoDS_Shape& shape, const gp_Ax2& view_axes);

// Appends one polyline per edge of `compound` (a null compound adds none).
void edgesToPolylines(const TopoDS_Shape& compound, bool hidden, std::vector<ViewPolyline>& output);

// The file holds the projection flipped so that its y axis points up on the
// page, framed by a margin; every number has nine decimals.
void writeSvg(const std::filesystem::path& path, ViewType view,
              const std::vector<ViewPolyline>& polylines);

}  // namespace ravo

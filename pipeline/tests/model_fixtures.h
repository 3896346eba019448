#pragma once
// Graphs built in code for the model tests and the STEP writer probe.

#include <string>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo::test_support {

// View ids: "F" front, "T" top, "S" side.
GraphEntity line(const std::string& id, const std::string& view, double x1, double y1, double x2,
                 double y2);
GraphEntity circle(const std::string& id, const std::string& view, double cx, double cy, double r);
GraphEntity arc(const std::string& id, const std::string& view, double cx, double cy, double r,
                double start_deg, double end_deg);

DimensionGraph graphOf(PartClass part_class, const std::vector<ViewType>& views,
                       std::vector<GraphEntity> entities);

// Front lines of an axis-aligned w x h rectangle from (x0, y0), counter-clockwise.
std::vector<GraphEntity> rectangleLines(const std::string& view, double x0, double y0, double w,
                                        double h);

// A w x h plate t thick (top view: a w x t rectangle) with extra front entities.
DimensionGraph plateGraph(double w, double h, double t, std::vector<GraphEntity> front_extra);

// A flange of outer radius r centred at (cx, cy), t thick (side view: a
// t x 2r rectangle), with extra front circles after the outer one.
DimensionGraph flangeGraph(double cx, double cy, double r, double t,
                           std::vector<GraphEntity> front_extra);

// A 20 x 10 x 4 plate with two through holes, the shape the STEP tests write
// in this process and in a separate one.
DimensionGraph holedPlateGraph();

}  // namespace ravo::test_support

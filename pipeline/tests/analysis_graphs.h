#pragma once
// Small graphs built in code for the analysis and driver tests and the
// pipeline benchmark. Entities
// default to the view "V"; the builders fill only what the tests look at.

#include <string>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo::test_support::analysis_graphs {

using Ids = std::vector<std::string>;

GraphEntity line(const std::string& id, double x1, double y1, double x2, double y2,
                 const std::string& view = "V");
GraphEntity circle(const std::string& id, double cx, double cy, double r,
                   const std::string& view = "V");
GraphEntity arc(const std::string& id, double cx, double cy, double r,
                const std::string& view = "V");

GraphConstraint constraint(const std::string& id, ConstraintType type, Ids entities,
                           double value = 0.0);
GraphConstraint distance(const std::string& id, const std::string& entity, double value);
GraphConstraint diameter(const std::string& id, const std::string& entity, double value);
GraphConstraint radius(const std::string& id, const std::string& entity, double value);
GraphConstraint relation(const std::string& id, ConstraintType type, const std::string& a,
                         const std::string& b, double value = 0.0);

// One front view "V".
DimensionGraph graph(std::vector<GraphEntity> entities, std::vector<GraphConstraint> constraints);

// A fully dimensioned w x h prismatic plate t thick: front view "F" with the
// outline lines F1..F4 from (0, 0) counter-clockwise, top view "T" with a
// w x t rectangle T1..T4. Each hole is a front circle with its diameter
// "D<id>".
DimensionGraph plate(double w, double h, double t, const std::vector<GraphEntity>& holes);

}  // namespace ravo::test_support::analysis_graphs

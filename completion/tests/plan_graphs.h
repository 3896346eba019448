#pragma once
// Small graphs built in code for the completion tests. Everything sits in
// one front view "V"; constraints default to confidence 1.0 and no located
// text (a zero source box).

#include <optional>
#include <string>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo::test_support::plan_graphs {

GraphEntity line(const std::string& id, double x1, double y1, double x2, double y2);
GraphEntity circle(const std::string& id, double cx, double cy, double r);
GraphEntity arc(const std::string& id, double cx, double cy, double r);

GraphConstraint dimension(const std::string& id, ConstraintType type,
                          std::vector<std::string> entities, double value, double confidence = 1.0,
                          SourceBox box = {},
                          std::optional<std::string> display_name = std::nullopt);
GraphConstraint distance(const std::string& id, const std::string& entity, double value,
                         double confidence = 1.0, SourceBox box = {});
GraphConstraint diameter(const std::string& id, const std::string& entity, double value,
                         double confidence = 1.0, SourceBox box = {},
                         std::optional<std::string> display_name = std::nullopt);
GraphConstraint radius(const std::string& id, const std::string& entity, double value,
                       double confidence = 1.0, SourceBox box = {},
                       std::optional<std::string> display_name = std::nullopt);

DimensionGraph graph(std::vector<GraphEntity> entities, std::vector<GraphConstraint> constraints);

// A located text box, which earns the evidence bonus.
inline constexpr SourceBox kLocated{10.0, 20.0, 30.0, 12.0};

}  // namespace ravo::test_support::plan_graphs

/*
 * Builders for the small graphs the completion tests write inline: each entity helper places one
 * shape in view "V", the constraint helpers all route through dimension, and graph wraps both
 * lists into a millimetre prismatic drawing with that single front view, so every entity's view id
 * resolves.
 */
#include "completion/tests/plan_graphs.h"

#include <utility>

namespace ravo::test_support::plan_graphs {

GraphEntity line(const std::string& id, double x1, double y1, double x2, double y2) {
  return {id, EntityType::line, "V", LineGeometry{{x1, y1}, {x2, y2}}};
}

GraphEntity circle(const std::string& id, double cx, double cy, double r) {
  return {id, EntityType::circle, "V", CircleGeometry{{cx, cy}, r}};
}

GraphEntity arc(const std::string& id, double cx, double cy, double r) {
  // The sweep is fixed at 0.0 to 90.0, so test arcs differ only in centre and radius.
  return {id, EntityType::arc, "V", ArcGeometry{{cx, cy}, r, 0.0, 90.0}};
}

GraphConstraint dimension(const std::string& id, ConstraintType type,
                          std::vector<std::string> entities, double value, double confidence,
                          SourceBox box, std::optional<std::string> display_name) {
  // Fields are filled in declaration order, with the entity list and display name moved in.
  return {id, type, std::move(entities), value, confidence, box, std::move(display_name)};
}

GraphConstraint distance(const std::string& id, const std::string& entity, double value,
                         double confidence, SourceBox box) {
  // A distance built here never gets a display name.
  return dimension(id, ConstraintType::distance, {entity}, value, confidence, box);
}

GraphConstraint diameter(const std::string& id, const std::string& entity, double value,
                         double confidence, SourceBox box,
                         std::optional<std::string> display_name) {
  return dimension(id, ConstraintType::diameter, {entity}, value, confidence, box,
                   std::move(display_name));
}

GraphConstraint radius(const std::string& id, const std::string& entity, double value,
                       double confidence, SourceBox box, std::optional<std::string> display_name) {
  return dimension(id, ConstraintType::radius, {entity}, value, confidence, box,
                   std::move(display_name));
}

DimensionGraph graph(std::vector<GraphEntity> entities, std::vector<GraphConstraint> constraints) {
  DimensionGraph result;
  result.units = "mm";
  result.part_class = PartClass::prismatic;
  // This view id must match the "V" the entity helpers use.
  result.views = {{"V", ViewType::front}};
  result.entities = std::move(entities);
  result.constraints = std::move(constraints);
  return result;
}

}  // namespace ravo::test_support::plan_graphs

/*
 * Builders for small DimensionGraph values used in tests. Every constraint helper goes through
 * constraint(), which fills in the id, type, entity ids and value and sets confidence to 1.0.
 * graph() wraps entities and constraints in a single front view "V" in mm with the prismatic part
 * class. plate() builds a fully dimensioned two-view plate and adds a diameter for each hole.
 */
#include "pipeline/tests/analysis_graphs.h"

namespace ravo::test_support::analysis_graphs {

GraphEntity line(const std::string& id, double x1, double y1, double x2, double y2,
                 const std::string& view) {
  return GraphEntity{id, EntityType::line, view, LineGeometry{{x1, y1}, {x2, y2}}};
}

GraphEntity circle(const std::string& id, double cx, double cy, double r, const std::string& view) {
  return GraphEntity{id, EntityType::circle, view, CircleGeometry{{cx, cy}, r}};
}

GraphEntity arc(const std::string& id, double cx, double cy, double r, const std::string& view) {
  // The last two ArcGeometry values are always 0.0 and 90.0; callers set only the centre and the
  // radius.
  return GraphEntity{id, EntityType::arc, view, ArcGeometry{{cx, cy}, r, 0.0, 90.0}};
}

GraphConstraint constraint(const std::string& id, ConstraintType type, Ids entities, double value) {
  GraphConstraint c;
  c.id = id;
  c.type = type;
  c.entity_ids = std::move(entities);
  c.value = value;
  // Every built constraint carries full confidence, whatever its kind.
  c.confidence = 1.0;
  return c;
}

GraphConstraint distance(const std::string& id, const std::string& entity, double value) {
  return constraint(id, ConstraintType::distance, {entity}, value);
}

GraphConstraint diameter(const std::string& id, const std::string& entity, double value) {
  return constraint(id, ConstraintType::diameter, {entity}, value);
}

GraphConstraint radius(const std::string& id, const std::string& entity, double value) {
  return constraint(id, ConstraintType::radius, {entity}, value);
}

GraphConstraint relation(const std::string& id, ConstraintType type, const std::string& a,
                         const std::string& b, double value) {
  return constraint(id, type, {a, b}, value);
}

DimensionGraph graph(std::vector<GraphEntity> entities, std::vector<GraphConstraint> constraints) {
  DimensionGraph g;
  // The view list holds only "V", so entities need the default view id to belong to it.
  g.units = "mm";
  g.part_class = PartClass::prismatic;
  g.views = {GraphView{"V", ViewType::front}};
  g.entities = std::move(entities);
  g.constraints = std::move(constraints);
  return g;
}

DimensionGraph plate(double w, double h, double t, const std::vector<GraphEntity>& holes) {
  DimensionGraph g;
  g.units = "mm";
  g.part_class = PartClass::prismatic;
  g.views = {GraphView{"F", ViewType::front}, GraphView{"T", ViewType::top}};
  // Each rectangle runs counter-clockwise from the origin, and each of its lines gets a distance
  // equal to its drawn length. With plate(100, 60, 10, {}), F2 runs from (100, 0) to (100, 60) and
  // DF2 is 60.
  g.entities = {line("F1", 0, 0, w, 0, "F"), line("F2", w, 0, w, h, "F"),
                line("F3", w, h, 0, h, "F"), line("F4", 0, h, 0, 0, "F"),
                line("T1", 0, 0, w, 0, "T"), line("T2", w, 0, w, t, "T"),
                line("T3", w, t, 0, t, "T"), line("T4", 0, t, 0, 0, "T")};
  g.constraints = {distance("DF1", "F1", w), distance("DF2", "F2", h), distance("DF3", "F3", w),
                   distance("DF4", "F4", h), distance("DT1", "T1", w), distance("DT2", "T2", t),
                   distance("DT3", "T3", w), distance("DT4", "T4", t)};
  for (const GraphEntity& hole : holes) {
    g.entities.push_back(hole);
    // Each hole is moved to the front view whatever view it was built with.
    g.entities.back().view_id = "F";
    // std::get throws std::bad_variant_access for a hole that is not circle geometry, such as an
    // arc. A hole of radius 4 gets a diameter of 8.
    const auto& geometry = std::get<CircleGeometry>(hole.geometry);
    g.constraints.push_back(diameter("D" + hole.id, hole.id, 2.0 * geometry.radius));
  }
  return g;
}

}  // namespace ravo::test_support::analysis_graphs

/*
 * Builds small DimensionGraph values for the model tests. line, circle and arc wrap geometry with
 * an entity id and a view id. graphOf attaches millimetre units, views and entities. plateGraph
 * and flangeGraph compose complete prismatic and revolve graphs. Entity order matters to the
 * tests: outline or outer circle first, then the caller's extras, then the top or side rectangle.
 */
#include "pipeline/tests/model_fixtures.h"

#include <utility>

namespace ravo::test_support {

GraphEntity line(const std::string& id, const std::string& view, double x1, double y1, double x2,
                 double y2) {
  return GraphEntity{id, EntityType::line, view, LineGeometry{{x1, y1}, {x2, y2}}};
}

GraphEntity circle(const std::string& id, const std::string& view, double cx, double cy, double r) {
  return GraphEntity{id, EntityType::circle, view, CircleGeometry{{cx, cy}, r}};
}

GraphEntity arc(const std::string& id, const std::string& view, double cx, double cy, double r,
                double start_deg, double end_deg) {
  return GraphEntity{id, EntityType::arc, view, ArcGeometry{{cx, cy}, r, start_deg, end_deg}};
}

DimensionGraph graphOf(PartClass part_class, const std::vector<ViewType>& views,
                       std::vector<GraphEntity> entities) {
  DimensionGraph graph;
  graph.units = "mm";
  graph.part_class = part_class;
  for (ViewType type : views) {
    // View ids are fixed by type, and every type other than front or top gets "S", to match the
    // view strings the entity helpers take.
    const char* id = type == ViewType::front ? "F" : type == ViewType::top ? "T" : "S";
    graph.views.push_back(GraphView{id, type});
  }
  graph.entities = std::move(entities);
  return graph;
}

std::vector<GraphEntity> rectangleLines(const std::string& view, double x0, double y0, double w,
                                        double h) {
  // Ids are the view plus "L1" to "L4", for example "FL1" to "FL4" and "TL1" to "TL4", so
  // rectangles in different views never share ids.
  const std::string p = view + "L";
  return {line(p + "1", view, x0, y0, x0 + w, y0), line(p + "2", view, x0 + w, y0, x0 + w, y0 + h),
          line(p + "3", view, x0 + w, y0 + h, x0, y0 + h), line(p + "4", view, x0, y0 + h, x0, y0)};
}

DimensionGraph plateGraph(double w, double h, double t, std::vector<GraphEntity> front_extra) {
  std::vector<GraphEntity> entities = rectangleLines("F", 0.0, 0.0, w, h);
  for (GraphEntity& e : front_extra) {
    entities.push_back(std::move(e));
  }
  for (GraphEntity& e : rectangleLines("T", 0.0, 0.0, w, t)) {
    entities.push_back(std::move(e));
  }
  return graphOf(PartClass::prismatic, {ViewType::front, ViewType::top}, std::move(entities));
}

DimensionGraph flangeGraph(double cx, double cy, double r, double t,
                           std::vector<GraphEntity> front_extra) {
  // The outer circle goes first, the position the tests rely on when the order of the outer
  // profile matters.
  std::vector<GraphEntity> entities{circle("C_outer", "F", cx, cy, r)};
  for (GraphEntity& e : front_extra) {
    entities.push_back(std::move(e));
  }
  // The side rectangle spans y from -r to r, so its height equals the outer diameter 2r, which the
  // builder cross-checks against the front circle. Its width t is the thickness.
  for (GraphEntity& e : rectangleLines("S", 0.0, -r, t, 2.0 * r)) {
    entities.push_back(std::move(e));
  }
  return graphOf(PartClass::revolve, {ViewType::front, ViewType::side}, std::move(entities));
}

DimensionGraph holedPlateGraph() {
  return plateGraph(20.0, 10.0, 4.0,
                    {circle("H1", "F", 5.0, 5.0, 1.5), circle("H2", "F", 14.0, 4.0, 2.5)});
}

}  // namespace ravo::test_support

/*
 * Turns a DimensionGraph into JSON text by building an ordered_json tree and dumping it once.
 * ordered_json keeps keys in the order they are assigned, so the output order is the assignment
 * order below, not sorted order. entityToJson and constraintToJson each build one array element,
 * and dimensionGraphToJson assembles the root from them.
 */
#include "graph/graph_writer.h"

#include <nlohmann/json.hpp>

namespace ravo {
namespace {

using nlohmann::ordered_json;

// Graph numbers are always stored as doubles, so integral values keep ".0".
ordered_json point(const Point2& p) { return ordered_json::array({p.x, p.y}); }

// Writes id, type and view_id first, then only the keys of the entity's kind. The type picks the
// variant alternative read with std::get, which throws std::bad_variant_access if the geometry
// held is of another kind.
ordered_json entityToJson(const GraphEntity& entity) {
  ordered_json object;
  object["id"] = entity.id;
  object["type"] = entityTypeName(entity.type);
  object["view_id"] = entity.view_id;
  switch (entity.type) {
    case EntityType::line: {
      const auto& line = std::get<LineGeometry>(entity.geometry);
      object["start"] = point(line.start);
      object["end"] = point(line.end);
      break;
    }
    case EntityType::arc: {
      const auto& arc = std::get<ArcGeometry>(entity.geometry);
      object["center"] = point(arc.center);
      object["radius"] = arc.radius;
      object["start_angle_deg"] = arc.start_angle_deg;
      object["end_angle_deg"] = arc.end_angle_deg;
      break;
    }
    case EntityType::circle: {
      const auto& circle = std::get<CircleGeometry>(entity.geometry);
      object["center"] = point(circle.center);
      object["radius"] = circle.radius;
      break;
    }
  }
  return object;
}

ordered_json constraintToJson(const GraphConstraint& constraint) {
  ordered_json object;
  object["id"] = constraint.id;
  object["type"] = constraintTypeName(constraint.type);
  object["entity_ids"] = constraint.entity_ids;
  object["value"] = constraint.value;
  object["confidence"] = constraint.confidence;
  const SourceBox& box = constraint.source_bbox;
  // Four numbers in the order x, y, width, height, the order the reader takes them back.
  object["source_bbox"] = ordered_json::array({box.x, box.y, box.width, box.height});
  // An absent display_name writes no key at all, never a null.
  if (constraint.display_name) object["display_name"] = *constraint.display_name;
  return object;
}

}  // namespace

std::string dimensionGraphToJson(const DimensionGraph& graph) {
  ordered_json root;
  root["units"] = graph.units;
  root["part_class"] = partClassName(graph.part_class);
  ordered_json views = ordered_json::array();
  for (const GraphView& view : graph.views) {
    ordered_json object;
    object["id"] = view.id;
    object["type"] = viewTypeName(view.type);
    views.push_back(std::move(object));
  }
  root["views"] = std::move(views);
  ordered_json entities = ordered_json::array();
  for (const GraphEntity& entity : graph.entities) entities.push_back(entityToJson(entity));
  root["entities"] = std::move(entities);
  ordered_json constraints = ordered_json::array();
  for (const GraphConstraint& constraint : graph.constraints) {
    constraints.push_back(constraintToJson(constraint));
  }
  root["constraints"] = std::move(constraints);
  // dump(2) indents by two spaces, and the appended newline is the single final newline of the
  // text.
  return root.dump(2) + "\n";
}

}  // namespace ravo

/*
 * Reads a dimension graph from JSON text or a file into a DimensionGraph, checking shape, ranges
 * and cross-references and throwing on the first problem. Each error carries a context such as
 * "entities[3]" or a constraint id. dimensionGraphFromJson reads views, then entities, then
 * constraints, and each section checks its ids against those read before it. Only once all
 * constraints are held does it compare each single-entity constraint's value with its entity's
 * geometry. That comparison lets a mismatch pass when another length or radial constraint on the
 * same entity already disagrees with it. parseDimensionGraph turns every failure into one
 * runtime_error naming the source.
 */
#include "graph/graph_reader.h"

#include <cmath>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "graph/json_checks.h"
#include "graph/json_text.h"
#include "platform/files.h"

namespace ravo {
namespace {

using nlohmann::json;

// Absolute tolerance in millimetres for comparing constraint values with geometry and with each
// other; differences up to 1e-9 count as equal.
constexpr double kTolerance = 1e-9;

// The message writes the limit without a fraction ("within 1000000").
static_assert(kMaxGraphMagnitude ==
              static_cast<double>(static_cast<long long>(kMaxGraphMagnitude)));

std::string magnitudeSuffix() {
  return " must be within " + std::to_string(static_cast<long long>(kMaxGraphMagnitude)) +
         " in magnitude";
}

// True for values past the limit in either sign; a value exactly at the limit passes.
bool beyondMagnitude(double value) { return std::abs(value) > kMaxGraphMagnitude; }

// Builds the context used in messages, e.g. prefix "views" and index 2 give "views[2]".
std::string indexed(std::string_view prefix, std::size_t index) {
  return std::string(prefix) + "[" + std::to_string(index) + "]";
}

std::string inQuotes(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result.append(1, '\'').append(text).append(1, '\'');
  return result;
}

// Tries each value from 0 to N-1 through the name function and returns the first whose name equals
// the text exactly, so matching is case-sensitive. N must equal the enum's value count; e.g. "top"
// with N = 4 yields ViewType::top after one miss.
template <typename Enum, std::size_t N>
std::optional<Enum> enumByName(std::string_view text, std::string_view (*nameOf)(Enum)) {
  for (std::uint32_t value = 0; value < N; ++value) {
    const auto candidate = static_cast<Enum>(value);
    if (nameOf(candidate) == text) return candidate;
  }
  return std::nullopt;
}

// Checks run in the order array, two numbers, finite, within the limit, so the message names the
// first rule broken.
Point2 readPoint(const json& value, const std::string& context) {
  if (!value.is_array()) throwContextError(context, "expected an array");
  if (value.size() != 2 || !value[0].is_number() || !value[1].is_number()) {
    throwContextError(context, "expected [x, y] with two numbers");
  }
  const Point2 point{value[0].get<double>(), value[1].get<double>()};
  if (!std::isfinite(point.x) || !std::isfinite(point.y)) {
    throwContextError(context, "coordinates must be finite");
  }
  if (beyondMagnitude(point.x) || beyondMagnitude(point.y)) {
    throwContextError(context, "coordinates" + magnitudeSuffix());
  }
  return point;
}

// Unlike points, the box has no magnitude limit and x and y may be negative; only width and height
// must not be below zero, and zero itself is accepted.
SourceBox readSourceBox(const json& value, const std::string& context) {
  if (!value.is_array()) throwContextError(context, "expected an array");
  if (value.size() != 4) throwContextError(context, "expected [x, y, width, height]");
  double parts[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    if (!value[i].is_number() || !std::isfinite(value[i].get<double>())) {
      throwContextError(context, "all components must be finite numbers");
    }
    parts[i] = value[i].get<double>();
  }
  if (parts[2] < 0.0 || parts[3] < 0.0) {
    throwContextError(context, "width and height must be non-negative");
  }
  return SourceBox{parts[0], parts[1], parts[2], parts[3]};
}

// Both keys are required and no others are allowed; a type text outside the four view names is
// refused with the text quoted.
GraphView readView(const json& value, std::size_t index) {
  const std::string context = indexed("views", index);
  requireExactKeys(value, {"id", "type"}, {"id", "type"}, context);
  GraphView view;
  view.id = requireNonEmptyString(value, "id", context);
  const std::string type = requireNonEmptyString(value, "type", context);
  const auto parsed = enumByName<ViewType, 4>(type, viewTypeName);
  if (!parsed) throwContextError(context, "unknown view type " + inQuotes(type));
  view.type = *parsed;
  return view;
}

// Reads a required number and refuses it past the magnitude limit, naming the key in the message.
double readBoundedNumber(const json& value, std::string_view key, const std::string& context) {
  const double number = requireNumberField(value, key, context);
  if (beyondMagnitude(number)) {
    throwContextError(context, "field '" + std::string(key) + "'" + magnitudeSuffix());
  }
  return number;
}

// Shared by arcs and circles, which refuse a radius the same way.
double readRadius(const json& value, const std::string& context) {
  const double radius = readBoundedNumber(value, "radius", context);
  if (radius <= 0.0) throwContextError(context, "radius must be positive");
  return radius;
}

// The 'type' field must be a string before anything else is checked, because it selects which key
// set the entity must have.
GraphEntity readEntity(const json& value, std::size_t index) {
  const std::string context = indexed("entities", index);
  if (!value.is_object()) throwContextError(context, "expected an object");
  const auto typeField = value.find("type");
  if (typeField == value.end() || !typeField->is_string()) {
    throwContextError(context, "field 'type' must be a string");
  }
  // Malformed ids are reported before the type text is judged; absent ones
  // are left to the key-set check of the type.
  if (value.contains("id")) requireNonEmptyString(value, "id", context);
  if (value.contains("view_id")) requireNonEmptyString(value, "view_id", context);

  const std::string& type = typeField->get_ref<const std::string&>();
  GraphEntity entity;
  if (type == "line") {
    requireExactKeys(value, {"id", "type", "view_id", "start", "end"},
                     {"id", "type", "view_id", "start", "end"}, context);
    LineGeometry line;
    line.start = readPoint(value["start"], context + ".start");
    line.end = readPoint(value["end"], context + ".end");
    // Exact equality only: endpoints differing by any amount pass, which keeps the
    // distinct-endpoint rule of LineGeometry.
    if (line.start.x == line.end.x && line.start.y == line.end.y) {
      throwContextError(context, "line endpoints must be distinct");
    }
    entity.type = EntityType::line;
    entity.geometry = line;
  } else if (type == "circle") {
    requireExactKeys(value, {"id", "type", "view_id", "center", "radius"},
                     {"id", "type", "view_id", "center", "radius"}, context);
    CircleGeometry circle;
    // For circles the radius is checked before the center, so a bad radius is reported first.
    circle.radius = readRadius(value, context);
    circle.center = readPoint(value["center"], context + ".center");
    entity.type = EntityType::circle;
    entity.geometry = circle;
  } else if (type == "arc") {
    requireExactKeys(
        value, {"id", "type", "view_id", "center", "radius", "start_angle_deg", "end_angle_deg"},
        {"id", "type", "view_id", "center", "radius", "start_angle_deg", "end_angle_deg"}, context);
    ArcGeometry arc;
    // Unlike circles, the arc checks its radius and both angles for magnitude before testing the
    // radius sign, so an out-of-range angle is reported ahead of a non-positive radius.
    const double radius = readBoundedNumber(value, "radius", context);
    arc.start_angle_deg = readBoundedNumber(value, "start_angle_deg", context);
    arc.end_angle_deg = readBoundedNumber(value, "end_angle_deg", context);
    if (radius <= 0.0) throwContextError(context, "radius must be positive");
    arc.radius = radius;
    // Angles are compared as given, not reduced to one turn, so 0 and 360 count as distinct.
    if (arc.start_angle_deg == arc.end_angle_deg) {
      throwContextError(context, "arc angles must be distinct");
    }
    arc.center = readPoint(value["center"], context + ".center");
    entity.type = EntityType::arc;
    entity.geometry = arc;
  } else {
    throwContextError(context, "unknown entity type " + inQuotes(type));
  }
  // Both keys are present by the key-set check and were already checked as non-empty strings, so
  // these reads cannot fail.
  entity.id = value["id"].get<std::string>();
  entity.view_id = value["view_id"].get<std::string>();
  return entity;
}

// display_name is the only optional key. The type text is matched against constraint names only
// after entity_ids, confidence and display_name pass, so those errors are reported first.
GraphConstraint readConstraint(const json& value, std::size_t index) {
  const std::string context = indexed("constraints", index);
  requireExactKeys(
      value, {"id", "type", "entity_ids", "value", "confidence", "source_bbox"},
      {"id", "type", "entity_ids", "value", "confidence", "source_bbox", "display_name"}, context);
  GraphConstraint constraint;
  constraint.id = requireNonEmptyString(value, "id", context);
  const std::string type = requireNonEmptyString(value, "type", context);

  const json& ids = value["entity_ids"];
  if (!ids.is_array()) throwContextError(context + ".entity_ids", "expected an array");
  if (ids.empty()) throwContextError(context, "entity_ids must not be empty");
  // Ids keep their JSON order, which matters for angles; repeated ids are not refused here.
  for (const json& id : ids) {
    if (!id.is_string() || id.get_ref<const std::string&>().empty()) {
      throwContextError(context, "entity_ids must contain non-empty strings");
    }
    constraint.entity_ids.push_back(id.get<std::string>());
  }

  constraint.confidence = requireNumberField(value, "confidence", context);
  // Both ends are inclusive, so 0 and 1 pass.
  if (constraint.confidence < 0.0 || constraint.confidence > 1.0) {
    throwContextError(context, "confidence must be in [0, 1]");
  }
  if (value.contains("display_name")) {
    constraint.display_name = requireNonEmptyString(value, "display_name", context);
  }
  const auto parsed = enumByName<ConstraintType, 8>(type, constraintTypeName);
  if (!parsed) throwContextError(context, "unknown constraint type " + inQuotes(type));
  constraint.type = *parsed;
  constraint.value = readBoundedNumber(value, "value", context);
  constraint.source_bbox = readSourceBox(value["source_bbox"], context + ".source_bbox");
  return constraint;
}

bool isRadial(ConstraintType type) {
  return type == ConstraintType::diameter || type == ConstraintType::radius;
}

// Diameters compare as radii.
double radialValue(const GraphConstraint& constraint) {
  // Example: a diameter of 20 and a radius of 10 both yield 10, so they agree.
  return constraint.type == ConstraintType::diameter ? constraint.value / 2.0 : constraint.value;
}

}  // namespace

// Reports whether another single-entity constraint on the same entity disagrees with this one.
// Distances are compared only with distances, while diameters and radii are compared with each
// other as radii. Others are skipped by id, so the constraint passed in never conflicts with
// itself. Example: diameter 20 and radius 12 on one circle give 10 against 12, a conflict.
// Constraints naming several entities, or of other types, never conflict.
bool hasConflictingConstraint(const std::vector<GraphConstraint>& constraints,
                              const GraphConstraint& constraint) {
  if (constraint.entity_ids.size() != 1) return false;
  const bool distance = constraint.type == ConstraintType::distance;
  if (!distance && !isRadial(constraint.type)) return false;
  for (const GraphConstraint& other : constraints) {
    if (other.id == constraint.id || other.entity_ids.size() != 1 ||
        other.entity_ids.front() != constraint.entity_ids.front()) {
      continue;
    }
    const bool compatible =
        distance ? other.type == ConstraintType::distance : isRadial(other.type);
    if (compatible && std::abs(radialValue(other) - radialValue(constraint)) > kTolerance) {
      return true;
    }
  }
  return false;
}

namespace {

// The entity lookup is passed in so that the reader can use its index.
void checkConsistencyWith(const std::vector<GraphConstraint>& constraints,
                          const GraphConstraint& constraint,
                          const std::function<const GraphEntity&(const std::string&)>& entityOf) {
  // Errors from here use the constraint id as their context.
  const std::string& context = constraint.id;
  if (isRadial(constraint.type) && constraint.entity_ids.size() != 1) {
    throwContextError(context, "diameter and radius constraints require exactly one entity");
  }
  // Constraints naming several entities get no geometry check.
  if (constraint.entity_ids.size() != 1) return;
  const GraphEntity& entity = entityOf(constraint.entity_ids.front());
  // A mismatch with geometry counts only when no other constraint on the entity already disagrees
  // with this one.
  const auto contradicts = [&](double measured) {
    return std::abs(measured - constraint.value) > kTolerance &&
           !hasConflictingConstraint(constraints, constraint);
  };

  switch (constraint.type) {
    case ConstraintType::distance:
      // Distances on arcs or circles are accepted unchecked; for a line the length is the endpoint
      // distance, e.g. (0,0) to (3,4) gives 5.
      if (entity.type == EntityType::line) {
        const auto& line = std::get<LineGeometry>(entity.geometry);
        const double length = std::hypot(line.end.x - line.start.x, line.end.y - line.start.y);
        if (contradicts(length)) {
          throwContextError(context, "distance value contradicts referenced line length");
        }
      }
      break;
    case ConstraintType::diameter:
      if (entity.type != EntityType::circle) {
        throwContextError(context, "diameter must reference a circle");
      }
      // Compared with twice the circle radius, so a radius-10 circle needs a value of 20.
      if (contradicts(2.0 * std::get<CircleGeometry>(entity.geometry).radius)) {
        throwContextError(context, "diameter value contradicts referenced circle");
      }
      break;
    case ConstraintType::radius: {
      double radius = 0.0;
      if (entity.type == EntityType::circle) {
        radius = std::get<CircleGeometry>(entity.geometry).radius;
      } else if (entity.type == EntityType::arc) {
        radius = std::get<ArcGeometry>(entity.geometry).radius;
      } else {
        throwContextError(context, "radius must reference a circle or arc");
      }
      if (contradicts(radius)) {
        throwContextError(context, "radius value contradicts referenced entity");
      }
      break;
    }
    // Angle and the relational types pass without a geometry check.
    default:
      break;
  }
}

}  // namespace

// Finds entities by a linear scan of the graph, for checking one constraint against an already
// built graph; an id the graph lacks throws logic_error.
void checkConstraintConsistency(const DimensionGraph& graph, const GraphConstraint& constraint) {
  checkConsistencyWith(graph.constraints, constraint,
                       [&](const std::string& id) -> const GraphEntity& {
                         for (const GraphEntity& entity : graph.entities) {
                           if (entity.id == id) return entity;
                         }
                         throw std::logic_error("Constraint '" + constraint.id +
                                                "' names an entity the graph does not hold");
                       });
}

DimensionGraph dimensionGraphFromJson(const json& document) {
  const auto rootKeys = {std::string_view("units"), std::string_view("part_class"),
                         std::string_view("views"), std::string_view("entities"),
                         std::string_view("constraints")};
  requireExactKeys(document, rootKeys, rootKeys, "root");
  DimensionGraph graph;
  graph.units = requireNonEmptyString(document, "units", "root");
  // Checked before part_class and the sections, so a wrong unit is reported first.
  if (graph.units != "mm") throwContextError("root", "M1 supports units 'mm' only");
  const std::string partClass = requireNonEmptyString(document, "part_class", "root");
  // All three sections must be arrays; entities and constraints may be empty, views may not.
  for (const char* key : {"views", "entities", "constraints"}) {
    if (!document[key].is_array()) throwContextError(key, "expected an array");
  }
  if (document["views"].empty()) throwContextError("views", "must not be empty");
  const auto parsedClass = enumByName<PartClass, 2>(partClass, partClassName);
  if (!parsedClass) throwContextError("root", "unknown part_class " + inQuotes(partClass));
  graph.part_class = *parsedClass;

  std::set<std::string> viewIds;
  // Each view type may appear once, so a graph holds at most four views.
  std::set<ViewType> viewTypes;
  const json& views = document["views"];
  for (std::size_t i = 0; i < views.size(); ++i) {
    GraphView view = readView(views[i], i);
    if (!viewIds.insert(view.id).second) {
      throwContextError("views", "duplicate id " + inQuotes(view.id));
    }
    if (!viewTypes.insert(view.type).second) {
      throwContextError("views", "duplicate type " + inQuotes(viewTypeName(view.type)));
    }
    graph.views.push_back(std::move(view));
  }

  std::unordered_map<std::string, std::size_t> entityIndex;
  const json& entities = document["entities"];
  for (std::size_t i = 0; i < entities.size(); ++i) {
    GraphEntity entity = readEntity(entities[i], i);
    // The view check runs before the duplicate check, so a repeated id that also names an unknown
    // view is reported as the view error.
    if (!viewIds.contains(entity.view_id)) {
      throwContextError(entity.id, "unknown view_id " + inQuotes(entity.view_id));
    }
    // Maps each entity id to its position in graph.entities, for the reference and consistency
    // checks below.
    if (!entityIndex.emplace(entity.id, graph.entities.size()).second) {
      throwContextError("entities", "duplicate id " + inQuotes(entity.id));
    }
    graph.entities.push_back(std::move(entity));
  }

  std::set<std::string> constraintIds;
  const json& constraints = document["constraints"];
  for (std::size_t i = 0; i < constraints.size(); ++i) {
    GraphConstraint constraint = readConstraint(constraints[i], i);
    if (!constraintIds.insert(constraint.id).second) {
      throwContextError("constraints", "duplicate id " + inQuotes(constraint.id));
    }
    for (const std::string& entityId : constraint.entity_ids) {
      if (!entityIndex.contains(entityId)) {
        throwContextError(constraint.id, "unknown entity id " + inQuotes(entityId));
      }
    }
    graph.constraints.push_back(std::move(constraint));
  }

  // Runs only after every constraint is stored, because the conflict test compares against
  // constraints that come later in the list.
  for (const GraphConstraint& constraint : graph.constraints) {
    checkConsistencyWith(graph.constraints, constraint,
                         [&](const std::string& id) -> const GraphEntity& {
                           // at cannot throw here: every id was confirmed in the index while
                           // reading constraints.
                           return graph.entities[entityIndex.at(id)];
                         });
  }
  return graph;
}

// Any std::exception from parsing or checking, logic_error included, is rethrown as runtime_error
// prefixed with the given name.
DimensionGraph parseDimensionGraph(std::string_view text, std::string_view name) {
  try {
    return dimensionGraphFromJson(parseJsonText(text));
  } catch (const std::exception& error) {
    throw std::runtime_error("DimensionGraph '" + std::string(name) +
                             "' is invalid: " + error.what());
  }
}

// Returns only the graph, dropping the file text.
DimensionGraph readDimensionGraphFile(const std::filesystem::path& path) {
  return readDimensionGraphFileWithText(path).graph;
}

// Keeps the raw file text alongside the graph. The path string serves as the name in every error
// message.
DimensionGraphFile readDimensionGraphFileWithText(const std::filesystem::path& path) {
  DimensionGraphFile file;
  file.text = platform::readWholeFile(path, {"Cannot open DimensionGraph file: " + path.string(),
                                             "Cannot read DimensionGraph file: " + path.string()});
  file.graph = parseDimensionGraph(file.text, path.string());
  return file;
}

}  // namespace ravo

#pragma once
// The drawing graph: one dimensioned drawing's views, entities and constraints.
// Plain values throughout: copied and moved freely, no shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ravo {

// Numeric values are fixed: they order views and types wherever the system
// sorts or indexes by them, and EntityType equals the EntityGeometry index.
enum class PartClass : std::uint32_t { prismatic = 0, revolve = 1 };
enum class ViewType : std::uint32_t { front = 0, top = 1, side = 2, section = 3 };
enum class EntityType : std::uint32_t { line = 0, arc = 1, circle = 2 };
enum class ConstraintType : std::uint32_t {
  distance = 0,
  diameter = 1,
  radius = 2,
  angle = 3,
  coincident = 4,
  parallel = 5,
  perpendicular = 6,
  symmetric = 7,
};

// Millimetres, always finite.
struct Point2 {
  double x = 0.0;
  double y = 0.0;
};

// start and end are never exactly equal in a graph that passed the reader.
struct LineGeometry {
  Point2 start;
  Point2 end;
};

// Angles in degrees, unbounded; start and end never exactly equal.
struct ArcGeometry {
  Point2 center;
  double radius = 0.0;
  double start_angle_deg = 0.0;
  double end_angle_deg = 0.0;
};

struct CircleGeometry {
  Point2 center;
  double radius = 0.0;
};

// Alternative order line, arc, circle: the index is the EntityType value.
using EntityGeometry = std::variant<LineGeometry, ArcGeometry, CircleGeometry>;

// Pixels of the source drawing; width and height at least 0.
struct SourceBox {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

struct GraphView {
  std::string id;
  ViewType type = ViewType::front;
};

struct GraphEntity {
  std::string id;
  EntityType type = EntityType::line;
  std::string view_id;
  EntityGeometry geometry;
};

struct GraphConstraint {
  std::string id;
  ConstraintType type = ConstraintType::distance;
  // Order matters: an angle's first and second line.
  std::vector<std::string> entity_ids;
  double value = 0.0;
  double confidence = 0.0;
  SourceBox source_bbox;
  std::optional<std::string> display_name;
};

// A constraint's position in `constraints` is significant: the constraint
// analysis numbers solver constraints from it.
struct DimensionGraph {
  std::string units;
  PartClass part_class = PartClass::prismatic;
  std::vector<GraphView> views;
  std::vector<GraphEntity> entities;
  std::vector<GraphConstraint> constraints;
};

// Names as used in JSON and messages. Static text; an out-of-range value
// throws std::logic_error "Unknown <Enum> value".
std::string_view partClassName(PartClass value);
std::string_view viewTypeName(ViewType value);
std::string_view entityTypeName(EntityType value);
std::string_view constraintTypeName(ConstraintType value);

}  // namespace ravo

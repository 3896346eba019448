#pragma once
// What a completion proposal is about: the graph entity a missing dimension's
// name designates, its drawn size, and the constraints a conflict group
// names. Pure functions of the graph; returned references point into it and
// live as long as the graph is not changed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

enum class DimensionKind : std::uint32_t { length = 0, diameter = 1, radius = 2 };

struct NamedDimensionTarget {
  std::string entity_id;
  DimensionKind dimension_kind = DimensionKind::length;
  // The type of the dimension that would complete it.
  ConstraintType constraint_type = ConstraintType::distance;
};

// The first entity with that id; none throws std::invalid_argument
// "Completion target entity does not exist".
const GraphEntity& findTargetEntity(const DimensionGraph& graph, std::string_view entity_id);

// A line's length, a circle's diameter or an arc's radius; none for another
// pairing, or when the size is not finite and greater than 0.
std::optional<double> measuredEntitySize(const GraphEntity& entity, DimensionKind kind);

// "<id>.length" on a line, "<id>.diameter" on a circle, "<id>.radius" on an
// arc. None for another suffix, an empty id (without looking at the
// entities) or an entity of another type; an id that names no entity throws
// as findTargetEntity does.
std::optional<NamedDimensionTarget> resolveNamedMissingDof(const DimensionGraph& graph,
                                                           std::string_view name);

// The first constraint with each id, in the order of the ids; an id with no
// constraint throws std::runtime_error "Named conflicting constraint is
// absent".
std::vector<std::reference_wrapper<const GraphConstraint>> resolveNamedConflictingConstraints(
    const DimensionGraph& graph, const std::vector<std::string>& ids);

}  // namespace ravo

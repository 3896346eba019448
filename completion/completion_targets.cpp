/*
 * Ties completion targets back to the dimension graph. It finds an entity by id, measures the
 * drawn size that a length, diameter or radius reads, and splits an "<id>.<kind>" name into the
 * entity and the constraint type that would dimension it. It also resolves the constraint ids of a
 * conflict group. resolveNamedMissingDof goes through findTargetEntity, so an id that names no
 * entity surfaces as that exception rather than as none. The lookups scan the graph's vectors from
 * the front and keep no state between calls.
 */
#include "completion/completion_targets.h"

#include <cmath>
#include <stdexcept>

namespace ravo {
namespace {

std::optional<double> positiveFinite(double size) {
  // The negated comparison sends zero, negatives and NaN to none, and the isfinite test also drops
  // infinities.
  if (!std::isfinite(size) || !(size > 0.0)) return std::nullopt;
  return size;
}

bool endsWith(std::string_view text, std::string_view suffix) {
  // The length check comes first so the substr start cannot wrap below zero. An empty suffix
  // matches any text.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

const GraphEntity& findTargetEntity(const DimensionGraph& graph, std::string_view entity_id) {
  // This is a linear scan, so if ids repeat, the earliest entity in graph order wins.
  for (const GraphEntity& entity : graph.entities) {
    if (entity.id == entity_id) return entity;
  }
  throw std::invalid_argument("Completion target entity does not exist");
}

std::optional<double> measuredEntitySize(const GraphEntity& entity, DimensionKind kind) {
  // Each branch reads the variant alternative that the entity type implies. For example, a line
  // from (0,0) to (3,4) measures 5, while a zero-length line measures 0 and so gives none. A
  // circle of radius 5 gives a diameter of 10.
  if (kind == DimensionKind::length && entity.type == EntityType::line) {
    const auto& line = std::get<LineGeometry>(entity.geometry);
    return positiveFinite(std::hypot(line.end.x - line.start.x, line.end.y - line.start.y));
  }
  if (kind == DimensionKind::diameter && entity.type == EntityType::circle) {
    return positiveFinite(2.0 * std::get<CircleGeometry>(entity.geometry).radius);
  }
  if (kind == DimensionKind::radius && entity.type == EntityType::arc) {
    return positiveFinite(std::get<ArcGeometry>(entity.geometry).radius);
  }
  return std::nullopt;
}

std::optional<NamedDimensionTarget> resolveNamedMissingDof(const DimensionGraph& graph,
                                                           std::string_view name) {
  struct Suffix {
    std::string_view text;
    DimensionKind kind;
    ConstraintType constraint;
    EntityType entity;
  };
  // None of these texts ends another, so at most one suffix can match a given name.
  static constexpr Suffix kSuffixes[] = {
      {".length", DimensionKind::length, ConstraintType::distance, EntityType::line},
      {".diameter", DimensionKind::diameter, ConstraintType::diameter, EntityType::circle},
      {".radius", DimensionKind::radius, ConstraintType::radius, EntityType::arc},
  };
  for (const Suffix& suffix : kSuffixes) {
    if (!endsWith(name, suffix.text)) continue;
    // Stripping the suffix from "L3.length" (9 characters) leaves the first 2, giving the id "L3".
    const std::string_view id = name.substr(0, name.size() - suffix.text.size());
    // A bare suffix such as ".radius" is turned down here, before any entity lookup can throw.
    if (id.empty()) return std::nullopt;
    const GraphEntity& entity = findTargetEntity(graph, id);
    // A matched suffix on the wrong entity type returns none at once; later suffixes are not
    // tried.
    if (entity.type != suffix.entity) return std::nullopt;
    return NamedDimensionTarget{std::string(id), suffix.kind, suffix.constraint};
  }
  return std::nullopt;
}

std::vector<std::reference_wrapper<const GraphConstraint>> resolveNamedConflictingConstraints(
    const DimensionGraph& graph, const std::vector<std::string>& ids) {
  std::vector<std::reference_wrapper<const GraphConstraint>> members;
  members.reserve(ids.size());
  // The output follows the order of ids, and a repeated id yields the same constraint twice.
  for (const std::string& id : ids) {
    const GraphConstraint* found = nullptr;
    for (const GraphConstraint& constraint : graph.constraints) {
      if (constraint.id == id) {
        found = &constraint;
        break;
      }
    }
    // One absent id aborts the whole lookup, so no partial list is ever returned.
    if (found == nullptr) throw std::runtime_error("Named conflicting constraint is absent");
    members.emplace_back(*found);
  }
  return members;
}

}  // namespace ravo

/*
 * Reads a drawing scale off the dimensions already present. constraintScaleRatio pairs a
 * constraint type with its entity type through measuredKind, measures the entity with
 * measuredEntitySize and divides the value by that size. verifiedDrawingScale gathers these ratios
 * over all constraints and keeps their median only if every ratio lies within tolerance of it.
 * Constraints that yield no ratio are skipped, but one that names an absent entity throws out of
 * the whole scan.
 */
#include "completion/drawing_scale.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "completion/completion_targets.h"

namespace ravo {
namespace {

constexpr double kRelativeTolerance = 0.02;
constexpr double kToleranceFloor = 1e-9;

bool positiveFinite(double number) { return std::isfinite(number) && number > 0.0; }

// The size a dimension of this type measures on this entity, if it is one
// the scale may be read from.
std::optional<DimensionKind> measuredKind(ConstraintType constraint, EntityType entity) {
  if (constraint == ConstraintType::distance && entity == EntityType::line) {
    return DimensionKind::length;
  }
  if (constraint == ConstraintType::diameter && entity == EntityType::circle) {
    return DimensionKind::diameter;
  }
  if (constraint == ConstraintType::radius && entity == EntityType::arc) {
    return DimensionKind::radius;
  }
  return std::nullopt;
}

}  // namespace

std::optional<double> constraintScaleRatio(const DimensionGraph& graph,
                                           const GraphConstraint& constraint) {
  // This is checked before the lookup, so multi-entity dimensions and non-positive values never
  // reach findTargetEntity.
  if (constraint.entity_ids.size() != 1 || !positiveFinite(constraint.value)) return std::nullopt;
  const GraphEntity& entity = findTargetEntity(graph, constraint.entity_ids.front());
  const std::optional<DimensionKind> kind = measuredKind(constraint.type, entity.type);
  if (!kind) return std::nullopt;
  const std::optional<double> size = measuredEntitySize(entity, *kind);
  if (!size) return std::nullopt;
  // For example, a distance of 10 on a line drawn 5 long gives a ratio of 2.
  const double ratio = constraint.value / *size;
  // A huge value over a tiny drawn size can overflow to infinity; such a ratio is dropped.
  if (!positiveFinite(ratio)) return std::nullopt;
  return ratio;
}

DrawingScale verifiedDrawingScale(const DimensionGraph& graph) {
  std::vector<double> ratios;
  for (const GraphConstraint& constraint : graph.constraints) {
    if (const std::optional<double> ratio = constraintScaleRatio(graph, constraint)) {
      ratios.push_back(*ratio);
    }
  }
  // A single ratio has nothing to agree with, so the default unverified scale, with 0 units, is
  // returned.
  if (ratios.size() < 2) return {};
  std::sort(ratios.begin(), ratios.end());
  // For an even count this is the upper of the two middle values.
  const double median = ratios[ratios.size() / 2];
  // A median of 2 allows 0.04, so 1.96 to 2.04 pass. The 1e-9 floor only wins for medians below
  // 5e-8.
  const double tolerance = std::max(std::abs(median) * kRelativeTolerance, kToleranceFloor);
  for (double ratio : ratios) {
    // The negation also rejects a NaN difference. One ratio outside the tolerance discards the
    // whole scale.
    if (!(std::abs(ratio - median) <= tolerance)) return {};
  }
  return {true, median};
}

}  // namespace ravo

/*
 * Ranks the members of a conflict group. evidenceWeight turns each constraint into a number, and
 * conflictChoiceOrder compares two of those numbers, with ids breaking exact ties.
 */
#include "completion/conflict_ranking.h"

#include <cmath>

namespace ravo {
namespace {

constexpr double kLocatedTextBonus = 0.05;

}  // namespace

double evidenceWeight(const GraphConstraint& constraint) {
  const SourceBox& box = constraint.source_bbox;
  const bool located = std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) &&
                       std::isfinite(box.height) && box.width > 0.0 && box.height > 0.0;
  // A located 0.9 weighs 0.95. A box with a NaN coordinate or zero width earns no bonus and stays
  // at 0.9.
  return located ? constraint.confidence + kLocatedTextBonus : constraint.confidence;
}

bool conflictChoiceOrder(const GraphConstraint& a, const GraphConstraint& b) {
  const double weight_a = evidenceWeight(a);
  const double weight_b = evidenceWeight(b);
  if (weight_a == weight_b) return a.id < b.id;
  return weight_a > weight_b;
}

}  // namespace ravo

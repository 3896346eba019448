/*
 * Turns a dimension graph and its constraint analysis into a completion plan. The drawing scale is
 * worked out once and shared by every missing-dimension proposal. Each named missing dimension
 * becomes a "missing-<n>" proposal, and each conflict group becomes a "conflict-<n>" proposal,
 * numbered from 1 in analysis order. A missing dimension gets a suggested value only when the
 * scale is verified and its entity has a measured size. A conflict proposal ranks the group's
 * members and prefers the top one only when its evidence weight clearly beats the runner-up's. The
 * graph is only read, and the analysis is moved into the plan last.
 */
#include "completion/completion_planner.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "completion/completion_targets.h"
#include "completion/conflict_ranking.h"
#include "completion/drawing_scale.h"

namespace ravo {
namespace {

// The top weight must exceed the second by more than this to count as unique: 0.8 against 0.8 -
// 1e-10 counts as tied, so no preference is offered.
constexpr double kPreferenceMargin = 1e-9;

constexpr const char* kScaledSuggestion =
    "named missing DOF uses verified scale times visible geometry size";
constexpr const char* kNoSuggestion =
    "named missing DOF has no independently verified scale and visible size";
constexpr const char* kPreferred =
    "unique highest evidence weight is preferred; user approval is still required";
constexpr const char* kTied =
    "conflicting constraints have tied evidence weight; no preference is offered";

// A name the analysis emitted must resolve to a target; if it does not, the analysis and graph
// disagree and this throws. For example, a size of 12.5 drawn units at 2.0 units per drawn unit
// suggests 25.0.
CompletionProposal missingProposal(const DimensionGraph& graph, const DrawingScale& scale,
                                   const std::string& name, std::size_t index) {
  const std::optional<NamedDimensionTarget> target = resolveNamedMissingDof(graph, name);
  if (!target)
    throw std::logic_error("Constraint analysis emitted an unsupported named missing DOF");
  const std::optional<double> size =
      measuredEntitySize(findTargetEntity(graph, target->entity_id), target->dimension_kind);
  const bool usable = scale.verified && size.has_value();

  CompletionProposal proposal;
  proposal.proposal_id = "missing-" + std::to_string(index + 1);
  proposal.kind = CompletionProposalKind::missing_dimension;
  proposal.named_target = name;
  proposal.entity_id = target->entity_id;
  // Weight 1.0 marks a scaled suggestion. Without a verified scale or a visible size, the weight
  // is 0 and no value is suggested.
  proposal.evidence_weight = usable ? 1.0 : 0.0;
  proposal.scale_verified = usable;
  proposal.rationale = usable ? kScaledSuggestion : kNoSuggestion;
  if (usable) {
    const double suggestion = *size * scale.units_per_drawn_unit;
    // The negated comparison also rejects NaN. A zero size or a zero scale ends here as an
    // exception, not as a zero-valued suggestion.
    if (!std::isfinite(suggestion) || !(suggestion > 0.0)) {
      throw std::logic_error("Verified completion suggestion is not positive and finite");
    }
    proposal.suggested_value = suggestion;
  }
  return proposal;
}

CompletionProposal conflictProposal(const DimensionGraph& graph,
                                    const std::vector<std::string>& group, std::size_t index) {
  auto ranked = resolveNamedConflictingConstraints(graph, group);
  if (ranked.size() < 2) throw std::out_of_range("Conflict group has fewer than two members");
  // After sorting by conflictChoiceOrder, ranked[0] is the member offered first. The size check
  // above guarantees that ranked[1] exists.
  std::sort(ranked.begin(), ranked.end(), [](const GraphConstraint& a, const GraphConstraint& b) {
    return conflictChoiceOrder(a, b);
  });
  const GraphConstraint& top = ranked[0];
  const double top_weight = evidenceWeight(top);
  const bool unique = top_weight > evidenceWeight(ranked[1]) + kPreferenceMargin;

  CompletionProposal proposal;
  proposal.proposal_id = "conflict-" + std::to_string(index + 1);
  proposal.kind = CompletionProposalKind::conflict_preference;
  // The target uses the group's first id in group order, not the ranked top, so it does not depend
  // on weights.
  proposal.named_target = "conflicting_constraints/" + group.front();
  // The entity is the top member's first entity, or empty when that constraint names none.
  proposal.entity_id = top.entity_ids.empty() ? std::string() : top.entity_ids.front();
  proposal.conflicting_constraint_ids = group;
  if (unique) proposal.preferred_constraint_id = top.id;
  proposal.evidence_weight = top_weight;
  proposal.scale_verified = false;
  proposal.rationale = unique ? kPreferred : kTied;
  // Choices follow ranked order, each with its own recomputed weight.
  for (const GraphConstraint& member : ranked) {
    proposal.conflict_choices.push_back(
        {member.id, member.display_name, member.value, evidenceWeight(member)});
  }
  return proposal;
}

}  // namespace

// The analysis is taken by value so it can be moved into the plan. Both proposal loops read it
// first, so the move must stay after them.
CompletionPlan buildCompletionPlanFromAnalysis(const DimensionGraph& graph,
                                               ConstraintAnalysis analysis) {
  const DrawingScale scale = verifiedDrawingScale(graph);
  CompletionPlan plan;
  plan.scale_verified = scale.verified;
  plan.units_per_drawn_unit = scale.units_per_drawn_unit;
  for (std::size_t i = 0; i < analysis.missing_dimensions.size(); ++i) {
    plan.proposals.push_back(missingProposal(graph, scale, analysis.missing_dimensions[i], i));
  }
  for (std::size_t g = 0; g < analysis.conflict_groups.size(); ++g) {
    plan.proposals.push_back(conflictProposal(graph, analysis.conflict_groups[g], g));
  }
  // Moving earlier would leave the loops reading a moved-from analysis.
  plan.analysis = std::move(analysis);
  return plan;
}

CompletionPlan buildCompletionPlan(const DimensionGraph& graph) {
  return buildCompletionPlanFromAnalysis(graph, analyzeConstraints(graph));
}

}  // namespace ravo

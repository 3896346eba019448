/*
 * Applies one operator decision to a copy of a dimension graph and returns the changed copy, a
 * CompletionRecord and a rerun flag. applyCompletionDecision wraps the graph in a CurrentAnalysis.
 * applyDecision then fills the record's defaults and dispatches on the action. Reject and
 * leave-missing only validate and name the target. A user value or an accepted missing dimension
 * passes checkTarget before approveMissingDimension appends a constraint, and an accepted conflict
 * removes the group's other members. Each refusal throws std::invalid_argument before the copy is
 * returned.
 */
#include "completion/completion_applier.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "completion/drawing_scale.h"
#include "pipeline/constraint_analysis.h"

namespace ravo {
namespace {

// This is the relative tolerance for comparing the recomputed suggestion with the offered one. It
// also serves as an absolute floor, so values near zero still get a nonzero window.
constexpr double kSuggestionTolerance = 1e-9;

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

bool contains(const std::vector<std::string>& items, std::string_view item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The analysis of the graph a decision is applied to: the caller's when it
// has one, else made on first use (only the checks of a missing dimension
// need it), once.
class CurrentAnalysis {
 public:
  // `given` is borrowed, not owned, so it and `graph` must outlive this object.
  CurrentAnalysis(const DimensionGraph& graph, const ConstraintAnalysis* given)
      : graph_(graph), analysis_(given) {}
  CurrentAnalysis(const CurrentAnalysis&) = delete;
  CurrentAnalysis& operator=(const CurrentAnalysis&) = delete;

  // The graph is analysed at most once, and later calls return the same stored result. analysis_
  // may point into this object's own made_, which is why copying is deleted: a copy would point
  // into the original.
  const ConstraintAnalysis& get() {
    if (analysis_ == nullptr) analysis_ = &made_.emplace(analyzeConstraints(graph_));
    return *analysis_;
  }

 private:
  const DimensionGraph& graph_;
  const ConstraintAnalysis* analysis_;
  std::optional<ConstraintAnalysis> made_;
};

// Only a missing-dimension proposal passes. Its named target must still resolve to the proposal's
// own entity, and it must be listed as missing both by the current analysis and by the plan's
// analysis.
NamedDimensionTarget checkTarget(const DimensionGraph& graph, CurrentAnalysis& current,
                                 const CompletionPlan& plan, const CompletionProposal& proposal) {
  if (proposal.kind != CompletionProposalKind::missing_dimension) {
    refuse("Completion proposal does not identify a missing dimension");
  }
  const std::optional<NamedDimensionTarget> target =
      resolveNamedMissingDof(graph, proposal.named_target);
  if (!target || target->entity_id != proposal.entity_id) {
    refuse("Completion proposal does not identify an exact compatible named DOF");
  }
  if (!contains(current.get().missing_dimensions, proposal.named_target) ||
      !contains(plan.analysis.missing_dimensions, proposal.named_target)) {
    refuse("Completion target is not a current named missing DOF");
  }
  return *target;
}

// This is true for a decision that carries no edge, no value and no conflict selection, which
// reject and leave-missing both require.
bool carriesNothing(const CompletionDecision& decision) {
  return decision.selected_entity_id.empty() && !decision.value && !decision.selected_constraint_id;
}

// The dimension an approved missing dimension adds to the graph.
GraphConstraint approvedDimension(const CompletionRecord& record, ConstraintType type) {
  // The record must already hold the approved id and the value, because both are dereferenced
  // here; approveMissingDimension sets them before calling.
  GraphConstraint constraint;
  constraint.id = *record.approved_constraint_id;
  constraint.type = type;
  constraint.entity_ids = {record.entity_id};
  constraint.value = *record.value;
  constraint.confidence = 1.0;
  return constraint;
}

// Fills the record for an approved dimension and appends the matching constraint to the copied
// graph. The constraint id comes from the decision id, so decision "d7" yields "completion_d7".
void approveMissingDimension(CompletionApplication& application, const std::string& decision_id,
                             const NamedDimensionTarget& target, double value,
                             const char* provenance) {
  CompletionRecord& record = application.record;
  record.entity_id = target.entity_id;
  record.value = value;
  record.approved_constraint_id = "completion_" + decision_id;
  record.provenance = provenance;
  record.status = "approved_completion";
  application.graph.constraints.push_back(approvedDimension(record, target.constraint_type));
  application.rerun = true;
}

void applyUserValue(CompletionApplication& application, CurrentAnalysis& current,
                    const CompletionPlan& plan, const CompletionDecision& decision) {
  // The value must be finite and strictly positive, so 0.0, -2 and infinity are all refused. A
  // conflict selection is refused here too.
  if (decision.selected_entity_id.empty() || !decision.value || !std::isfinite(*decision.value) ||
      !(*decision.value > 0.0) || decision.selected_constraint_id) {
    refuse("User completion requires an edge and positive value");
  }
  const CompletionProposal& proposal = findCompletionProposal(plan, decision.proposal_id);
  const NamedDimensionTarget target = checkTarget(application.graph, current, plan, proposal);
  // The operator's edge must be the resolved target itself, not just any edge.
  if (target.entity_id != decision.selected_entity_id) {
    refuse("User completion must target the exact named compatible missing DOF");
  }
  application.record.target = proposal.named_target;
  approveMissingDimension(application, decision.decision_id, target, *decision.value, "user_input");
}

void acceptMissingDimension(CompletionApplication& application, CurrentAnalysis& current,
                            const CompletionPlan& plan, const CompletionProposal& proposal,
                            const CompletionDecision& decision) {
  if (decision.selected_constraint_id) {
    refuse("Missing-dimension suggestion cannot carry a conflict selection");
  }
  const NamedDimensionTarget target = checkTarget(application.graph, current, plan, proposal);
  const DrawingScale scale = verifiedDrawingScale(application.graph);
  const std::optional<double> size = measuredEntitySize(
      findTargetEntity(application.graph, target.entity_id), target.dimension_kind);
  // All four must hold: the proposal reports a verified scale, it offered a value, the graph's own
  // scale is verified, and the entity has a measurable size of the target's kind.
  if (!proposal.scale_verified || !proposal.suggested_value || !scale.verified || !size) {
    refuse("Unverified missing-dimension suggestion cannot be accepted");
  }
  // The value is computed again from the graph, not taken from the offer.
  const double suggestion = *size * scale.units_per_drawn_unit;
  const double offered = *proposal.suggested_value;
  // For suggestion 25.0 and offer 25.0000000001, the tolerance is about 2.5e-8, so the gap of
  // 1e-10 passes. For values near zero, the tolerance stays at 1e-9.
  const double tolerance =
      std::max(std::max(std::abs(suggestion), std::abs(offered)) * kSuggestionTolerance,
               kSuggestionTolerance);
  if (!std::isfinite(suggestion) || !(suggestion > 0.0) ||
      !(std::abs(offered - suggestion) <= tolerance)) {
    refuse("Completion suggestion no longer matches verified geometry");
  }
  // The recomputed suggestion is stored, not the offered number.
  approveMissingDimension(application, decision.decision_id, target, suggestion,
                          "approved_deterministic_suggestion");
}

void acceptConflictPreference(CompletionApplication& application,
                              const CompletionProposal& proposal,
                              const CompletionDecision& decision) {
  // An explicit selection wins over the proposal's preference; with neither, the tie cannot be
  // decided.
  const std::optional<std::string>& kept = decision.selected_constraint_id
                                               ? decision.selected_constraint_id
                                               : proposal.preferred_constraint_id;
  if (!kept) refuse("Tied conflict has no acceptable preference");
  if (!contains(proposal.conflicting_constraint_ids, *kept)) {
    refuse("Selected constraint does not belong to the conflict proposal");
  }
  application.record.provenance = "approved_conflict_preference";
  application.record.approved_constraint_id = *kept;
  // The chosen constraint is kept and every other group member is removed from the copied graph.
  // Constraints outside the group are untouched.
  removeOtherConflictMembers(application.graph.constraints, proposal.conflicting_constraint_ids,
                             *kept);
  application.rerun = true;
}

void applyAcceptance(CompletionApplication& application, CurrentAnalysis& current,
                     const CompletionPlan& plan, const CompletionDecision& decision) {
  const CompletionProposal& proposal = findCompletionProposal(plan, decision.proposal_id);
  // An empty selected edge is allowed and stands for the proposal's own entity.
  if (!decision.selected_entity_id.empty() && decision.selected_entity_id != proposal.entity_id) {
    refuse("Selected edge does not match the completion proposal");
  }
  // These are set before dispatch. The missing-dimension path later overwrites entity_id with the
  // resolved target's, which checkTarget has shown to be equal.
  application.record.target = proposal.named_target;
  application.record.entity_id = proposal.entity_id;
  application.record.status = "approved_completion";
  if (proposal.kind == CompletionProposalKind::missing_dimension) {
    acceptMissingDimension(application, current, plan, proposal, decision);
  } else {
    acceptConflictPreference(application, proposal, decision);
  }
}

}  // namespace

// This is a linear search in plan order, so when ids repeat the first one wins.
const CompletionProposal& findCompletionProposal(const CompletionPlan& plan,
                                                 std::string_view proposal_id) {
  for (const CompletionProposal& proposal : plan.proposals) {
    if (proposal.proposal_id == proposal_id) return proposal;
  }
  refuse("Completion proposal does not exist");
}

NamedDimensionTarget checkUserCompletionTarget(const DimensionGraph& graph,
                                               const CompletionPlan& plan,
                                               const CompletionProposal& proposal) {
  // No analysis is supplied, so the check always analyses `graph` itself.
  CurrentAnalysis fresh(graph, nullptr);
  return checkTarget(graph, fresh, plan, proposal);
}

void removeOtherConflictMembers(std::vector<GraphConstraint>& constraints,
                                const std::vector<std::string>& group, std::string_view kept) {
  // erase_if keeps the survivors in order, and every constraint whose id equals `kept` stays.
  std::erase_if(constraints, [&](const GraphConstraint& constraint) {
    return constraint.id != kept && contains(group, constraint.id);
  });
}

namespace {

CompletionApplication applyDecision(const DimensionGraph& graph, CurrentAnalysis& current,
                                    const CompletionPlan& plan,
                                    const CompletionDecision& decision) {
  // Approved constraint ids are built from the decision id, so an empty id would yield just
  // "completion_".
  if (decision.decision_id.empty()) refuse("Completion decision_id must not be empty");
  CompletionApplication application;
  application.graph = graph;
  CompletionRecord& record = application.record;
  record.decision_id = decision.decision_id;
  record.action = std::string(completionActionName(decision.action));
  record.entity_id = decision.selected_entity_id;
  // These defaults describe a decision that changes nothing; approving paths overwrite the status
  // and the provenance.
  record.provenance = "user_decision";
  record.status = "left_missing";

  switch (decision.action) {
    case CompletionAction::reject_suggestion:
      // Reject only looks up the proposal to name its target, so the graph copy is returned
      // unchanged and rerun stays false.
      if (decision.proposal_id.empty()) refuse("Reject decision requires a proposal");
      if (!carriesNothing(decision)) refuse("Reject decision cannot carry an edge or value");
      record.status = "rejected_completion";
      record.target = findCompletionProposal(plan, decision.proposal_id).named_target;
      break;
    case CompletionAction::leave_missing:
      if (decision.proposal_id.empty()) refuse("Leave-missing decision requires a proposal");
      if (!carriesNothing(decision)) refuse("Leave-missing decision cannot carry an edge or value");
      record.target = findCompletionProposal(plan, decision.proposal_id).named_target;
      break;
    case CompletionAction::user_value:
      applyUserValue(application, current, plan, decision);
      break;
    case CompletionAction::accept_suggestion:
      applyAcceptance(application, current, plan, decision);
      break;
  }
  return application;
}

}  // namespace

CompletionApplication applyCompletionDecision(const DimensionGraph& graph,
                                              const CompletionPlan& plan,
                                              const CompletionDecision& decision) {
  // No analysis exists yet; one is made only if a missing-dimension check needs it.
  CurrentAnalysis current(graph, nullptr);
  return applyDecision(graph, current, plan, decision);
}

CompletionApplication applyCompletionDecision(const DimensionGraph& graph,
                                              const ConstraintAnalysis& graph_analysis,
                                              const CompletionPlan& plan,
                                              const CompletionDecision& decision) {
  // The caller's analysis is used as given and is not checked against `graph`.
  CurrentAnalysis current(graph, &graph_analysis);
  return applyDecision(graph, current, plan, decision);
}

}  // namespace ravo

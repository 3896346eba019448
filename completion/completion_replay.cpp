/*
 * Replays stored completion records against a freshly computed plan. completionDecisionFromRecord
 * rebuilds the operator's decision by finding the single matching proposal through
 * matchTransitionProposal. verifyTransitionReplay parses a canonical base graph and reuses the
 * caller's analysis only for exactly that text. It then plans, applies the rebuilt decision and
 * requires the applied record to equal the stored one. verifyCompletionGraph separately checks
 * that an output graph holds the approved constraint with the record's entity and, when the record
 * has a value, that value.
 */
#include "completion/completion_replay.h"

#include <optional>
#include <stdexcept>

#include "completion/completion_planner.h"
#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "pipeline/constraint_analysis.h"

namespace ravo {
namespace {

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The constraint type a target's name asks for, by its ending.
ConstraintType targetConstraintType(std::string_view target) {
  // The target's suffix picks the type; ".length" maps to a distance constraint, and
  // "hole1.diameter" maps to diameter.
  if (target.ends_with(".diameter")) return ConstraintType::diameter;
  if (target.ends_with(".radius")) return ConstraintType::radius;
  if (target.ends_with(".length")) return ConstraintType::distance;
  // fail never returns, so no return statement follows.
  fail("Completion graph record has an unknown target kind");
}

}  // namespace

const CompletionProposal& matchTransitionProposal(const CompletionPlan& plan,
                                                  const CompletionRecord& record,
                                                  std::optional<CompletionProposalKind> kind,
                                                  bool match_entity) {
  const CompletionProposal* match = nullptr;
  // The loop never stops at the first hit, so a second matching proposal is detected and refused
  // rather than silently ignored.
  for (const CompletionProposal& proposal : plan.proposals) {
    if (proposal.named_target != record.target) continue;
    if (kind && proposal.kind != *kind) continue;
    if (match_entity && proposal.entity_id != record.entity_id) continue;
    if (match) fail("Completion transition record maps to multiple current proposals");
    match = &proposal;
  }
  if (!match) fail("Completion transition record does not map to a current proposal");
  return *match;
}

CompletionDecision completionDecisionFromRecord(const CompletionPlan& plan,
                                                const CompletionRecord& record) {
  CompletionDecision decision;
  // The action is parsed first, so an unknown action throws std::invalid_argument before any
  // proposal lookup.
  decision.action = parseCompletionAction(record.action);
  decision.decision_id = record.decision_id;
  switch (decision.action) {
    case CompletionAction::user_value:
      decision.proposal_id =
          matchTransitionProposal(plan, record, CompletionProposalKind::missing_dimension, true)
              .proposal_id;
      decision.selected_entity_id = record.entity_id;
      decision.value = record.value;
      break;
    case CompletionAction::reject_suggestion:
    case CompletionAction::leave_missing:
      // Declined records store an empty entity id, so they are matched by target alone, of either
      // kind.
      decision.proposal_id = matchTransitionProposal(plan, record, std::nullopt, false).proposal_id;
      break;
    case CompletionAction::accept_suggestion:
      if (record.provenance == "approved_deterministic_suggestion") {
        decision.proposal_id =
            matchTransitionProposal(plan, record, CompletionProposalKind::missing_dimension, true)
                .proposal_id;
      } else {
        // Any provenance other than the deterministic one is treated as a conflict preference. Its
        // record entity must equal the proposal's entity, which is the top-ranked member's first
        // entity.
        decision.proposal_id =
            matchTransitionProposal(plan, record, CompletionProposalKind::conflict_preference, true)
                .proposal_id;
        decision.selected_constraint_id = record.approved_constraint_id;
      }
      decision.selected_entity_id = record.entity_id;
      break;
  }
  return decision;
}

CompletionApplication verifyTransitionReplay(std::string_view base_text,
                                             const CompletionRecord& record,
                                             const AnalysedText& known) {
  const DimensionGraph graph = parseDimensionGraph(base_text, "completion transition base graph");
  // Re-serialising must reproduce the text byte for byte, so the replayed graph is exactly the
  // stored text.
  if (dimensionGraphToJson(graph) != base_text) {
    fail("Completion transition base graph is not canonical");
  }
  // Only when the caller's text differs, or it has no analysis, is a new analysis made. It lives
  // in `made` until return, so the reference stays valid for the applier.
  std::optional<ConstraintAnalysis> made;
  const ConstraintAnalysis& analysis = known.analysis != nullptr && known.text == base_text
                                           ? *known.analysis
                                           : made.emplace(analyzeConstraints(graph));
  // The plan takes the analysis by value and gets its own copy; `analysis` is still needed by the
  // applier.
  const CompletionPlan plan = buildCompletionPlanFromAnalysis(graph, analysis);
  const CompletionDecision decision = completionDecisionFromRecord(plan, record);
  CompletionApplication application = applyCompletionDecision(graph, analysis, plan, decision);
  if (!completionRecordEqual(application.record, record)) {
    fail("Completion transition record does not reproduce deterministically");
  }
  return application;
}

void verifyCompletionGraph(std::string_view graph_text, const CompletionRecord& record,
                           std::string_view name) {
  if (record.status != "approved_completion" || !record.approved_constraint_id) {
    fail("Completion graph has no approved completion record");
  }
  const DimensionGraph graph = parseDimensionGraph(graph_text, name);
  const GraphConstraint* found = nullptr;
  std::size_t count = 0;
  // Every constraint is scanned so that a duplicated id shows up as a count above one.
  for (const GraphConstraint& constraint : graph.constraints) {
    if (constraint.id != *record.approved_constraint_id) continue;
    found = &constraint;
    ++count;
  }
  if (count != 1) fail("Completion graph does not contain its approved constraint");
  if (found->entity_ids.size() != 1 || found->entity_ids.front() != record.entity_id) {
    fail("Completion graph constraint has an unexpected entity");
  }
  // A conflict preference record has no value, so only its id and entity are checked.
  if (!record.value) return;
  const ConstraintType expected = targetConstraintType(record.target);
  // The comparison is exact: 25.0 against 25.000000001 fails.
  if (found->type != expected || found->value != *record.value) {
    fail("Completion graph constraint has an unexpected value");
  }
}

}  // namespace ravo

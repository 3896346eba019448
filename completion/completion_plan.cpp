/*
 * Serialises a CompletionPlan to ordered JSON under the schema "m19-completion-plan-v1". The
 * output holds the analysis counts and lists, the scale, and one object per proposal with its
 * conflict choices. Keys come out in insertion order, so the layout of the output is fixed.
 */
#include "completion/completion_plan.h"

#include <stdexcept>
#include <utility>

namespace ravo {
namespace {

// This always yields a JSON array, even for an empty vector, where a default-constructed value
// would be null.
nlohmann::ordered_json stringArray(const std::vector<std::string>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::string& item : items) array.push_back(item);
  return array;
}

nlohmann::ordered_json choiceJson(const ConflictChoice& choice) {
  nlohmann::ordered_json json;
  json["constraint_id"] = choice.constraint_id;
  json["value"] = choice.value;
  json["evidence_weight"] = choice.evidence_weight;
  // display_name is left out, not written as null, when it is absent.
  if (choice.display_name) json["display_name"] = *choice.display_name;
  return json;
}

nlohmann::ordered_json proposalJson(const CompletionProposal& proposal) {
  nlohmann::ordered_json json;
  json["proposal_id"] = proposal.proposal_id;
  json["kind"] = completionProposalKindName(proposal.kind);
  json["named_target"] = proposal.named_target;
  json["entity_id"] = proposal.entity_id;
  json["conflicting_constraint_ids"] = stringArray(proposal.conflicting_constraint_ids);
  // The optional proposal fields are always present and are written as null when unset, unlike
  // display_name.
  if (proposal.preferred_constraint_id) {
    json["preferred_constraint_id"] = *proposal.preferred_constraint_id;
  } else {
    json["preferred_constraint_id"] = nullptr;
  }
  if (proposal.suggested_value) {
    json["suggested_value"] = *proposal.suggested_value;
  } else {
    json["suggested_value"] = nullptr;
  }
  json["evidence_weight"] = proposal.evidence_weight;
  json["scale_verified"] = proposal.scale_verified;
  json["rationale"] = proposal.rationale;
  // Conflict choices keep plan order, and an empty list yields [].
  nlohmann::ordered_json choices = nlohmann::ordered_json::array();
  for (const ConflictChoice& choice : proposal.conflict_choices) {
    choices.push_back(choiceJson(choice));
  }
  json["conflict_choices"] = std::move(choices);
  return json;
}

}  // namespace

// The switch covers both enumerators, so only a value outside them reaches the throw.
std::string_view completionProposalKindName(CompletionProposalKind kind) {
  switch (kind) {
    case CompletionProposalKind::missing_dimension:
      return "missing_dimension";
    case CompletionProposalKind::conflict_preference:
      return "conflict_preference";
  }
  throw std::logic_error("Unknown completion proposal kind");
}

nlohmann::ordered_json completionPlanJson(const CompletionPlan& plan) {
  nlohmann::ordered_json json;
  json["schema_version"] = "m19-completion-plan-v1";
  json["degrees_of_freedom"] = plan.analysis.degrees_of_freedom;
  json["missing_dimensions"] = stringArray(plan.analysis.missing_dimensions);
  json["conflicting_constraints"] = stringArray(plan.analysis.conflicting_constraints);
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  // Each conflict group becomes a nested array; for example, {{"c1","c2"}} gives [["c1","c2"]].
  for (const auto& group : plan.analysis.conflict_groups) groups.push_back(stringArray(group));
  // The analysis's conflict_groups are written under the key resolvable_conflict_groups.
  json["resolvable_conflict_groups"] = std::move(groups);
  json["scale_verified"] = plan.scale_verified;
  json["units_per_drawn_unit"] = plan.units_per_drawn_unit;
  nlohmann::ordered_json proposals = nlohmann::ordered_json::array();
  for (const CompletionProposal& proposal : plan.proposals) {
    proposals.push_back(proposalJson(proposal));
  }
  json["proposals"] = std::move(proposals);
  return json;
}

}  // namespace ravo

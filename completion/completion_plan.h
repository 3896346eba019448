#pragma once
// A completion plan: what the planner offers the operator for one graph.
// Plain values; the plan of a graph is recomputed whenever it is needed and
// never stored.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pipeline/constraint_analysis.h"

namespace ravo {

enum class CompletionProposalKind : std::uint32_t {
  missing_dimension = 0,
  conflict_preference = 1,
};

// Static text; any other value throws std::logic_error
// "Unknown completion proposal kind".
std::string_view completionProposalKindName(CompletionProposalKind kind);

// One member of a conflict group as offered to the operator.
struct ConflictChoice {
  std::string constraint_id;
  std::optional<std::string> display_name;
  double value = 0.0;
  double evidence_weight = 0.0;
};

struct CompletionProposal {
  std::string proposal_id;  // "missing-<n>" or "conflict-<n>", from 1
  CompletionProposalKind kind = CompletionProposalKind::missing_dimension;
  // A missing dimension's analysis name, or "conflicting_constraints/" plus
  // the group's first id.
  std::string named_target;
  std::string entity_id;
  std::vector<std::string> conflicting_constraint_ids;  // group order
  std::optional<std::string> preferred_constraint_id;
  std::optional<double> suggested_value;
  double evidence_weight = 0.0;
  bool scale_verified = false;
  std::string rationale;
  std::vector<ConflictChoice> conflict_choices;  // ranked order
};

struct CompletionPlan {
  ConstraintAnalysis analysis;
  bool scale_verified = false;
  double units_per_drawn_unit = 0.0;  // 0 when not verified
  // Every missing-dimension proposal, then every conflict proposal.
  std::vector<CompletionProposal> proposals;
};

// The "m19-completion-plan-v1" object. The analysis's redundant constraints
// are not part of it.
nlohmann::ordered_json completionPlanJson(const CompletionPlan& plan);

}  // namespace ravo

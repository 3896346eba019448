#pragma once
// Replaying a stored completion record: the decision that reproduces it
// against the plan of a graph, and the checks that a stored transition only
// carries what the planner and applier would make themselves. Every refusal
// is std::runtime_error unless a called function throws its own.

#include <optional>
#include <string>
#include <string_view>

#include "completion/completion_applier.h"
#include "completion/completion_plan.h"
#include "completion/completion_record.h"

namespace ravo {

// The one proposal whose named target equals the record's target, of the
// required kind when one is given, with the record's entity id when
// `match_entity` is set. "Completion transition record maps to multiple
// current proposals" or "... does not map to a current proposal".
const CompletionProposal& matchTransitionProposal(const CompletionPlan& plan,
                                                  const CompletionRecord& record,
                                                  std::optional<CompletionProposalKind> kind,
                                                  bool match_entity);

// The decision that reproduces the record against the plan. An accepted
// conflict preference names its kept constraint as explicit selection.
CompletionDecision completionDecisionFromRecord(const CompletionPlan& plan,
                                                const CompletionRecord& record);

// A graph text and the constraint analysis of the graph it holds, both
// owned by the caller; empty when the caller has none.
struct AnalysedText {
  std::string_view text;
  const ConstraintAnalysis* analysis = nullptr;
};

// Parses the canonical graph text (it must be canonical: "Completion
// transition base graph is not canonical"), plans it, applies the record's
// decision and requires the applied record to equal the stored one
// ("Completion transition record does not reproduce deterministically").
// When `known` holds exactly the base text, its analysis serves the plan and
// the applier; otherwise the parsed graph is analysed, once.
CompletionApplication verifyTransitionReplay(std::string_view base_text,
                                             const CompletionRecord& record,
                                             const AnalysedText& known = {});

// Checks that the graph text holds exactly one constraint with the approved
// record's id, on the record's entity alone, and (for a record with a value)
// of the target's type with exactly that value. `name` names the text in the
// graph reader's messages.
void verifyCompletionGraph(std::string_view graph_text, const CompletionRecord& record,
                           std::string_view name);

}  // namespace ravo

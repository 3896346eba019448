#pragma once
// One operator decision turned into its effect: the graph after the
// decision, the record that documents it, and whether the job must run
// again. A pure function of the graph, the plan of that graph and the
// decision, so that a stored record replays to itself.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion_plan.h"
#include "completion/completion_record.h"
#include "completion/completion_targets.h"
#include "graph/dimension_graph.h"

namespace ravo {

struct CompletionApplication {
  DimensionGraph graph;  // a modified copy; the input graph is never changed
  CompletionRecord record;
  bool rerun = false;  // an approved completion: the job runs again
};

// An approved missing dimension appends "completion_<decision id>" on the
// target entity (confidence 1.0, zero source box); an approved conflict
// preference removes the group's other members; declining or leaving a
// proposal changes nothing. Rule violations are std::invalid_argument with
// the rule's text; the constraint analysis's own exceptions pass through; an
// action outside the four is std::logic_error "Unknown completion decision
// action". Nothing is changed when it throws.
CompletionApplication applyCompletionDecision(const DimensionGraph& graph,
                                              const CompletionPlan& plan,
                                              const CompletionDecision& decision);

// The same, for a caller that already has the constraint analysis of
// `graph`: the checks that a target is still a current missing dimension
// use it instead of analysing the graph again.
CompletionApplication applyCompletionDecision(const DimensionGraph& graph,
                                              const ConstraintAnalysis& graph_analysis,
                                              const CompletionPlan& plan,
                                              const CompletionDecision& decision);

// The first proposal with that id; none throws std::invalid_argument
// "Completion proposal does not exist".
const CompletionProposal& findCompletionProposal(const CompletionPlan& plan,
                                                 std::string_view proposal_id);

// The target of a missing-dimension proposal that is still a named missing
// dimension both of a fresh analysis of `graph` and of the plan's analysis;
// std::invalid_argument otherwise (and the analysis's own exceptions).
NamedDimensionTarget checkUserCompletionTarget(const DimensionGraph& graph,
                                               const CompletionPlan& plan,
                                               const CompletionProposal& proposal);

// Removes every constraint whose id is one of `group` and differs from
// `kept`; the others keep their relative order.
void removeOtherConflictMembers(std::vector<GraphConstraint>& constraints,
                                const std::vector<std::string>& group, std::string_view kept);

}  // namespace ravo

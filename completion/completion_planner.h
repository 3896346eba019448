#pragma once
// Turns the graph of a rejected job into a completion plan: one proposal per
// named missing dimension and one per group of contradicting dimensions. The
// graph is only read, and the same graph always gives the same plan, which
// replaying stored decisions relies on.

#include "completion/completion_plan.h"
#include "graph/dimension_graph.h"

namespace ravo {

// The constraint analysis's exceptions pass through unchanged. The planner's
// own refusals mean the analysis and the graph disagree: std::logic_error
// "Constraint analysis emitted an unsupported named missing DOF" and
// "Verified completion suggestion is not positive and finite",
// std::runtime_error "Named conflicting constraint is absent",
// std::invalid_argument "Completion target entity does not exist", and
// std::out_of_range for a conflict group of fewer than two members.
CompletionPlan buildCompletionPlan(const DimensionGraph& graph);

// The planning after the analysis, for an analysis already made of this
// graph; buildCompletionPlan is analyzeConstraints followed by this.
CompletionPlan buildCompletionPlanFromAnalysis(const DimensionGraph& graph,
                                               ConstraintAnalysis analysis);

}  // namespace ravo

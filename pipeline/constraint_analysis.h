#pragma once
// Decides whether a drawing is fully and consistently dimensioned, without
// building or solving anything.
//
// Each call builds one PlaneSolve system on the caller's thread and destroys
// it before returning; no state survives a call, so calls on different
// threads are independent. The graph is only read and must have passed the
// graph reader (unique ids, resolved references, geometry matching types).

#include <cstdint>
#include <string>
#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

struct ConstraintAnalysis {
  // The solver's degrees of freedom when its diagnosis is valid, else -1.
  // Negative values also mean over-constraint by conflicts.
  std::int32_t degrees_of_freedom = 0;
  // "<id>.length", "<id>.radius" or "<id>.diameter", ascending bytewise.
  std::vector<std::string> missing_dimensions;
  // Graph constraint ids, ascending, no repeats.
  std::vector<std::string> conflicting_constraints;
  std::vector<std::string> redundant_constraints;
  // Dimensions of one entity whose values contradict each other, joined into
  // connected groups; ids ascending in a group, groups by their first id.
  std::vector<std::vector<std::string>> conflict_groups;
};

// Throws std::invalid_argument "Drawing is too large to diagnose: <n>
// unknowns, more than the 2000 unknown limit" when the drawing has more than
// 2000 solver unknowns (4 per line, 3 per arc or circle); this comes before
// every other check, and nothing of the solver is built for such a drawing.
// Otherwise throws std::invalid_argument for a graph the solver model cannot
// express (the first failing constraint in graph order decides the text),
// std::overflow_error when the constraints exceed the solver's tag range, and
// std::runtime_error when the solver's degrees of freedom disagree with the
// named missing dimensions and no conflict explains it.
ConstraintAnalysis analyzeConstraints(const DimensionGraph& graph);

// How many times analyzeConstraints has been called in this process, refused
// drawings included. A hook for tests that check that a request reuses an
// analysis instead of running it again; any thread may read it.
std::uint64_t constraintAnalysisRuns();

}  // namespace ravo

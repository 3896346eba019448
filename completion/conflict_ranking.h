#pragma once
// How the members of a conflict group are ranked: by evidence weight, the
// reading confidence plus a small bonus for a dimension whose text was
// located on the drawing, ties broken by id so that the ranking is total.

#include "graph/dimension_graph.h"

namespace ravo {

// The confidence, plus 0.05 when the source box has four finite numbers and
// a positive width and height.
double evidenceWeight(const GraphConstraint& constraint);

// True when a ranks before b: a higher weight, or exactly equal weights and
// a bytewise smaller id. A strict weak order for graphs with unique ids.
bool conflictChoiceOrder(const GraphConstraint& a, const GraphConstraint& b);

}  // namespace ravo

#pragma once
// The drawing's scale as the dimensions already present prove it: the ratio
// of each single-entity dimension's value to the drawn size it measures.
// The scale counts as verified only when at least two ratios exist and all
// agree with their median within 2 % (absolute floor 1e-9).

#include <optional>

#include "graph/dimension_graph.h"

namespace ravo {

struct DrawingScale {
  bool verified = false;
  double units_per_drawn_unit = 0.0;  // 0 when not verified
};

// None unless the constraint names exactly one entity and is a distance on a
// line, a diameter on a circle or a radius on an arc, with a value and a
// drawn size both finite and greater than 0, and a finite positive ratio.
// The named entity must exist (else "Completion target entity does not
// exist").
std::optional<double> constraintScaleRatio(const DimensionGraph& graph,
                                           const GraphConstraint& constraint);

DrawingScale verifiedDrawingScale(const DimensionGraph& graph);

}  // namespace ravo

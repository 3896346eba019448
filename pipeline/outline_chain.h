#pragma once
// Chains the front view's lines into one closed polygon for extrusion.

#include <vector>

#include "graph/dimension_graph.h"

namespace ravo {

// Walks the line entities (circles and arcs take no part) from the first
// line, joining end points within 1e-9 in x and in y separately. The polygon
// has one vertex per line, starts at the first line's start and runs in its
// direction. Refusals are std::invalid_argument "M2 prismatic ...".
std::vector<Point2> outlineChain(const std::vector<const GraphEntity*>& front_entities);

}  // namespace ravo

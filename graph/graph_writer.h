#pragma once
// The canonical text of a DimensionGraph: keys in model order, every graph
// number as a floating-point number (10 is written 10.0), raw UTF-8, two-space
// indent and one final "\n". The same graph always gives the same bytes, which
// the write-once and identity checks of the workflows rely on.

#include <string>

#include "graph/dimension_graph.h"

namespace ravo {

// Assumes a graph the reader would accept and validates nothing; an enum value
// outside its table throws the std::logic_error of its name function, and a
// string that is not valid UTF-8 throws the JSON library's type error.
std::string dimensionGraphToJson(const DimensionGraph& graph);

}  // namespace ravo

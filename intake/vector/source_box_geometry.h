#pragma once
// Centres and unions of boxes in drawing pixels (y downwards).

#include <algorithm>

#include "graph/dimension_graph.h"

namespace ravo {

inline double boxCentreX(const SourceBox& box) { return box.x + box.width / 2.0; }
inline double boxCentreY(const SourceBox& box) { return box.y + box.height / 2.0; }

// The smallest box that covers both.
inline SourceBox coverBoxes(const SourceBox& a, const SourceBox& b) {
  const double left = std::min(a.x, b.x);
  const double top = std::min(a.y, b.y);
  const double right = std::max(a.x + a.width, b.x + b.width);
  const double bottom = std::max(a.y + a.height, b.y + b.height);
  return SourceBox{left, top, right - left, bottom - top};
}

}  // namespace ravo

/*
 * Orders the front view's line entities into a closed loop of vertices. It walks from each line to
 * the single unused line sharing the current end point, and refuses the outline when the walk
 * branches, breaks off or fails to return to the start.
 */
#include "pipeline/outline_chain.h"

#include <cmath>
#include <stdexcept>

namespace ravo {
namespace {

constexpr double kJoinTolerance = 1e-9;

// The axes are compared separately, so the join region is a small square rather than a circle.
bool touches(const Point2& a, const Point2& b) {
  return std::abs(a.x - b.x) <= kJoinTolerance && std::abs(a.y - b.y) <= kJoinTolerance;
}

}  // namespace

std::vector<Point2> outlineChain(const std::vector<const GraphEntity*>& front_entities) {
  std::vector<const LineGeometry*> lines;
  for (const GraphEntity* entity : front_entities) {
    if (entity->type == EntityType::line) {
      lines.push_back(&std::get<LineGeometry>(entity->geometry));
    }
  }
  if (lines.size() < 3) {
    throw std::invalid_argument("M2 prismatic front view needs at least three outline lines");
  }
  std::vector<bool> used(lines.size(), false);
  std::vector<Point2> points{lines[0]->start, lines[0]->end};
  used[0] = true;
  Point2 current = lines[0]->end;
  for (std::size_t step = 1; step < lines.size(); ++step) {
    std::size_t found = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // More than one unused line touching the current point is a branch and is refused.
      if (used[i] || !(touches(lines[i]->start, current) || touches(lines[i]->end, current))) {
        continue;
      }
      if (found != lines.size()) {
        throw std::invalid_argument("M2 prismatic outline branches at a vertex");
      }
      found = i;
    }
    if (found == lines.size()) {
      throw std::invalid_argument("M2 prismatic outline is not a connected closed chain");
    }
    used[found] = true;
    // Moves to the found line's other end, so lines may be drawn in either direction.
    current = touches(lines[found]->end, current) ? lines[found]->start : lines[found]->end;
    points.push_back(current);
  }
  if (!touches(points.back(), points.front())) {
    throw std::invalid_argument("M2 prismatic outline is not closed");
  }
  // Drops the closing repeat of the first point.
  points.pop_back();
  return points;
}

}  // namespace ravo

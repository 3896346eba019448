/*
 * Fills a SketchBuilder with consistent, fully dimensioned geometry until it holds at least the
 * target number of unknowns, then declares them and reports the counts. Whole rectangles are added
 * first, while another still fits. Single dimensioned lines, or circles when fewer than four
 * unknowns remain, fill the rest. One tag counter runs through both loops, so every tagged
 * constraint gets a distinct tag.
 */
#include "planesolve/tests/sketch_generator.h"

namespace ravo::test_support {

namespace {

// Four lines of two free points each (16) plus a circle's centre and radius (3).
constexpr int kRectangleUnknowns = 19;
constexpr int kLineUnknowns = 4;
constexpr int kParallelGroupSize = 10;

}  // namespace

GeneratedSketch generateSketch(SketchBuilder& sketch, int targetUnknowns) {
  GCS::System& system = sketch.system();
  GeneratedSketch result;
  int tag = 1;
  int count = 0;
  const GCS::Line* groupBase = nullptr;
  auto remaining = [&] { return targetUnknowns - static_cast<int>(sketch.unknowns().size()); };

  while (remaining() >= kRectangleUnknowns) {
    // Integral corners keep the drawing exactly consistent; sizes vary so
    // that no two rectangles are alike.
    const double x = 20.0 * (count % 50);
    // Fifty rectangles per row, 20 apart; the widest (12) and tallest (8) never reach the next
    // one.
    const double y = 20.0 * (count / 50);
    const double w = 6.0 + count % 7;
    const double h = 4.0 + count % 5;
    // Only a group's first bottom side pins its own direction; the others are tied to it by a
    // parallel. Count 0 starts a group, so groupBase is set before any use.
    const bool startsGroup = count % kParallelGroupSize == 0;
    const GCS::Line& a = sketch.pinnedLine(x, y, x + w, y, startsGroup);
    const GCS::Line& b = sketch.pinnedLine(x + w, y, x + w, y + h, false);
    const GCS::Line& c = sketch.pinnedLine(x + w, y + h, x, y + h, false);
    const GCS::Line& d = sketch.pinnedLine(x, y + h, x, y, false);
    if (startsGroup) {
      groupBase = &a;
    } else {
      system.addParallel(*groupBase, a, tag++, true);
    }
    sketch.distance(a, w, tag++);
    sketch.distance(b, h, tag++);
    sketch.distance(c, w, tag++);
    sketch.distance(d, h, tag++);
    system.addPerpendicular(a, b, tag++, true);
    system.addParallel(a, c, tag++, true);
    system.addPerpendicular(a, d, tag++, true);
    system.addCoincident(a.p2, b.p1, tag++, true);
    system.addCoincident(b.p2, c.p1, tag++, true);
    system.addCoincident(c.p2, d.p1, tag++, true);
    system.addCoincident(d.p2, a.p1, tag++, true);
    const double r = 1.0 + count % 2;
    const GCS::Circle& hole = sketch.pinnedCircle(x + w / 2, y + h / 2, r);
    system.addCircleDiameter(hole, sketch.value(2 * r), tag++, true);
    ++count;
  }
  result.rectangles = count;

  double x = 0.0;
  const double y = -20.0;
  while (remaining() > 0) {
    if (remaining() >= kLineUnknowns) {
      // A 3-4-5 triangle, so the dimension of 5 matches the drawn length.
      const GCS::Line& l = sketch.pinnedLine(x, y, x + 3, y + 4);
      sketch.distance(l, 5, tag++);
    } else {
      // A circle adds 3 unknowns, so with 1 or 2 remaining the total overshoots the target by 2 or
      // 1.
      const GCS::Circle& circle = sketch.pinnedCircle(x, y, 2);
      system.addCircleRadius(circle, sketch.value(2), tag++, true);
    }
    x += 10.0;
  }

  sketch.declareUnknowns();
  result.unknowns = static_cast<int>(sketch.unknowns().size());
  // This count includes the tag-0 pins.
  result.constraints = static_cast<int>(system.constraints.size());
  return result;
}

}  // namespace ravo::test_support

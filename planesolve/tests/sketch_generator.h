#pragma once
// Generated sketches for timing the diagnosis: consistent, fully dimensioned
// drawings of a chosen size, built the way the constraint analysis models a
// drawing (see sketch_builder.h).

#include "planesolve/tests/sketch_builder.h"

namespace ravo::test_support {

// What a generated sketch holds, for reporting next to its timings.
struct GeneratedSketch {
  int unknowns = 0;
  int constraints = 0;
  int rectangles = 0;
};

// Adds rectangles with a dimensioned hole in the middle (19 unknowns each),
// then single dimensioned lines and circles, until at least
// `targetUnknowns` unknowns exist, and declares them. Each rectangle's sides
// are dimensioned, its corners joined by coincidences and its directions
// tied by parallel and perpendicular relations to its bottom side; the
// bottom sides of every ten rectangles form one parallel group. Tags count
// up from 1; the pins carry tag 0.
GeneratedSketch generateSketch(SketchBuilder& sketch, int targetUnknowns);

}  // namespace ravo::test_support

/*
 * Builds a millimetre DimensionGraph from a raster extraction and its readings, with one builder
 * per profile: rectangle, bracket, stepped outline and circular. Each builder reads the readings
 * by index, checks them against each other and against the pixel geometry of the extraction, and
 * throws on the first mismatch. Only then does it add line and circle entities and bind each
 * reading to one constraint through addBoundConstraint. addBoundConstraint also writes the
 * constraint id back into the reading. The readings are located only by position, so each
 * builder's index layout must match the order of the readings it receives.
 */
#include "intake/raster/raster_grammars.h"

#include <cmath>
#include <stdexcept>
#include <utility>

#include "intake/raster/raster_binding.h"

namespace ravo {
namespace {

DimensionGraph emptyGraph(PartClass part_class, std::initializer_list<ViewType> views) {
  DimensionGraph graph;
  graph.units = "mm";
  graph.part_class = part_class;
  for (const ViewType type : views) {
    graph.views.push_back({std::string(viewTypeName(type)), type});
  }
  return graph;
}

void addView(DimensionGraph& graph, ViewType type) {
  graph.views.push_back({std::string(viewTypeName(type)), type});
}

struct LineSpec {
  const char* id;
  Point2 start;
  Point2 end;
};

// Appends the lines to the front view; their constraints are the readings
// 0 .. lines.size()-1 in order.
void addFrontLines(DimensionGraph& graph, const std::vector<LineSpec>& lines) {
  for (const LineSpec& line : lines) {
    graph.entities.push_back(makeLineEntity(line.id, "front", line.start, line.end));
  }
}

// Reading first+k is bound to entity_ids[k], so the order of the id list decides which reading
// lands on which edge. An index past the end makes readings.at throw std::out_of_range.
void addDistanceConstraints(DimensionGraph& graph, std::vector<DimensionReading>& readings,
                            std::size_t first, const std::vector<std::string>& entity_ids) {
  for (std::size_t k = 0; k < entity_ids.size(); ++k) {
    addBoundConstraint(graph, readings, first + k, ConstraintType::distance, entity_ids[k]);
  }
}

// Keeps the spec order, so lineIds(front) lines up reading i with front line i.
std::vector<std::string> lineIds(const std::vector<LineSpec>& lines) {
  std::vector<std::string> ids;
  for (const LineSpec& line : lines) {
    ids.emplace_back(line.id);
  }
  return ids;
}

double centreX(const SourceBox& box) { return box.x + 0.5 * box.width; }
double centreY(const SourceBox& box) { return box.y + 0.5 * box.height; }

// The top view of a prismatic part: readings first .. first+3 are its bottom
// (the width), right (the thickness), top (the width) and left (the
// thickness) edges.
std::vector<std::string> addTopOutline(DimensionGraph& graph,
                                       const std::vector<DimensionReading>& readings,
                                       std::size_t first, double width,
                                       std::string_view bottom_message,
                                       std::string_view top_message,
                                       std::string_view thickness_message) {
  // The thickness comes from the right edge (first+1), and the left edge must equal it. Both width
  // edges must equal the given front width. Example: width 100 with readings 100, 8, 100, 8 gives
  // a 100 by 8 rectangle in view "top" starting at (0, 0).
  const double t = readingValue(readings, first + 1);
  requireClose(readingValue(readings, first), width, bottom_message);
  requireClose(readingValue(readings, first + 2), width, top_message);
  requireClose(readingValue(readings, first + 3), t, thickness_message);
  return addRectangleEdges(graph, "top", "top", width, t, 0.0);
}

}  // namespace

// at() throws std::out_of_range for a bad index instead of reading past the end.
double readingValue(const std::vector<DimensionReading>& readings, std::size_t index) {
  return readings.at(index).value.value();
}

void requireTrue(bool condition, std::string_view message) {
  if (!condition) {
    throw std::invalid_argument(std::string(message));
  }
}

void requireClose(double a, double b, std::string_view message) {
  // The tolerance is absolute and does not scale with magnitude: 100.0000005 against 100 passes,
  // while 100.00001 fails.
  requireTrue(std::fabs(a - b) <= 1e-6, message);
}

void requireRelativeMatch(double measured, double expected, double tolerance,
                          std::string_view message) {
  // The isfinite and expected > 0 tests make NaN, infinities and zero or negative expectations
  // fail instead of slipping past the comparison. Example: expected 50 with tolerance 0.04 accepts
  // a measured value from 48 to 52.
  requireTrue(std::isfinite(measured) && std::isfinite(expected) && expected > 0.0 &&
                  std::fabs(measured - expected) <= expected * tolerance,
              message);
}

void checkProfileAspect(const RasterExtraction& extraction, double width, double height) {
  // The pixel aspect of the region must be within 4% of the millimetre aspect. A zero height on
  // either side gives an infinite or NaN ratio, which is rejected. Example: a 400 by 200 px region
  // gives 2.0, so 100 by 50 mm passes and 100 by 55 mm (1.82) fails.
  requireRelativeMatch(extraction.region.width / extraction.region.height, width / height, 0.04,
                       "physical dimensions disagree with the extracted profile aspect");
}

Point2 boxCentreToMillimetres(const SourceBox& box, const SourceBox& region, double width,
                              double height) {
  // Example: region x 100, y 50, 200 by 100 px, part 100 by 50 mm, box centre (150, 75). Then x =
  // 50/200*100 = 25 and y = (150-75)/100*50 = 37.5, which std::round takes away from zero to 38.
  return {std::round((centreX(box) - region.x) / region.width * width),
          std::round((region.y + region.height - centreY(box)) / region.height * height)};
}

GraphEntity makeLineEntity(std::string id, std::string view_id, Point2 start, Point2 end) {
  return {std::move(id), EntityType::line, std::move(view_id), LineGeometry{start, end}};
}

GraphEntity makeCircleEntity(std::string id, std::string view_id, Point2 center, double radius) {
  return {std::move(id), EntityType::circle, std::move(view_id), CircleGeometry{center, radius}};
}

std::vector<std::string> addRectangleEdges(DimensionGraph& graph, std::string_view prefix,
                                           std::string_view view_id, double width, double height,
                                           double y0) {
  const std::string p(prefix);
  const std::string view(view_id);
  // y0 shifts the whole rectangle vertically; the circular side view passes minus half the
  // diameter to centre the profile on y = 0.
  const double y1 = y0 + height;
  std::vector<std::string> ids = {p + "_bottom", p + "_right", p + "_top", p + "_left"};
  graph.entities.push_back(makeLineEntity(ids[0], view, {0.0, y0}, {width, y0}));
  graph.entities.push_back(makeLineEntity(ids[1], view, {width, y0}, {width, y1}));
  graph.entities.push_back(makeLineEntity(ids[2], view, {width, y1}, {0.0, y1}));
  graph.entities.push_back(makeLineEntity(ids[3], view, {0.0, y1}, {0.0, y0}));
  return ids;
}

void addBoundConstraint(DimensionGraph& graph, std::vector<DimensionReading>& readings,
                        std::size_t index, ConstraintType type, std::string entity_id) {
  DimensionReading& reading = readings.at(index);
  GraphConstraint constraint;
  // Ids are 1-based from the reading index, so reading 0 becomes bound_1.
  constraint.id = "bound_" + std::to_string(index + 1);
  constraint.type = type;
  constraint.entity_ids.push_back(std::move(entity_id));
  constraint.value = reading.value.value();
  constraint.confidence = reading.confidence;
  constraint.source_bbox = reading.source_bbox;
  // Writing the id back lets the caller trace each reading to its constraint, which is why
  // readings is a non-const reference.
  reading.constraint_id = constraint.id;
  graph.constraints.push_back(std::move(constraint));
}

DimensionGraph bindRectangleProfile(const RasterExtraction& extraction,
                                    std::vector<DimensionReading>& readings) {
  const std::vector<SourceBox> circles = sortedCircleBoxes(extraction);
  const std::size_t n = circles.size();
  // The full layout is used only with exactly four circles and sixteen readings: twelve edge
  // readings over three views plus four hole diameters. Four circles with twelve readings fall
  // through to the compact layout.
  const bool full = n == 4 && readings.size() == 16;
  requireTrue(full || readings.size() == n + 8,
              "rectangle reading count does not match extracted entities");
  // Compact example with n = 2: ten readings. Readings 0 to 3 are the front bottom, right, top and
  // left edges, 4 and 5 are the hole diameters, and 6 to 9 are the top view edges.
  const auto r = [&readings](std::size_t i) { return readingValue(readings, i); };
  const double w = r(0);
  const double h = r(1);
  checkProfileAspect(extraction, w, h);
  DimensionGraph graph = emptyGraph(PartClass::prismatic, {ViewType::front, ViewType::top});
  addRectangleEdges(graph, "front", "front", w, h, 0.0);
  const SourceBox& region = extraction.region;
  // The circle's pixel width is scaled by w over the region width and must be within 15% of the
  // reading. Example: a 400 px region for 100 mm and a 40 px circle give 10 mm, so a reading of 9
  // passes because 1 <= 1.35.
  const auto addHole = [&](std::size_t k, double d) {
    requireRelativeMatch(circles[k].width / region.width * w, d, 0.15,
                         "hole diameter disagrees with raster scale");
    graph.entities.push_back(makeCircleEntity("front_hole_" + std::to_string(k + 1), "front",
                                              boxCentreToMillimetres(circles[k], region, w, h),
                                              d / 2.0));
  };

  if (full) {
    // In the full layout, reading 2 is the thickness, and readings 3 to 11 repeat w, h or t and
    // must equal them.
    const double t = r(2);
    requireClose(r(3), h, "front right edge disagrees with overall height");
    requireClose(r(4), w, "front top edge disagrees with overall width");
    requireClose(r(5), w, "top bottom edge disagrees with overall width");
    requireClose(r(6), t, "top right edge disagrees with thickness");
    requireClose(r(7), w, "top top edge disagrees with overall width");
    requireClose(r(8), t, "side bottom edge disagrees with thickness");
    requireClose(r(9), h, "side right edge disagrees with overall height");
    requireClose(r(10), t, "side top edge disagrees with thickness");
    requireClose(r(11), h, "side left edge disagrees with overall height");
    addRectangleEdges(graph, "top", "top", w, t, 0.0);
    addView(graph, ViewType::side);
    addRectangleEdges(graph, "side", "side", t, h, 0.0);
    // The binding order differs from the edge order. Reading 1 (h) goes to front_left, reading 2
    // (t) to top_left, and reading 3 to front_right.
    addDistanceConstraints(
        graph, readings, 0,
        {"front_bottom", "front_left", "top_left", "front_right", "front_top", "top_bottom",
         "top_right", "top_top", "side_bottom", "side_right", "side_top", "side_left"});
    for (std::size_t k = 0; k < 4; ++k) {
      addHole(k, r(12 + k));
      addBoundConstraint(graph, readings, 12 + k, ConstraintType::diameter,
                         "front_hole_" + std::to_string(k + 1));
    }
    return graph;
  }

  // In the compact path, every check, including hole scale and the top outline, runs before the
  // first addBoundConstraint. A throw here therefore leaves every reading's constraint_id
  // untouched.
  requireClose(r(2), w, "front top edge disagrees with front bottom edge");
  requireClose(r(3), h, "front left edge disagrees with front right edge");
  for (std::size_t k = 0; k < n; ++k) {
    addHole(k, r(4 + k));
  }
  const std::vector<std::string> top = addTopOutline(
      graph, readings, n + 4, w, "top bottom edge disagrees with front width",
      "top top edge disagrees with front width", "top left edge disagrees with top right edge");
  addDistanceConstraints(graph, readings, 0,
                         {"front_bottom", "front_right", "front_top", "front_left"});
  for (std::size_t k = 0; k < n; ++k) {
    addBoundConstraint(graph, readings, 4 + k, ConstraintType::diameter,
                       "front_hole_" + std::to_string(k + 1));
  }
  addDistanceConstraints(graph, readings, n + 4,
                         {"top_bottom", "top_right", "top_top", "top_left"});
  return graph;
}

DimensionGraph bindBracketProfile(const RasterExtraction& extraction,
                                  std::vector<DimensionReading>& readings) {
  // Layout: 0 overall width, 1 lower right height, 2 step length, 3 inner upright height, 4 top
  // width, 5 overall height, 6 to 9 the top view. Example closure: width 80 = top 30 + step 50,
  // and height 60 = inner 45 + lower 15.
  requireTrue(readings.size() == 10, "bracket requires ten complete readings");
  requireTrue(extraction.circles.empty(), "bracket outline contains unexpected circles");
  const auto r = [&readings](std::size_t i) { return readingValue(readings, i); };
  requireClose(r(4) + r(2), r(0), "bracket horizontal dimensions do not close");
  requireClose(r(3) + r(1), r(5), "bracket vertical dimensions do not close");
  checkProfileAspect(extraction, r(0), r(5));
  // Exactly three x axes are required (left, upright, right) and three y axes, ascending down the
  // image.
  requireTrue(extraction.horizontal_axes.size() == 3 && extraction.vertical_axes.size() == 3,
              "bracket raster topology is incomplete");
  const std::vector<double>& col = extraction.vertical_axes;
  const std::vector<double>& row = extraction.horizontal_axes;
  // Example: axes at 100, 160 and 260 px give 60/160 = 0.375, which must be within 4% of 30/80 =
  // 0.375.
  requireRelativeMatch((col[1] - col[0]) / (col[2] - col[0]), r(4) / r(0), 0.04,
                       "bracket upright position disagrees with dimensions");
  // Image y grows downward, so row[2] is the bottom edge and row[2] - row[1] is the lower right
  // height. Its share of the total height must match r(1)/r(5).
  requireRelativeMatch((row[2] - row[1]) / (row[2] - row[0]), r(1) / r(5), 0.04,
                       "bracket foot position disagrees with dimensions");

  DimensionGraph graph = emptyGraph(PartClass::prismatic, {ViewType::front, ViewType::top});
  // The lines run counter-clockwise from the origin. Once the closure checks pass, line i's length
  // equals reading i; for example, front_step spans r(0) - r(4) = r(2). The binding at 0 relies on
  // this.
  const std::vector<LineSpec> front = {
      {"front_bottom", {0.0, 0.0}, {r(0), 0.0}},  {"front_right_lower", {r(0), 0.0}, {r(0), r(1)}},
      {"front_step", {r(0), r(1)}, {r(4), r(1)}}, {"front_inner", {r(4), r(1)}, {r(4), r(5)}},
      {"front_top", {r(4), r(5)}, {0.0, r(5)}},   {"front_left", {0.0, r(5)}, {0.0, 0.0}},
  };
  addFrontLines(graph, front);
  const std::vector<std::string> top = addTopOutline(
      graph, readings, 6, r(0), "bracket top width disagrees with front width",
      "bracket top return disagrees with front width", "bracket top thickness edges disagree");
  addDistanceConstraints(graph, readings, 0, lineIds(front));
  addDistanceConstraints(graph, readings, 6, top);
  return graph;
}

DimensionGraph bindSteppedProfile(const RasterExtraction& extraction,
                                  std::vector<DimensionReading>& readings) {
  // Layout: 0 overall width, 1 low right height, 2 low step, 3 middle riser, 4 high step, 5 top
  // riser, 6 top width, 7 overall height, 8 to 11 the top view.
  requireTrue(readings.size() == 12, "stepped outline requires twelve complete readings");
  requireTrue(extraction.circles.empty(), "stepped outline contains unexpected circles");
  const auto r = [&readings](std::size_t i) { return readingValue(readings, i); };
  requireClose(r(4) + r(2) + r(6), r(0), "stepped horizontal dimensions do not close");
  requireTrue(std::fabs(r(3) + r(1) + r(5) - r(7)) <= 1e-6,
              "stepped vertical dimensions do not close");
  checkProfileAspect(extraction, r(0), r(7));
  requireTrue(extraction.horizontal_axes.size() == 4 && extraction.vertical_axes.size() == 4,
              "stepped raster topology is incomplete");
  const std::vector<double>& col = extraction.vertical_axes;
  const std::vector<double>& row = extraction.horizontal_axes;
  // The columns go left to right: col[1] ends the top width and col[2] ends the high step. Each is
  // compared as a fraction of the total width.
  requireRelativeMatch((col[1] - col[0]) / (col[3] - col[0]), r(6) / r(0), 0.04,
                       "stepped top width disagrees with raster topology");
  requireRelativeMatch((col[2] - col[0]) / (col[3] - col[0]), (r(6) + r(4)) / r(0), 0.04,
                       "stepped middle position disagrees with dimensions");
  // The rows are measured up from the bottom row[3]: row[2] marks the low height and row[1] the
  // middle height.
  requireRelativeMatch((row[3] - row[2]) / (row[3] - row[0]), r(1) / r(7), 0.04,
                       "stepped low height disagrees with raster topology");
  requireRelativeMatch((row[3] - row[1]) / (row[3] - row[0]), (r(3) + r(1)) / r(7), 0.04,
                       "stepped middle height disagrees with dimensions");

  DimensionGraph graph = emptyGraph(PartClass::prismatic, {ViewType::front, ViewType::top});
  // These are the inner corner coordinates. Example: top width 20 and high step 30 give mid_x 50,
  // so front_step_low spans r(0) - 50 = r(2).
  const double mid_x = r(6) + r(4);
  const double mid_y = r(3) + r(1);
  const std::vector<LineSpec> front = {
      {"front_bottom", {0.0, 0.0}, {r(0), 0.0}},
      {"front_right_low", {r(0), 0.0}, {r(0), r(1)}},
      {"front_step_low", {r(0), r(1)}, {mid_x, r(1)}},
      {"front_right_mid", {mid_x, r(1)}, {mid_x, mid_y}},
      {"front_step_high", {mid_x, mid_y}, {r(6), mid_y}},
      {"front_right_high", {r(6), mid_y}, {r(6), r(7)}},
      {"front_top", {r(6), r(7)}, {0.0, r(7)}},
      {"front_left", {0.0, r(7)}, {0.0, 0.0}},
  };
  addFrontLines(graph, front);
  const std::vector<std::string> top = addTopOutline(
      graph, readings, 8, r(0), "stepped top projection width disagrees with front width",
      "stepped top projection edges disagree", "stepped thickness edges disagree");
  addDistanceConstraints(graph, readings, 0, lineIds(front));
  addDistanceConstraints(graph, readings, 8, top);
  return graph;
}

DimensionGraph bindCircularProfile(const RasterExtraction& extraction,
                                   std::vector<DimensionReading>& readings) {
  const std::vector<SourceBox>& circles = extraction.circles;
  const std::size_t n = circles.size();
  // Accepts an outer circle alone, outer plus bore, or outer plus bore plus four bolt holes.
  // Readings 0 to n-1 are diameters in circle order, n is the thickness and n+1 to n+3 are the
  // remaining side edges.
  requireTrue(n == 1 || n == 2 || n == 6,
              "circular entity topology is outside the deterministic grammar");
  requireTrue(readings.size() == n + 4,
              "circular profile reading count does not match extracted entities");
  const auto r = [&readings](std::size_t i) { return readingValue(readings, i); };
  const double d_outer = r(0);
  const SourceBox& c0 = circles[0];
  const double cx0 = centreX(c0);
  const double cy0 = centreY(c0);
  DimensionGraph graph = emptyGraph(PartClass::revolve, {ViewType::front, ViewType::side});
  std::vector<std::string> circle_ids;
  for (std::size_t k = 0; k < n; ++k) {
    const double d = r(k);
    // The outer circle's pixel width is taken to equal d_outer mm. At k = 0 the comparison is with
    // itself, but it still rejects a non-positive or non-finite d_outer. Example: outer 300 px =
    // 120 mm, so a 50 px circle is 20 mm and a reading of 18 passes (2 <= 2.7).
    requireRelativeMatch(circles[k].width / c0.width * d_outer, d, 0.15,
                         "circle diameter disagrees with raster scale");
    const double cx = centreX(circles[k]);
    const double cy = centreY(circles[k]);
    std::string id;
    Point2 center{0.0, 0.0};
    if (k == 0) {
      id = "outer_circle";
    } else if (k == 1) {
      // The bore centre must lie within 3 pixels, not millimetres, of the outer centre. The bore
      // keeps the origin centre, as the outer circle does.
      requireTrue(std::hypot(cx - cx0, cy - cy0) <= 3.0,
                  "second circular entity is not a concentric bore");
      id = "center_bore";
    } else {
      // k from 2 to 5 gives bolt_hole_1 to bolt_hole_4. The centres are relative to the outer
      // centre, with x scaled by the outer width and y by the outer height.
      id = "bolt_hole_" + std::to_string(k - 1);
      // The pixel row offset is kept as it is (not turned upward).
      center = {std::round((cx - cx0) / c0.width * d_outer),
                std::round((cy - cy0) / c0.height * d_outer)};
    }
    graph.entities.push_back(makeCircleEntity(id, "front", center, d / 2.0));
    circle_ids.push_back(std::move(id));
  }
  // The side rectangle is t wide and d_outer tall. Readings n and n+2 are the bottom and top edges
  // (t); n+1 and n+3 are the right and left edges (d_outer).
  const double t = r(n);
  requireTrue(std::fabs(r(n + 1) - d_outer) <= 1e-6,
              "side right edge disagrees with outer diameter");
  requireClose(r(n + 2), t, "side axial edges disagree");
  requireClose(r(n + 3), d_outer, "side diameter edges disagree");
  const std::vector<std::string> side =
      addRectangleEdges(graph, "side", "side", t, d_outer, -d_outer / 2.0);
  // The diameter constraints bound_1 to bound_n come before the distance constraints bound_n+1 to
  // bound_n+4.
  for (std::size_t k = 0; k < n; ++k) {
    addBoundConstraint(graph, readings, k, ConstraintType::diameter, circle_ids[k]);
  }
  addDistanceConstraints(graph, readings, n, side);
  return graph;
}

}  // namespace ravo

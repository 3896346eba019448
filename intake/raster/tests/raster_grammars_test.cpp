/*
 * Checks the raster grammars that turn an extracted drawing profile and an ordered list of
 * dimension readings into a dimension graph, for a plate, a bracket, a stepped outline and a
 * circular flange. The fixture builders draw each part at an exact pixel scale: 3 px/mm for the
 * prismatic parts and 241 px for the flange's 120 mm. They pair each drawing with readings in the
 * order the grammar consumes them. Success tests check entity order, the millimetre geometry
 * derived from pixels, and that reading i became constraint bound_{i+1}, then round-trip the graph
 * through JSON. Refusal tests change one reading or one raster axis and compare the
 * std::invalid_argument message. The "no failure" sentinel marks changes small enough to pass.
 */
#include "intake/raster/raster_grammars.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

// Builds one reading per value with confidence 0.9 and a source box whose y is 60 + 10·i.
// expectBoundInOrder uses that y to tell which reading reached which constraint; the third value
// (i = 2) sits at y = 80.
std::vector<DimensionReading> readingsOf(const std::vector<double>& values) {
  std::vector<DimensionReading> readings;
  for (std::size_t i = 0; i < values.size(); ++i) {
    readings.push_back({"reader_" + std::to_string(i), values[i], 0.9, ReadingOrigin::source_text,
                        SourceBox{500.0, 60.0 + 10.0 * i, 20.0, 7.0}});
  }
  return readings;
}

// A 100 x 50 plate drawn 300 x 150 pixels.
RasterExtraction plateExtraction(std::vector<SourceBox> circles) {
  RasterExtraction extraction;
  extraction.kind = RasterProfileKind::rectangle;
  extraction.construction = PartClass::prismatic;
  extraction.marker_verified = true;
  // 300 x 150 pixels over 100 x 50 mm gives 3 px/mm both ways. The horizontal axes 100 and 250 are
  // the region's top and bottom rows, and the vertical axes 100 and 400 its left and right
  // columns.
  extraction.region = {100.0, 100.0, 300.0, 150.0};
  extraction.horizontal_axes = {100.0, 250.0};
  extraction.vertical_axes = {100.0, 400.0};
  extraction.circles = std::move(circles);
  return extraction;
}

// A 30 pixel (10 mm) hole box centred at the given pixel.
SourceBox holeAt(double cx, double cy) { return {cx - 15.0, cy - 15.0, 30.0, 30.0}; }

// At 3 px/mm, with y measured up from bottom row 250, these centres map to (10, 40), (90, 40),
// (10, 10) and (90, 10) mm. For example, pixel row 220 is (250 − 220) / 3 = 10 mm up.
const std::vector<SourceBox> kFourHoles = {holeAt(130, 130), holeAt(370, 130), holeAt(130, 220),
                                           holeAt(370, 220)};

// Compact order: the four front edges (bottom, right, top, left), one 10 mm diameter per hole,
// then the four top-view edges with thickness 8. compactPlate(1) is {100, 50, 100, 50, 10, 100, 8,
// 100, 8}.
std::vector<double> compactPlate(std::size_t holes) {
  std::vector<double> values = {100, 50, 100, 50};
  values.insert(values.end(), holes, 10.0);
  values.insert(values.end(), {100, 8, 100, 8});
  return values;
}

// Full order, as the constraint ids checked below show: width, height and thickness first (front
// bottom, front left, top left), then the other front, top and side edges, then four hole
// diameters. The refusal cases compare the later edges against those first three.
std::vector<double> fullPlate() {
  return {100, 50, 8, 50, 100, 100, 8, 100, 8, 50, 8, 50, 10, 10, 10, 10};
}

// Bracket 100 wide, 80 high; upright 40 wide; foot 30 high; drawn 3 px/mm.
RasterExtraction bracketExtraction() {
  RasterExtraction extraction;
  extraction.kind = RasterProfileKind::bracket;
  extraction.construction = PartClass::prismatic;
  extraction.marker_verified = true;
  // 300 x 240 pixels over 100 x 80 mm keeps 3 px/mm. Column 220 lies (220 − 100) / 3 = 40 mm from
  // the left edge, and row 210 lies (300 − 210) / 3 = 30 mm above the bottom.
  extraction.region = {100.0, 60.0, 300.0, 240.0};
  extraction.horizontal_axes = {60.0, 210.0, 300.0};
  extraction.vertical_axes = {100.0, 220.0, 400.0};
  return extraction;
}

// In constraint order: front bottom 100, lower right 30, step 60, inner 50, top 40, left 80, then
// the top view 100, 8, 100, 8. The horizontal edges close as 60 + 40 = 100 and the vertical ones
// as 30 + 50 = 80.
std::vector<double> bracketValues() { return {100, 30, 60, 50, 40, 80, 100, 8, 100, 8}; }

// Steps: top 40 wide, middle at 70, low at 100; heights 20, 40, 70.
RasterExtraction steppedExtraction() {
  RasterExtraction extraction;
  extraction.kind = RasterProfileKind::stepped_outline;
  extraction.construction = PartClass::prismatic;
  extraction.marker_verified = true;
  // 300 x 210 pixels over 100 x 70 mm at 3 px/mm. Columns 220, 310 and 400 give widths 40, 70 and
  // 100 mm from the left; rows 230, 170 and 80 give heights 20, 40 and 70 mm above bottom row 290.
  extraction.region = {100.0, 80.0, 300.0, 210.0};
  extraction.horizontal_axes = {80.0, 170.0, 230.0, 290.0};
  extraction.vertical_axes = {100.0, 220.0, 310.0, 400.0};
  return extraction;
}

// Front edges going round from the bottom: 100, low rise 20, step 30, mid rise 20, step 30, high
// rise 30, top 40, left 70. These close as 30 + 30 + 40 = 100 and 20 + 20 + 30 = 70, and the top
// view is 100 x 6.
std::vector<double> steppedValues() { return {100, 20, 30, 20, 30, 30, 40, 70, 100, 6, 100, 6}; }

// Flange 120 mm across drawn 241 pixels wide centred at (250.5, 200.5).
RasterExtraction flangeExtraction(std::size_t circles) {
  RasterExtraction extraction;
  extraction.kind = RasterProfileKind::circular;
  extraction.construction = PartClass::revolve;
  extraction.marker_verified = true;
  // The outer box centre is (130 + 120.5, 80 + 120.5) = (250.5, 200.5). The second box shares that
  // centre at 121 pixels, about 60.2 mm. The 21-pixel boxes come to about 10.5 mm, so readings of
  // 60 and 10 pass the scale check.
  const std::vector<SourceBox> all = {{130.0, 80.0, 241.0, 241.0}, {190.0, 140.0, 121.0, 121.0},
                                      {160.0, 110.0, 21.0, 21.0},  {320.0, 110.0, 21.0, 21.0},
                                      {160.0, 270.0, 21.0, 21.0},  {320.0, 270.0, 21.0, 21.0},
                                      {240.0, 300.0, 21.0, 21.0}};
  // Keeps the first `circles` boxes: 1 is the outer rim only, 2 adds the bore, and 6 adds four
  // bolt holes. `circles` must not exceed the seven boxes listed.
  extraction.circles.assign(all.begin(), all.begin() + static_cast<long>(circles));
  extraction.region = all[0];
  return extraction;
}

std::vector<double> flangeValues(std::size_t circles) {
  // Circle diameters in box order, cut to the circle count by resize, then the side view's four
  // edges: axial 20, diameter 120, axial 20, diameter 120.
  std::vector<double> values = {120, 60, 10, 10, 10, 10, 10};
  values.resize(circles);
  values.insert(values.end(), {20, 120, 20, 120});
  return values;
}

using Grammar =
    std::function<DimensionGraph(const RasterExtraction&, std::vector<DimensionReading>&)>;

// `message` is the grammar's refusal, or "no failure" where it binds the readings.
void expectRefusal(const Grammar& grammar, const RasterExtraction& extraction,
                   const std::vector<double>& values, const std::string& message) {
  // The grammar takes the readings by non-const reference and writes into them, so they must
  // outlive the lambda call.
  std::vector<DimensionReading> readings = readingsOf(values);
  const auto bind = [&] { grammar(extraction, readings); };
  // "no failure" is a sentinel, not an exception text. Any other string must equal the message of
  // the std::invalid_argument the call throws.
  if (message == "no failure") {
    EXPECT_NO_THROW(bind());
  } else {
    EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>(bind), message);
  }
}

// Every reading became the constraint of the same position, in order, and the
// graph passes the reader.
void expectBoundInOrder(const DimensionGraph& graph, const std::vector<DimensionReading>& readings,
                        const std::vector<double>& values) {
  // Asserting the size first stops the loop from indexing past the constraints.
  ASSERT_EQ(graph.constraints.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(graph.constraints[i].id, "bound_" + std::to_string(i + 1));
    // The grammar writes each constraint's id back into the reading it consumed; this checks that
    // link for every position.
    EXPECT_EQ(readings[i].constraint_id, graph.constraints[i].id);
    EXPECT_EQ(graph.constraints[i].value, values[i]);
    EXPECT_EQ(graph.constraints[i].confidence, 0.9);
    // Only reading i has box y 60 + 10·i, so this proves order and not just count.
    EXPECT_EQ(graph.constraints[i].source_bbox.y, 60.0 + 10.0 * i);
    EXPECT_FALSE(graph.constraints[i].display_name.has_value());
  }
  // Feeds the writer's JSON back through the reader, so the graph must also satisfy every check
  // the reader makes.
  EXPECT_NO_THROW(parseDimensionGraph(dimensionGraphToJson(graph), "grammar"));
}

std::vector<std::string> entityIds(const DimensionGraph& graph) {
  std::vector<std::string> ids;
  for (const GraphEntity& entity : graph.entities) {
    ids.push_back(entity.id);
  }
  return ids;
}

std::vector<std::string> constrainedIds(const DimensionGraph& graph) {
  std::vector<std::string> ids;
  for (const GraphConstraint& constraint : graph.constraints) {
    // .at(0) takes the first entity each constraint refers to, and throws on a constraint with no
    // entities.
    ids.push_back(constraint.entity_ids.at(0));
  }
  return ids;
}

TEST(RasterGrammars, PlateWithoutHoles) {
  const std::vector<double> values = compactPlate(0);
  std::vector<DimensionReading> readings = readingsOf(values);
  const DimensionGraph graph = bindRectangleProfile(plateExtraction({}), readings);
  EXPECT_EQ(graph.units, "mm");
  EXPECT_EQ(graph.part_class, PartClass::prismatic);
  ASSERT_EQ(graph.views.size(), 2u);
  EXPECT_EQ(graph.views[0].id, "front");
  EXPECT_EQ(graph.views[1].type, ViewType::top);
  EXPECT_EQ(entityIds(graph),
            (std::vector<std::string>{"front_bottom", "front_right", "front_top", "front_left",
                                      "top_bottom", "top_right", "top_top", "top_left"}));
  // In the compact form, each reading constrains the entity at the same position.
  EXPECT_EQ(constrainedIds(graph), entityIds(graph));
  // Index 5 is top_right, the plate's 8 mm thickness edge at x = 100.
  const auto& top_right = std::get<LineGeometry>(graph.entities[5].geometry);
  EXPECT_EQ(top_right.start.x, 100.0);
  EXPECT_EQ(top_right.end.y, 8.0);
  expectBoundInOrder(graph, readings, values);
}

TEST(RasterGrammars, PlateWithFourHolesCompactAndFull) {
  {
    const std::vector<double> values = compactPlate(4);
    std::vector<DimensionReading> readings = readingsOf(values);
    const DimensionGraph graph = bindRectangleProfile(plateExtraction(kFourHoles), readings);
    ASSERT_EQ(graph.views.size(), 2u);
    EXPECT_EQ(entityIds(graph), (std::vector<std::string>{
                                    "front_bottom", "front_right", "front_top", "front_left",
                                    "front_hole_1", "front_hole_2", "front_hole_3", "front_hole_4",
                                    "top_bottom", "top_right", "top_top", "top_left"}));
    // Lowest on the drawing first, then left to right; y turned upward.
    const auto& first = std::get<CircleGeometry>(graph.entities[4].geometry);
    // Box centre (130, 220) gives x = (130 − 100) / 3 = 10 and y = (250 − 220) / 3 = 10. The
    // radius is half of 30 px / 3 = 10 mm.
    EXPECT_EQ(first.center.x, 10.0);
    EXPECT_EQ(first.center.y, 10.0);
    EXPECT_EQ(first.radius, 5.0);
    const auto& last = std::get<CircleGeometry>(graph.entities[7].geometry);
    // Box centre (370, 130) gives x = 270 / 3 = 90 and y = 120 / 3 = 40.
    EXPECT_EQ(last.center.x, 90.0);
    EXPECT_EQ(last.center.y, 40.0);
    // Hole readings bind as diameters, so the 10 mm reading matches radius 5.
    EXPECT_EQ(graph.constraints[4].type, ConstraintType::diameter);
    expectBoundInOrder(graph, readings, values);
  }
  {
    const std::vector<double> values = fullPlate();
    std::vector<DimensionReading> readings = readingsOf(values);
    const DimensionGraph graph = bindRectangleProfile(plateExtraction(kFourHoles), readings);
    // Only the full reading list adds a side view.
    ASSERT_EQ(graph.views.size(), 3u);
    EXPECT_EQ(graph.views[2].type, ViewType::side);
    EXPECT_EQ(constrainedIds(graph),
              (std::vector<std::string>{
                  "front_bottom", "front_left", "top_left", "front_right", "front_top",
                  "top_bottom", "top_right", "top_top", "side_bottom", "side_right", "side_top",
                  "side_left", "front_hole_1", "front_hole_2", "front_hole_3", "front_hole_4"}));
    // In the full form, entity order differs from constraint order: the side entities start at
    // index 8 and the holes come last.
    EXPECT_EQ(graph.entities.back().id, "front_hole_4");
    EXPECT_EQ(graph.entities[8].id, "side_bottom");
    expectBoundInOrder(graph, readings, values);
  }
}

TEST(RasterGrammars, HoleCentresRoundHalfAwayFromZero) {
  struct Case {
    double offset_px;
    double expected_mm;
  };
  // A 128 x 64 plate drawn 256 x 128 pixels: 2 pixels per millimetre, exactly.
  for (const Case& c : {Case{20.8, 10.0}, Case{21.0, 11.0}, Case{20.0, 10.0}}) {
    // Offsets 20.8, 21.0 and 20.0 pixels give 10.4, 10.5 and 10.0 mm at 2 px/mm. So 10.4 rounds
    // down to 10 and 10.5 rounds up to 11. The 20-pixel box is a 10 mm hole.
    RasterExtraction extraction =
        plateExtraction({{100.0 + c.offset_px - 10.0, 154.0, 20.0, 20.0}});
    extraction.region = {100.0, 100.0, 256.0, 128.0};
    // Compact order for one hole on a 128 x 64 plate with thickness 8.
    std::vector<DimensionReading> readings = readingsOf({128, 64, 128, 64, 10, 128, 8, 128, 8});
    const DimensionGraph graph = bindRectangleProfile(extraction, readings);
    EXPECT_EQ(std::get<CircleGeometry>(graph.entities[4].geometry).center.x, c.expected_mm);
    // Centre row 164 is 64 pixels above the bottom edge at 228.
    EXPECT_EQ(std::get<CircleGeometry>(graph.entities[4].geometry).center.y, 32.0);
  }
}

TEST(RasterGrammars, RectangleRefusals) {
  const Grammar grammar = bindRectangleProfile;
  struct Case {
    std::string name;
    std::vector<SourceBox> circles;
    std::vector<double> values;
    double region_width;
    std::string message;
  };
  // Takes the list by value, so each case changes one index of its own copy.
  const auto with = [](std::vector<double> values, std::size_t i, double v) {
    values[i] = v;
    return values;
  };
  // Aspect 315 / 150 = 2.1 against 100 / 50 = 2.0 is refused, while 310.5 / 150 = 2.07 passes. A
  // 30 px (10 mm) hole read as 10 / 1.16 is refused, and 10 / 1.14 passes. An edge 2e-6 away from
  // its partner is refused, while 0.5e-6 passes.
  const std::vector<Case> cases = {
      {"two holes, twelve readings",
       {kFourHoles[0], kFourHoles[1]},
       compactPlate(4),
       300,
       "rectangle reading count does not match extracted entities"},
      {"aspect 2.1",
       {},
       compactPlate(0),
       315,
       "physical dimensions disagree with the extracted profile aspect"},
      {"aspect 2.07", {}, compactPlate(0), 310.5, ""},
      {"hole 16% large",
       {holeAt(200, 175)},
       with(compactPlate(1), 4, 10.0 / 1.16),
       300,
       "hole diameter disagrees with raster scale"},
      {"hole 14% large", {holeAt(200, 175)}, with(compactPlate(1), 4, 10.0 / 1.14), 300, ""},
      {"front top",
       {},
       with(compactPlate(0), 2, 100 + 2e-6),
       300,
       "front top edge disagrees with front bottom edge"},
      {"front top within 0.5e-6", {}, with(compactPlate(0), 2, 100 + 0.5e-6), 300, ""},
      {"front left",
       {},
       with(compactPlate(0), 3, 51),
       300,
       "front left edge disagrees with front right edge"},
      {"top bottom",
       {},
       with(compactPlate(0), 4, 99),
       300,
       "top bottom edge disagrees with front width"},
      {"top top", {}, with(compactPlate(0), 6, 99), 300, "top top edge disagrees with front width"},
      {"top left",
       {},
       with(compactPlate(0), 7, 9),
       300,
       "top left edge disagrees with top right edge"},
      {"full front right", kFourHoles, with(fullPlate(), 3, 51), 300,
       "front right edge disagrees with overall height"},
      {"full front top", kFourHoles, with(fullPlate(), 4, 99), 300,
       "front top edge disagrees with overall width"},
      {"full top bottom", kFourHoles, with(fullPlate(), 5, 99), 300,
       "top bottom edge disagrees with overall width"},
      {"full top right", kFourHoles, with(fullPlate(), 6, 9), 300,
       "top right edge disagrees with thickness"},
      {"full top top", kFourHoles, with(fullPlate(), 7, 99), 300,
       "top top edge disagrees with overall width"},
      {"full side bottom", kFourHoles, with(fullPlate(), 8, 9), 300,
       "side bottom edge disagrees with thickness"},
      {"full side right", kFourHoles, with(fullPlate(), 9, 51), 300,
       "side right edge disagrees with overall height"},
      {"full side top", kFourHoles, with(fullPlate(), 10, 9), 300,
       "side top edge disagrees with thickness"},
      {"full side left", kFourHoles, with(fullPlate(), 11, 51), 300,
       "side left edge disagrees with overall height"},
      {"full hole scale", kFourHoles, with(fullPlate(), 15, 5), 300,
       "hole diameter disagrees with raster scale"},
  };
  for (const Case& c : cases) {
    RasterExtraction extraction = plateExtraction(c.circles);
    // Only the region width changes, which moves the drawn aspect while the axes stay put.
    extraction.region.width = c.region_width;
    SCOPED_TRACE(c.name);
    // An empty expected message stands for a case that must bind without throwing.
    expectRefusal(grammar, extraction, c.values, c.message.empty() ? "no failure" : c.message);
  }
}

TEST(RasterGrammars, BracketProfile) {
  const std::vector<double> values = bracketValues();
  std::vector<DimensionReading> readings = readingsOf(values);
  const DimensionGraph graph = bindBracketProfile(bracketExtraction(), readings);
  EXPECT_EQ(constrainedIds(graph),
            (std::vector<std::string>{"front_bottom", "front_right_lower", "front_step",
                                      "front_inner", "front_top", "front_left", "top_bottom",
                                      "top_right", "top_top", "top_left"}));
  const auto& step = std::get<LineGeometry>(graph.entities[2].geometry);
  EXPECT_EQ(step.start.x, 100.0);
  EXPECT_EQ(step.start.y, 30.0);
  EXPECT_EQ(step.end.x, 40.0);
  const auto& inner = std::get<LineGeometry>(graph.entities[3].geometry);
  EXPECT_EQ(inner.end.y, 80.0);
  expectBoundInOrder(graph, readings, values);
}

TEST(RasterGrammars, BracketRefusals) {
  const Grammar grammar = bindBracketProfile;
  const auto with = [](std::size_t i, double v) {
    std::vector<double> values = bracketValues();
    values[i] = v;
    return values;
  };
  // A fourth column gives the outline one more vertical axis than the bracket's three.
  RasterExtraction four_columns = bracketExtraction();
  four_columns.vertical_axes = {100.0, 220.0, 300.0, 400.0};
  RasterExtraction with_circle = bracketExtraction();
  with_circle.circles = {holeAt(150, 250)};
  // Moving the upright column from 220 to 226 shifts its share of the 300-pixel width by 6 / 300 =
  // 0.02.
  RasterExtraction upright_moved = bracketExtraction();
  upright_moved.vertical_axes[1] = 226.0;  // 0.42 against 0.40
  RasterExtraction foot_moved = bracketExtraction();
  foot_moved.horizontal_axes[1] = 205.0;  // 0.396 against 0.375
  // Ten readings plus one extra thickness value.
  std::vector<double> eleven = bracketValues();
  eleven.push_back(8);
  struct Case {
    std::string name;
    RasterExtraction extraction;
    std::vector<double> values;
    std::string message;
  };
  // Index 2 is the step: 61 + 40 no longer equals 100. Index 3 is the inner rise, off by 2e-6 or
  // 0.5e-6. Indexes 6, 8 and 9 change the top view's width, return and thickness edges.
  const std::vector<Case> cases = {
      {"eleven readings", bracketExtraction(), eleven, "bracket requires ten complete readings"},
      {"circle", with_circle, bracketValues(), "bracket outline contains unexpected circles"},
      {"horizontal", bracketExtraction(), with(2, 61),
       "bracket horizontal dimensions do not close"},
      {"vertical", bracketExtraction(), with(3, 50 + 2e-6),
       "bracket vertical dimensions do not close"},
      {"vertical within 0.5e-6", bracketExtraction(), with(3, 50 + 0.5e-6), "no failure"},
      {"four columns", four_columns, bracketValues(), "bracket raster topology is incomplete"},
      {"upright", upright_moved, bracketValues(),
       "bracket upright position disagrees with dimensions"},
      {"foot", foot_moved, bracketValues(), "bracket foot position disagrees with dimensions"},
      {"top width", bracketExtraction(), with(6, 99),
       "bracket top width disagrees with front width"},
      {"top return", bracketExtraction(), with(8, 99),
       "bracket top return disagrees with front width"},
      {"thickness", bracketExtraction(), with(9, 9), "bracket top thickness edges disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(grammar, c.extraction, c.values, c.message);
  }
}

TEST(RasterGrammars, SteppedProfile) {
  const std::vector<double> values = steppedValues();
  std::vector<DimensionReading> readings = readingsOf(values);
  const DimensionGraph graph = bindSteppedProfile(steppedExtraction(), readings);
  EXPECT_EQ(constrainedIds(graph),
            (std::vector<std::string>{"front_bottom", "front_right_low", "front_step_low",
                                      "front_right_mid", "front_step_high", "front_right_high",
                                      "front_top", "front_left", "top_bottom", "top_right",
                                      "top_top", "top_left"}));
  const auto& mid = std::get<LineGeometry>(graph.entities[3].geometry);
  EXPECT_EQ(mid.start.x, 70.0);
  EXPECT_EQ(mid.start.y, 20.0);
  EXPECT_EQ(mid.end.y, 40.0);
  expectBoundInOrder(graph, readings, values);
}

TEST(RasterGrammars, SteppedRefusals) {
  const Grammar grammar = bindSteppedProfile;
  const auto with = [](std::size_t i, double v) {
    std::vector<double> values = steppedValues();
    values[i] = v;
    return values;
  };
  // `rows` picks the horizontal axes (rows) or the vertical axes (columns), and i is the one to
  // move.
  const auto moved = [](bool rows, std::size_t i, double v) {
    RasterExtraction extraction = steppedExtraction();
    (rows ? extraction.horizontal_axes : extraction.vertical_axes)[i] = v;
    return extraction;
  };
  // Dropping the last row removes the bottom edge at 290.
  RasterExtraction three_rows = steppedExtraction();
  three_rows.horizontal_axes.pop_back();
  RasterExtraction with_circle = steppedExtraction();
  with_circle.circles = {holeAt(150, 250)};
  std::vector<double> eleven = steppedValues();
  eleven.pop_back();
  struct Case {
    std::string name;
    RasterExtraction extraction;
    std::vector<double> values;
    std::string message;
  };
  // Column 227 makes the top width 127 / 3 ≈ 42.3 mm against 40. Column 320 puts the middle step
  // 220 / 3 ≈ 73.3 mm from the left against 70. Row 240 makes the low height 50 / 3 ≈ 16.7 mm
  // against 20. Row 160 makes the middle height 130 / 3 ≈ 43.3 mm against 40.
  const std::vector<Case> cases = {
      {"eleven readings", steppedExtraction(), eleven,
       "stepped outline requires twelve complete readings"},
      {"circle", with_circle, steppedValues(), "stepped outline contains unexpected circles"},
      {"horizontal", steppedExtraction(), with(2, 31),
       "stepped horizontal dimensions do not close"},
      {"vertical", steppedExtraction(), with(5, 30 + 2e-6),
       "stepped vertical dimensions do not close"},
      {"three rows", three_rows, steppedValues(), "stepped raster topology is incomplete"},
      {"top width", moved(false, 1, 227.0), steppedValues(),
       "stepped top width disagrees with raster topology"},
      {"middle position", moved(false, 2, 320.0), steppedValues(),
       "stepped middle position disagrees with dimensions"},
      {"low height", moved(true, 2, 240.0), steppedValues(),
       "stepped low height disagrees with raster topology"},
      {"middle height", moved(true, 1, 160.0), steppedValues(),
       "stepped middle height disagrees with dimensions"},
      {"projection width", steppedExtraction(), with(8, 99),
       "stepped top projection width disagrees with front width"},
      {"projection edges", steppedExtraction(), with(10, 99),
       "stepped top projection edges disagree"},
      {"thickness", steppedExtraction(), with(11, 7), "stepped thickness edges disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(grammar, c.extraction, c.values, c.message);
  }
}

TEST(RasterGrammars, CircularProfiles) {
  // These are the circle counts the grammar accepts: rim only, rim with bore, and rim with bore
  // and four bolt holes.
  for (const std::size_t circles : {1u, 2u, 6u}) {
    SCOPED_TRACE(circles);
    const std::vector<double> values = flangeValues(circles);
    std::vector<DimensionReading> readings = readingsOf(values);
    const DimensionGraph graph = bindCircularProfile(flangeExtraction(circles), readings);
    EXPECT_EQ(graph.part_class, PartClass::revolve);
    ASSERT_EQ(graph.views.size(), 2u);
    EXPECT_EQ(graph.views[1].type, ViewType::side);
    EXPECT_EQ(graph.entities[0].id, "outer_circle");
    // The radius comes from the 120 mm reading, not from 241 pixels.
    EXPECT_EQ(std::get<CircleGeometry>(graph.entities[0].geometry).radius, 60.0);
    if (circles >= 2) {
      EXPECT_EQ(graph.entities[1].id, "center_bore");
    }
    if (circles == 6) {
      // (170.5 - 250.5) / 241 * 120 = -39.8: above the centre keeps a negative y.
      EXPECT_EQ(graph.entities[2].id, "bolt_hole_1");
      const auto& hole = std::get<CircleGeometry>(graph.entities[2].geometry);
      // The x offset is also 170.5 − 250.5 = −80 pixels, so about −39.8 mm, bound as −40.
      EXPECT_EQ(hole.center.x, -40.0);
      EXPECT_EQ(hole.center.y, -40.0);
      EXPECT_EQ(graph.entities[5].id, "bolt_hole_4");
    }
    // The side entities follow all circles, so index `circles` is side_bottom. It starts at y =
    // −60, half the outer diameter below the axis, and ends at x = 20, the axial length.
    const auto& side_bottom = std::get<LineGeometry>(graph.entities[circles].geometry);
    EXPECT_EQ(side_bottom.start.y, -60.0);
    EXPECT_EQ(side_bottom.end.x, 20.0);
    expectBoundInOrder(graph, readings, values);
  }
}

TEST(RasterGrammars, CircularRefusals) {
  const Grammar grammar = bindCircularProfile;
  const auto with = [](std::size_t circles, std::size_t i, double v) {
    std::vector<double> values = flangeValues(circles);
    values[i] = v;
    return values;
  };
  // Moves only the bore box sideways in pixels, leaving its size and the outer rim alone.
  const auto boreOffset = [](double dx) {
    RasterExtraction extraction = flangeExtraction(2);
    extraction.circles[1].x += dx;
    return extraction;
  };
  struct Case {
    std::string name;
    RasterExtraction extraction;
    std::vector<double> values;
    std::string message;
  };
  // Counts 3 and 5 are refused outright. Six circles need ten readings, and flangeValues(5)
  // supplies nine. A bore read as 45 against about 60.2 mm drawn is refused. A bore 3 px off
  // centre passes, and 3.5 px is refused.
  const std::vector<Case> cases = {
      {"three circles", flangeExtraction(3), flangeValues(3),
       "circular entity topology is outside the deterministic grammar"},
      {"five circles", flangeExtraction(5), flangeValues(5),
       "circular entity topology is outside the deterministic grammar"},
      {"six circles, nine readings", flangeExtraction(6), flangeValues(5),
       "circular profile reading count does not match extracted entities"},
      {"bore scale", flangeExtraction(2), with(2, 1, 45),
       "circle diameter disagrees with raster scale"},
      {"bore 3 px off", boreOffset(3.0), flangeValues(2), "no failure"},
      {"bore 3.5 px off", boreOffset(3.5), flangeValues(2),
       "second circular entity is not a concentric bore"},
      {"side right", flangeExtraction(1), with(1, 2, 120 + 2e-6),
       "side right edge disagrees with outer diameter"},
      {"side axial", flangeExtraction(1), with(1, 3, 21), "side axial edges disagree"},
      {"side diameter", flangeExtraction(1), with(1, 4, 119), "side diameter edges disagree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectRefusal(grammar, c.extraction, c.values, c.message);
  }
}

}  // namespace
}  // namespace ravo

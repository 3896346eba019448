/*
 * Table-driven tests of buildModel. Each case builds a DimensionGraph from fixtures and then
 * expects one of two outcomes. A success case checks the solid's construction kind, its volume,
 * its bounds and its hole list. A failure case checks the exact invalid_argument text. The
 * prismatic cases extrude a front outline by the top view's thickness, and the revolve cases use
 * front circles with the side view's thickness. The cases pin down the endpoint join tolerance,
 * which validation fires first when several inputs are bad, and how holes are ordered. A separate
 * test shows a too-thin top view reaching OCCT and coming back as a translated runtime_error.
 */
#include "pipeline/model_builder.h"

#include <gtest/gtest.h>

#include <BRepGProp.hxx>
#include <GProp_GProps.hxx>
#include <cmath>
#include <functional>
#include <numbers>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/measurement.h"
#include "pipeline/tests/model_fixtures.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using test_support::arc;
using test_support::circle;
using test_support::flangeGraph;
using test_support::graphOf;
using test_support::line;
using test_support::plateGraph;
using test_support::rectangleLines;

constexpr double kPi = std::numbers::pi;

// Expected result of a successful build. The volume is compared relatively, the bounds with an
// absolute 1e-6, and the holes exactly and in order.
struct ExpectedSolid {
  std::string construction;
  double volume = 0.0;
  ModelBounds bounds;
  std::vector<HoleRecord> holes;
};

struct BuildCase {
  std::string name;
  std::function<DimensionGraph()> graph;
  ExpectedSolid solid;  // checked when error is empty
  std::string error;    // std::invalid_argument text
  friend void PrintTo(const BuildCase& c, std::ostream* os) { *os << c.name; }
};

// Drops every view of the given type but keeps the entities that name it, so only the missing-view
// check is exercised.
DimensionGraph withoutView(DimensionGraph graph, ViewType type) {
  std::erase_if(graph.views, [type](const GraphView& v) { return v.type == type; });
  return graph;
}

// A prismatic graph from explicit front and top entities.
DimensionGraph prismatic(std::vector<GraphEntity> front, std::vector<GraphEntity> top) {
  // Top entities go after the front ones, so front entities keep their given order at the start of
  // the graph.
  for (GraphEntity& e : top) front.push_back(e);
  return graphOf(PartClass::prismatic, {ViewType::front, ViewType::top}, front);
}

DimensionGraph lShapePlate() {
  // An L of 10 x 8 with a 6 x 5 notch, lines shuffled and some reversed.
  return prismatic(
      {line("a", "F", 10, 0, 10, 3), line("b", "F", 4, 8, 0, 8), line("c", "F", 0, 0, 10, 0),
       line("d", "F", 4, 3, 4, 8), line("e", "F", 0, 8, 0, 0), line("f", "F", 4, 3, 10, 3)},
      rectangleLines("T", 0, 0, 10, 2));
}

std::vector<BuildCase> buildCases() {
  // These two offsets bracket the join tolerance: 0.5e-9 must still join and 2e-9 must not. The
  // side-height revolve cases use the same pair for the diameter check.
  const double e_ok = 0.5e-9;
  const double e_bad = 2e-9;
  return {
      {"ShuffledRectangle",
       [] {
         // A 10 x 4 outline with a 3-thick top view gives a volume of 10 * 4 * 3 = 120.
         return prismatic({line("a", "F", 10, 4, 10, 0), line("b", "F", 0, 4, 0, 0),
                           line("c", "F", 0, 4, 10, 4), line("d", "F", 10, 0, 0, 0)},
                          rectangleLines("T", 0, 0, 10, 3));
       },
       {"extrude", 120.0, {0, 0, 0, 10, 4, 3}, {}},
       ""},
      {"ShuffledLShape",
       lShapePlate,
       {"extrude", 2.0 * (80.0 - 30.0), {0, 0, 0, 10, 8, 2}, {}},
       ""},
      {"PlateWithTwoHolesInGraphOrder",
       [] {
         // Hole areas 4 pi and pi are taken from the 200 of the plate. The expected holes keep
         // graph order, H2 before H1, unlike the sorted output of measureModel.
         return plateGraph(20, 10, 4, {circle("H2", "F", 15, 5, 2), circle("H1", "F", 5, 5, 1)});
       },
       {"extrude",
        4.0 * (200.0 - kPi * 4.0 - kPi * 1.0),
        {0, 0, 0, 20, 10, 4},
        {{"H2", 15, 5, 2}, {"H1", 5, 5, 1}}},
       ""},
      {"HoleOutsideOutlineStillListed",
       [] { return plateGraph(10, 4, 3, {circle("H", "F", 30, 30, 1)}); },
       {"extrude", 120.0, {0, 0, 0, 10, 4, 3}, {{"H", 30, 30, 1}}},
       ""},
      {"FrontArcIsNeitherOutlineNorHole",
       [] { return plateGraph(10, 4, 3, {arc("A", "F", 5, 2, 1, 0, 90)}); },
       {"extrude", 120.0, {0, 0, 0, 10, 4, 3}, {}},
       ""},
      {"TopViewArcGivesFullCircleThickness",
       [] {
         // The top arc spans only 30 degrees, yet the thickness is its full diameter, 2 * 1.5 = 3,
         // giving 10 * 4 * 3 = 120.
         return prismatic(rectangleLines("F", 0, 0, 10, 4), {arc("A", "T", 5, 0, 1.5, 0, 30)});
       },
       {"extrude", 120.0, {0, 0, 0, 10, 4, 3}, {}},
       ""},
      {"JoinHalfANanometreApart",
       [e_ok] {
         // Line b starts at (10 + e_ok, e_ok) instead of (10, 0). It is within tolerance, so it
         // must join the end of a.
         return prismatic({line("a", "F", 0, 0, 10, 0), line("b", "F", 10 + e_ok, e_ok, 10, 4),
                           line("c", "F", 10, 4, 0, 4), line("d", "F", 0, 4, 0, 0)},
                          rectangleLines("T", 0, 0, 10, 3));
       },
       {"extrude", 120.0, {0, 0, 0, 10, 4, 3}, {}},
       ""},
      {"JoinTwoNanometresApart",
       [e_bad] {
         // A 2e-9 gap is outside tolerance. The chain breaks, which is reported as unconnected
         // rather than merely open.
         return prismatic({line("a", "F", 0, 0, 10, 0), line("b", "F", 10, e_bad, 10, 4),
                           line("c", "F", 10, 4, 0, 4), line("d", "F", 0, 4, 0, 0)},
                          rectangleLines("T", 0, 0, 10, 3));
       },
       {},
       "M2 prismatic outline is not a connected closed chain"},
      {"OpenOutline",
       [] {
         // Three sides of the rectangle with no closing line.
         return prismatic({line("a", "F", 0, 0, 10, 0), line("b", "F", 10, 0, 10, 4),
                           line("c", "F", 10, 4, 0, 4)},
                          rectangleLines("T", 0, 0, 10, 3));
       },
       {},
       "M2 prismatic outline is not closed"},
      {"UnconnectedOutline",
       [] {
         // The same three lines as OpenOutline, only with b first. The expected message differs,
         // so which check fires depends on where the chain starts.
         return prismatic({line("b", "F", 10, 0, 10, 4), line("a", "F", 0, 0, 10, 0),
                           line("c", "F", 10, 4, 0, 4)},
                          rectangleLines("T", 0, 0, 10, 3));
       },
       {},
       "M2 prismatic outline is not a connected closed chain"},
      {"BranchingOutline",
       [] {
         auto front = rectangleLines("F", 0, 0, 10, 4);
         // An extra line from corner (10, 0) makes three edges meet at one vertex.
         front.push_back(line("x", "F", 10, 0, 12, -2));
         return prismatic(front, rectangleLines("T", 0, 0, 10, 3));
       },
       {},
       "M2 prismatic outline branches at a vertex"},
      {"TwoLinesAndACircle",
       [] {
         // Line b reverses line a, and the circle does not count as an outline line. That leaves
         // two lines, which is refused before any connectivity check.
         return prismatic(
             {line("a", "F", 0, 0, 10, 0), line("b", "F", 10, 0, 0, 0), circle("h", "F", 5, 5, 1)},
             rectangleLines("T", 0, 0, 10, 3));
       },
       {},
       "M2 prismatic front view needs at least three outline lines"},
      {"ZeroThicknessTopView",
       [] { return prismatic(rectangleLines("F", 0, 0, 10, 4), {line("t", "T", 0, 2, 10, 2)}); },
       {},
       "M2 prismatic top view has zero thickness"},
      {"EmptyTopView",
       [] { return prismatic(rectangleLines("F", 0, 0, 10, 4), {}); },
       {},
       "M2 top view is empty"},
      {"MissingTopView",
       [] { return withoutView(plateGraph(10, 4, 3, {}), ViewType::top); },
       {},
       "M2 builder requires a 'top' view"},
      {"MissingFrontAndTopReportsFront",
       [] {
         // With both views removed, front is reported, so the front view is checked first.
         return withoutView(withoutView(plateGraph(10, 4, 3, {}), ViewType::top), ViewType::front);
       },
       {},
       "M2 builder requires a 'front' view"},
      {"OutlineRefusedBeforeThickness",
       [] {
         // The outline is open and the top view is flat. The outline error wins, so the outline is
         // validated before the thickness.
         return prismatic({line("a", "F", 0, 0, 10, 0), line("b", "F", 10, 0, 10, 4),
                           line("c", "F", 10, 4, 0, 4)},
                          {line("t", "T", 0, 2, 10, 2)});
       },
       {},
       "M2 prismatic outline is not closed"},
      {"RevolveWithBoreAndBoltHole",
       [] {
         // A flange centred at (3, 4) with radius 20 and thickness 5, minus a bore of radius 5 and
         // a bolt hole of radius 2, gives 5 pi (400 - 25 - 4). The bounds run from centre minus 20
         // to centre plus 20. The bore is expected before the bolt hole even though the graph
         // lists the bolt hole first.
         return flangeGraph(3, 4, 20, 5,
                            {circle("BOLT", "F", 15, 4, 2), circle("BORE", "F", 3, 4, 5)});
       },
       {"revolve",
        5.0 * kPi * (400.0 - 25.0 - 4.0),
        {-17, -16, 0, 23, 24, 5},
        {{"BORE", 3, 4, 5}, {"BOLT", 15, 4, 2}}},
       ""},
      {"PlainDisc",
       [] { return flangeGraph(0, 0, 10, 2, {}); },
       {"revolve", 2.0 * kPi * 100.0, {-10, -10, 0, 10, 10, 2}, {}},
       ""},
      {"SmallerCircleListedFirstIsNotTheOuter",
       [] {
         auto graph = flangeGraph(0, 0, 10, 2, {});
         // The small circle now comes before the outer one, so the outer profile must be chosen by
         // size rather than by position in the list.
         graph.entities.insert(graph.entities.begin(), circle("HOLE", "F", 5, 0, 1));
         return graph;
       },
       {"revolve", 2.0 * kPi * (100.0 - 1.0), {-10, -10, 0, 10, 10, 2}, {{"HOLE", 5, 0, 1}}},
       ""},
      {"TwoEqualOuterCirclesFirstWins",
       [] { return flangeGraph(0, 0, 10, 2, {circle("C_twin", "F", 1, 0, 10)}); },
       {},
       "Flange hole 'C_twin' is not inside the outer profile"},
      {"BoltHoleTouchingRim",
       [] { return flangeGraph(0, 0, 10, 2, {circle("B", "F", 8, 0, 2)}); },
       {},
       "Flange hole 'B' is not inside the outer profile"},
      {"SecondConcentricBore",
       [] {
         // The second bore sits 0.5e-9 off the axis, within tolerance, so it counts as concentric
         // and the second through-bore is refused.
         return flangeGraph(0, 0, 10, 2,
                            {circle("B1", "F", 0, 0, 2), circle("B2", "F", 0.5e-9, 0, 3)});
       },
       {},
       "M2 revolve supports one concentric through-bore"},
      {"SideHeightOffByHalfANanometre",
       [] {
         auto graph = flangeGraph(0, 0, 10, 2, {});
         // The side rectangle spans y from -10 to 10. This extra line stretches its extent by
         // 0.5e-9, which still agrees with the front diameter of 20.
         graph.entities.push_back(line("S5", "S", 0, 10 + 0.5e-9, 2, 10 + 0.5e-9));
         return graph;
       },
       {"revolve", 2.0 * kPi * 100.0, {-10, -10, 0, 10, 10, 2}, {}},
       ""},
      {"SideHeightOffByTwoNanometres",
       [] {
         auto graph = flangeGraph(0, 0, 10, 2, {});
         // A 2e-9 stretch exceeds the tolerance, so the two diameters disagree.
         graph.entities.push_back(line("S5", "S", 0, 10 + 2e-9, 2, 10 + 2e-9));
         return graph;
       },
       {},
       "Front and side views disagree on revolve outer diameter"},
      {"RevolveFrontWithLine",
       [] {
         auto graph = flangeGraph(0, 0, 10, 2, {circle("B", "F", 0, 0, 2)});
         // The line is inserted right after the outer circle, so it is not the first front entity,
         // and its id appears in the message.
         graph.entities.insert(graph.entities.begin() + 1, line("L", "F", 0, 0, 1, 1));
         return graph;
       },
       {},
       "M2 revolve front view contains unsupported non-circle entity 'L'"},
      {"RevolveFrontEmpty",
       [] {
         // Only the side rectangle exists, so there are no front entities at all.
         return graphOf(PartClass::revolve, {ViewType::front, ViewType::side},
                        rectangleLines("S", 0, -5, 2, 10));
       },
       {},
       "M2 revolve front view requires at least one circle"},
      {"RevolveWithoutSideView",
       [] {
         auto graph = flangeGraph(0, 0, 10, 2, {line("L", "F", 0, 0, 1, 1)});
         // The front also holds a line, yet the missing side view is reported. View presence is
         // therefore checked before front content.
         return withoutView(graph, ViewType::side);
       },
       {},
       "M2 builder requires a 'side' view"},
      {"RevolveFrontCheckedBeforeEmptySide",
       [] {
         // The front line is reported even though the side view is empty, so front content is
         // checked before side emptiness.
         return graphOf(PartClass::revolve, {ViewType::front, ViewType::side},
                        {circle("C", "F", 0, 0, 5), line("L", "F", 0, 0, 1, 1)});
       },
       {},
       "M2 revolve front view contains unsupported non-circle entity 'L'"},
      {"RevolveNoCircleBeforeEmptySide",
       [] {
         // No entities at all: the missing circle is reported before the empty side view.
         return graphOf(PartClass::revolve, {ViewType::front, ViewType::side}, {});
       },
       {},
       "M2 revolve front view requires at least one circle"},
      {"RevolveEmptySideView",
       [] {
         return graphOf(PartClass::revolve, {ViewType::front, ViewType::side},
                        {circle("C", "F", 0, 0, 5)});
       },
       {},
       "M2 side view is empty"},
      {"RevolveZeroThicknessSide",
       [] {
         // A vertical side line at x = 1 has zero width in x, so there is no thickness.
         return graphOf(PartClass::revolve, {ViewType::front, ViewType::side},
                        {circle("C", "F", 0, 0, 5), line("s", "S", 1, -5, 1, 5)});
       },
       {},
       "M2 revolve side view has zero thickness"},
      {"DiameterDisagreementBeforeHoleRefusal",
       [] {
         auto graph = flangeGraph(0, 0, 10, 2, {circle("B", "F", 8, 0, 2)});
         // The side extent becomes 22 against a front diameter of 20. That mismatch is reported
         // before the rim-touching bolt hole.
         graph.entities.push_back(line("S5", "S", 0, 11, 2, 11));
         return graph;
       },
       {},
       "Front and side views disagree on revolve outer diameter"},
  };
}

// The volume is read as the mass from BRepGProp volume properties, which uses unit density.
double volumeOf(const TopoDS_Shape& shape) {
  GProp_GProps props;
  BRepGProp::VolumeProperties(shape, props);
  return props.Mass();
}

class BuildTable : public ::testing::TestWithParam<BuildCase> {};

TEST_P(BuildTable, BuildsSolidOrRefuses) {
  const BuildCase& c = GetParam();
  const DimensionGraph graph = c.graph();
  // Failure cases check only the message. Their solid field is left default and ignored.
  if (!c.error.empty()) {
    EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>([&] { buildModel(graph); }),
              c.error);
    return;
  }
  const BuiltModel model = buildModel(graph);
  EXPECT_EQ(model.construction, c.solid.construction);
  // The tolerance is relative to the expected volume because the pi terms rule out an exact
  // comparison.
  EXPECT_NEAR(volumeOf(model.shape), c.solid.volume, 1e-6 * c.solid.volume);
  const ModelBounds b = modelBounds(model.shape);
  const ModelBounds& e = c.solid.bounds;
  EXPECT_NEAR(b.xmin, e.xmin, 1e-6);
  EXPECT_NEAR(b.ymin, e.ymin, 1e-6);
  EXPECT_NEAR(b.zmin, e.zmin, 1e-6);
  EXPECT_NEAR(b.xmax, e.xmax, 1e-6);
  EXPECT_NEAR(b.ymax, e.ymax, 1e-6);
  EXPECT_NEAR(b.zmax, e.zmax, 1e-6);
  ASSERT_EQ(model.holes.size(), c.solid.holes.size());
  for (std::size_t i = 0; i < model.holes.size(); ++i) {
    EXPECT_EQ(model.holes[i].entity_id, c.solid.holes[i].entity_id);
    // Exact equality here requires the builder to copy hole coordinates from the graph unchanged.
    EXPECT_EQ(model.holes[i].x, c.solid.holes[i].x);
    EXPECT_EQ(model.holes[i].y, c.solid.holes[i].y);
    EXPECT_EQ(model.holes[i].radius, c.solid.holes[i].radius);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BuildTable, ::testing::ValuesIn(buildCases()),
                         [](const auto& info) { return info.param.name; });

TEST(BuildModel, NanometreThinTopViewEndsAsOcctRuntimeError) {
  // A thickness of 5e-8 passes the zero-thickness check, but the prism construction inside OCCT
  // then fails.
  const DimensionGraph graph = plateGraph(10, 4, 5e-8, {});
  // OCCT's own exception from the prism, translated; its text is OCCT's.
  const std::string message =
      test_support::thrownMessage<std::runtime_error>([&] { buildModel(graph); });
  // rfind at position 0 tests only the prefix, since the rest of the text comes from OCCT.
  EXPECT_EQ(message.rfind("OCCT Standard_ConstructionError: ", 0), 0u) << message;
}

}  // namespace
}  // namespace ravo

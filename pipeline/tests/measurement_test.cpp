/*
 * Tests measureModel and modelBounds on solids that buildModel makes from fixture plate graphs, so
 * they also rely on the builder placing front-view circles at their graph coordinates. A hole wall
 * split into two faces must still come back as one cylinder. Cylinders must be sorted by y, with x
 * deciding when y values differ by a few billionths, and radius deciding when positions match. A
 * null shape and an empty compound must be refused with fixed messages.
 */
#include "pipeline/measurement.h"

#include <gtest/gtest.h>

#include <BRepAdaptor_Surface.hxx>
#include <BRep_Builder.hxx>
#include <ShapeUpgrade_ShapeDivideClosed.hxx>
#include <TopExp_Explorer.hxx>
#include <TopoDS.hxx>
#include <TopoDS_Compound.hxx>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/model_builder.h"
#include "pipeline/tests/model_fixtures.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using test_support::circle;
using test_support::plateGraph;

// Counts faces that are both reversed and cylindrical. The split test uses this count to prove the
// divider really cut the hole wall before anything is measured.
int reversedCylinderFaces(const TopoDS_Shape& shape) {
  int count = 0;
  for (TopExp_Explorer it(shape, TopAbs_FACE); it.More(); it.Next()) {
    const TopoDS_Face& face = TopoDS::Face(it.Current());
    if (face.Orientation() == TopAbs_REVERSED &&
        BRepAdaptor_Surface(face).GetType() == GeomAbs_Cylinder) {
      ++count;
    }
  }
  return count;
}

TEST(MeasureModel, HoleWallSplitIntoTwoFacesCountsOnce) {
  const BuiltModel model = buildModel(plateGraph(20, 10, 4, {circle("H", "F", 6, 5, 2)}));
  // ShapeDivideClosed cuts closed faces, and the full cylindrical hole wall is one. One split
  // point should leave two halves, which the assert below requires.
  ShapeUpgrade_ShapeDivideClosed divider(model.shape);
  divider.SetNbSplitPoints(1);
  ASSERT_TRUE(divider.Perform());
  const TopoDS_Shape split = divider.Result();
  ASSERT_EQ(reversedCylinderFaces(split), 2) << "the fixture must split the hole wall";

  // Both halves share one axis and one radius, so measureModel has to merge them. The result must
  // be a single cylinder at (6, 5) with radius 2, and the bounds must still be those of the 20 x
  // 10 x 4 plate.
  const ModelMeasurement m = measureModel(split);
  ASSERT_EQ(m.cylinders.size(), 1u);
  EXPECT_NEAR(m.cylinders[0].x, 6.0, 1e-9);
  EXPECT_NEAR(m.cylinders[0].y, 5.0, 1e-9);
  EXPECT_NEAR(m.cylinders[0].radius, 2.0, 1e-9);
  EXPECT_NEAR(m.xmin, 0.0, 1e-6);
  EXPECT_NEAR(m.ymin, 0.0, 1e-6);
  EXPECT_NEAR(m.zmin, 0.0, 1e-6);
  EXPECT_NEAR(m.xmax, 20.0, 1e-6);
  EXPECT_NEAR(m.ymax, 10.0, 1e-6);
  EXPECT_NEAR(m.zmax, 4.0, 1e-6);
}

// One ordering scenario: hole records in the order they enter the graph, and the ids in the order
// measureModel is expected to return them.
struct OrderCase {
  std::string name;
  std::vector<HoleRecord> holes;      // graph order
  std::vector<std::string> expected;  // hole ids in measured order
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<OrderCase> orderCases() {
  // A 5e-9 difference in y counts as equal, so x decides, whichever hole comes first in the graph.
  // A 2e-8 difference orders by y even when x points the other way. The y tolerance therefore lies
  // between these two values.
  return {
      {"YWithinToleranceOrdersByX", {{"A", 30, 20 + 5e-9, 2}, {"B", 10, 20, 2}}, {"B", "A"}},
      {"YWithinToleranceOrdersByXReversed",
       {{"B", 10, 20, 2}, {"A", 30, 20 + 5e-9, 2}},
       {"B", "A"}},
      {"SmallerXFirstDespiteHigherY", {{"A", 30, 20, 2}, {"B", 10, 20 + 5e-9, 2}}, {"B", "A"}},
      {"YApartOrdersByY", {{"A", 10, 20 + 2e-8, 2}, {"B", 30, 20, 2}}, {"B", "A"}},
      {"AscendingY",
       {{"top", 10, 40, 1}, {"mid", 40, 25, 1}, {"low", 25, 10, 1}},
       {"low", "mid", "top"}},
  };
}

class MeasureOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(MeasureOrder, SortsCylinders) {
  const OrderCase& c = GetParam();
  // Each hole becomes a front circle on a 50 x 50 x 5 plate, so every case builds a real solid.
  std::vector<GraphEntity> circles;
  for (const HoleRecord& h : c.holes)
    circles.push_back(circle(h.entity_id, "F", h.x, h.y, h.radius));
  const BuiltModel model = buildModel(plateGraph(50, 50, 5, circles));
  const ModelMeasurement m = measureModel(model.shape);
  ASSERT_EQ(m.cylinders.size(), c.expected.size());
  for (std::size_t i = 0; i < c.expected.size(); ++i) {
    const HoleRecord* hole = nullptr;
    for (const HoleRecord& h : c.holes) {
      // Ids are unique within a case, so at most one record matches. That record supplies the
      // position and radius expected at slot i.
      if (h.entity_id == c.expected[i]) hole = &h;
    }
    ASSERT_NE(hole, nullptr);
    EXPECT_NEAR(m.cylinders[i].x, hole->x, 1e-9) << "position " << i;
    EXPECT_NEAR(m.cylinders[i].y, hole->y, 1e-9) << "position " << i;
    EXPECT_NEAR(m.cylinders[i].radius, hole->radius, 1e-9) << "position " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MeasureOrder, ::testing::ValuesIn(orderCases()),
                         [](const auto& info) { return info.param.name; });

TEST(MeasureModel, EqualPositionsOrderByRadius) {
  // Two hole walls on one axis can only belong to separate solids: measure a
  // compound of two plates whose holes share a centre.
  const BuiltModel wide = buildModel(plateGraph(20, 20, 2, {circle("H", "F", 10, 10, 4)}));
  const BuiltModel narrow = buildModel(plateGraph(20, 20, 2, {circle("H", "F", 10, 10, 3)}));
  // Both insertion orders are tried, so the smaller radius must come first whatever order the
  // solids have in the compound.
  for (bool wide_first : {true, false}) {
    TopoDS_Compound both;
    BRep_Builder builder;
    builder.MakeCompound(both);
    builder.Add(both, wide_first ? wide.shape : narrow.shape);
    builder.Add(both, wide_first ? narrow.shape : wide.shape);
    const ModelMeasurement m = measureModel(both);
    ASSERT_EQ(m.cylinders.size(), 2u);
    EXPECT_NEAR(m.cylinders[0].radius, 3.0, 1e-9);
    EXPECT_NEAR(m.cylinders[1].radius, 4.0, 1e-9);
  }
}

// measureModel refuses a null shape up front with an invalid_argument.
TEST(MeasureModel, NullShapeIsRefused) {
  EXPECT_EQ(
      test_support::thrownMessage<std::invalid_argument>([] { measureModel(TopoDS_Shape()); }),
      "Cannot measure a null shape");
}

TEST(ModelBounds, EmptyShapeHasNoFiniteBounds) {
  TopoDS_Compound empty;
  // A compound with no sub-shapes has nothing to bound. modelBounds must report this as a
  // runtime_error rather than return infinite or garbage values.
  BRep_Builder().MakeCompound(empty);
  EXPECT_EQ(test_support::thrownMessage<std::runtime_error>([&] { modelBounds(empty); }),
            "OCCT could not determine finite model bounds");
}

}  // namespace
}  // namespace ravo

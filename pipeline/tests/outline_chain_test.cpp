/*
 * Table-driven test of outlineChain, which turns a set of graph entities into the vertex list of
 * one closed polygon or throws std::invalid_argument. Each ChainCase carries the entities and
 * either the expected vertices or the expected message. chainCases builds the table, and pointers
 * adapts the entity vector to the pointer vector outlineChain takes. The parameterised test then
 * compares the result vertex by vertex within 1e-12, or compares the thrown message.
 */
#include "pipeline/outline_chain.h"

#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/tests/model_fixtures.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using test_support::arc;
using test_support::circle;
using test_support::line;

// An empty error means the case must succeed and polygon holds its vertices; otherwise polygon
// stays empty. PrintTo makes gtest show only the name when it prints a case.
struct ChainCase {
  std::string name;
  std::vector<GraphEntity> entities;
  std::vector<Point2> polygon;  // expected when error is empty
  std::string error;
  friend void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }
};

// The pointers address the argument's elements, so that vector must stay alive and unresized while
// they are used; here it is the parameter gtest holds for the whole test.
std::vector<const GraphEntity*> pointers(const std::vector<GraphEntity>& entities) {
  std::vector<const GraphEntity*> result;
  for (const GraphEntity& e : entities) result.push_back(&e);
  return result;
}

std::vector<ChainCase> chainCases() {
  // The join tolerance lies between these two values: endpoints 0.5e-9 apart still meet, while
  // 2e-9 apart in x or y do not. Expected polygons start at the first entity's start and follow
  // the chain, reversing lines as needed. In the first case, a runs (10,4) to (10,0), d continues
  // to (0,0), b is taken backwards to (0,4), and c closes the loop.
  const double near = 0.5e-9;
  const double far = 2e-9;
  return {
      {"ShuffledRectangleMixedDirections",
       {line("a", "F", 10, 4, 10, 0), line("b", "F", 0, 4, 0, 0), line("c", "F", 0, 4, 10, 4),
        line("d", "F", 10, 0, 0, 0)},
       {{10, 4}, {10, 0}, {0, 0}, {0, 4}},
       ""},
      {"CirclesAndArcsTakeNoPart",
       {circle("h", "F", 5, 5, 1), line("a", "F", 0, 0, 6, 0), arc("r", "F", 0, 0, 9, 0, 90),
        line("b", "F", 0, 8, 0, 0), line("c", "F", 6, 0, 0, 8)},
       {{0, 0}, {6, 0}, {0, 8}},
       ""},
      {"JoinsHalfANanometreApart",
       {line("a", "F", 0, 0, 10, 0), line("b", "F", 10 + near, near, 10, 4),
        line("c", "F", 10, 4, 0, 4), line("d", "F", 0, 4, near, -near)},
       {{0, 0}, {10, 0}, {10, 4}, {0, 4}},
       ""},
      {"TwoNanometreGapInXBreaksTheChain",
       {line("a", "F", 0, 0, 10, 0), line("b", "F", 10 + far, 0, 10, 4),
        line("c", "F", 10, 4, 0, 4), line("d", "F", 0, 4, 0, 0)},
       {},
       "M2 prismatic outline is not a connected closed chain"},
      {"TwoNanometreGapInYBreaksTheChain",
       {line("a", "F", 0, 0, 10, 0), line("b", "F", 10, far, 10, 4), line("c", "F", 10, 4, 0, 4),
        line("d", "F", 0, 4, 0, 0)},
       {},
       "M2 prismatic outline is not a connected closed chain"},
      {"TwoNanometreGapAtTheStartIsNotClosed",
       {line("a", "F", 0, 0, 10, 0), line("b", "F", 10, 0, 10, 4), line("c", "F", 10, 4, 0, 4),
        line("d", "F", 0, 4, 0, far)},
       {},
       "M2 prismatic outline is not closed"},
      {"OpenPolylineInOrder",
       {line("a", "F", 0, 0, 10, 0), line("b", "F", 10, 0, 10, 4), line("c", "F", 10, 4, 0, 4)},
       {},
       "M2 prismatic outline is not closed"},
      {"OpenPolylineMiddleFirst",
       {line("b", "F", 10, 0, 10, 4), line("a", "F", 0, 0, 10, 0), line("c", "F", 10, 4, 0, 4)},
       {},
       "M2 prismatic outline is not a connected closed chain"},
      {"ThirdLineAtAVertexBranches",
       {line("a", "F", 0, 0, 10, 0), line("b", "F", 10, 0, 10, 4), line("x", "F", 10, 0, 20, 0),
        line("c", "F", 10, 4, 0, 4), line("d", "F", 0, 4, 0, 0)},
       {},
       "M2 prismatic outline branches at a vertex"},
      {"TwoLinesAndACircle",
       {line("a", "F", 0, 0, 10, 0), line("b", "F", 10, 0, 0, 0), circle("h", "F", 5, 5, 1)},
       {},
       "M2 prismatic front view needs at least three outline lines"},
  };
}

class OutlineChainTable : public ::testing::TestWithParam<ChainCase> {};

TEST_P(OutlineChainTable, BuildsPolygonOrRefuses) {
  const ChainCase& c = GetParam();
  const auto entities = pointers(c.entities);
  if (!c.error.empty()) {
    EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>([&] { outlineChain(entities); }),
              c.error);
    return;
  }
  const std::vector<Point2> polygon = outlineChain(entities);
  // Asserting the count first keeps the index loop inside both vectors.
  ASSERT_EQ(polygon.size(), c.polygon.size());
  for (std::size_t i = 0; i < polygon.size(); ++i) {
    EXPECT_NEAR(polygon[i].x, c.polygon[i].x, 1e-12) << "vertex " << i;
    EXPECT_NEAR(polygon[i].y, c.polygon[i].y, 1e-12) << "vertex " << i;
  }
}

// Case names become test names, so each must be unique and made only of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, OutlineChainTable, ::testing::ValuesIn(chainCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ravo

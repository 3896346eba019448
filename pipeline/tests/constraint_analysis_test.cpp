#include "pipeline/constraint_analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/graph_reader.h"
#include "pipeline/tests/analysis_graphs.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using namespace test_support::analysis_graphs;

// Expected results below are worked by hand from the solver model: every
// line keeps its drawn start, one line per direction group keeps its drawn
// direction, so each line leaves its length free and each circle or arc its
// radius. Redundancy and conflict picks follow the solver's documented rule:
// in a dependent group the constraint occurring in most groups is tried
// first, ties going to the fewer Jacobian rows and then to the larger tag
// (later in graph order).
struct AnalysisCase {
  std::string name;
  DimensionGraph input;
  int dof;
  Ids missing;
  Ids conflicting;
  Ids redundant;
  std::vector<Ids> groups;
  friend void PrintTo(const AnalysisCase& c, std::ostream* os) { *os << c.name; }
};

AnalysisCase analysisCase(std::string name, DimensionGraph input, int dof, Ids missing,
                          Ids conflicting, Ids redundant, std::vector<Ids> groups) {
  return {std::move(name),      std::move(input), dof, std::move(missing), std::move(conflicting),
          std::move(redundant), std::move(groups)};
}

std::vector<AnalysisCase> analysisCases() {
  using CT = ConstraintType;
  std::vector<AnalysisCase> cases;
  cases.push_back(analysisCase("line_with_matching_distance",
                               graph({line("L1", 0, 0, 10, 0)}, {distance("D1", "L1", 10)}), 0, {},
                               {}, {}, {}));
  cases.push_back(analysisCase("line_without_distance", graph({line("L1", 0, 0, 10, 0)}, {}), 1,
                               {"L1.length"}, {}, {}, {}));
  cases.push_back(analysisCase("parallel_lines_each_dimensioned",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 0, 5, 7, 5)},
                                     {distance("D1", "L1", 10), distance("D2", "L2", 7),
                                      relation("P", CT::parallel, "L1", "L2")}),
                               0, {}, {}, {}, {}));
  cases.push_back(analysisCase("unrelated_lines_each_dimensioned",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 0, 5, 7, 5)},
                                     {distance("D1", "L1", 10), distance("D2", "L2", 7)}),
                               0, {}, {}, {}, {}));
  cases.push_back(
      analysisCase("diameter_against_contradicting_radius",
                   graph({circle("C", 0, 0, 5)}, {diameter("CD", "C", 10), radius("CR", "C", 6)}),
                   -1, {}, {"CD", "CR"}, {}, {{"CD", "CR"}}));
  cases.push_back(
      analysisCase("diameter_with_agreeing_radius_is_redundant",
                   graph({circle("C", 0, 0, 5)}, {diameter("CD", "C", 10), radius("CR", "C", 5)}),
                   0, {}, {}, {"CR"}, {}));
  // Within the solver's own tolerance a radius 1e-6 off half the diameter
  // only repeats it (redundant); the analysis still names both as
  // contradicting. 1e-10 apart they agree.
  cases.push_back(analysisCase(
      "diameter_and_radius_a_millionth_apart_conflict",
      graph({circle("C", 0, 0, 5)}, {diameter("CD", "C", 10), radius("CR", "C", 5.000001)}), 0, {},
      {"CD", "CR"}, {"CR"}, {{"CD", "CR"}}));
  cases.push_back(analysisCase(
      "diameter_and_radius_within_tolerance_apart_agree",
      graph({circle("C", 0, 0, 5)}, {diameter("CD", "C", 10), radius("CR", "C", 5.0000000001)}), 0,
      {}, {}, {"CR"}, {}));
  cases.push_back(analysisCase(
      "duplicated_distance_is_redundant",
      graph({line("L1", 0, 0, 10, 0)}, {distance("D1", "L1", 10), distance("D2", "L1", 10)}), 0, {},
      {}, {"D2"}, {}));
  cases.push_back(analysisCase(
      "contradicting_distances_conflict",
      graph({line("L1", 0, 0, 10, 0)}, {distance("D1", "L1", 10), distance("D2", "L1", 12)}), -1,
      {}, {"D1", "D2"}, {}, {{"D1", "D2"}}));
  cases.push_back(analysisCase("empty_graph", graph({}, {}), 0, {}, {}, {}, {}));
  // Missing names sort bytewise: upper case before lower case.
  cases.push_back(
      analysisCase("missing_names_by_entity_kind",
                   graph({line("b", 0, 0, 1, 0), circle("B", 5, 5, 1), arc("a", 9, 9, 2)}, {}), 3,
                   {"B.diameter", "a.radius", "b.length"}, {}, {}, {}));
  cases.push_back(analysisCase("arc_takes_part_as_its_circle",
                               graph({arc("A", 0, 0, 4), circle("C", 10, 0, 2)},
                                     {radius("RA", "A", 4), diameter("DC", "C", 4)}),
                               0, {}, {}, {}, {}));
  cases.push_back(
      analysisCase("partly_dimensioned_two_views",
                   graph({line("F1", 0, 0, 20, 0), line("T1", 0, 0, 20, 0), circle("H", 5, 5, 1)},
                         {distance("DF", "F1", 20)}),
                   2, {"H.diameter", "T1.length"}, {}, {}, {}));
  // A 90 degree angle entered in radians makes L2 vertical, so the later
  // perpendicular adds nothing and is found redundant; were the angle taken
  // as 90 radians, the solve without the perpendicular would break it.
  cases.push_back(analysisCase("angle_in_radians_agrees_with_perpendicular",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 0, 0, 0, 10)},
                                     {distance("D1", "L1", 10), distance("D2", "L2", 10),
                                      relation("ANG", CT::angle, "L1", "L2", 90),
                                      relation("PERP", CT::perpendicular, "L1", "L2")}),
                               0, {}, {}, {"PERP"}, {}));
  cases.push_back(analysisCase("angle_of_60_against_perpendicular_conflicts",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 0, 0, 0, 10)},
                                     {distance("D1", "L1", 10), distance("D2", "L2", 10),
                                      relation("ANG", CT::angle, "L1", "L2", 60),
                                      relation("PERP", CT::perpendicular, "L1", "L2")}),
                               -1, {}, {"ANG", "PERP"}, {}, {}));
  // Only relations are named with a blamed relation of the same two lines;
  // a coincidence of that pair (joining two fixed starts, so redundant) is
  // not.
  cases.push_back(analysisCase("relation_conflict_leaves_coincidence_of_the_pair_out",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 0, 0, 0, 10)},
                                     {distance("D1", "L1", 10), distance("D2", "L2", 10),
                                      relation("ANG", CT::angle, "L1", "L2", 60),
                                      relation("PERP", CT::perpendicular, "L1", "L2"),
                                      relation("K", CT::coincident, "L1", "L2")}),
                               -1, {}, {"ANG", "PERP"}, {"K"}, {}));
  // A blamed coincidence does not stand for the relations of its pair: the
  // perpendicular of the same two lines agrees with everything. The
  // coincidence puts L1's end on L2's fixed start, 10 from L1's start.
  cases.push_back(analysisCase("coincidence_conflict_leaves_relations_of_the_pair_out",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 10, 0, 10, 5)},
                                     {distance("D1", "L1", 12), distance("D2", "L2", 5),
                                      relation("PERP", CT::perpendicular, "L1", "L2"),
                                      relation("K", CT::coincident, "L1", "L2")}),
                               -1, {}, {"D1", "K"}, {}, {}));
  // The drawn geometry is not checked against angle values: the model
  // follows the drawing.
  cases.push_back(analysisCase("angle_value_not_compared_with_drawing",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 0, 0, 0, 10)},
                                     {distance("D1", "L1", 10), distance("D2", "L2", 10),
                                      relation("ANG", CT::angle, "L1", "L2", 60)}),
                               0, {}, {}, {}, {}));
  cases.push_back(
      analysisCase("parallel_relation_not_compared_with_drawing",
                   graph({line("L1", 0, 0, 10, 0), line("L2", 0, 5, 7, 12)},
                         {distance("D1", "L1", 10), distance("D2", "L2", 9.899494936611665),
                          relation("PAR", CT::parallel, "L1", "L2")}),
                   0, {}, {}, {}, {}));
  // At right angles a parallel relation's row moves only with the two
  // lengths, so the solver blames it together with both distances; the
  // perpendicular on the same pair of lines (named in reverse) is reported
  // with it although the solver does not name it.
  cases.push_back(analysisCase("relation_conflict_names_every_relation_of_the_pair",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 0, 0, 0, 10)},
                                     {distance("D1", "L1", 10), distance("D2", "L2", 10),
                                      relation("PAR", CT::parallel, "L1", "L2"),
                                      relation("PERP", CT::perpendicular, "L2", "L1")}),
                               -1, {}, {"D1", "D2", "PAR", "PERP"}, {}, {}));
  // A closed loop of four right angles fixes three directions four times.
  cases.push_back(analysisCase(
      "perpendicular_loop_has_one_redundant_relation",
      graph({line("L1", 0, 0, 10, 0), line("L2", 10, 0, 10, 5), line("L3", 10, 5, 0, 5),
             line("L4", 0, 5, 0, 0)},
            {distance("D1", "L1", 10), distance("D2", "L2", 5), distance("D3", "L3", 10),
             distance("D4", "L4", 5), relation("R1", CT::perpendicular, "L1", "L2"),
             relation("R2", CT::perpendicular, "L2", "L3"),
             relation("R3", CT::perpendicular, "L3", "L4"),
             relation("R4", CT::perpendicular, "L4", "L1")}),
      0, {}, {}, {"R4"}, {}));
  // Joining L1's end to L2's start repeats what the two distances already
  // fix; the distance (one Jacobian row) is tried before the coincidence
  // (two rows) and found redundant. Had another endpoint pair been chosen,
  // the drawn points would disagree and conflict.
  cases.push_back(analysisCase("coincidence_joins_closest_endpoints",
                               graph({line("L1", 0, 0, 10, 0), line("L2", 10, 0, 10, 5)},
                                     {distance("D1", "L1", 10), distance("D2", "L2", 5),
                                      relation("C", CT::coincident, "L1", "L2")}),
                               0, {}, {}, {"D1"}, {}));
  return cases;
}

class AnalysisTable : public ::testing::TestWithParam<AnalysisCase> {};

TEST_P(AnalysisTable, MatchesHandWorkedResult) {
  const AnalysisCase& c = GetParam();
  const ConstraintAnalysis analysis = analyzeConstraints(c.input);
  EXPECT_EQ(analysis.degrees_of_freedom, c.dof);
  EXPECT_EQ(analysis.missing_dimensions, c.missing);
  EXPECT_EQ(analysis.conflicting_constraints, c.conflicting);
  EXPECT_EQ(analysis.redundant_constraints, c.redundant);
  EXPECT_EQ(analysis.conflict_groups, c.groups);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalysisTable, ::testing::ValuesIn(analysisCases()),
                         [](const auto& info) { return info.param.name; });

// The bundled drawings, read through the graph reader. Every line of every
// view has its own distance and every circle its diameter, and the
// relations form no loop, so nothing is left free or said twice.
struct ExampleCase {
  std::string file;
  int dof;
  Ids missing;
  Ids conflicting;
  std::vector<Ids> groups;
  friend void PrintTo(const ExampleCase& c, std::ostream* os) { *os << c.file; }
};

class BundledExamples : public ::testing::TestWithParam<ExampleCase> {};

TEST_P(BundledExamples, AnalyseAsDrawn) {
  const ExampleCase& c = GetParam();
  const DimensionGraph input =
      readDimensionGraphFile(std::filesystem::path(RAVO_SOURCE_DIR) / "examples" / c.file);
  const ConstraintAnalysis analysis = analyzeConstraints(input);
  EXPECT_EQ(analysis.degrees_of_freedom, c.dof);
  EXPECT_EQ(analysis.missing_dimensions, c.missing);
  EXPECT_EQ(analysis.conflicting_constraints, c.conflicting);
  EXPECT_EQ(analysis.redundant_constraints, Ids{});
  EXPECT_EQ(analysis.conflict_groups, c.groups);
}

INSTANTIATE_TEST_SUITE_P(
    Files, BundledExamples,
    ::testing::Values(ExampleCase{"plate.json", 0, {}, {}, {}},
                      ExampleCase{"bracket.json", 0, {}, {}, {}},
                      ExampleCase{"flange.json", 0, {}, {}, {}},
                      ExampleCase{"underconstrained.json", 2, {"H5.diameter", "L3.length"}, {}, {}},
                      // The centre bore's radius of 16 contradicts its diameter of 30.
                      ExampleCase{"conflicting.json", -1, {}, {"DH5", "R5"}, {{"DH5", "R5"}}}),
    [](const auto& info) {
      std::string name = info.param.file;
      return name.substr(0, name.find('.'));
    });

struct RefusalCase {
  std::string name;
  DimensionGraph input;
  std::string message;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<RefusalCase> refusalCases() {
  using CT = ConstraintType;
  const auto twoLinesAndCircle = [](std::vector<GraphConstraint> constraints) {
    return graph({line("L1", 0, 0, 10, 0), line("L2", 10, 0, 10, 5), circle("C1", 3, 3, 1)},
                 std::move(constraints));
  };
  std::vector<RefusalCase> cases;
  cases.push_back({"distance_on_two_lines",
                   twoLinesAndCircle({constraint("D", CT::distance, {"L1", "L2"}, 10)}),
                   "Constraint 'D' requires exactly one line in M2"});
  cases.push_back({"distance_on_circle", twoLinesAndCircle({distance("D", "C1", 2)}),
                   "Constraint 'D' requires line entity 'C1'"});
  cases.push_back({"diameter_on_two_entities",
                   twoLinesAndCircle({constraint("DD", CT::diameter, {"C1", "C1"}, 2)}),
                   "Constraint 'DD' requires exactly one circle or arc in M2"});
  cases.push_back({"diameter_on_line", twoLinesAndCircle({diameter("DD", "L1", 10)}),
                   "Constraint 'DD' requires a circle or arc"});
  cases.push_back({"radius_on_line", twoLinesAndCircle({radius("RR", "L2", 5)}),
                   "Constraint 'RR' requires a circle or arc"});
  cases.push_back({"angle_with_one_line",
                   twoLinesAndCircle({constraint("A", CT::angle, {"L1"}, 90)}),
                   "Constraint 'A' requires exactly two lines in M2"});
  cases.push_back({"parallel_with_three_lines",
                   twoLinesAndCircle({constraint("P", CT::parallel, {"L1", "L2", "L1"})}),
                   "Constraint 'P' requires exactly two lines in M2"});
  // The entity count is checked before any entity is looked up.
  cases.push_back({"distance_on_circle_and_line",
                   twoLinesAndCircle({constraint("D", CT::distance, {"C1", "L1"}, 10)}),
                   "Constraint 'D' requires exactly one line in M2"});
  cases.push_back({"diameter_on_line_and_circle",
                   twoLinesAndCircle({constraint("DD", CT::diameter, {"L1", "C1"}, 2)}),
                   "Constraint 'DD' requires exactly one circle or arc in M2"});
  cases.push_back({"coincident_with_circle_first_of_three",
                   twoLinesAndCircle({constraint("K", CT::coincident, {"C1", "L1", "L2"})}),
                   "Constraint 'K' requires exactly two lines in M2"});
  // Entities are looked up in the order the constraint names them.
  cases.push_back({"perpendicular_names_circle_first",
                   twoLinesAndCircle({relation("Q", CT::perpendicular, "C1", "L1")}),
                   "Constraint 'Q' requires line entity 'C1'"});
  cases.push_back({"coincident_between_line_and_circle",
                   twoLinesAndCircle({relation("K", CT::coincident, "L1", "C1")}),
                   "Constraint 'K' requires line entity 'C1'"});
  cases.push_back({"coincident_of_reversed_copies",
                   graph({line("L1", 0, 0, 10, 0), line("L2", 10, 0, 0, 0)},
                         {relation("K", CT::coincident, "L1", "L2")}),
                   "Constraint 'K' has ambiguous line endpoint selection"});
  // The two closest pairs 1e-9 apart still count as a tie.
  cases.push_back({"coincident_within_tolerance_is_ambiguous",
                   graph({line("L1", 0, 0, 10, 0), line("L2", 10, 0, 10, 1e-9)},
                         {relation("K", CT::coincident, "L1", "L2")}),
                   "Constraint 'K' has ambiguous line endpoint selection"});
  cases.push_back({"symmetric_on_two_lines",
                   twoLinesAndCircle({relation("S", CT::symmetric, "L1", "L2")}),
                   "Constraint 'S' uses unsupported M2 relation 'symmetric'"});
  cases.push_back({"symmetric_on_one_circle",
                   twoLinesAndCircle({constraint("S", CT::symmetric, {"C1"})}),
                   "Constraint 'S' uses unsupported M2 relation 'symmetric'"});
  cases.push_back({"symmetric_on_three_entities",
                   twoLinesAndCircle({constraint("S", CT::symmetric, {"L1", "L2", "C1"})}),
                   "Constraint 'S' uses unsupported M2 relation 'symmetric'"});
  // The first failing constraint in graph order decides the message, even
  // when the first one fails a later check than the second.
  cases.push_back({"first_failing_constraint_decides",
                   twoLinesAndCircle({distance("D1", "L1", 10), diameter("DX", "L2", 5),
                                      constraint("DY", CT::distance, {"L1", "L2"}, 1)}),
                   "Constraint 'DX' requires a circle or arc"});
  return cases;
}

class AnalysisRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(AnalysisRefusals, ThrowsInvalidArgumentWithExactText) {
  const RefusalCase& c = GetParam();
  EXPECT_EQ(
      test_support::thrownMessage<std::invalid_argument>([&] { analyzeConstraints(c.input); }),
      c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, AnalysisRefusals, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return info.param.name; });

// A coincidence that ties an undimensioned line's end to a fixed point fixes
// its length without naming it; the analysis insists on named lengths.
TEST(ConstraintAnalysis, CoincidenceFixingUnnamedLengthIsRefused) {
  const DimensionGraph input =
      graph({line("L1", 0, 0, 10, 0), line("L2", 10, 0, 10, 5), line("L3", 10, 5, 0, 5)},
            {distance("D1", "L1", 10), distance("D3", "L3", 10),
             relation("K", ConstraintType::coincident, "L2", "L3")});
  EXPECT_EQ(test_support::thrownMessage<std::runtime_error>([&] { analyzeConstraints(input); }),
            "PlaneSolve DOF count does not match Ravo's named dimensional unknowns");
}

// An entity type outside line, arc and circle can only come from a
// programming error; it must not pass as bad input.
TEST(ConstraintAnalysis, EntityOfUnknownTypeIsALogicError) {
  DimensionGraph input = graph({line("L1", 0, 0, 10, 0)}, {distance("D1", "L1", 10)});
  input.entities.push_back(GraphEntity{"X", static_cast<EntityType>(7), "V", LineGeometry{}});
  EXPECT_EQ(test_support::outcomeOf([&] { analyzeConstraints(input); }),
            "logic_error: Unknown DimensionGraph entity type");
}

// Swapping the coincident's line order changes which endpoint comes first in
// each pair but not the pair chosen.
TEST(ConstraintAnalysis, CoincidenceChoiceDoesNotDependOnLineOrder) {
  const auto build = [](const std::string& first, const std::string& second) {
    return graph({line("L1", 0, 0, 10, 0), line("L2", 10, 0, 10, 5)},
                 {distance("D1", "L1", 10), distance("D2", "L2", 5),
                  relation("C", ConstraintType::coincident, first, second)});
  };
  const ConstraintAnalysis forward = analyzeConstraints(build("L1", "L2"));
  const ConstraintAnalysis backward = analyzeConstraints(build("L2", "L1"));
  EXPECT_TRUE(forward.conflicting_constraints.empty());
  EXPECT_TRUE(backward.conflicting_constraints.empty());
  EXPECT_EQ(backward.degrees_of_freedom, 0);
}

// Value conflicts are grouped per entity: three contradicting dimensions of
// one circle form one group, another circle's pair its own group, and the
// groups are ordered by their first id, not by graph order. A circle with
// one diameter takes no part.
TEST(ConstraintAnalysis, ValueConflictGroupsJoinPerEntity) {
  const DimensionGraph input =
      graph({circle("C1", 0, 0, 5), circle("C2", 20, 0, 3), circle("C3", 40, 0, 2)},
            {diameter("Z1", "C1", 10), radius("Z2", "C1", 6), radius("Z3", "C1", 7),
             radius("A1", "C2", 3), diameter("A2", "C2", 7), diameter("OK", "C3", 4)});
  const ConstraintAnalysis analysis = analyzeConstraints(input);
  EXPECT_EQ(analysis.conflict_groups, (std::vector<Ids>{{"A1", "A2"}, {"Z1", "Z2", "Z3"}}));
  for (const char* id : {"A1", "A2", "Z1", "Z2", "Z3"}) {
    EXPECT_NE(std::find(analysis.conflicting_constraints.begin(),
                        analysis.conflicting_constraints.end(), id),
              analysis.conflicting_constraints.end())
        << id;
  }
  EXPECT_EQ(std::find(analysis.conflicting_constraints.begin(),
                      analysis.conflicting_constraints.end(), "OK"),
            analysis.conflicting_constraints.end());
  EXPECT_LT(analysis.degrees_of_freedom, 0);
}

// Distances of one line and diameters of a circle do not pair up, nor do
// dimensions of different entities with different values.
TEST(ConstraintAnalysis, DimensionsOfDifferentKindsOrEntitiesAreNoValueConflict) {
  const DimensionGraph input =
      graph({line("L1", 0, 0, 10, 0), circle("C1", 5, 5, 1), circle("C2", 9, 9, 2)},
            {distance("D1", "L1", 10), diameter("D2", "C1", 2), diameter("D3", "C2", 4)});
  const ConstraintAnalysis analysis = analyzeConstraints(input);
  EXPECT_TRUE(analysis.conflict_groups.empty());
  EXPECT_TRUE(analysis.conflicting_constraints.empty());
  EXPECT_EQ(analysis.degrees_of_freedom, 0);
}

std::string numbered(std::string prefix, int i) {
  prefix += std::to_string(i);
  return prefix;
}

// Many entities: the solver keeps pointers into the adapters, so any
// relocation while they are created would corrupt the Jacobian. With 330
// holes the drawing has 1006 unknowns, and from 1000 up the diagnosis uses
// its sparse factorisation.
TEST(ConstraintAnalysis, LargeDrawingsStayFullyDimensioned) {
  for (int holes : {100, 330}) {
    std::vector<GraphEntity> entities = {line("L1", 0, 0, 1000, 0), line("L2", 1000, 0, 1000, 600),
                                         line("L3", 1000, 600, 0, 600), line("L4", 0, 600, 0, 0)};
    std::vector<GraphConstraint> constraints = {
        distance("D1", "L1", 1000),
        distance("D2", "L2", 600),
        distance("D3", "L3", 1000),
        distance("D4", "L4", 600),
        relation("P1", ConstraintType::perpendicular, "L1", "L2"),
        relation("P2", ConstraintType::parallel, "L3", "L1")};
    for (int i = 0; i < holes; ++i) {
      const std::string id = numbered("H", i);
      entities.push_back(circle(id, 10.0 + (i % 30) * 30.0, 10.0 + (i / 30) * 30.0, 2.0 + i % 3));
      constraints.push_back(diameter(numbered("DH", i), id, 2.0 * (2.0 + i % 3)));
    }
    const ConstraintAnalysis complete = analyzeConstraints(graph(entities, constraints));
    EXPECT_EQ(complete.degrees_of_freedom, 0) << holes;
    EXPECT_TRUE(complete.missing_dimensions.empty()) << holes;
    EXPECT_TRUE(complete.redundant_constraints.empty()) << holes;

    // Dropping one diameter in the middle leaves exactly that one free.
    constraints.erase(constraints.begin() + 6 + holes / 2);
    const ConstraintAnalysis missing = analyzeConstraints(graph(entities, constraints));
    EXPECT_EQ(missing.degrees_of_freedom, 1) << holes;
    EXPECT_EQ(missing.missing_dimensions, Ids{numbered("H", holes / 2) + ".diameter"});
  }
}

// Undimensioned lines, circles and arcs on a grid, apart from each other.
DimensionGraph undimensioned(int lines, int circles, int arcs) {
  std::vector<GraphEntity> entities;
  int cell = 0;
  const auto x = [&] { return 10.0 * (cell % 500); };
  const auto y = [&] { return 10.0 * (cell / 500); };
  for (int i = 0; i < lines; ++i, ++cell) {
    entities.push_back(line(numbered("L", i), x(), y(), x() + 5, y()));
  }
  for (int i = 0; i < circles; ++i, ++cell)
    entities.push_back(circle(numbered("C", i), x(), y(), 2));
  for (int i = 0; i < arcs; ++i, ++cell) entities.push_back(arc(numbered("A", i), x(), y(), 2));
  return graph(std::move(entities), {});
}

// A line brings four unknowns, an arc or a circle three. Beyond 2000 the
// drawing is refused before any solver system or matrix exists, ahead of
// any fault of its constraints: 300000 unknowns would otherwise ask for
// hundreds of gigabytes.
TEST(ConstraintAnalysis, DrawingsBeyondTheUnknownLimitAreRefusedFirst) {
  struct Case {
    int lines, circles, arcs;
    int unknowns;
  };
  const std::vector<Case> cases = {{498, 3, 0, 2001},      {0, 667, 0, 2001},   {0, 0, 667, 2001},
                                   {1, 666, 0, 2002},      {501, 0, 0, 2004},   {0, 1667, 0, 5001},
                                   {10000, 0, 0, 40000},   {0, 3000, 0, 9000},  {0, 100000, 0, 300000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.unknowns);
    DimensionGraph input = undimensioned(c.lines, c.circles, c.arcs);
    // Refused on its own by the analysis, but the size is judged first.
    input.constraints.push_back(constraint("S", ConstraintType::symmetric, {input.entities[0].id}));
    EXPECT_EQ(
        test_support::thrownMessage<std::invalid_argument>([&] { analyzeConstraints(input); }),
        "Drawing is too large to diagnose: " + std::to_string(c.unknowns) +
            " unknowns, more than the 2000 unknown limit");
  }
}

// Exactly at the limit the drawing is diagnosed as any other: two lines and
// 664 circles make 2000 unknowns, each entity one missing dimension.
TEST(ConstraintAnalysis, ADrawingAtTheUnknownLimitIsStillDiagnosed) {
  const ConstraintAnalysis analysis = analyzeConstraints(undimensioned(2, 664, 0));
  EXPECT_EQ(analysis.degrees_of_freedom, 666);
  ASSERT_EQ(analysis.missing_dimensions.size(), 666u);
  EXPECT_EQ(analysis.missing_dimensions.front(), "C0.diameter");
  EXPECT_EQ(analysis.missing_dimensions.back(), "L1.length");
  EXPECT_TRUE(analysis.conflicting_constraints.empty());
}

}  // namespace
}  // namespace ravo

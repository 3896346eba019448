/*
 * Table-driven checks of the helpers beneath the completion planner: drawn sizes of entities,
 * lookup of target entities and named dimensions, per-dimension scale ratios and the median
 * agreement that verifies a scale, then the evidence weight and the ordering that ranks
 * conflicting constraints. Each row carries a name streamed into its failure message, and the
 * graphs come from the plan_graphs builders.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "completion/completion_targets.h"
#include "completion/conflict_ranking.h"
#include "completion/drawing_scale.h"
#include "completion/tests/plan_graphs.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using namespace test_support::plan_graphs;
using test_support::thrownMessage;
using CT = ConstraintType;

constexpr double kInf = std::numeric_limits<double>::infinity();
// Non-finite inputs, for the rows where a helper must give no size, no ratio or no bonus.
const double kNaN = std::nan("");

// ---------------------------------------------------------------------------
// Drawn sizes

TEST(MeasuredEntitySize, MeasuresOnlyTheMatchingEntityType) {
  struct Row {
    const char* name;
    GraphEntity entity;
    DimensionKind kind;
    std::optional<double> size;
  };
  const std::vector<Row> rows{
      {"line_length", line("L", 1, 1, 4, 5), DimensionKind::length, 5.0},
      {"circle_diameter", circle("C", 0, 0, 5), DimensionKind::diameter, 10.0},
      {"arc_radius", arc("A", 0, 0, 3), DimensionKind::radius, 3.0},
      {"line_diameter", line("L", 0, 0, 4, 0), DimensionKind::diameter, std::nullopt},
      {"circle_radius", circle("C", 0, 0, 5), DimensionKind::radius, std::nullopt},
      {"circle_length", circle("C", 0, 0, 5), DimensionKind::length, std::nullopt},
      {"arc_diameter", arc("A", 0, 0, 3), DimensionKind::diameter, std::nullopt},
      {"zero_radius_circle", circle("C", 0, 0, 0), DimensionKind::diameter, std::nullopt},
      {"negative_radius_arc", arc("A", 0, 0, -2), DimensionKind::radius, std::nullopt},
      {"nan_radius_circle", circle("C", 0, 0, kNaN), DimensionKind::diameter, std::nullopt},
      {"infinite_line", line("L", 0, 0, kInf, 0), DimensionKind::length, std::nullopt},
      {"overflowing_diameter", circle("C", 0, 0, 1.5e308), DimensionKind::diameter, std::nullopt},
      {"unknown_kind", line("L", 0, 0, 4, 0), static_cast<DimensionKind>(3), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(measuredEntitySize(row.entity, row.kind), row.size) << row.name;
  }
}

TEST(FindTargetEntity, ReturnsTheFirstEntityWithTheId) {
  // C1 is used by a circle at index 1 and a line at index 2; the address check shows the first
  // match is returned by reference. Lookup is exact and case-sensitive, and the empty id throws.
  const DimensionGraph g =
      graph({line("L1", 0, 0, 1, 0), circle("C1", 0, 0, 2), line("C1", 0, 0, 3, 0)}, {});
  EXPECT_EQ(&findTargetEntity(g, "C1"), &g.entities[1]);
  EXPECT_EQ(&findTargetEntity(g, "L1"), &g.entities[0]);
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { findTargetEntity(g, "l1"); }),
            "Completion target entity does not exist");
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { findTargetEntity(g, ""); }),
            "Completion target entity does not exist");
}

// ---------------------------------------------------------------------------
// Named missing dimensions

TEST(ResolveNamedMissingDof, MapsEachSuffixToItsEntityType) {
  // Entity ids may contain dots, as a.length does, and c1 is an arc whatever its name suggests.
  const DimensionGraph g = graph({line("L1", 0, 0, 1, 0), circle("C1", 0, 0, 2), arc("A1", 0, 0, 3),
                                  line("a.length", 0, 0, 1, 1), arc("c1", 0, 0, 1)},
                                 {});
  struct Row {
    const char* name;
    std::optional<NamedDimensionTarget> target;
  };
  // The suffix after the last dot picks the kind and must fit the entity's type exactly: length on
  // a line, diameter on a circle, radius on an arc. A wrong pairing, an unknown or differently
  // cased suffix, or no dot at all gives none.
  const std::vector<Row> rows{
      {"L1.length", NamedDimensionTarget{"L1", DimensionKind::length, CT::distance}},
      {"C1.diameter", NamedDimensionTarget{"C1", DimensionKind::diameter, CT::diameter}},
      {"A1.radius", NamedDimensionTarget{"A1", DimensionKind::radius, CT::radius}},
      {"a.length.length", NamedDimensionTarget{"a.length", DimensionKind::length, CT::distance}},
      {"c1.diameter", std::nullopt},  // c1 is an arc
      {"A1.length", std::nullopt},
      {"L1.radius", std::nullopt},
      {"C1.radius", std::nullopt},
      {"A1.diameter", std::nullopt},
      {"L1.width", std::nullopt},
      {"L1.Length", std::nullopt},
      {"L1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Row& row : rows) {
    const auto target = resolveNamedMissingDof(g, row.name);
    ASSERT_EQ(target.has_value(), row.target.has_value()) << row.name;
    if (!target) continue;
    EXPECT_EQ(target->entity_id, row.target->entity_id) << row.name;
    EXPECT_EQ(target->dimension_kind, row.target->dimension_kind) << row.name;
    EXPECT_EQ(target->constraint_type, row.target->constraint_type) << row.name;
  }
}

TEST(ResolveNamedMissingDof, AnEmptyIdIsNoneWithoutLookingAndAnUnknownIdThrows) {
  // No entity has the empty id, so a lookup would throw.
  const DimensionGraph empty = graph({}, {});
  // Returning none here, instead of throwing, shows an empty id is refused before any lookup.
  for (const char* name : {".length", ".diameter", ".radius"}) {
    EXPECT_FALSE(resolveNamedMissingDof(empty, name).has_value()) << name;
  }
  const DimensionGraph g = graph({arc("A1", 0, 0, 3)}, {});
  // With a recognised suffix an absent entity throws rather than giving none: c1 and X are not in
  // this graph, and A1.length.radius splits at the last dot into entity A1.length.
  for (const char* name : {"c1.diameter", "X.length", "A1.length.radius"}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { resolveNamedMissingDof(g, name); }),
              "Completion target entity does not exist")
        << name;
  }
}

TEST(ResolveNamedConflictingConstraints, FollowsTheIdsAndRefusesAnAbsentOne) {
  const DimensionGraph g = graph(
      {circle("C", 0, 0, 5)},
      {diameter("d1", "C", 10), radius("r1", "C", 6), radius("r2", "C", 7), radius("r1", "C", 8)});
  // Members come back in the requested order, not the graph's, and a duplicated id resolves to its
  // first constraint.
  const auto members = resolveNamedConflictingConstraints(g, {"r2", "d1", "r1"});
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(&members[0].get(), &g.constraints[2]);
  EXPECT_EQ(&members[1].get(), &g.constraints[0]);
  EXPECT_EQ(&members[2].get(), &g.constraints[1]);  // the first r1
  // An absent member is a runtime_error, unlike the invalid_argument of an absent entity.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              resolveNamedConflictingConstraints(g, {"d1", "x"});
            }),
            "Named conflicting constraint is absent");
}

// ---------------------------------------------------------------------------
// Scale

TEST(ConstraintScaleRatio, ReadsOnlySingleEntityDimensionsOfTheirOwnShape) {
  // Drawn sizes: L 10, L2 4, circle C diameter 10, arc A radius 3, and tiny 1e-300.
  const DimensionGraph g =
      graph({line("L", 0, 0, 10, 0), line("L2", 0, 0, 0, 4), circle("C", 0, 0, 5),
             arc("A", 0, 0, 3), line("tiny", 0, 0, 1e-300, 0)},
            {});
  struct Row {
    const char* name;
    GraphConstraint constraint;
    std::optional<double> ratio;
  };
  // The ratio is the value over the drawn size of the single entity, e.g. 20 / 10 = 2 on L and 20
  // / (2 × 5) = 2 on C. Only distance on a line, diameter on a circle and radius on an arc count;
  // 1e10 / 1e-300 overflows and gives none, and so does a value that is not positive and finite.
  const std::vector<Row> rows{
      {"distance_on_line", distance("x", "L", 20), 2.0},
      {"diameter_on_circle", diameter("x", "C", 20), 2.0},
      {"radius_on_arc", radius("x", "A", 6), 2.0},
      {"diameter_on_arc", diameter("x", "A", 6), std::nullopt},
      {"radius_on_circle", radius("x", "C", 10), std::nullopt},
      {"distance_on_circle", distance("x", "C", 10), std::nullopt},
      {"diameter_on_line", diameter("x", "L", 10), std::nullopt},
      {"angle_on_line", dimension("x", CT::angle, {"L"}, 10), std::nullopt},
      {"value_zero", distance("x", "L", 0), std::nullopt},
      {"value_negative", distance("x", "L", -10), std::nullopt},
      {"value_nan", distance("x", "L", kNaN), std::nullopt},
      {"value_infinite", distance("x", "L", kInf), std::nullopt},
      {"two_entities", dimension("x", CT::distance, {"L", "L2"}, 10), std::nullopt},
      {"no_entity", dimension("x", CT::distance, {}, 10), std::nullopt},
      {"ratio_overflows", distance("x", "tiny", 1e10), std::nullopt},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(constraintScaleRatio(g, row.constraint), row.ratio) << row.name;
  }
  // An absent entity is not treated as a missing ratio; the lookup's exception passes through.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { constraintScaleRatio(g, distance("x", "missing", 10)); }),
            "Completion target entity does not exist");
}

// Each value is the ratio of a distance to a line drawn 1 long.
DimensionGraph graphWithRatios(const std::vector<double>& ratios) {
  // Line i lies on y = i from x 0 to 1, so its drawn length is 1 and distance Di gives exactly
  // ratios[i].
  std::vector<GraphEntity> entities;
  std::vector<GraphConstraint> constraints;
  for (std::size_t i = 0; i < ratios.size(); ++i) {
    // Appending avoids a false -Wrestrict of GCC 12 on "literal" + string.
    std::string id = "L";
    id += std::to_string(i);
    std::string dimension_id = "D";
    dimension_id += std::to_string(i);
    entities.push_back(line(id, 0, static_cast<double>(i), 1, static_cast<double>(i)));
    constraints.push_back(distance(dimension_id, id, ratios[i]));
  }
  return graph(std::move(entities), std::move(constraints));
}

// The scale is the upper middle of the sorted ratios (index n / 2), and every ratio must lie
// within 2 % of it; fewer than two ratios, or any outlier, leave it unverified with 0.0. For 1.0,
// 1.03 the median 1.03 allows 0.0206, less than the gap of 0.03.
TEST(VerifiedDrawingScale, AgreesWithTheMedianWithinTwoPercent) {
  struct Row {
    const char* name;
    std::vector<double> ratios;
    bool verified;
    double scale;
  };
  // For 1e-12, 1.5e-12, 2 % of 1.5e-12 is far below their gap of 5e-13, yet they verify, so some
  // absolute tolerance applies to tiny ratios.
  const std::vector<Row> rows{
      {"none", {}, false, 0.0},
      {"one", {2.0}, false, 0.0},
      {"two_equal", {2.0, 2.0}, true, 2.0},
      {"upper_middle_of_two", {1.0, 1.02}, true, 1.02},
      {"upper_middle_of_two_reversed", {1.02, 1.0}, true, 1.02},
      {"just_outside", {1.0, 1.03}, false, 0.0},
      {"one_two_three_four", {1.0, 2.0, 3.0, 4.0}, false, 0.0},
      // Sorted 0.99, 1.0, 1.01, 1.015: the median is 1.01 (index 2) and the
      // tolerance 0.0202; unsorted, index 2 would be 0.99 and 1.015 would
      // fall outside.
      {"median_after_sorting", {1.01, 1.015, 0.99, 1.0}, true, 1.01},
      {"odd_count", {3.0, 3.05, 2.95}, true, 3.0},
      {"absolute_floor", {1e-12, 1.5e-12}, true, 1.5e-12},
  };
  for (const Row& row : rows) {
    const DrawingScale scale = verifiedDrawingScale(graphWithRatios(row.ratios));
    EXPECT_EQ(scale.verified, row.verified) << row.name;
    EXPECT_EQ(scale.units_per_drawn_unit, row.scale) << row.name;
  }
}

TEST(VerifiedDrawingScale, IgnoresDimensionsThatGiveNoRatio) {
  // Diameter 20 on a circle of radius 5 and a distance 10 on a line drawn 5
  // long agree on 2; the radius on the circle, the two-entity distance and
  // the zero value give no ratio and cannot spoil the agreement.
  const DimensionGraph g =
      graph({line("L", 0, 0, 5, 0), line("M", 0, 1, 9, 1), circle("C", 0, 0, 5)},
            {diameter("d", "C", 20), radius("r", "C", 7), distance("two", "L", 99),
             dimension("pair", CT::distance, {"L", "M"}, 50), distance("zero", "M", 0),
             distance("l", "L", 10)});
  // Ratios: d 20 / 10 = 2 and l 10 / 5 = 2, while two gives 99 / 5 = 19.8; the median of 2, 2,
  // 19.8 is still 2, so one outlier refuses the scale rather than being outvoted, and erasing
  // index 2 leaves 2 and 2.
  DimensionGraph trimmed = g;
  trimmed.constraints.erase(trimmed.constraints.begin() + 2);  // "two" would disagree
  const DrawingScale scale = verifiedDrawingScale(trimmed);
  EXPECT_TRUE(scale.verified);
  EXPECT_EQ(scale.units_per_drawn_unit, 2.0);
  // With the disagreeing ratio 99 / 5 present, nothing is verified.
  EXPECT_FALSE(verifiedDrawingScale(g).verified);
}

// ---------------------------------------------------------------------------
// Evidence

TEST(EvidenceWeight, AddsTheBonusOnlyForALocatedText) {
  struct Row {
    const char* name;
    SourceBox box;
    double weight;
  };
  // The box reads x, y, width, height; the 0.05 bonus needs a positive width and height and all
  // four values finite.
  const std::vector<Row> rows{
      {"located", {0, 0, 10, 5}, 0.9 + 0.05},  {"zero_box", {0, 0, 0, 0}, 0.9},
      {"zero_width", {3, 4, 0, 5}, 0.9},       {"zero_height", {3, 4, 10, 0}, 0.9},
      {"negative_width", {3, 4, -10, 5}, 0.9}, {"nan_x", {kNaN, 4, 10, 5}, 0.9},
      {"infinite_y", {3, kInf, 10, 5}, 0.9},   {"infinite_width", {3, 4, kInf, 5}, 0.9},
      {"nan_height", {3, 4, 10, kNaN}, 0.9},
  };
  for (const Row& row : rows) {
    // Only the constraint is passed, so the entity L need not exist.
    EXPECT_EQ(evidenceWeight(distance("d", "L", 1, 0.9, row.box)), row.weight) << row.name;
  }
}

TEST(ConflictChoiceOrder, HeavierFirstThenSmallerIdOnExactTies) {
  struct Row {
    const char* name;
    GraphConstraint a;
    GraphConstraint b;
    bool a_first;
  };
  // Weights compare exactly, so a gap of 1e-12 decides, and only an exact tie falls back to the
  // id, compared as unsigned bytes: Z sorts before a, and ASCII before bytes of 0x80 and above. A
  // constraint is never ordered before itself, as a strict comparator for sorting requires.
  const std::vector<Row> rows{
      {"heavier_first", radius("b", "C", 1, 0.9), radius("a", "C", 1, 0.8), true},
      {"lighter_later", radius("a", "C", 1, 0.8), radius("b", "C", 1, 0.9), false},
      {"bonus_counts", radius("b", "C", 1, 0.9, kLocated), radius("a", "C", 1, 0.9), true},
      {"tiny_difference_counts", radius("b", "C", 1, 0.9), radius("a", "C", 1, 0.9 - 1e-12), true},
      {"tie_smaller_id", radius("a", "C", 1, 0.9), radius("b", "C", 1, 0.9), true},
      {"tie_larger_id", radius("b", "C", 1, 0.9), radius("a", "C", 1, 0.9), false},
      {"tie_bytewise_upper_before_lower", radius("Z", "C", 1, 0.9), radius("a", "C", 1, 0.9), true},
      {"tie_bytewise_ascii_before_high_bytes", radius("z", "C", 1, 0.9),
       radius("\xc3\xa9", "C", 1, 0.9), true},
      {"same_constraint", radius("a", "C", 1, 0.9), radius("a", "C", 1, 0.9), false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(conflictChoiceOrder(row.a, row.b), row.a_first) << row.name;
  }
}

}  // namespace
}  // namespace ravo

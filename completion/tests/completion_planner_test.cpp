/*
 * Checks buildCompletionPlan, which analyses a DimensionGraph and turns the named missing
 * dimensions and conflict groups into numbered CompletionProposals. It also checks
 * buildCompletionPlanFromAnalysis, which builds the same plan from a ConstraintAnalysis the caller
 * supplies. Table-driven cases show a scale becoming verified when two dimension-to-drawn-size
 * ratios agree, and that scale turning a drawn size into a suggested value. They also show
 * conflict groups ranked by evidence weight, where a located text box adds 0.05 and a lead must
 * exceed 1e-9 to be preferred. Further tests pin proposal order, show that the graph is left
 * unchanged, and fix the exception raised for each inconsistent analysis.
 */
#include "completion/completion_planner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "completion/tests/plan_graphs.h"
#include "graph/graph_writer.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using namespace test_support::plan_graphs;
using Ids = std::vector<std::string>;

// Rationale texts the planner must produce word for word. Missing proposals get kScaled or
// kUnscaled, and conflict proposals get kPreferred or kTied.
constexpr const char* kScaled = "named missing DOF uses verified scale times visible geometry size";
constexpr const char* kUnscaled =
    "named missing DOF has no independently verified scale and visible size";
constexpr const char* kPreferred =
    "unique highest evidence weight is preferred; user approval is still required";
constexpr const char* kTied =
    "conflicting constraints have tied evidence weight; no preference is offered";

// ---------------------------------------------------------------------------
// Missing dimensions

struct MissingRow {
  const char* name;
  std::string proposal_id;
  std::string named_target;
  std::string entity_id;
  // Empty when no value can be suggested; the test then expects weight 0, an unverified proposal
  // and the unscaled rationale.
  std::optional<double> suggested_value;
};

struct MissingCase {
  const char* name;
  DimensionGraph input;
  bool scale_verified;
  // Scale factor the plan must report; 0.0 in every case whose scale is unverified.
  double units_per_drawn_unit;
  // Expected proposals in order, and an empty list means the plan must contain none.
  std::vector<MissingRow> proposals;
};

// gtest uses this overload to print a parameter, so a failure shows the case name instead of a
// byte dump of the whole struct and its graph.
void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class MissingPlan : public ::testing::TestWithParam<MissingCase> {};

// Proposals are compared position by position, so each table also fixes their order and their
// numbering.
TEST_P(MissingPlan, ProposesEveryNamedMissingDimension) {
  const MissingCase& c = GetParam();
  const CompletionPlan plan = buildCompletionPlan(c.input);
  EXPECT_EQ(plan.scale_verified, c.scale_verified);
  EXPECT_EQ(plan.units_per_drawn_unit, c.units_per_drawn_unit);
  ASSERT_EQ(plan.proposals.size(), c.proposals.size());
  for (std::size_t i = 0; i < c.proposals.size(); ++i) {
    const MissingRow& want = c.proposals[i];
    const CompletionProposal& got = plan.proposals[i];
    SCOPED_TRACE(want.named_target);
    EXPECT_EQ(got.proposal_id, want.proposal_id);
    EXPECT_EQ(got.kind, CompletionProposalKind::missing_dimension);
    EXPECT_EQ(got.named_target, want.named_target);
    EXPECT_EQ(got.entity_id, want.entity_id);
    EXPECT_TRUE(got.conflicting_constraint_ids.empty());
    EXPECT_FALSE(got.preferred_constraint_id.has_value());
    EXPECT_EQ(got.suggested_value, want.suggested_value);
    // Whether a value is expected decides every dependent field: weight 1 or 0, scale_verified and
    // the rationale. No suggestion can appear without a verified scale.
    const bool usable = want.suggested_value.has_value();
    EXPECT_EQ(got.evidence_weight, usable ? 1.0 : 0.0);
    EXPECT_EQ(got.scale_verified, usable);
    EXPECT_EQ(got.rationale, usable ? kScaled : kUnscaled);
    EXPECT_TRUE(got.conflict_choices.empty());
  }
}

// A suggestion is drawn size times scale. In every_kind_in_name_order, with scale 2, line b from
// (0,0) to (3,4) is 5 long and becomes 10, circle C of radius 3 has diameter 6 and becomes 12, and
// arc a of radius 2.5 becomes 5. The order C, a, b is bytewise, with uppercase before lowercase.
std::vector<MissingCase> missingCases() {
  std::vector<MissingCase> cases;
  // L1 drawn 5 and dimensioned 10 gives a ratio of 2, but one ratio alone verifies nothing, so L2
  // gets a proposal without a value.
  cases.push_back(
      {"no_scale_from_a_single_ratio",
       graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 7, 1)}, {distance("D1", "L1", 10)}),
       false,
       0.0,
       {{"", "missing-1", "L2.length", "L2", std::nullopt}}});
  // Ratios 10/5 = 2 and 30/10 = 3 disagree, so no scale is verified and L3 gets no value.
  cases.push_back({"no_scale_when_ratios_disagree",
                   graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 10, 1), line("L3", 0, 2, 7, 2)},
                         {distance("D1", "L1", 10), distance("D2", "L2", 30)}),
                   false,
                   0.0,
                   {{"", "missing-1", "L3.length", "L3", std::nullopt}}});
  // Distances 10 and 20 on lines drawn 5 and 10 long: the scale is 2.
  cases.push_back({"verified_scale_suggests_drawn_size_times_scale",
                   graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 10, 1), line("L3", 0, 2, 7, 2)},
                         {distance("D1", "L1", 10), distance("D2", "L2", 20)}),
                   true,
                   2.0,
                   {{"", "missing-1", "L3.length", "L3", 14.0}}});
  // Names are proposed in ascending bytewise order, whatever the graph order.
  cases.push_back({"every_kind_in_name_order",
                   graph({line("b", 0, 0, 3, 4), circle("C", 0, 0, 3), arc("a", 0, 0, 2.5),
                          line("L1", 0, 1, 5, 1), line("L2", 0, 2, 10, 2)},
                         {distance("D1", "L1", 10), distance("D2", "L2", 20)}),
                   true,
                   2.0,
                   {{"", "missing-1", "C.diameter", "C", 12.0},
                    {"", "missing-2", "a.radius", "a", 5.0},
                    {"", "missing-3", "b.length", "b", 10.0}}});
  // Diameter 15 over a drawn diameter of 10 and radius 6 over a drawn radius of 4 both give 1.5,
  // so L, drawn 2 long, is suggested as 3.
  cases.push_back({"verified_scale_from_a_diameter_and_an_arc_radius",
                   graph({circle("C", 0, 0, 5), arc("A", 0, 0, 4), line("L", 0, 0, 0, 2)},
                         {diameter("d", "C", 15), radius("r", "A", 6)}),
                   true,
                   1.5,
                   {{"", "missing-1", "L.length", "L", 3.0}}});
  // The only line is dimensioned, so nothing is proposed, and its single ratio leaves the scale
  // unverified.
  cases.push_back({"nothing_missing",
                   graph({line("L1", 0, 0, 5, 0)}, {distance("D1", "L1", 5)}),
                   false,
                   0.0,
                   {}});
  return cases;
}

// The lambda names each instance after its case, so case names must be unique and made only of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MissingPlan, ::testing::ValuesIn(missingCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Conflict groups

struct ChoiceRow {
  std::string constraint_id;
  double value;
  double evidence_weight;
  std::optional<std::string> display_name;
};

struct ConflictCase {
  const char* name;
  DimensionGraph input;
  std::string named_target;
  std::string entity_id;
  Ids group;
  // Empty when the top weights tie within the margin; the test then expects the tied rationale.
  std::optional<std::string> preferred;
  // Weight reported on the proposal, which is the top-ranked choice's weight with any bonus
  // included.
  double evidence_weight;
  std::vector<ChoiceRow> choices;
};

void PrintTo(const ConflictCase& c, std::ostream* out) { *out << c.name; }

class ConflictPlan : public ::testing::TestWithParam<ConflictCase> {};

TEST_P(ConflictPlan, RanksTheGroupByEvidence) {
  const ConflictCase& c = GetParam();
  const CompletionPlan plan = buildCompletionPlan(c.input);
  // The analysis must yield exactly this one group, listed in id order whatever the graph order,
  // before the proposal is examined.
  ASSERT_EQ(plan.analysis.conflict_groups, std::vector<Ids>{c.group});
  ASSERT_EQ(plan.proposals.size(), 1u);
  const CompletionProposal& got = plan.proposals[0];
  EXPECT_EQ(got.proposal_id, "conflict-1");
  EXPECT_EQ(got.kind, CompletionProposalKind::conflict_preference);
  EXPECT_EQ(got.named_target, c.named_target);
  EXPECT_EQ(got.entity_id, c.entity_id);
  EXPECT_EQ(got.conflicting_constraint_ids, c.group);
  EXPECT_EQ(got.preferred_constraint_id, c.preferred);
  EXPECT_FALSE(got.suggested_value.has_value());
  // Weights use exact double equality, which is why the tables spell out sums such as 0.9 + 0.05
  // instead of a rounded literal.
  EXPECT_EQ(got.evidence_weight, c.evidence_weight);
  EXPECT_FALSE(got.scale_verified);
  EXPECT_EQ(got.rationale, c.preferred ? kPreferred : kTied);
  ASSERT_EQ(got.conflict_choices.size(), c.choices.size());
  for (std::size_t i = 0; i < c.choices.size(); ++i) {
    SCOPED_TRACE(c.choices[i].constraint_id);
    EXPECT_EQ(got.conflict_choices[i].constraint_id, c.choices[i].constraint_id);
    EXPECT_EQ(got.conflict_choices[i].value, c.choices[i].value);
    EXPECT_EQ(got.conflict_choices[i].evidence_weight, c.choices[i].evidence_weight);
    EXPECT_EQ(got.conflict_choices[i].display_name, c.choices[i].display_name);
  }
}

std::vector<ConflictCase> conflictCases() {
  // A box named zero_width earns no located-text bonus, while boxed adds 0.05 to its constraint's
  // weight, as the first case shows.
  const SourceBox zero_width{4, 4, 0, 5};
  const SourceBox boxed{1, 2, 10, 5};
  std::vector<ConflictCase> cases;
  // Both base weights are 0.9, and only d1's box lifts it to 0.95. That lead is well beyond the
  // margin, so d1 is preferred.
  cases.push_back({"located_text_wins_by_its_bonus",
                   graph({circle("C", 0, 0, 5)}, {diameter("d1", "C", 10, 0.9, boxed),
                                                  radius("r1", "C", 6, 0.9, zero_width)}),
                   "conflicting_constraints/d1",
                   "C",
                   {"d1", "r1"},
                   "d1",
                   0.9 + 0.05,
                   {{"d1", 10, 0.9 + 0.05, std::nullopt}, {"r1", 6, 0.9, std::nullopt}}});
  // The graph lists r1 first, yet both the group and the choices come out d1 then r1, because
  // equal weights fall back to id order.
  cases.push_back(
      {"equal_weights_offer_no_preference_and_list_by_id",
       graph({circle("C", 0, 0, 5)}, {radius("r1", "C", 6, 0.8), diameter("d1", "C", 10, 0.8)}),
       "conflicting_constraints/d1",
       "C",
       {"d1", "r1"},
       std::nullopt,
       0.8,
       {{"d1", 10, 0.8, std::nullopt}, {"r1", 6, 0.8, std::nullopt}}});
  // k1 trails by only 1e-12, under the margin. k2 still ranks first, but no constraint is
  // preferred, and the proposal weight is k2's 0.9.
  cases.push_back({"a_lead_within_the_margin_ranks_but_is_not_preferred",
                   graph({line("L", 0, 0, 10, 0)},
                         {distance("k1", "L", 10, 0.9 - 1e-12), distance("k2", "L", 11, 0.9)}),
                   "conflicting_constraints/k1",
                   "L",
                   {"k1", "k2"},
                   std::nullopt,
                   0.9,
                   {{"k2", 11, 0.9, std::nullopt}, {"k1", 10, 0.9 - 1e-12, std::nullopt}}});
  // A lead just beyond the margin is a preference: the margin is 1e-9, not a
  // looser tolerance.
  cases.push_back({"a_lead_beyond_the_margin_is_preferred",
                   graph({line("L", 0, 0, 10, 0)},
                         {distance("k1", "L", 10, 0.9 - 1e-8), distance("k2", "L", 11, 0.9)}),
                   "conflicting_constraints/k1",
                   "L",
                   {"k1", "k2"},
                   "k2",
                   0.9,
                   {{"k2", 11, 0.9, std::nullopt}, {"k1", 10, 0.9 - 1e-8, std::nullopt}}});
  // The target names the group's first id even when another member ranks
  // first; the choices follow the ranking.
  cases.push_back({"top_member_is_not_the_first_id",
                   graph({circle("C", 0, 0, 5)}, {diameter("d1", "C", 10, 0.5, {}, "bore"),
                                                  radius("r1", "C", 6, 0.9, {}, "R6")}),
                   "conflicting_constraints/d1",
                   "C",
                   {"d1", "r1"},
                   "r1",
                   0.9,
                   {{"r1", 6, 0.9, "R6"}, {"d1", 10, 0.5, "bore"}}});
  // r1's box lifts its 0.9 to 0.95, so the choices fall by weight 0.95, 0.8, 0.7, while the group
  // and the target keep id order.
  cases.push_back(
      {"three_members_ranked",
       graph({circle("C", 0, 0, 5)}, {radius("r2", "C", 7, 0.8), diameter("d1", "C", 10, 0.7),
                                      radius("r1", "C", 6, 0.9, boxed)}),
       "conflicting_constraints/d1",
       "C",
       {"d1", "r1", "r2"},
       "r1",
       0.9 + 0.05,
       {{"r1", 6, 0.9 + 0.05, std::nullopt},
        {"r2", 7, 0.8, std::nullopt},
        {"d1", 10, 0.7, std::nullopt}}});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, ConflictPlan, ::testing::ValuesIn(conflictCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// L3 and L4 are undimensioned, arc A has radii 3 and 4, and circle C has diameter 10 against
// radius 6. All missing proposals come before any conflict, and each kind is numbered separately
// from 1.
TEST(CompletionPlanOrder, MissingFirstThenConflictsEachNumberedFromOne) {
  const DimensionGraph g =
      graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 10, 1), line("L3", 0, 2, 7, 2),
             line("L4", 0, 3, 4, 3), circle("C", 0, 0, 5), arc("A", 0, 0, 3)},
            {radius("ra", "A", 3, 0.9), radius("rb", "A", 4, 0.8), distance("D1", "L1", 10),
             diameter("dc", "C", 10), radius("rc", "C", 6), distance("D2", "L2", 20)});
  const CompletionPlan plan = buildCompletionPlan(g);
  std::vector<std::string> summary;
  for (const CompletionProposal& p : plan.proposals) {
    summary.push_back(p.proposal_id + " " + p.named_target);
  }
  EXPECT_EQ(summary, (Ids{"missing-1 L3.length", "missing-2 L4.length",
                          "conflict-1 conflicting_constraints/dc",
                          "conflict-2 conflicting_constraints/ra"}));
}

TEST(CompletionPlanGraph, IsNeverChanged) {
  const DimensionGraph g =
      graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 7, 1), circle("C", 0, 0, 5)},
            {distance("D1", "L1", 10), diameter("d", "C", 10, 0.4), radius("r", "C", 6, 0.9)});
  // The graph's JSON text before and after planning must be identical, so the planner may only
  // read its input.
  const std::string before = dimensionGraphToJson(g);
  buildCompletionPlan(g);
  EXPECT_EQ(dimensionGraphToJson(g), before);
}

TEST(CompletionPlanGraph, AnalysisRefusalsPassThroughUnchanged) {
  const DimensionGraph g = graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 7, 1)},
                                 {dimension("D", ConstraintType::distance, {"L1", "L2"}, 3)});
  // The analysis rejects a distance placed on two lines, and the planner lets that
  // invalid_argument and its message through unchanged.
  EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>([&] { buildCompletionPlan(g); }),
            "Constraint 'D' requires exactly one line in M2");
}

// ---------------------------------------------------------------------------
// Refusals that only an analysis disagreeing with its graph can reach

template <typename Exception>
void expectRefusal(const DimensionGraph& g, const ConstraintAnalysis& analysis,
                   const char* message) {
  // The exception type is a template argument because different inconsistencies raise logic_error,
  // invalid_argument or runtime_error, and the message is checked exactly.
  EXPECT_EQ(
      test_support::thrownMessage<Exception>([&] { buildCompletionPlanFromAnalysis(g, analysis); }),
      message);
}

TEST(CompletionPlanConsistency, RefusesAnAnalysisThatDisagreesWithTheGraph) {
  const DimensionGraph g = graph({line("L1", 0, 0, 5, 0), circle("C", 0, 0, 5)},
                                 {diameter("d", "C", 10), radius("r", "C", 6)});
  ConstraintAnalysis unsupported;
  // width is not a dimension proposed for a line, so the analysis is treated as faulty and
  // logic_error is thrown.
  unsupported.missing_dimensions = {"L1.width"};
  expectRefusal<std::logic_error>(g, unsupported,
                                  "Constraint analysis emitted an unsupported named missing DOF");
  ConstraintAnalysis wrong_type;
  // C is a circle, whose missing dimension is proposed as a diameter, never a radius.
  wrong_type.missing_dimensions = {"C.radius"};
  expectRefusal<std::logic_error>(g, wrong_type,
                                  "Constraint analysis emitted an unsupported named missing DOF");
  ConstraintAnalysis no_entity;
  no_entity.missing_dimensions = {"X.length"};
  // An entity that does not exist counts as invalid input rather than a logic error.
  expectRefusal<std::invalid_argument>(g, no_entity, "Completion target entity does not exist");
  ConstraintAnalysis absent;
  // zz names no constraint in the graph, so resolving the group fails at runtime.
  absent.conflict_groups = {{"d", "zz"}};
  expectRefusal<std::runtime_error>(g, absent, "Named conflicting constraint is absent");

  // Groups of one or zero ids throw out_of_range; only the type is fixed here, not the message.
  for (const Ids& small : {Ids{"d"}, Ids{}}) {
    ConstraintAnalysis analysis;
    analysis.conflict_groups = {small};
    EXPECT_THROW(buildCompletionPlanFromAnalysis(g, analysis), std::out_of_range);
  }
}

TEST(CompletionPlanConsistency, RefusesASuggestionThatOverflows) {
  // Two distances of 1e300 on lines drawn 1e100 long verify the scale 1e200;
  // a line drawn 1e200 long would then be suggested as 1e400.
  const DimensionGraph g =
      graph({line("A", 0, 0, 1e100, 0), line("B", 0, 1, 1e100, 1), line("L", 0, 2, 1e200, 2)},
            {distance("DA", "A", 1e300), distance("DB", "B", 1e300)});
  // The product 1e200 × 1e200 exceeds the double range and becomes infinity, which the planner
  // refuses rather than proposing it.
  ConstraintAnalysis analysis;
  analysis.missing_dimensions = {"L.length"};
  expectRefusal<std::logic_error>(g, analysis,
                                  "Verified completion suggestion is not positive and finite");
}

// The scale alone does not make a suggestion: the named entity must have a
// drawn size too.
TEST(CompletionPlanMissing, VerifiedScaleWithoutADrawnSizeOffersNoSuggestion) {
  // Z runs from (1,1) to (1,1), so its drawn length is zero. Scale 2 is still verified by L1 and
  // L2, yet Z's proposal gets no value.
  const DimensionGraph g =
      graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 10, 1), line("Z", 1, 1, 1, 1)},
            {distance("D1", "L1", 10), distance("D2", "L2", 20)});
  ConstraintAnalysis analysis;
  analysis.missing_dimensions = {"Z.length"};
  const CompletionPlan plan = buildCompletionPlanFromAnalysis(g, analysis);
  EXPECT_TRUE(plan.scale_verified);
  EXPECT_EQ(plan.units_per_drawn_unit, 2.0);
  ASSERT_EQ(plan.proposals.size(), 1u);
  const CompletionProposal& p = plan.proposals[0];
  EXPECT_EQ(p.entity_id, "Z");
  EXPECT_FALSE(p.suggested_value.has_value());
  EXPECT_EQ(p.evidence_weight, 0.0);
  EXPECT_FALSE(p.scale_verified);
  EXPECT_EQ(p.rationale, kUnscaled);
}

TEST(CompletionPlanConsistency, KeepsTheGivenAnalysis) {
  const DimensionGraph g = graph({line("L1", 0, 0, 5, 0)}, {});
  ConstraintAnalysis analysis;
  analysis.degrees_of_freedom = 1;
  analysis.missing_dimensions = {"L1.length"};
  analysis.redundant_constraints = {"x"};
  // The plan keeps the supplied analysis as given, even though it does not match the graph: L1 has
  // no constraints, yet degrees of freedom 1 and the redundant id x are carried through.
  const CompletionPlan plan = buildCompletionPlanFromAnalysis(g, analysis);
  EXPECT_EQ(plan.analysis.degrees_of_freedom, 1);
  EXPECT_EQ(plan.analysis.missing_dimensions, analysis.missing_dimensions);
  EXPECT_EQ(plan.analysis.redundant_constraints, analysis.redundant_constraints);
}

}  // namespace
}  // namespace ravo

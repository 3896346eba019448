// Plans of the bundled example drawings, read through the graph reader as a
// job's graph file would be. The expected values are worked by hand from the
// example files: every dimension of both drawings equals its drawn size, so
// the scale is verified at exactly 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "completion/completion_planner.h"
#include "graph/graph_reader.h"

namespace ravo {
namespace {

using Ids = std::vector<std::string>;

// The path is built from the RAVO_SOURCE_DIR macro, so the build must define it for this file to
// compile.
DimensionGraph example(const std::string& name) {
  return readDimensionGraphFile(std::string(RAVO_SOURCE_DIR) + "/examples/" + name);
}

TEST(ExamplePlans, UnderconstrainedDrawingGetsScaledSuggestions) {
  const CompletionPlan plan = buildCompletionPlan(example("underconstrained.json"));
  // Two degrees of freedom, one for each named missing dimension, listed with H5.diameter before
  // L3.length.
  EXPECT_EQ(plan.analysis.degrees_of_freedom, 2);
  EXPECT_EQ(plan.analysis.missing_dimensions, (Ids{"H5.diameter", "L3.length"}));
  EXPECT_TRUE(plan.analysis.conflict_groups.empty());
  EXPECT_TRUE(plan.scale_verified);
  EXPECT_EQ(plan.units_per_drawn_unit, 1.0);

  struct Row {
    const char* proposal_id;
    const char* named_target;
    const char* entity_id;
    double suggested_value;
  };
  // Proposals are numbered in the order of the missing list, and each suggestion is the verified
  // scale 1 times the drawn size: H5's diameter 30 and L3's length 120.
  const std::vector<Row> rows{{"missing-1", "H5.diameter", "H5", 30.0},
                              {"missing-2", "L3.length", "L3", 120.0}};
  ASSERT_EQ(plan.proposals.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const CompletionProposal& p = plan.proposals[i];
    SCOPED_TRACE(rows[i].named_target);
    EXPECT_EQ(p.proposal_id, rows[i].proposal_id);
    EXPECT_EQ(p.kind, CompletionProposalKind::missing_dimension);
    EXPECT_EQ(p.named_target, rows[i].named_target);
    EXPECT_EQ(p.entity_id, rows[i].entity_id);
    EXPECT_EQ(p.suggested_value, std::optional<double>(rows[i].suggested_value));
    EXPECT_EQ(p.evidence_weight, 1.0);
    EXPECT_TRUE(p.scale_verified);
    EXPECT_EQ(p.rationale, "named missing DOF uses verified scale times visible geometry size");
  }
}

TEST(ExamplePlans, ConflictingDrawingPrefersTheLocatedConfidentDiameter) {
  const CompletionPlan plan = buildCompletionPlan(example("conflicting.json"));
  EXPECT_TRUE(plan.analysis.missing_dimensions.empty());
  // One group; its first member DH5 also names the proposal's target and is the preferred one.
  EXPECT_EQ(plan.analysis.conflict_groups, (std::vector<Ids>{{"DH5", "R5"}}));
  EXPECT_TRUE(plan.scale_verified);
  EXPECT_EQ(plan.units_per_drawn_unit, 1.0);
  ASSERT_EQ(plan.proposals.size(), 1u);
  const CompletionProposal& p = plan.proposals[0];
  EXPECT_EQ(p.proposal_id, "conflict-1");
  EXPECT_EQ(p.kind, CompletionProposalKind::conflict_preference);
  EXPECT_EQ(p.named_target, "conflicting_constraints/DH5");
  EXPECT_EQ(p.entity_id, "H5");
  EXPECT_EQ(p.conflicting_constraint_ids, (Ids{"DH5", "R5"}));
  EXPECT_EQ(p.preferred_constraint_id, std::optional<std::string>("DH5"));
  EXPECT_FALSE(p.suggested_value.has_value());
  // Weights are compared exactly, so the expected value is written as confidence plus the 0.05
  // located-text bonus, 1.0 + 0.05 for DH5 and 0.6 + 0.05 for R5, giving the same floating-point
  // sum.
  EXPECT_EQ(p.evidence_weight, 1.0 + 0.05);
  // The conflict proposal carries no suggested value and reports its scale as unverified, although
  // the plan's scale is verified.
  EXPECT_FALSE(p.scale_verified);
  EXPECT_EQ(p.rationale,
            "unique highest evidence weight is preferred; user approval is still required");
  ASSERT_EQ(p.conflict_choices.size(), 2u);
  EXPECT_EQ(p.conflict_choices[0].constraint_id, "DH5");
  EXPECT_EQ(p.conflict_choices[0].display_name, std::optional<std::string>("centre bore"));
  EXPECT_EQ(p.conflict_choices[0].value, 30.0);
  EXPECT_EQ(p.conflict_choices[0].evidence_weight, 1.0 + 0.05);
  EXPECT_EQ(p.conflict_choices[1].constraint_id, "R5");
  EXPECT_FALSE(p.conflict_choices[1].display_name.has_value());
  EXPECT_EQ(p.conflict_choices[1].value, 16.0);
  EXPECT_EQ(p.conflict_choices[1].evidence_weight, 0.6 + 0.05);
}

// Each run reads the file again and builds a fresh plan; the two-space dump must match the first
// byte for byte, five times over.
TEST(ExamplePlans, EachExampleGivesTheSameBytesEveryTime) {
  for (const char* name : {"underconstrained.json", "conflicting.json"}) {
    const std::string first = completionPlanJson(buildCompletionPlan(example(name))).dump(2);
    for (int run = 0; run < 5; ++run) {
      EXPECT_EQ(completionPlanJson(buildCompletionPlan(example(name))).dump(2), first) << name;
    }
  }
}

}  // namespace
}  // namespace ravo

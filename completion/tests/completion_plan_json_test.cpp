/*
 * Tests that completionPlanJson turns a CompletionPlan into an ordered JSON document with fixed
 * keys, nulls and number forms, and that completionProposalKindName maps each proposal kind to its
 * text. Some plans are filled in by hand and others come from buildCompletionPlan run on small
 * graphs from the shared plan_graphs helpers. This checks the writer both on fields set directly
 * and on fields the planner fills in. Expected output is compared as whole dumped strings, which
 * pins key order and spacing as well as values.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "completion/completion_plan.h"
#include "completion/completion_planner.h"
#include "completion/tests/plan_graphs.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using namespace test_support::plan_graphs;

// Collects an object's keys in iteration order. For ordered_json that is insertion order, so
// comparing the result to a vector checks the order in which the writer emitted keys, not just
// which keys are present.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

TEST(CompletionProposalKindName, NamesBothKindsAndRefusesOthers) {
  EXPECT_EQ(completionProposalKindName(CompletionProposalKind::missing_dimension),
            "missing_dimension");
  EXPECT_EQ(completionProposalKindName(CompletionProposalKind::conflict_preference),
            "conflict_preference");
  // Casting 2 to the enum gives a value that is neither named kind, and the name function must
  // throw logic_error with exactly this message rather than return any text.
  EXPECT_EQ(test_support::thrownMessage<std::logic_error>(
                [] { completionProposalKindName(static_cast<CompletionProposalKind>(2)); }),
            "Unknown completion proposal kind");
}

// The whole document of a plan assembled by hand: every key in its order,
// nulls for absent optionals, floating numbers written with a fraction, the
// redundant constraints left out.
TEST(CompletionPlanJson, WritesTheDocumentInKeyOrder) {
  // Default-constructed plan, so every field not set below keeps its default; the empty-plan test
  // shows how those defaults are written.
  CompletionPlan plan;
  plan.analysis.degrees_of_freedom = -1;
  plan.analysis.missing_dimensions = {"L3.length"};
  plan.analysis.conflicting_constraints = {"d1", "r1"};
  // Set only so the expected text can show it is dropped: no key for redundant constraints appears
  // anywhere in the document.
  plan.analysis.redundant_constraints = {"P1"};
  // The writer puts conflict_groups under the key resolvable_conflict_groups, as the expected text
  // shows.
  plan.analysis.conflict_groups = {{"d1", "r1"}};
  plan.scale_verified = true;
  // Because the field is a double, 2.0 is dumped as 2.0 rather than 2; the same holds for 14.0 and
  // 1.0 below.
  plan.units_per_drawn_unit = 2.0;
  // kind is never set on this proposal, so its default must be missing_dimension for the expected
  // kind text to match.
  CompletionProposal missing;
  missing.proposal_id = "missing-1";
  missing.named_target = "L3.length";
  missing.entity_id = "L3";
  missing.suggested_value = 14.0;
  missing.evidence_weight = 1.0;
  missing.scale_verified = true;
  missing.rationale = "r-missing";
  CompletionProposal conflict;
  conflict.proposal_id = "conflict-1";
  conflict.kind = CompletionProposalKind::conflict_preference;
  conflict.named_target = "conflicting_constraints/d1";
  conflict.entity_id = "C";
  conflict.conflicting_constraint_ids = {"d1", "r1"};
  conflict.preferred_constraint_id = "r1";
  conflict.evidence_weight = 0.95;
  conflict.rationale = "r-conflict";
  // Each choice is built as id, optional display name, value, weight. The first has no display
  // name, so its object leaves the display_name key out entirely, whereas absent optionals on the
  // proposal itself are written as null.
  conflict.conflict_choices = {{"r1", std::nullopt, 6.0, 0.95}, {"d1", "bore", 10.0, 0.5}};
  plan.proposals = {missing, conflict};

  const std::string expected = R"({
  "schema_version": "m19-completion-plan-v1",
  "degrees_of_freedom": -1,
  "missing_dimensions": [
    "L3.length"
  ],
  "conflicting_constraints": [
    "d1",
    "r1"
  ],
  "resolvable_conflict_groups": [
    [
      "d1",
      "r1"
    ]
  ],
  "scale_verified": true,
  "units_per_drawn_unit": 2.0,
  "proposals": [
    {
      "proposal_id": "missing-1",
      "kind": "missing_dimension",
      "named_target": "L3.length",
      "entity_id": "L3",
      "conflicting_constraint_ids": [],
      "preferred_constraint_id": null,
      "suggested_value": 14.0,
      "evidence_weight": 1.0,
      "scale_verified": true,
      "rationale": "r-missing",
      "conflict_choices": []
    },
    {
      "proposal_id": "conflict-1",
      "kind": "conflict_preference",
      "named_target": "conflicting_constraints/d1",
      "entity_id": "C",
      "conflicting_constraint_ids": [
        "d1",
        "r1"
      ],
      "preferred_constraint_id": "r1",
      "suggested_value": null,
      "evidence_weight": 0.95,
      "scale_verified": false,
      "rationale": "r-conflict",
      "conflict_choices": [
        {
          "constraint_id": "r1",
          "value": 6.0,
          "evidence_weight": 0.95
        },
        {
          "constraint_id": "d1",
          "value": 10.0,
          "evidence_weight": 0.5,
          "display_name": "bore"
        }
      ]
    }
  ]
})";
  // dump(2) indents by two spaces, so the raw string must match byte for byte, including
  // indentation and empty arrays written as [].
  EXPECT_EQ(completionPlanJson(plan).dump(2), expected);
}

TEST(CompletionPlanJson, AnEmptyPlanStillWritesEveryKey) {
  // A value-initialised plan still writes every top-level key: degrees of freedom 0, scale false,
  // scale factor 0.0, and an empty array for each list.
  const nlohmann::ordered_json json = completionPlanJson(CompletionPlan{});
  EXPECT_EQ(json.dump(), R"({"schema_version":"m19-completion-plan-v1","degrees_of_freedom":0,)"
                         R"("missing_dimensions":[],"conflicting_constraints":[],)"
                         R"("resolvable_conflict_groups":[],"scale_verified":false,)"
                         R"("units_per_drawn_unit":0.0,"proposals":[]})");
}

// A missing dimension without a verified scale, built by the planner.
TEST(CompletionPlanJson, UnverifiedMissingProposalFromTheRealPlanner) {
  // L1 is drawn 5 long and dimensioned 10, while L2 is drawn 7 long with no dimension. A single
  // ratio verifies no scale, so L2's length is proposed without a value.
  const DimensionGraph g =
      graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 7, 1)}, {distance("D1", "L1", 10)});
  const nlohmann::ordered_json json = completionPlanJson(buildCompletionPlan(g));
  EXPECT_EQ(json["degrees_of_freedom"], 1);
  EXPECT_FALSE(json["scale_verified"].get<bool>());
  // The dumped text is compared rather than the number, which checks that the unverified scale
  // factor is written as the floating 0.0.
  EXPECT_EQ(json["units_per_drawn_unit"].dump(), "0.0");
  ASSERT_EQ(json["proposals"].size(), 1u);
  // The whole proposal is compared as compact text, pinning key order, the null suggested value
  // and the zero weight together.
  EXPECT_EQ(json["proposals"][0].dump(),
            R"({"proposal_id":"missing-1","kind":"missing_dimension","named_target":"L2.length",)"
            R"("entity_id":"L2","conflicting_constraint_ids":[],"preferred_constraint_id":null,)"
            R"("suggested_value":null,"evidence_weight":0.0,"scale_verified":false,)"
            R"("rationale":"named missing DOF has no independently verified scale and visible )"
            R"(size","conflict_choices":[]})");
}

TEST(CompletionPlanJson, ChoicesHaveThreeKeysOrFourWithADisplayName) {
  // d1 carries a located source box and a display name while r1 has neither. d1's weight of 0.9
  // exceeds r1's 0.6, so d1 is the first choice.
  const DimensionGraph g =
      graph({circle("C", 0, 0, 5)},
            {diameter("d1", "C", 10, 0.9, kLocated, "centre bore"), radius("r1", "C", 6, 0.6)});
  const nlohmann::ordered_json json = completionPlanJson(buildCompletionPlan(g));
  const auto& choices = json["proposals"][0]["conflict_choices"];
  ASSERT_EQ(choices.size(), 2u);
  // A choice's keys come in a fixed order, and display_name, when present, is always last.
  EXPECT_EQ(keysOf(choices[0]), (std::vector<std::string>{"constraint_id", "value",
                                                          "evidence_weight", "display_name"}));
  EXPECT_EQ(choices[0]["display_name"], "centre bore");
  EXPECT_EQ(keysOf(choices[1]),
            (std::vector<std::string>{"constraint_id", "value", "evidence_weight"}));
}

// The same graph gives the same bytes, also through a copy and across many
// runs (the solver's diagnosis runs a task of its own each time).
TEST(CompletionPlanJson, IsDeterministic) {
  // The mix includes an unsized line, two differing radii on arc A, and a diameter and radius on
  // circle C that disagree, so missing and conflict proposals both reach the dump.
  const DimensionGraph g =
      graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 10, 1), line("L3", 0, 2, 7, 2),
             circle("C", 0, 0, 5), arc("A", 0, 0, 3)},
            {distance("D1", "L1", 10, 0.7, kLocated), radius("ra", "A", 6, 0.9),
             radius("rb", "A", 7, 0.9), diameter("dc", "C", 20, 0.8, kLocated, "bore"),
             radius("rc", "C", 11, 0.85), distance("D2", "L2", 20)});
  const std::string first = completionPlanJson(buildCompletionPlan(g)).dump(2);
  // Planning a copy must give the same bytes as planning the original, so nothing written may
  // depend on the identity or address of the graph object.
  const DimensionGraph copy = g;
  for (int run = 0; run < 20; ++run) {
    // The run number in the failure message shows which repeat first produced different bytes.
    ASSERT_EQ(completionPlanJson(buildCompletionPlan(copy)).dump(2), first) << "run " << run;
  }
}

}  // namespace
}  // namespace ravo

// Applying one decision to a graph and the plan of that graph: the graph
// after it, the record and the rerun flag, and every refusal with its text.

#include "completion/completion_applier.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "completion/completion_planner.h"
#include "completion/tests/plan_graphs.h"
#include "graph/graph_writer.h"
#include "pipeline/constraint_analysis.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

using namespace test_support::plan_graphs;
using ravo::test_support::thrownMessage;
using Ids = std::vector<std::string>;

// Drawn 5, 10 and 7 long with distances 10 and 20: the scale is verified at
// 2 and L3.length ("missing-1") is suggested as 14.
DimensionGraph scaledLines() {
  // Both ratios are 2 (10/5 and 20/10), so L3, drawn 7 long, gets 14. L3 is the only line without
  // a distance.
  return graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 10, 1), line("L3", 0, 2, 7, 2)},
               {distance("D1", "L1", 10), distance("D2", "L2", 20)});
}

// One ratio only: L2.length ("missing-1") has no verified suggestion.
DimensionGraph unscaledLines() {
  // The single ratio 10/5 cannot verify a scale, so the missing L2 gets no suggestion.
  return graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 7, 1)}, {distance("D1", "L1", 10)});
}

// A located diameter against a radius: "conflict-1" prefers d1. A distance
// on the line keeps it from being missing.
DimensionGraph preferredConflict() {
  // d1 weighs 0.9 plus the located-text bonus, giving 0.95, against 0.9 for r1. Both name circle
  // C.
  return graph(
      {line("L", 0, 0, 4, 0), circle("C", 0, 0, 5)},
      {distance("DL", "L", 4), diameter("d1", "C", 10, 0.9, kLocated), radius("r1", "C", 6, 0.9)});
}

// Equal weights: "conflict-1" offers no preference.
DimensionGraph tiedConflict() {
  // Neither box is located, so both members weigh exactly 0.8.
  return graph({circle("C", 0, 0, 5)}, {radius("r1", "C", 6, 0.8), diameter("d1", "C", 10, 0.8)});
}

CompletionDecision decision(const std::string& id, CompletionAction action,
                            const std::string& proposal, const std::string& entity = "",
                            std::optional<double> value = std::nullopt,
                            std::optional<std::string> selection = std::nullopt) {
  // Fields are in declaration order. Entity, value and selection default to empty, none and none,
  // so each caller sets only what it tests.
  return {id, action, proposal, entity, value, std::move(selection)};
}

Ids idsOf(const DimensionGraph& g) {
  Ids ids;
  // Ids are collected in graph order, so the checks cover both which constraints remain and where
  // they stand.
  for (const GraphConstraint& c : g.constraints) ids.push_back(c.id);
  return ids;
}

CompletionApplication apply(const DimensionGraph& g, const CompletionDecision& d) {
  // The plan is built from the same graph it is applied to, so it cannot be stale here.
  return applyCompletionDecision(g, buildCompletionPlan(g), d);
}

std::string refusal(const DimensionGraph& g, const CompletionDecision& d) {
  const CompletionPlan plan = buildCompletionPlan(g);
  // The plan is built outside the lambda so that only the application is expected to throw.
  return thrownMessage<std::invalid_argument>([&] { applyCompletionDecision(g, plan, d); });
}

TEST(ApplyDecision, UserValueAppendsTheDimensionOnItsEntity) {
  const DimensionGraph input = scaledLines();
  const std::string before = dimensionGraphToJson(input);
  const CompletionApplication a =
      apply(input, decision("d-7", CompletionAction::user_value, "missing-1", "L3", 12.5));

  EXPECT_TRUE(a.rerun);
  // Equal serialisations before and after show that the input graph is left unchanged and the
  // result is a separate graph.
  EXPECT_EQ(dimensionGraphToJson(input), before);
  // The new constraint goes last, and its id is "completion_" followed by the decision id.
  EXPECT_EQ(idsOf(a.graph), (Ids{"D1", "D2", "completion_d-7"}));
  const GraphConstraint& added = a.graph.constraints.back();
  EXPECT_EQ(added.type, ConstraintType::distance);
  EXPECT_EQ(added.entity_ids, Ids{"L3"});
  EXPECT_EQ(added.value, 12.5);
  // A user value carries full confidence and an all-zero box. evidenceWeight treats that box as
  // unlocated because its width is not positive.
  EXPECT_EQ(added.confidence, 1.0);
  EXPECT_EQ(added.source_bbox.x, 0.0);
  EXPECT_EQ(added.source_bbox.y, 0.0);
  EXPECT_EQ(added.source_bbox.width, 0.0);
  EXPECT_EQ(added.source_bbox.height, 0.0);
  EXPECT_FALSE(added.display_name.has_value());
  EXPECT_EQ(completionRecordToJson(a.record).dump(),
            R"({"decision_id":"d-7","action":"user_value","target":"L3.length","entity_id":"L3",)"
            R"("approved_constraint_id":"completion_d-7","value":12.5,"provenance":"user_input",)"
            R"("status":"approved_completion"})");
}

TEST(ApplyDecision, TheTargetNameDecidesTheDimensionType) {
  const DimensionGraph g = graph(
      {circle("C", 0, 0, 5), arc("A", 0, 0, 4), line("L1", 0, 0, 5, 0), line("L2", 0, 1, 10, 1)},
      {distance("D1", "L1", 10), distance("D2", "L2", 20)});
  const CompletionPlan plan = buildCompletionPlan(g);
  ASSERT_EQ(plan.proposals.size(), 2u);
  // The plan lists the arc first, so "missing-1" is A.radius and "missing-2" is C.diameter.
  EXPECT_EQ(plan.proposals[0].named_target, "A.radius");
  EXPECT_EQ(plan.proposals[1].named_target, "C.diameter");
  const CompletionApplication radius_value = applyCompletionDecision(
      g, plan, decision("r", CompletionAction::user_value, "missing-1", "A", 8.0));
  EXPECT_EQ(radius_value.graph.constraints.back().type, ConstraintType::radius);
  const CompletionApplication diameter_value = applyCompletionDecision(
      g, plan, decision("d", CompletionAction::accept_suggestion, "missing-2"));
  EXPECT_EQ(diameter_value.graph.constraints.back().type, ConstraintType::diameter);
  // The verified scale of 2 times C's drawn diameter of 10 gives 20.
  EXPECT_EQ(diameter_value.record.value, std::optional<double>(20.0));
}

TEST(ApplyDecision, AcceptedSuggestionRecordsTheValueComputedNow) {
  const DimensionGraph g = scaledLines();
  CompletionPlan plan = buildCompletionPlan(g);
  ASSERT_EQ(plan.proposals[0].suggested_value, std::optional<double>(14.0));
  // An offer that differs within the relative 1e-9 still stands; the record
  // carries the value of the graph, not the offer.
  plan.proposals[0].suggested_value = 14.0 * (1 + 5e-10);
  const CompletionApplication a = applyCompletionDecision(
      g, plan, decision("d-1", CompletionAction::accept_suggestion, "missing-1", "L3"));
  EXPECT_TRUE(a.rerun);
  // The record holds the freshly computed 14, not the slightly altered offer.
  EXPECT_EQ(a.record.value, std::optional<double>(14.0));
  EXPECT_EQ(a.record.provenance, "approved_deterministic_suggestion");
  EXPECT_EQ(a.record.approved_constraint_id, std::optional<std::string>("completion_d-1"));
  EXPECT_EQ(a.record.entity_id, "L3");
  EXPECT_EQ(a.graph.constraints.back().value, 14.0);

  // This offer is past the relative tolerance, so the same decision is now refused.
  plan.proposals[0].suggested_value = 14.0 * (1 + 2e-9);
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] {
              applyCompletionDecision(
                  g, plan, decision("d-1", CompletionAction::accept_suggestion, "missing-1"));
            }),
            "Completion suggestion no longer matches verified geometry");
}

// Drawn 5 and 10 long with distances 0.001 and 0.002: L3, drawn 5 long, is
// suggested as 0.001, where the relative tolerance is far below 1e-9.
DimensionGraph tinyScaledLines() {
  // Both ratios are 0.0002, so L3, drawn 5 long, is offered 5 × 0.0002 = 0.001.
  return graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 10, 1), line("L3", 0, 2, 5, 2)},
               {distance("D1", "L1", 0.001), distance("D2", "L2", 0.002)});
}

TEST(ApplyDecision, ASmallOfferMayDifferByTheAbsoluteFloorOnly) {
  const DimensionGraph g = tinyScaledLines();
  const CompletionPlan plan = buildCompletionPlan(g);
  ASSERT_EQ(plan.proposals.size(), 1u);
  ASSERT_TRUE(plan.proposals[0].suggested_value.has_value());
  const double computed = *plan.proposals[0].suggested_value;
  ASSERT_NEAR(computed, 0.001, 1e-12);
  struct Row {
    double moved_by;
    bool accepted;
  };
  for (const Row& row :
       {Row{5e-10, true}, Row{-5e-10, true}, Row{2e-9, false}, Row{-2e-9, false}}) {
    SCOPED_TRACE(row.moved_by);
    // Each row works on its own copy of the plan, so one row's altered offer cannot leak into the
    // next.
    CompletionPlan offered = plan;
    offered.proposals[0].suggested_value = computed + row.moved_by;
    const CompletionDecision d = decision("d-1", CompletionAction::accept_suggestion, "missing-1");
    if (row.accepted) {
      const CompletionApplication a = applyCompletionDecision(g, offered, d);
      EXPECT_EQ(a.record.value, std::optional<double>(computed));
    } else {
      EXPECT_EQ(
          thrownMessage<std::invalid_argument>([&] { applyCompletionDecision(g, offered, d); }),
          "Completion suggestion no longer matches verified geometry");
    }
  }
}

TEST(ApplyDecision, AcceptingAConflictKeepsOneMemberAndRemovesTheOthers) {
  const DimensionGraph g = preferredConflict();
  const CompletionApplication preferred =
      apply(g, decision("d-1", CompletionAction::accept_suggestion, "conflict-1"));
  EXPECT_TRUE(preferred.rerun);
  // With no selection, the preferred d1 survives and r1 is removed. DL is outside the group and
  // keeps its place.
  EXPECT_EQ(idsOf(preferred.graph), (Ids{"DL", "d1"}));
  EXPECT_EQ(
      completionRecordToJson(preferred.record).dump(),
      R"({"decision_id":"d-1","action":"accept_suggestion",)"
      R"("target":"conflicting_constraints/d1","entity_id":"C","approved_constraint_id":"d1",)"
      R"("value":null,"provenance":"approved_conflict_preference",)"
      R"("status":"approved_completion"})");

  // An explicit selection overrides the preference and keeps r1 instead of d1.
  const CompletionApplication chosen = apply(g, decision("d-2", CompletionAction::accept_suggestion,
                                                         "conflict-1", "C", std::nullopt, "r1"));
  EXPECT_EQ(idsOf(chosen.graph), (Ids{"DL", "r1"}));
  EXPECT_EQ(chosen.record.approved_constraint_id, std::optional<std::string>("r1"));

  const DimensionGraph tied = tiedConflict();
  // A tied group cannot be accepted without a selection, but a named member is accepted.
  const CompletionApplication tie_broken = apply(
      tied,
      decision("d-3", CompletionAction::accept_suggestion, "conflict-1", "", std::nullopt, "d1"));
  EXPECT_EQ(idsOf(tie_broken.graph), (Ids{"d1"}));
}

TEST(ApplyDecision, DecliningOrLeavingChangesNothing) {
  const DimensionGraph g = scaledLines();
  for (const auto& [action, status] :
       {std::pair{CompletionAction::reject_suggestion, "rejected_completion"},
        std::pair{CompletionAction::leave_missing, "left_missing"}}) {
    SCOPED_TRACE(status);
    const CompletionApplication a = apply(g, decision("d-1", action, "missing-1"));
    EXPECT_FALSE(a.rerun);
    EXPECT_EQ(dimensionGraphToJson(a.graph), dimensionGraphToJson(g));
    EXPECT_EQ(a.record.status, status);
    EXPECT_EQ(a.record.target, "L3.length");
    // A declined decision records no entity, even though its proposal is about L3.
    EXPECT_EQ(a.record.entity_id, "");
    EXPECT_EQ(a.record.provenance, "user_decision");
    EXPECT_FALSE(a.record.value.has_value());
    EXPECT_FALSE(a.record.approved_constraint_id.has_value());
  }
}

// Each refusal row carries its test name, a graph function called afresh for each run, the
// decision, and the exact invalid_argument text expected.
struct RefusalRow {
  const char* label;
  DimensionGraph (*graph)();
  CompletionDecision decision;
  const char* message;
};

// Makes gtest print the row's label instead of the raw bytes of the struct.
void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.label; }

class ApplyRefusal : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(ApplyRefusal, RefusesWithTheRulesText) {
  const RefusalRow& row = GetParam();
  const DimensionGraph g = row.graph();
  EXPECT_EQ(refusal(g, row.decision), row.message);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
constexpr auto kUser = CompletionAction::user_value;
constexpr auto kAccept = CompletionAction::accept_suggestion;
constexpr auto kReject = CompletionAction::reject_suggestion;
constexpr auto kLeave = CompletionAction::leave_missing;

// Each row changes a valid decision in one respect only. Reject and leave decisions must carry no
// entity, value or selection. A user value needs the proposal's own entity, a finite value above 0
// and no selection. An accepted suggestion must be verified, and for a conflict it needs an untied
// preference or a selection that belongs to the group.
INSTANTIATE_TEST_SUITE_P(
    Table, ApplyRefusal,
    ::testing::Values(
        RefusalRow{"empty_decision_id", scaledLines, decision("", kLeave, "missing-1"),
                   "Completion decision_id must not be empty"},
        RefusalRow{"unknown_proposal", scaledLines, decision("d", kLeave, "missing-9"),
                   "Completion proposal does not exist"},
        RefusalRow{"reject_without_proposal", scaledLines, decision("d", kReject, ""),
                   "Reject decision requires a proposal"},
        RefusalRow{"reject_with_value", scaledLines, decision("d", kReject, "missing-1", "", 3.0),
                   "Reject decision cannot carry an edge or value"},
        RefusalRow{"reject_with_entity", scaledLines, decision("d", kReject, "missing-1", "L3"),
                   "Reject decision cannot carry an edge or value"},
        RefusalRow{"reject_with_selection", preferredConflict,
                   decision("d", kReject, "conflict-1", "", std::nullopt, "d1"),
                   "Reject decision cannot carry an edge or value"},
        RefusalRow{"leave_without_proposal", scaledLines, decision("d", kLeave, ""),
                   "Leave-missing decision requires a proposal"},
        RefusalRow{"leave_with_value", scaledLines, decision("d", kLeave, "missing-1", "", 3.0),
                   "Leave-missing decision cannot carry an edge or value"},
        RefusalRow{"user_value_zero", scaledLines, decision("d", kUser, "missing-1", "L3", 0.0),
                   "User completion requires an edge and positive value"},
        RefusalRow{"user_value_negative", scaledLines,
                   decision("d", kUser, "missing-1", "L3", -1.0),
                   "User completion requires an edge and positive value"},
        RefusalRow{"user_value_nan", scaledLines, decision("d", kUser, "missing-1", "L3", kNaN),
                   "User completion requires an edge and positive value"},
        RefusalRow{"user_value_infinite", scaledLines,
                   decision("d", kUser, "missing-1", "L3", kInf),
                   "User completion requires an edge and positive value"},
        RefusalRow{"user_value_absent", scaledLines, decision("d", kUser, "missing-1", "L3"),
                   "User completion requires an edge and positive value"},
        RefusalRow{"user_value_without_entity", scaledLines,
                   decision("d", kUser, "missing-1", "", 3.0),
                   "User completion requires an edge and positive value"},
        RefusalRow{"user_value_with_selection", scaledLines,
                   decision("d", kUser, "missing-1", "L3", 3.0, "D1"),
                   "User completion requires an edge and positive value"},
        RefusalRow{"user_value_on_another_entity", scaledLines,
                   decision("d", kUser, "missing-1", "L2", 3.0),
                   "User completion must target the exact named compatible missing DOF"},
        RefusalRow{"user_value_for_a_conflict", preferredConflict,
                   decision("d", kUser, "conflict-1", "C", 3.0),
                   "Completion proposal does not identify a missing dimension"},
        RefusalRow{"accept_another_entity", scaledLines, decision("d", kAccept, "missing-1", "L1"),
                   "Selected edge does not match the completion proposal"},
        RefusalRow{"accept_missing_with_selection", scaledLines,
                   decision("d", kAccept, "missing-1", "", std::nullopt, "D1"),
                   "Missing-dimension suggestion cannot carry a conflict selection"},
        RefusalRow{"accept_unverified_suggestion", unscaledLines,
                   decision("d", kAccept, "missing-1"),
                   "Unverified missing-dimension suggestion cannot be accepted"},
        RefusalRow{"accept_tied_conflict", tiedConflict, decision("d", kAccept, "conflict-1"),
                   "Tied conflict has no acceptable preference"},
        RefusalRow{"accept_outside_the_group", preferredConflict,
                   decision("d", kAccept, "conflict-1", "", std::nullopt, "DL"),
                   "Selected constraint does not belong to the conflict proposal"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ApplyDecision, ImpossibleActionIsALogicError) {
  const DimensionGraph g = scaledLines();
  CompletionDecision d = decision("d", kLeave, "missing-1");
  // An action outside the named ones can only arise from a cast, and it is reported as a
  // logic_error rather than as a refused decision.
  d.action = static_cast<CompletionAction>(7);
  EXPECT_EQ(thrownMessage<std::logic_error>([&] { apply(g, d); }),
            "Unknown completion decision action");
}

TEST(CheckUserCompletionTarget, TheProposalMustStillNameACurrentMissingDimension) {
  const DimensionGraph g = scaledLines();
  const CompletionPlan plan = buildCompletionPlan(g);
  CompletionProposal moved = plan.proposals[0];
  // Pointing the proposal at L2 breaks its match with the named target L3.length.
  moved.entity_id = "L2";
  EXPECT_EQ(
      thrownMessage<std::invalid_argument>([&] { checkUserCompletionTarget(g, plan, moved); }),
      "Completion proposal does not identify an exact compatible named DOF");

  // A plan of another graph, in which L3 was already dimensioned.
  DimensionGraph dimensioned = g;
  // Here L3 already has a distance in the graph, yet the plan still lists it as missing.
  dimensioned.constraints.push_back(distance("D3", "L3", 14));
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { checkUserCompletionTarget(dimensioned, plan, plan.proposals[0]); }),
            "Completion target is not a current named missing DOF");
  CompletionPlan stale = plan;
  // The same graph with a plan whose analysis lists nothing missing is refused too. The target
  // must be missing in the graph and in the plan's analysis alike.
  stale.analysis.missing_dimensions.clear();
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { checkUserCompletionTarget(g, stale, plan.proposals[0]); }),
            "Completion target is not a current named missing DOF");
  // The unchanged proposal passes the check and resolves to its entity L3.
  EXPECT_EQ(checkUserCompletionTarget(g, plan, plan.proposals[0]).entity_id, "L3");
}

// A caller's analysis of the graph takes the place of the fresh one: the
// same application without analysing, and a target that the given analysis
// no longer lists is refused.
TEST(ApplyDecision, TheCallersAnalysisOfTheGraphServesTheCurrentTargetChecks) {
  const DimensionGraph g = scaledLines();
  const CompletionPlan plan = buildCompletionPlan(g);
  const ConstraintAnalysis analysis = analyzeConstraints(g);
  ConstraintAnalysis dimensioned = analysis;
  dimensioned.missing_dimensions.clear();
  for (const CompletionDecision& d :
       {decision("d", CompletionAction::user_value, "missing-1", "L3", 12.5),
        decision("d", CompletionAction::accept_suggestion, "missing-1")}) {
    SCOPED_TRACE(completionActionName(d.action));
    // The run counter shows the plain overload analysing the graph once and the overload given an
    // analysis not analysing at all.
    std::uint64_t before = constraintAnalysisRuns();
    const CompletionApplication fresh = applyCompletionDecision(g, plan, d);
    EXPECT_EQ(constraintAnalysisRuns() - before, 1u);
    before = constraintAnalysisRuns();
    const CompletionApplication given = applyCompletionDecision(g, analysis, plan, d);
    EXPECT_EQ(constraintAnalysisRuns() - before, 0u);
    EXPECT_TRUE(completionRecordEqual(given.record, fresh.record));
    EXPECT_EQ(dimensionGraphToJson(given.graph), dimensionGraphToJson(fresh.graph));
    EXPECT_EQ(given.rerun, fresh.rerun);
    // The given analysis alone decides the refusal here, even though the graph still leaves L3
    // undimensioned.
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { applyCompletionDecision(g, dimensioned, plan, d); }),
              "Completion target is not a current named missing DOF");
  }
}

TEST(RemoveOtherConflictMembers, KeepsTheOthersInTheirOrder) {
  std::vector<GraphConstraint> constraints = {distance("a", "L", 1), radius("r1", "C", 6),
                                              distance("b", "L", 1), diameter("d1", "C", 10),
                                              radius("r2", "C", 7),  distance("c", "L", 1)};
  // Only the group's members other than r2 are removed. a, b and c are not in the group and keep
  // their relative order.
  removeOtherConflictMembers(constraints, {"d1", "r1", "r2"}, "r2");
  Ids ids;
  for (const GraphConstraint& c : constraints) ids.push_back(c.id);
  EXPECT_EQ(ids, (Ids{"a", "b", "r2", "c"}));
}

}  // namespace
}  // namespace ravo

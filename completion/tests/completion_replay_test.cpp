// Replaying stored records: every record kind rebuilds the decision that
// made it, the replay of a transition's base graph must reproduce the
// record, and an approved record's dimension must stand in a graph text.

#include "completion/completion_replay.h"

#include <gtest/gtest.h>

#include <cstdint>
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

// A graph the graph reader accepts, whose dimensions match the drawing
// (scale 1): "missing-1" L3.length suggested as 7, and "conflict-1" the
// group d1, r1 on C with the located d1 preferred.
DimensionGraph mixed() {
  return graph({line("L1", 0, 0, 10, 0), line("L2", 0, 1, 20, 1), line("L3", 0, 2, 7, 2),
                circle("C", 0, 0, 5)},
               {distance("D1", "L1", 10), distance("D2", "L2", 20),
                diameter("d1", "C", 10, 0.9, kLocated), radius("r1", "C", 6, 0.9)});
}

// Fills the decision in field order, so accept, reject and leave decisions need only an id, an
// action and a proposal, while the entity, value and selected constraint stay empty unless given.
CompletionDecision decision(const std::string& id, CompletionAction action,
                            const std::string& proposal, const std::string& entity = "",
                            std::optional<double> value = std::nullopt,
                            std::optional<std::string> selection = std::nullopt) {
  return {id, action, proposal, entity, value, std::move(selection)};
}

// Each decision is applied, rebuilt from its record alone, and replayed from the base graph's JSON
// text, so the record must carry enough to give back both the decision and the same resulting
// graph.
TEST(ReplayRecord, EveryRecordKindReproducesItself) {
  const DimensionGraph g = mixed();
  const std::string base = dimensionGraphToJson(g);
  const CompletionPlan plan = buildCompletionPlan(g);
  // The plan holds missing-1 for L3.length and conflict-1 for the d1, r1 group; the decisions
  // below name them by id.
  ASSERT_EQ(plan.proposals.size(), 2u);
  // Two decisions accept conflict-1: one leaves the member to the proposal's preference, the other
  // selects r1 with entity C.
  const std::vector<CompletionDecision> decisions = {
      decision("user", CompletionAction::user_value, "missing-1", "L3", 13.0),
      decision("suggested", CompletionAction::accept_suggestion, "missing-1"),
      decision("preferred", CompletionAction::accept_suggestion, "conflict-1"),
      decision("chosen", CompletionAction::accept_suggestion, "conflict-1", "C", std::nullopt,
               "r1"),
      decision("declined", CompletionAction::reject_suggestion, "conflict-1"),
      decision("left", CompletionAction::leave_missing, "missing-1"),
  };
  for (const CompletionDecision& d : decisions) {
    SCOPED_TRACE(d.decision_id);
    const CompletionApplication applied = applyCompletionDecision(g, plan, d);
    const CompletionDecision rebuilt = completionDecisionFromRecord(plan, applied.record);
    EXPECT_EQ(rebuilt.decision_id, d.decision_id);
    EXPECT_EQ(rebuilt.action, d.action);
    EXPECT_EQ(rebuilt.proposal_id, d.proposal_id);
    // The replay starts from serialized text rather than from g, so the reader's round trip is
    // part of what must reproduce.
    const CompletionApplication replayed = verifyTransitionReplay(base, applied.record);
    EXPECT_TRUE(completionRecordEqual(replayed.record, applied.record));
    EXPECT_EQ(replayed.rerun, applied.rerun);
    EXPECT_EQ(dimensionGraphToJson(replayed.graph), dimensionGraphToJson(applied.graph));
  }
  // The preferred member comes back as an explicit selection, with the
  // proposal's entity.
  const CompletionApplication preferred = applyCompletionDecision(g, plan, decisions[2]);
  const CompletionDecision rebuilt = completionDecisionFromRecord(plan, preferred.record);
  EXPECT_EQ(rebuilt.selected_constraint_id, std::optional<std::string>("d1"));
  EXPECT_EQ(rebuilt.selected_entity_id, "C");
  EXPECT_FALSE(rebuilt.value.has_value());
}

// A record is matched against the plan's current proposals and must match exactly one; these
// failures are runtime_error, but an unknown action is invalid_argument.
TEST(ReplayRecord, RecordsMustMapToExactlyOneProposal) {
  const DimensionGraph g = mixed();
  CompletionPlan plan = buildCompletionPlan(g);
  const CompletionRecord record =
      applyCompletionDecision(g, plan,
                              decision("d", CompletionAction::accept_suggestion, "conflict-1"))
          .record;
  // A copy of conflict-1 under another id covers the same group, so the same record now matches
  // two proposals.
  plan.proposals.push_back(plan.proposals[1]);
  plan.proposals.back().proposal_id = "conflict-2";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { completionDecisionFromRecord(plan, record); }),
            "Completion transition record maps to multiple current proposals");

  CompletionRecord elsewhere = record;
  elsewhere.target = "conflicting_constraints/zz";
  EXPECT_EQ(
      thrownMessage<std::runtime_error>([&] { completionDecisionFromRecord(plan, elsewhere); }),
      "Completion transition record does not map to a current proposal");

  // A user value matches missing-dimension proposals on their entity only.
  CompletionRecord user;
  user.decision_id = "u";
  user.action = "user_value";
  // The target is missing-1's L3.length, but the entity L2 differs from that proposal's L3, so
  // nothing matches.
  user.target = "L3.length";
  user.entity_id = "L2";
  user.value = 3.0;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { completionDecisionFromRecord(plan, user); }),
            "Completion transition record does not map to a current proposal");
  // The same unmatched record now reports the unknown action instead, so the action is refused
  // before any proposal is sought.
  user.action = "approve";
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { completionDecisionFromRecord(plan, user); }),
            "Unknown completion decision action");
}

// The base text must be exactly the writer's output for its graph, and re-applying the record's
// decision to that graph must give back an equal record.
TEST(ReplayTransition, BaseMustBeCanonicalAndTheRecordMustReproduce) {
  const DimensionGraph g = mixed();
  const std::string base = dimensionGraphToJson(g);
  const CompletionPlan plan = buildCompletionPlan(g);
  const CompletionRecord record =
      applyCompletionDecision(g, plan,
                              decision("d", CompletionAction::accept_suggestion, "missing-1"))
          .record;

  // Dropping the last byte yields text that is not the writer's output, and this is reported as
  // not canonical rather than as a reader error.
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { verifyTransitionReplay(base.substr(0, base.size() - 1), record); }),
            "Completion transition base graph is not canonical");
  // Only the prefix is fixed; the rest of the message is the reader's own detail.
  const std::string parse_prefix = "DimensionGraph 'completion transition base graph' is invalid: ";
  const std::string broken =
      thrownMessage<std::runtime_error>([&] { verifyTransitionReplay("{", record); });
  EXPECT_EQ(broken.substr(0, parse_prefix.size()), parse_prefix);

  CompletionRecord changed = record;
  // The suggestion for L3 is 1 × 7, so a recorded 7.5 cannot come out of the replay.
  changed.value = 7.5;
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { verifyTransitionReplay(base, changed); }),
            "Completion transition record does not reproduce deterministically");
  changed = record;
  changed.action = "user_value";
  changed.provenance = "user_input";
  // The decision rebuilt from this record is a user value of 3.0 on the same target, and applying
  // it gives the record back.
  changed.value = 3.0;
  // Replayed as a user value of 3.0 it reproduces; with another provenance
  // it does not.
  EXPECT_TRUE(completionRecordEqual(verifyTransitionReplay(base, changed).record, changed));
  // Provenance takes part in the comparison, so a user value claiming the suggestion's provenance
  // fails.
  changed.provenance = "approved_deterministic_suggestion";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { verifyTransitionReplay(base, changed); }),
            "Completion transition record does not reproduce deterministically");
}

// A replay analyses its base graph once, or not at all when the caller has
// the analysis of exactly that text; an analysis given for another text is
// not used.
TEST(ReplayTransition, AKnownAnalysisOfTheBaseTextServesThePlanAndTheApplier) {
  const DimensionGraph g = mixed();
  const std::string base = dimensionGraphToJson(g);
  const CompletionPlan plan = buildCompletionPlan(g);
  const ConstraintAnalysis analysis = analyzeConstraints(g);
  // stale has no missing dimensions, so a plan built from it has no missing-1; only missing-1
  // decisions are replayed, which makes any use of stale show up as a mapping failure.
  ConstraintAnalysis stale = analysis;
  stale.missing_dimensions.clear();
  // One trailing space is enough for the known text to differ from the base.
  const std::string other = base + " ";
  for (const CompletionDecision& d :
       {decision("user", CompletionAction::user_value, "missing-1", "L3", 13.0),
        decision("suggested", CompletionAction::accept_suggestion, "missing-1"),
        decision("left", CompletionAction::leave_missing, "missing-1")}) {
    SCOPED_TRACE(d.decision_id);
    const CompletionRecord record = applyCompletionDecision(g, plan, d).record;
    // Counts the analyses a replay runs through the constraintAnalysisRuns counter and checks that
    // the record still reproduces.
    const auto replayedWith = [&](const AnalysedText& known, std::uint64_t analyses) {
      const std::uint64_t before = constraintAnalysisRuns();
      const CompletionApplication replayed = verifyTransitionReplay(base, record, known);
      EXPECT_EQ(constraintAnalysisRuns() - before, analyses);
      EXPECT_TRUE(completionRecordEqual(replayed.record, record));
    };
    replayedWith({}, 1);
    replayedWith({base, &analysis}, 0);
    // The record reproduces here, so stale, given for the other text, was not used.
    replayedWith({other, &stale}, 1);
    // The known analysis is the one the plan is made from.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
                // Given for the exact base text, stale is used, and without its missing dimension
                // the record has nothing to map to.
                verifyTransitionReplay(base, record, {base, &stale});
              }),
              "Completion transition record does not map to a current proposal");
  }
}

// An approved record names a constraint id; the graph text must hold that constraint on exactly
// the target's entity, with exactly the recorded value and the type the target names.
TEST(VerifyCompletionGraph, TheApprovedDimensionMustStandInTheGraph) {
  const DimensionGraph g = mixed();
  const CompletionPlan plan = buildCompletionPlan(g);
  // A user value and an accepted conflict preference each give an approved record, and each must
  // pass against the graph its own application produced.
  const CompletionApplication user = applyCompletionDecision(
      g, plan, decision("u", CompletionAction::user_value, "missing-1", "L3", 7.0));
  const CompletionApplication kept = applyCompletionDecision(
      g, plan, decision("k", CompletionAction::accept_suggestion, "conflict-1"));
  const std::string user_text = dimensionGraphToJson(user.graph);
  verifyCompletionGraph(user_text, user.record, "graph");
  verifyCompletionGraph(dimensionGraphToJson(kept.graph), kept.record, "graph");

  // Edits the last constraint of the user value's graph; the rows built with it expect entity and
  // value errors, so that constraint is the approved one.
  const auto withLast = [&](auto edit) {
    DimensionGraph edited = user.graph;
    edit(edited.constraints.back());
    return dimensionGraphToJson(edited);
  };
  // Only an approved status with an approved constraint id can be checked; left_missing and an
  // absent id give the same message.
  CompletionRecord left = user.record;
  left.status = "left_missing";
  CompletionRecord no_id = user.record;
  no_id.approved_constraint_id.reset();
  // width is no kind a target suffix names, and diameter names the wrong type for the length
  // dimension on L3.
  CompletionRecord odd_target = user.record;
  odd_target.target = "L3.width";
  CompletionRecord diameter_target = user.record;
  diameter_target.target = "L3.diameter";
  struct Row {
    const char* label;
    std::string text;
    CompletionRecord record;
    std::string message;
  };
  // The constraint absent row checks the record against the untouched base graph, which lacks the
  // added dimension.
  const std::vector<Row> rows = {
      {"not approved", user_text, left, "Completion graph has no approved completion record"},
      {"no approved id", user_text, no_id, "Completion graph has no approved completion record"},
      {"constraint absent", dimensionGraphToJson(g), user.record,
       "Completion graph does not contain its approved constraint"},
      {"on another entity", withLast([](GraphConstraint& c) { c.entity_ids = {"L2"}; }),
       user.record, "Completion graph constraint has an unexpected entity"},
      {"on two entities", withLast([](GraphConstraint& c) {
         // A second entity fails even while the first is still L3.
         c.entity_ids = {"L3", "L2"};
       }),
       user.record, "Completion graph constraint has an unexpected entity"},
      // Within the graph reader's tolerance, but not exactly the record's.
      {"another value", withLast([](GraphConstraint& c) { c.value = 7.000000000000001; }),
       user.record, "Completion graph constraint has an unexpected value"},
      {"another type", user_text, diameter_target,
       "Completion graph constraint has an unexpected value"},
      {"unknown target kind", user_text, odd_target,
       "Completion graph record has an unknown target kind"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(thrownMessage<std::runtime_error>(
                  [&] { verifyCompletionGraph(row.text, row.record, "graph"); }),
              row.message);
  }
  // [] is JSON but not a graph, so the reader refuses it; the third argument names the text in the
  // message.
  const std::string prefix = "DimensionGraph 'named text' is invalid: ";
  const std::string broken = thrownMessage<std::runtime_error>(
      [&] { verifyCompletionGraph("[]", user.record, "named text"); });
  EXPECT_EQ(broken.substr(0, prefix.size()), prefix);
}

}  // namespace
}  // namespace ravo

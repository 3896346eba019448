/*
 * Tests the traffic report: signal and reason per dimension, JSON key order, the empty case and
 * the report path. Further tests cover how an approved completion turns its dimension yellow and
 * which records are refused. Reports are built from small graphs by the constraint helper. Key
 * order is compared with keysOf, because the ordered JSON keeps insertion order.
 */
#include "service/traffic_report.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/thrown.h"

namespace ravo {
namespace {

// All constraints share value 12.5 and one box, so only id, confidence and display name vary
// between tests.
GraphConstraint constraint(const std::string& id, double confidence,
                           std::optional<std::string> display_name = std::nullopt) {
  GraphConstraint c;
  c.id = id;
  c.value = 12.5;
  c.confidence = confidence;
  c.source_bbox = {1.0, 2.0, 30.0, 4.0};
  c.display_name = std::move(display_name);
  return c;
}

// Returns keys in insertion order, so comparing these lists checks the order in which the writer
// emitted fields.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

const std::string kGreenReason =
    "DimensionGraph source confidence is at least 0.8 and the model validated";
const std::string kLowReason = "DimensionGraph source confidence is below 0.8 and requires review";
const std::string kReaderReason =
    "Reader-provider value lacks independent source verification and requires review";

TEST(TrafficReport, SignalFollowsConfidenceAndSource) {
  struct Case {
    double confidence;
    bool from_graph;
    std::string signal;
    std::string reason;
  };
  // 0.8 is the inclusive green boundary and 0.79 falls below it. NaN must be yellow because every
  // comparison with NaN is false. A reader source is yellow even at confidence 1.0.
  const Case cases[] = {
      {1.0, true, "green", kGreenReason},
      {0.8, true, "green", kGreenReason},
      {0.79, true, "yellow", kLowReason},
      {std::numeric_limits<double>::quiet_NaN(), true, "yellow", kLowReason},
      {1.0, false, "yellow", kReaderReason},
      {0.2, false, "yellow", kReaderReason},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.confidence) + (c.from_graph ? " graph" : " reader"));
    DimensionGraph graph;
    // D1 at 0.95 is green for a graph source, so the overall signal depends only on D2, the
    // dimension checked at index 1.
    graph.constraints = {constraint("D1", 0.95), constraint("D2", c.confidence)};
    const nlohmann::ordered_json report = buildTrafficReport("drawing-1", graph, c.from_graph);
    const nlohmann::ordered_json& dimension = report["dimensions"][1];
    EXPECT_EQ(dimension["signal"], c.signal);
    EXPECT_EQ(dimension["reason"], c.reason);
    // Overall is green only when every dimension is. D1 is green only for a graph source, so that
    // condition plus D2 being green decides it.
    const bool all_green = c.from_graph && c.signal == "green";
    EXPECT_EQ(report["overall"], all_green ? "green" : "yellow");
  }
}

TEST(TrafficReport, DocumentAndDimensionsInWriterOrder) {
  DimensionGraph graph;
  graph.constraints = {constraint("D1", 0.9, "width"), constraint("D2", 0.9)};
  const nlohmann::ordered_json report = buildTrafficReport("drawing-1", graph, true);
  EXPECT_EQ(keysOf(report),
            (std::vector<std::string>{"schema_version", "drawing_id", "overall",
                                      "deterministic_validation_passed", "dimensions", "errors"}));
  EXPECT_EQ(report["schema_version"], "ravo-local-traffic-v1");
  EXPECT_EQ(report["drawing_id"], "drawing-1");
  EXPECT_EQ(report["deterministic_validation_passed"], true);
  EXPECT_TRUE(report["errors"].is_array() && report["errors"].empty());
  // Fields every dimension carries, in the order the writer adds them.
  const std::vector<std::string> base = {
      "constraint_id",         "value",     "signal", "confidence",
      "confidence_applicable", "validated", "reason", "source_bbox"};
  std::vector<std::string> with_name = base;
  // display_name comes last and appears only when the constraint has one.
  with_name.push_back("display_name");
  EXPECT_EQ(keysOf(report["dimensions"][0]), with_name);
  EXPECT_EQ(keysOf(report["dimensions"][1]), base);
  EXPECT_EQ(report["dimensions"][0]["display_name"], "width");
  EXPECT_EQ(report["dimensions"][0]["value"], 12.5);
  EXPECT_EQ(report["dimensions"][0]["source_bbox"], nlohmann::ordered_json({1.0, 2.0, 30.0, 4.0}));
  EXPECT_EQ(report["dimensions"][0]["confidence_applicable"], true);
  EXPECT_EQ(report["dimensions"][0]["validated"], true);
}

TEST(TrafficReport, NoConstraintsIsGreen) {
  // With no dimensions, nothing ever turns the overall signal yellow.
  const nlohmann::ordered_json report = buildTrafficReport("d", DimensionGraph{}, true);
  EXPECT_EQ(report["overall"], "green");
  EXPECT_TRUE(report["dimensions"].is_array() && report["dimensions"].empty());
}

TEST(TrafficReport, StemDropsOnlyTheLastExtension) {
  // Only the final extension is dropped ("part.v2.json" becomes "part.v2"). Any case of extension
  // is removed, as with "plate.JSON".
  EXPECT_EQ(trafficReportPath("/jobs/job-1", "part.v2.json"), "/jobs/job-1/part.v2_traffic.json");
  EXPECT_EQ(trafficReportPath("/jobs/job-1", "plate.JSON"), "/jobs/job-1/plate_traffic.json");
}

// Builds an approved record for the given target and provenance. Each refusal case below alters
// one field of it.
CompletionRecord approved(const std::string& target, const std::string& provenance) {
  CompletionRecord record;
  record.decision_id = "decision-1";
  record.action = "user_value";
  record.approved_constraint_id = target;
  record.provenance = provenance;
  record.status = "approved_completion";
  return record;
}

TEST(TrafficReport, ApprovedCompletionTurnsItsDimensionYellow) {
  struct Case {
    std::string provenance;
    std::string reason;
  };
  // Two provenances share the completion wording. Only a conflict preference gets the
  // conflict-selection reason.
  const Case cases[] = {
      {"user_input",
       "User-approved completion is valid for construction but is not drawing-proven green"},
      {"approved_deterministic_suggestion",
       "User-approved completion is valid for construction but is not drawing-proven green"},
      {"approved_conflict_preference",
       "User-approved conflict selection is valid for construction but is not drawing-proven "
       "green"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provenance);
    DimensionGraph graph;
    graph.constraints = {constraint("D1", 0.9), constraint("D2", 0.9)};
    nlohmann::ordered_json report = buildTrafficReport("d", graph, true);
    applyApprovedCompletionProvenance(report, approved("D2", c.provenance));
    EXPECT_EQ(report["overall"], "yellow");
    // Only the targeted dimension changes, and D1 stays green.
    EXPECT_EQ(report["dimensions"][0]["signal"], "green");
    const nlohmann::ordered_json& changed = report["dimensions"][1];
    EXPECT_EQ(changed["signal"], "yellow");
    EXPECT_EQ(changed["confidence_applicable"], false);
    EXPECT_EQ(changed["reason"], c.reason);
    EXPECT_EQ(changed["provenance_kind"], c.provenance);
    // The new provenance keys are added after all existing ones, status before kind. Existing
    // fields such as signal and reason keep their places.
    const std::vector<std::string> keys = keysOf(changed);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "provenance_status");
    EXPECT_EQ(keys.back(), "provenance_kind");
    EXPECT_EQ(changed["provenance_status"], "approved_completion");
  }
}

TEST(TrafficReport, ApprovedCompletionRefusals) {
  struct Case {
    std::string name;
    CompletionRecord record;
    std::string message;  // empty: the report is left unchanged
  };
  CompletionRecord declined = approved("D1", "user_input");
  declined.status = "declined";
  CompletionRecord no_target = approved("D1", "user_input");
  no_target.approved_constraint_id.reset();
  CompletionRecord unknown_without_target = approved("D1", "guess");
  unknown_without_target.approved_constraint_id.reset();
  // The cases fix the order of checks. Status is checked first and causes a silent return, then
  // provenance, then the target's presence, then its lookup in the report.
  const Case cases[] = {
      {"other status", declined, ""},
      {"unknown provenance", approved("D1", "guess"), "Approved completion has unknown provenance"},
      {"no target", no_target, "Approved completion has no target constraint id"},
      {"unknown provenance before no target", unknown_without_target,
       "Approved completion has unknown provenance"},
      {"missing target", approved("D9", "user_input"),
       "Approved completion is missing from the rerun traffic report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DimensionGraph graph;
    graph.constraints = {constraint("D1", 0.9)};
    nlohmann::ordered_json report = buildTrafficReport("d", graph, true);
    // The copy proves that a record whose status is not approved returns without touching the
    // report.
    const nlohmann::ordered_json before = report;
    const auto apply = [&] { applyApprovedCompletionProvenance(report, c.record); };
    if (c.message.empty()) {
      EXPECT_NO_THROW(apply());
      EXPECT_EQ(report, before);
    } else {
      EXPECT_EQ(test_support::thrownMessage<std::runtime_error>(apply), c.message);
    }
  }
}

TEST(TrafficReport, FindDimensionReturnsTheFirstMatch) {
  // Two entries share id "B", so the expected n of 2 shows the search stops at the first match.
  nlohmann::ordered_json dimensions =
      nlohmann::ordered_json::array({{{"constraint_id", "A"}, {"n", 1}},
                                     {{"constraint_id", "B"}, {"n", 2}},
                                     {{"constraint_id", "B"}, {"n", 3}}});
  EXPECT_EQ((*findTrafficDimension(dimensions, "B"))["n"], 2);
  EXPECT_EQ(findTrafficDimension(dimensions, "C"), dimensions.end());
}

}  // namespace
}  // namespace ravo

/*
 * Checks completionStateJson, which turns a JobRecord into a completion-state object with six keys
 * in a fixed order: schema version, job id, status name, plan, stored records and decision URL. A
 * plan is built from the job's graph file only when the job is rejected with one of two exact
 * error codes. For every other job the plan is null and the graph path is never opened, which the
 * rows pointing at a missing file prove. Expected plans are rebuilt here with the same reader and
 * planner and compared as dumped text. Read and analysis exceptions are expected to reach the
 * caller unchanged.
 */
#include "service/completion_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "completion/completion_planner.h"
#include "completion/tests/plan_graphs.h"
#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

// Ends in a slash so a file name can be appended directly; the read-failure test also uses it bare
// as a directory path.
const std::string kExamples = std::string(RAVO_SOURCE_DIR) + "/examples/";

// Fixes the job id so the decision URL is predictable, and points graph_path into the examples.
// With absent.json no such file exists, so any attempt to read it throws and fails the test.
JobRecord job(JobStatus status, std::string error_code, const std::string& graph_file) {
  JobRecord record;
  record.job_id = "job-00000007";
  record.drawing_id = "plate";
  record.graph_filename = graph_file;
  record.graph_path = kExamples + graph_file;
  record.status = status;
  record.error_code = std::move(error_code);
  return record;
}

// A declined record with an empty entity, no approved constraint id and no value, which must
// serialize as an empty string and nulls.
const CompletionRecord kLeftMissing{"d1",         "leave_missing", "L3.length",     "",
                                    std::nullopt, std::nullopt,    "user_decision", "left_missing"};
// An approved user value of 120.0 on L3, carrying the constraint id the approval created.
const CompletionRecord kUserValue{"d2",  "user_value", "L3.length",          "L3", "completion_d2",
                                  120.0, "user_input", "approved_completion"};

// The plan is offered only to a job rejected for missing or conflicting
// dimensions; every other job gets null, and its graph is not even read.
TEST(CompletionState, PlanOnlyForJobsRejectedAsIncompleteOrConflicting) {
  // One case per row; planned says whether the state must carry a plan rebuilt from the graph
  // file.
  struct Row {
    const char* name;
    JobStatus status;
    const char* code;
    const char* graph;
    bool planned;
  };
  // The code must match exactly, as the rows with another letter case or a trailing blank show.
  // The status must be rejected too, as the completed and queued rows with a stale code show.
  const std::vector<Row> rows{
      {"rejected_underconstrained", JobStatus::rejected, "underconstrained_sketch",
       "underconstrained.json", true},
      {"rejected_conflicting", JobStatus::rejected, "conflicting_constraints", "conflicting.json",
       true},
      {"rejected_invalid_graph", JobStatus::rejected, "invalid_dimension_graph", "absent.json",
       false},
      {"rejected_engine_failure", JobStatus::rejected, "engine_failure", "absent.json", false},
      {"rejected_code_in_other_case", JobStatus::rejected, "Underconstrained_sketch", "absent.json",
       false},
      {"rejected_code_with_blank", JobStatus::rejected, "conflicting_constraints ", "absent.json",
       false},
      {"completed_with_old_code", JobStatus::completed, "underconstrained_sketch", "absent.json",
       false},
      {"queued_with_old_code", JobStatus::queued, "conflicting_constraints", "absent.json", false},
      {"running", JobStatus::running, "", "absent.json", false},
  };
  for (const Row& row : rows) {
    // Names the row in any failure, since all rows share one test.
    SCOPED_TRACE(row.name);
    const JobRecord record = job(row.status, row.code, row.graph);
    const nlohmann::ordered_json state = completionStateJson(record);
    EXPECT_EQ(state["status"], jobStatusName(row.status));
    if (!row.planned) {
      EXPECT_TRUE(state["plan"].is_null());
      continue;
    }
    // The expected plan is rebuilt from the same file, so both sides come from one reader and
    // planner; comparing dumps also checks key order.
    const CompletionPlan plan = buildCompletionPlan(readDimensionGraphFile(record.graph_path));
    EXPECT_EQ(state["plan"].dump(), completionPlanJson(plan).dump());
    EXPECT_EQ(state["plan"]["schema_version"], "m19-completion-plan-v1");
  }
}

TEST(CompletionState, RejectedUnderconstrainedJobCarriesItsPlanAndRecords) {
  JobRecord record = job(JobStatus::rejected, "underconstrained_sketch", "underconstrained.json");
  record.completion_records = {kLeftMissing};
  const nlohmann::ordered_json state = completionStateJson(record);
  std::vector<std::string> keys;
  // items() of an ordered_json visits keys in insertion order, so this pins the order the function
  // emits them in.
  for (const auto& item : state.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "job_id", "status", "plan", "records",
                                            "decision_url"}));
  EXPECT_EQ(state["schema_version"], "m19-completion-state-v1");
  EXPECT_EQ(state["job_id"], "job-00000007");
  EXPECT_EQ(state["status"], "rejected");
  const auto& proposals = state["plan"]["proposals"];
  ASSERT_EQ(proposals.size(), 2u);
  EXPECT_EQ(proposals[0]["named_target"], "H5.diameter");
  // The dump shows 30.0 rather than 30, so the suggested value is held as a floating-point number.
  EXPECT_EQ(proposals[0]["suggested_value"].dump(), "30.0");
  EXPECT_EQ(proposals[1]["named_target"], "L3.length");
  EXPECT_EQ(proposals[1]["suggested_value"].dump(), "120.0");
  // Records pass through completionRecordToJson and keep their stored order.
  EXPECT_EQ(state["records"].dump(), "[" + completionRecordToJson(kLeftMissing).dump() + "]");
  EXPECT_EQ(state["decision_url"], "/api/jobs/job-00000007/completion");
}

TEST(CompletionState, CompletedJobBodyWithRecordsInOrder) {
  JobRecord record = job(JobStatus::completed, "", "absent.json");
  record.completion_records = {kLeftMissing, kUserValue};
  // Pins the whole indented body, including the nulls for absent optionals and the records in the
  // order they were stored.
  EXPECT_EQ(completionStateJson(record).dump(2),
            R"({
  "schema_version": "m19-completion-state-v1",
  "job_id": "job-00000007",
  "status": "completed",
  "plan": null,
  "records": [
    {
      "decision_id": "d1",
      "action": "leave_missing",
      "target": "L3.length",
      "entity_id": "",
      "approved_constraint_id": null,
      "value": null,
      "provenance": "user_decision",
      "status": "left_missing"
    },
    {
      "decision_id": "d2",
      "action": "user_value",
      "target": "L3.length",
      "entity_id": "L3",
      "approved_constraint_id": "completion_d2",
      "value": 120.0,
      "provenance": "user_input",
      "status": "approved_completion"
    }
  ],
  "decision_url": "/api/jobs/job-00000007/completion"
})");
}

TEST(CompletionState, RejectedJobWithAnotherCodeHasNullPlanAndEmptyRecords) {
  const JobRecord record = job(JobStatus::rejected, "invalid_dimension_graph", "absent.json");
  // With no stored records the key holds an empty array, not null.
  EXPECT_EQ(completionStateJson(record).dump(),
            R"({"schema_version":"m19-completion-state-v1","job_id":"job-00000007",)"
            R"("status":"rejected","plan":null,"records":[],)"
            R"("decision_url":"/api/jobs/job-00000007/completion"})");
}

TEST(CompletionState, ReadingFailuresPassToTheCaller) {
  const JobRecord absent = job(JobStatus::rejected, "underconstrained_sketch", "absent.json");
  // The reader's runtime_error reaches the caller with a message naming the full path; nothing
  // wraps or swallows it.
  EXPECT_EQ(test_support::thrownMessage<std::runtime_error>([&] { completionStateJson(absent); }),
            "Cannot open DimensionGraph file: " + kExamples + "absent.json");
  // A directory is no graph file either.
  JobRecord directory = absent;
  // The path exists but is a directory, so opening it as a graph still fails; only the exception
  // type is checked.
  directory.graph_path = kExamples;
  EXPECT_THROW(completionStateJson(directory), std::runtime_error);
}

TEST(CompletionState, AnalysisRefusalsPassToTheCaller) {
  using namespace test_support::plan_graphs;
  const test_support::TempDir directory("ravo-completion-state");
  const auto path = directory / "symmetric.json";
  // Two parallel lines tied by a symmetric constraint, a relation the analysis refuses. The graph
  // is written to a temporary directory because the examples hold no such file.
  const DimensionGraph g = graph({line("L1", 0, 0, 5, 0), line("L2", 0, 1, 5, 1)},
                                 {dimension("S", ConstraintType::symmetric, {"L1", "L2"}, 0)});
  test_support::writeFileBytes(path, dimensionGraphToJson(g));
  JobRecord record = job(JobStatus::rejected, "conflicting_constraints", "symmetric.json");
  // Overrides the examples path set by job so that the temporary file is read.
  record.graph_path = path;
  // The analysis's invalid_argument passes out unchanged rather than being turned into a null
  // plan.
  EXPECT_EQ(
      test_support::thrownMessage<std::invalid_argument>([&] { completionStateJson(record); }),
      "Constraint 'S' uses unsupported M2 relation 'symmetric'");
}

}  // namespace
}  // namespace ravo

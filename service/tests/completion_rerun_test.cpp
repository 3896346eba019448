// Reruns of jobs that carry completion records, seeded as state files that
// start-up recovery queues: the worker marks the approved dimensions in the
// traffic report, stamps the provenance block into the report and the STEP
// file, and the result route counts both kinds of dimensions.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "completion/completion_record.h"
#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "occt/occt_boundary.h"
#include "pipeline/measurement.h"
#include "pipeline/step_io.h"
#include "service/job_routes.h"
#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::hangBound;
using test_support::loopbackConfig;
using test_support::pngSignature;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::writeFileBytes;
using Ids = std::vector<std::string>;

// Example graphs come from the examples directory under the RAVO_SOURCE_DIR macro's path.
const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";

// Builds a constraint as an approved completion enters the graph: one entity, the approved value,
// and confidence 1.0. Other fields keep their defaults.
GraphConstraint approvedDimension(const std::string& id, ConstraintType type,
                                  const std::string& entity, double value) {
  GraphConstraint constraint;
  constraint.id = id;
  constraint.type = type;
  constraint.entity_ids = {entity};
  constraint.value = value;
  constraint.confidence = 1.0;
  return constraint;
}

// Positional wrapper so each fixture record reads on one line in field order: decision, action,
// target, entity, approved id, value, provenance, status.
CompletionRecord record(const std::string& decision_id, const std::string& action,
                        const std::string& target, const std::string& entity,
                        std::optional<std::string> approved, std::optional<double> value,
                        const std::string& provenance, const std::string& status) {
  return CompletionRecord{decision_id,         action, target,     entity,
                          std::move(approved), value,  provenance, status};
}

// The underconstrained example with both of its missing dimensions approved,
// and the records that approved them (after one declined proposal).
struct Rerun {
  // The graph as written into the job directory, with the approved constraints already in it.
  DimensionGraph graph;
  // Records stored in the job state. The tests expect only the approved ones in the provenance
  // block.
  std::vector<CompletionRecord> records;
};

Rerun approvedMissingDimensions() {
  // The added constraints take ids of the form completion_<decision>. The first test's
  // drawing-proven filter relies on that prefix.
  Rerun rerun{readDimensionGraphFile(kExamples / "underconstrained.json"), {}};
  rerun.graph.constraints.push_back(
      approvedDimension("completion_d-2", ConstraintType::distance, "L3", 120.0));
  rerun.graph.constraints.push_back(
      approvedDimension("completion_d-3", ConstraintType::diameter, "H5", 30.0));
  // d-1 declines with no entity, approved id or value. d-2 and d-3 name the constraints pushed
  // above, 120.0 on L3 and 30.0 on H5.
  rerun.records = {
      record("d-1", "leave_missing", "L3.length", "", std::nullopt, std::nullopt, "user_decision",
             "left_missing"),
      record("d-2", "accept_suggestion", "L3.length", "L3", "completion_d-2", 120.0,
             "approved_deterministic_suggestion", "approved_completion"),
      record("d-3", "user_value", "H5.diameter", "H5", "completion_d-3", 30.0, "user_input",
             "approved_completion"),
  };
  return rerun;
}

// The conflicting example after keeping DH5 of the group DH5, R5.
Rerun keptConflictMember() {
  // Drops R5, so DH5 alone remains of the conflicting group. Other constraints are untouched.
  Rerun rerun{readDimensionGraphFile(kExamples / "conflicting.json"), {}};
  std::erase_if(rerun.graph.constraints, [](const GraphConstraint& c) { return c.id == "R5"; });
  // One record with no value. DH5 stays in the graph, but the test expects it counted as approved
  // rather than drawing-proven.
  rerun.records = {record("d-1", "accept_suggestion", "conflicting_constraints/DH5", "H5", "DH5",
                          std::nullopt, "approved_conflict_preference", "approved_completion")};
  return rerun;
}

// The comment line the stamp put into a STEP file, parsed.
ordered_json stepComment(const std::string& step) {
  // The stamp must be a single comment directly before the STEP end marker. The payload is
  // everything between the opening tag and that closing text.
  const std::string open = "/* RAVO_M19_PROVENANCE ";
  const std::string close = " */\nEND-ISO-10303-21;\n";
  const std::size_t start = step.find(open);
  EXPECT_NE(start, std::string::npos);
  // Searching again from just past the first match catches a second stamp anywhere after it.
  EXPECT_EQ(step.find(open, start + 1), std::string::npos) << "stamped twice";
  EXPECT_EQ(step.substr(step.size() - close.size()), close);
  // Returning JSON null on a missing stamp makes the caller's comparison fail, instead of running
  // the substring arithmetic on npos.
  if (start == std::string::npos) return nullptr;
  return ordered_json::parse(
      step.substr(start + open.size(), step.size() - close.size() - start - open.size()));
}

// Tests seed job directories before start(), because recovery queues what is on disk when the
// service is built. jobs_ is declared before service_, so the service is destroyed before the
// temporary directory.
class CompletionRerun : public ::testing::Test {
 protected:
  // A queued job as a crash-free decision leaves it: canonical graph, source
  // PNG and a state file with the records; recovery queues it at start.
  void seed(const std::string& job_id, const Rerun& rerun) {
    JobRecord job;
    job.job_id = job_id;
    job.drawing_id = "drawing-1";
    job.graph_filename = "part.json";
    job.source_filename = "drawing.png";
    // The records travel in the state file, which is how the rerun learns of the approved
    // dimensions.
    job.completion_records = rerun.records;
    const fs::path directory = jobs_.path() / job_id;
    fs::create_directories(directory);
    // The file names match graph_filename and source_filename above, so the job's files are found
    // in its directory.
    writeFileBytes(directory / "part.json", dimensionGraphToJson(rerun.graph));
    writeFileBytes(directory / "drawing.png", pngSignature());
    writeFileBytes(directory / "job_state.json", jobStateToJson(job).dump(2) + "\n");
  }
  void start() {
    // OCCT is initialized before the service is built, since construction recovers the seeded jobs
    // and queues them for the workers.
    initializeOcct();
    service_ = std::make_unique<LocalService::Impl>(loopbackConfig(jobs_.path(), 2));
  }
  JobRecord finished(const std::string& job_id) {
    // Polls every 10 ms until the job is completed or rejected, giving up after hangBound of 60
    // seconds.
    const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(60));
    for (;;) {
      {
        // The lock covers only the status check and the copy returned. Sleeping outside it leaves
        // the workers free to update the job.
        std::lock_guard lock(service_->jobs_mutex);
        // at() throws for an id that was never recovered, failing the test at once instead of
        // waiting out the deadline.
        const JobRecord& job = *service_->jobs.at(job_id);
        if (job.status == JobStatus::completed || job.status == JobStatus::rejected) return job;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job hangs");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Seeds "job-00000001", starts the service and waits for the rerun's end.
  JobRecord rerunAlone(const Rerun& rerun) {
    // Seeding must come before start() for recovery to queue the job.
    seed("job-00000001", rerun);
    start();
    return finished("job-00000001");
  }
  nlohmann::json result(const std::string& job_id) {
    // Calls the result route's handler directly, so the test reads the JSON body the route builds
    // without going over HTTP.
    const HttpResponse response = handleJobResult(*service_, job_id);
    EXPECT_EQ(response.status, 200) << response.body;
    return nlohmann::json::parse(response.body);
  }

  TempDir jobs_{"ravo-completion-rerun"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST_F(CompletionRerun, ApprovedMissingDimensionsAreStampedAndCounted) {
  const Rerun rerun = approvedMissingDimensions();
  const JobRecord job = rerunAlone(rerun);
  ASSERT_EQ(job.status, JobStatus::completed) << job.error_message;

  // Every dimension of the example is drawing-proven green, in graph order.
  Ids proven;
  // Approved completions carry the completion_ prefix. Every other constraint is expected among
  // the drawing-proven ids, in graph order.
  for (const GraphConstraint& c : rerun.graph.constraints) {
    if (c.id.rfind("completion_", 0) != 0) proven.push_back(c.id);
  }
  // ordered_json keeps insertion order, so comparing against the report also checks the block's
  // key order.
  ordered_json block;
  block["schema_version"] = "m19-completion-provenance-v1";
  block["drawing_proven_green"] = proven.size();
  block["drawing_proven_constraints"] = proven;
  // Two approved records, d-2 and d-3. d-1 left its dimension missing and is in no count and no
  // record list.
  block["approved_completion"] = 2;
  block["records"] = {completionRecordToJson(rerun.records[1]),
                      completionRecordToJson(rerun.records[2])};

  const ordered_json report = ordered_json::parse(readFileBytes(job.outputs->report_json));
  // The block must be the report's last member, under the key completion_provenance.
  EXPECT_EQ(report.back(), block);
  EXPECT_EQ((--report.end()).key(), "completion_provenance");
  // The STEP comment must hold the same block as the report, key for key.
  EXPECT_EQ(stepComment(readFileBytes(job.outputs->step)), block);

  const nlohmann::json body = result("job-00000001");
  EXPECT_EQ(body["provenance_counts"],
            (nlohmann::json{{"drawing_proven_green", proven.size()}, {"approved_completion", 2}}));
  // Approved completions are yellow, and the test expects the overall signal to be yellow as well.
  EXPECT_EQ(body["traffic"]["overall"], "yellow");

  // In the traffic file the approved dimensions carry the two provenance
  // keys after the writer's own.
  const ordered_json traffic = ordered_json::parse(readFileBytes(job.traffic_path));
  for (const CompletionRecord& approved : {rerun.records[1], rerun.records[2]}) {
    SCOPED_TRACE(approved.decision_id);
    ordered_json expected;
    expected["constraint_id"] = *approved.approved_constraint_id;
    expected["value"] = *approved.value;
    expected["signal"] = "yellow";
    expected["confidence"] = 1.0;
    expected["confidence_applicable"] = false;
    expected["validated"] = true;
    expected["reason"] =
        "User-approved completion is valid for construction but is not drawing-proven green";
    // The source box is all zeros for a constraint that came from a completion.
    expected["source_bbox"] = {0.0, 0.0, 0.0, 0.0};
    expected["provenance_status"] = "approved_completion";
    expected["provenance_kind"] = approved.provenance;
    const auto found = std::find_if(
        traffic["dimensions"].begin(), traffic["dimensions"].end(),
        [&](const ordered_json& d) { return d["constraint_id"] == expected["constraint_id"]; });
    ASSERT_NE(found, traffic["dimensions"].end());
    // Comparing dumps checks key order too: the writer's keys first, then provenance_status and
    // provenance_kind.
    EXPECT_EQ(found->dump(), expected.dump());
  }
}

TEST_F(CompletionRerun, KeptConflictMemberIsStampedWithItsOwnReason) {
  const Rerun rerun = keptConflictMember();
  const JobRecord job = rerunAlone(rerun);
  ASSERT_EQ(job.status, JobStatus::completed) << job.error_message;

  const ordered_json report = ordered_json::parse(readFileBytes(job.outputs->report_json));
  const ordered_json& block = report["completion_provenance"];
  EXPECT_EQ(block["records"], ordered_json::array({completionRecordToJson(rerun.records[0])}));
  const Ids proven = block["drawing_proven_constraints"];
  // Every constraint but DH5 is drawing-proven. R5 is already gone from the graph, so the count is
  // the graph size minus one.
  EXPECT_EQ(proven.size(), rerun.graph.constraints.size() - 1);
  EXPECT_EQ(std::count(proven.begin(), proven.end(), "DH5"), 0);
  EXPECT_EQ(stepComment(readFileBytes(job.outputs->step)), block);

  const nlohmann::json body = result("job-00000001");
  EXPECT_EQ(body["provenance_counts"]["drawing_proven_green"], proven.size());
  EXPECT_EQ(body["provenance_counts"]["approved_completion"], 1);
  // Only DH5 is checked. Its reason names a conflict selection rather than a completion.
  for (const nlohmann::json& dimension : body["traffic"]["dimensions"]) {
    if (dimension["constraint_id"] != "DH5") continue;
    EXPECT_EQ(dimension["signal"], "yellow");
    EXPECT_EQ(dimension["provenance_kind"], "approved_conflict_preference");
    EXPECT_EQ(dimension["reason"],
              "User-approved conflict selection is valid for construction but is not "
              "drawing-proven green");
  }
}

// Graph ids may hold the two characters that end a STEP comment.
TEST_F(CompletionRerun, StampedStepReadsBackAsTheModelOfTheReport) {
  Rerun rerun = approvedMissingDimensions();
  for (GraphConstraint& c : rerun.graph.constraints) {
    if (c.id == "D1") c.id = "D1*/";
    if (c.id == "DT2") c.id = "/*DT2*/ #9=X;";
  }
  const JobRecord job = rerunAlone(rerun);
  ASSERT_EQ(job.status, JobStatus::completed) << job.error_message;
  const ordered_json report = ordered_json::parse(readFileBytes(job.outputs->report_json));
  const ordered_json& model = report["model"];
  const ordered_json comment = stepComment(readFileBytes(job.outputs->step));
  EXPECT_EQ(comment, report["completion_provenance"]);
  EXPECT_EQ(comment["drawing_proven_constraints"][0], "D1*/");

  // Reading the stamped STEP back and measuring it shows the comment left the model alone: bounds
  // and holes must agree with the report to 1e-6.
  const ModelMeasurement read_back = measureModel(readStep(job.outputs->step));
  const std::vector<double> bounds = {read_back.xmin, read_back.ymin, read_back.zmin,
                                      read_back.xmax, read_back.ymax, read_back.zmax};
  std::vector<double> reported = model["bounds"]["min"];
  for (double v : model["bounds"]["max"]) reported.push_back(v);
  ASSERT_EQ(reported.size(), 6u);
  // Both sides are in the order xmin, ymin, zmin, xmax, ymax, zmax.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(bounds[i], reported[i], 1e-6) << i;
  ASSERT_EQ(read_back.cylinders.size(), model["holes"].size());
  ASSERT_EQ(read_back.cylinders.size(), 5u);
  for (const ordered_json& hole : model["holes"]) {
    SCOPED_TRACE(hole.dump());
    const double x = hole["center"][0];
    const double y = hole["center"][1];
    const double diameter = hole["diameter"];
    // Cylinders are measured by radius while holes are reported by diameter, hence 2.0 * radius.
    const auto same = [&](const MeasuredCylinder& c) {
      return std::abs(c.x - x) <= 1e-6 && std::abs(c.y - y) <= 1e-6 &&
             std::abs(2.0 * c.radius - diameter) <= 1e-6;
    };
    // Exactly one cylinder must match each hole, so no two holes can share one cylinder.
    EXPECT_EQ(std::count_if(read_back.cylinders.begin(), read_back.cylinders.end(), same), 1);
  }
}

// Four jobs, two per fixture, run in one service. Each pair must give byte-identical report, STEP
// and traffic files, so the outputs carry nothing that differs between the two jobs.
TEST_F(CompletionRerun, SameRecordsOnFreshJobsGiveTheSameBytes) {
  seed("job-00000001", approvedMissingDimensions());
  seed("job-00000002", approvedMissingDimensions());
  seed("job-00000003", keptConflictMember());
  seed("job-00000004", keptConflictMember());
  start();
  for (const auto& [a, b] :
       {std::pair{"job-00000001", "job-00000002"}, std::pair{"job-00000003", "job-00000004"}}) {
    SCOPED_TRACE(a);
    // finished() waits on each job in turn while the workers keep running the others.
    const JobRecord first = finished(a);
    const JobRecord second = finished(b);
    ASSERT_EQ(first.status, JobStatus::completed) << first.error_message;
    ASSERT_EQ(second.status, JobStatus::completed) << second.error_message;
    EXPECT_EQ(readFileBytes(first.outputs->report_json),
              readFileBytes(second.outputs->report_json));
    EXPECT_EQ(readFileBytes(first.outputs->step), readFileBytes(second.outputs->step));
    EXPECT_EQ(readFileBytes(first.traffic_path), readFileBytes(second.traffic_path));
  }
}

}  // namespace
}  // namespace ravo

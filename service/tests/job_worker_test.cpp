/*
 * Exercises the job worker of a local service through its internal Impl. The fixture starts the
 * service on a temporary jobs directory with a chosen worker count and submits a graph with
 * drawing id drawing-1 through the submission handler. It then polls the shared job table under
 * jobs_mutex until the job is completed or rejected. Tests check the record's output paths, the
 * traffic file, job_state.json and the metrics.jsonl lines the worker appends. They also cover
 * rejections for an unwritable metrics file, an invalid graph and completion records queued by
 * hand, and start must run before submit or finished, since both use service_.
 */
#include "service/job_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "occt/occt_boundary.h"
#include "service/job_submission.h"
#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::graphJobBody;
using test_support::hangBound;
using test_support::loopbackConfig;
using test_support::pngSignature;
using test_support::readFileBytes;
using test_support::TempDir;

// Built from RAVO_SOURCE_DIR, so the tests read the examples of the source tree wherever the test
// binary runs.
const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";

// Each call parses the file anew, so a test may edit its copy, as the first test does, without
// affecting another test.
nlohmann::json plateGraph() {
  return nlohmann::json::parse(readFileBytes(kExamples / "plate.json"));
}

// With ordered_json, items() yields keys in the order the parsed text held them, which lets a test
// check how the writer ordered a written object.
std::vector<std::string> keysOf(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

class JobWorker : public ::testing::Test {
 protected:
  // Must run before submit or finished: both dereference service_, which exists only after this
  // call.
  void start(std::size_t workers) {
    initializeOcct();
    service_ = std::make_unique<LocalService::Impl>(loopbackConfig(jobs_.path(), workers));
  }
  // Goes through the same handler as the submission route, with a PNG signature as the source, and
  // returns the id from its JSON answer. graph_filename names the stored graph and so the names of
  // the outputs.
  std::string submit(const nlohmann::json& graph, const std::string& graph_filename = "part.json") {
    return handleJobSubmit(
        *service_,
        graphJobBody("drawing-1", graph, pngSignature(), graph_filename).dump())["job_id"];
  }
  // Waits for the job's end and returns a copy of its record.
  JobRecord finished(const std::string& job_id) {
    // hangBound stretches the 60 s limit in slow builds; past it the test fails with an exception
    // instead of hanging forever.
    const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(60));
    for (;;) {
      {
        // The lock is held only for the status check and the copy, so the worker can advance the
        // job during the 10 ms sleeps between polls.
        std::lock_guard lock(service_->jobs_mutex);
        // at throws for an unknown id, so a job that was never registered fails the test instead
        // of looping.
        const JobRecord& record = *service_->jobs.at(job_id);
        if (record.status == JobStatus::completed || record.status == JobStatus::rejected) {
          return record;
        }
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("job hangs");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // One JSON object per line of the shared metrics.jsonl in the jobs root, in file order; an empty
  // file gives an empty vector.
  std::vector<nlohmann::json> metrics() {
    std::vector<nlohmann::json> lines;
    std::istringstream in(readFileBytes(jobs_.path() / "metrics.jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

  // Each test gets its own temporary jobs root, so job ids and the metrics file start fresh.
  TempDir jobs_{"ravo-job-worker"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST_F(JobWorker, CompletedJobOutputsTrafficStateAndMetric) {
  start(1);
  nlohmann::json graph = plateGraph();
  // Per the expectations below, a confidence of 0.79 on the second constraint makes that dimension
  // yellow and the overall signal yellow with it, while every other dimension stays green.
  graph["constraints"][1]["confidence"] = 0.79;
  // With the name part.v2.json only the final .json is dropped: every output is named from the
  // stem part.v2, as the next checks show.
  const std::string job_id = submit(graph, "part.v2.json");
  const JobRecord record = finished(job_id);
  ASSERT_EQ(record.status, JobStatus::completed) << record.error_message;
  const fs::path directory = jobs_.path() / job_id;
  ASSERT_TRUE(record.outputs.has_value());
  EXPECT_EQ(record.outputs->step, directory / "part.v2.step");
  EXPECT_EQ(record.outputs->report_json, directory / "part.v2_report.json");
  EXPECT_EQ(record.traffic_path, directory / "part.v2_traffic.json");
  EXPECT_GT(record.duration_ms, 0.0);
  // One worker and one job: the count at start includes the job itself and nothing else.
  EXPECT_EQ(record.active_jobs_at_start, 1u);

  const std::string text = readFileBytes(record.traffic_path);
  EXPECT_EQ(text.back(), '\n');
  const nlohmann::ordered_json traffic = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(traffic["drawing_id"], "drawing-1");
  EXPECT_EQ(traffic["overall"], "yellow");
  // One traffic entry per graph constraint, in the graph's order, so index 1 is the constraint
  // edited above.
  ASSERT_EQ(traffic["dimensions"].size(), graph["constraints"].size());
  EXPECT_EQ(traffic["dimensions"][0]["signal"], "green");
  EXPECT_EQ(traffic["dimensions"][1]["signal"], "yellow");
  // The file keeps the writer's key order.
  EXPECT_EQ(keysOf(traffic["dimensions"][1]).front(), "constraint_id");

  const nlohmann::json state = nlohmann::json::parse(readFileBytes(directory / "job_state.json"));
  EXPECT_EQ(state.at("status"), "completed");
  // Exact equality: the persisted duration is the same number as the record's.
  EXPECT_EQ(state.at("duration_ms"), record.duration_ms);
  const std::vector<nlohmann::json> lines = metrics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("flag_distribution").at("yellow"), 1);
  // For n constraints the distribution is n − 1 green and 1 yellow.
  EXPECT_EQ(lines[0].at("flag_distribution").at("green"), graph["constraints"].size() - 1);
}

TEST_F(JobWorker, MetricsThatCannotBeWrittenRejectTheJob) {
  // A directory at the metrics file's path makes every append fail; it is made before the service
  // starts so the first job meets it.
  fs::create_directories(jobs_.path() / "metrics.jsonl");
  start(1);
  const std::string job_id = submit(plateGraph());
  const JobRecord record = finished(job_id);
  EXPECT_EQ(record.status, JobStatus::rejected);
  EXPECT_EQ(record.error_code, "local_metrics_write_failed");
  EXPECT_EQ(record.error_message, "Cannot append anonymous local job metrics");
  // The rejection is persisted although its own metric line fails too.
  const nlohmann::json state =
      nlohmann::json::parse(readFileBytes(jobs_.path() / job_id / "job_state.json"));
  EXPECT_EQ(state.at("status"), "rejected");
  EXPECT_EQ(state.at("error").at("code"), "local_metrics_write_failed");
}

TEST_F(JobWorker, InvalidGraphIsRejectedWithZeroCounts) {
  start(1);
  // A graph holding only units fails the graph reader's validation, so the job is rejected before
  // any output is made.
  const std::string job_id = submit(nlohmann::json::object({{"units", "mm"}}));
  const JobRecord record = finished(job_id);
  EXPECT_EQ(record.status, JobStatus::rejected);
  EXPECT_EQ(record.error_code, "invalid_dimension_graph");
  // The graph reader's message, unchanged: it names the stored graph file.
  const std::string prefix =
      "DimensionGraph '" + (jobs_.path() / job_id / "part.json").string() + "' is invalid: ";
  // rfind from position 0 only tests for the prefix at the start; the next check requires some
  // detail after it.
  EXPECT_EQ(record.error_message.rfind(prefix, 0), 0u) << record.error_message;
  EXPECT_GT(record.error_message.size(), prefix.size());
  EXPECT_FALSE(record.outputs.has_value());
  const std::vector<nlohmann::json> lines = metrics();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].at("rejection_reason"), "invalid_dimension_graph");
  // The rejection still appends a metrics line, with every one of the three counts at zero.
  EXPECT_EQ(lines[0].at("flag_distribution"),
            (nlohmann::json{{"green", 0}, {"yellow", 0}, {"red", 0}}));
}

TEST_F(JobWorker, ActiveJobsAtStartCountsTheJobItself) {
  // Two workers and three jobs: each job sees itself and at most one other running job when it
  // starts.
  start(2);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(submit(plateGraph()));
  for (const std::string& id : ids) {
    const JobRecord record = finished(id);
    EXPECT_EQ(record.status, JobStatus::completed);
    EXPECT_GE(record.active_jobs_at_start, 1u);
    EXPECT_LE(record.active_jobs_at_start, 2u);
  }
  // A job is counted until its worker has recorded it; after the stop every
  // worker has.
  service_->stop();
  EXPECT_EQ(service_->active_jobs, 0u);
}

TEST_F(JobWorker, CompletionRecordsThatDoNotFitTheReportRejectTheJob) {
  start(1);
  // Each case is a completion record shape, how many copies of it the job carries, and the message
  // the rejection must give.
  struct Case {
    std::string provenance;
    std::string target;
    int copies;
    std::string message;
  };
  const Case cases[] = {
      {"guessed", "D1", 1, "Approved completion has unknown provenance"},
      {"user_input", "NO_SUCH", 1, "Approved completion is missing from the rerun traffic report"},
      // Both records find their dimension in the traffic report; the stamp
      // refuses two approvals of one constraint.
      {"user_input", "D1", 2, "Approved completion target constraint ids must be unique"},
  };
  // A new id per case, so each hand-built job gets its own directory and map entry.
  int number = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Built by hand instead of submitted, so completion records can be attached; the graph file is
    // written first because the worker reads it from graph_path.
    auto record = std::make_shared<JobRecord>();
    record->job_id = formatJobId(number++);
    record->drawing_id = "drawing-1";
    record->graph_filename = "part.json";
    record->source_filename = "drawing.png";
    record->directory = jobs_.path() / record->job_id;
    record->graph_path = record->directory / "part.json";
    record->source_path = record->directory / "drawing.png";
    fs::create_directories(record->directory);
    test_support::writeFileBytes(record->graph_path, plateGraph().dump());
    CompletionRecord completion;
    completion.decision_id = "decision-1";
    completion.action = "user_value";
    completion.approved_constraint_id = c.target;
    completion.provenance = c.provenance;
    completion.status = "approved_completion";
    // copies duplicates of the same record; with two, both approve constraint D1.
    record->completion_records.assign(c.copies, completion);
    {
      // Registered in jobs before it is queued, both under jobs_mutex, so finished() can find it;
      // the notify after the lock wakes one idle worker.
      std::lock_guard lock(service_->jobs_mutex);
      service_->jobs.emplace(record->job_id, record);
      service_->job_queue.push_back(record);
    }
    service_->jobs_cv.notify_one();
    const JobRecord done = finished(record->job_id);
    EXPECT_EQ(done.status, JobStatus::rejected);
    // Each case is reported as engine_failure; only the message tells them apart.
    EXPECT_EQ(done.error_code, "engine_failure");
    EXPECT_EQ(done.error_message, c.message);
    EXPECT_FALSE(done.outputs.has_value());
  }
}

// An empty text is replaced by a fixed message; any other text comes back unchanged.
TEST(JobFailureMessage, EmptyTextsGetAMessage) {
  EXPECT_EQ(jobFailureMessage(""), "Job failed without a message");
  EXPECT_EQ(jobFailureMessage("OCCT Standard_Failure: x"), "OCCT Standard_Failure: x");
}

}  // namespace
}  // namespace ravo

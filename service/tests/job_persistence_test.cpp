/*
 * Tests the job persistence functions against a LocalService::Impl built on a temporary jobs
 * directory. The fixture prepares one record, job-00000003, and creates its directory.
 * persistJobState must write the indented state document and must wrap any failure while leaving
 * the previous file in place. appendJobMetric must write one JSON line per job to metrics.jsonl,
 * counting signals from the traffic report only for completed jobs, and must refuse unusable
 * reports. findJob must hand back the stored shared pointer for known ids.
 */
#include "service/job_persistence.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/files.h"
#include "service/local_service_impl.h"
#include "service/service_files.h"
#include "service/tests/service_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

class JobPersistence : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is constructed before the record's directory exists, so its startup recovery
    // never sees job-00000003.
    service_ = std::make_unique<LocalService::Impl>(test_support::loopbackConfig(jobs_.path()));
    record_.job_id = "job-00000003";
    record_.drawing_id = "plate";
    record_.graph_filename = "plate.json";
    record_.source_filename = "plate.png";
    record_.directory = jobs_.path() / record_.job_id;
    record_.traffic_path = record_.directory / "plate_traffic.json";
    record_.duration_ms = 250.0;
    record_.active_jobs_at_start = 2;
    fs::create_directories(record_.directory);
  }

  std::string metrics() const {
    const fs::path path = jobs_.path() / "metrics.jsonl";
    // An absent file reads as "", so a test can assert that no metric line was written.
    return fs::exists(path) ? test_support::readFileBytes(path) : "";
  }

  std::string appendFailure() {
    return test_support::thrownMessage<std::runtime_error>(
        [&] { appendJobMetric(*service_, record_); });
  }

  test_support::TempDir jobs_{"ravo-persistence"};
  std::unique_ptr<LocalService::Impl> service_;
  JobRecord record_;
};

TEST_F(JobPersistence, StateFileIsTheIndentedDocumentWithAFinalNewline) {
  record_.status = JobStatus::rejected;
  record_.error_code = "engine_failure";
  record_.error_message = "boom";
  persistJobState(*service_, record_);
  EXPECT_EQ(readServiceFile(record_.directory / "job_state.json"),
            jobStateToJson(record_).dump(2) + "\n");
  // The expected failure message below names job_state.json.tmp, which shows the state goes to a
  // temporary file first. No leftover .tmp after success means it was moved into place.
  EXPECT_FALSE(fs::exists(record_.directory / "job_state.json.tmp"));
}

TEST_F(JobPersistence, FailuresAreWrappedAndKeepThePreviousState) {
  persistJobState(*service_, record_);
  const std::string before = readServiceFile(record_.directory / "job_state.json");

  JobRecord missing = record_;
  // This directory is never created, so writing the temporary file there fails.
  missing.directory = jobs_.path() / "job-00000099";
  EXPECT_EQ(
      test_support::thrownMessage<std::runtime_error>([&] { persistJobState(*service_, missing); }),
      "Local job state persistence failed: Cannot write local service file: " +
          (missing.directory / "job_state.json.tmp").string());

  JobRecord bad_text = record_;
  // A lone 0xFF byte is not valid UTF-8, which nlohmann's dump rejects. The failure must carry the
  // persistence prefix, classify as job_state_persist_failed, and leave the earlier state file
  // byte for byte.
  bad_text.drawing_id = "\xFF";
  const std::string failure = test_support::thrownMessage<std::runtime_error>(
      [&] { persistJobState(*service_, bad_text); });
  EXPECT_EQ(failure.rfind("Local job state persistence failed: ", 0), 0u) << failure;
  EXPECT_EQ(classifyJobFailure(failure), "job_state_persist_failed");
  EXPECT_EQ(readServiceFile(record_.directory / "job_state.json"), before);
}

TEST_F(JobPersistence, MetricLinesCountSignalsOfCompletedJobsOnly) {
  record_.status = JobStatus::rejected;
  record_.error_code = "invalid_dimension_graph";
  // The traffic file does not exist yet here, so a rejected job's metric must not read it. Its
  // flag counts are all zero.
  appendJobMetric(*service_, record_);

  record_.status = JobStatus::completed;
  // A leftover error code on a completed job must not leak. The expected line has rejection_reason
  // null and counts green 2, yellow 1, red 0 from the three signals.
  record_.error_code = "stale_code";
  writeServiceFile(record_.traffic_path,
                   R"({"dimensions":[{"signal":"green"},{"signal":"yellow"},{"signal":"green"}]})");
  appendJobMetric(*service_, record_);

  EXPECT_EQ(metrics(),
            "{\"schema_version\":\"ravo-local-job-metric-v1\",\"status\":\"rejected\","
            "\"duration_ms\":250.0,\"flag_distribution\":{\"green\":0,\"yellow\":0,\"red\":0},"
            "\"rejection_reason\":\"invalid_dimension_graph\",\"active_jobs_at_start\":2}\n"
            "{\"schema_version\":\"ravo-local-job-metric-v1\",\"status\":\"completed\","
            "\"duration_ms\":250.0,\"flag_distribution\":{\"green\":2,\"yellow\":1,\"red\":0},"
            "\"rejection_reason\":null,\"active_jobs_at_start\":2}\n");
}

TEST_F(JobPersistence, UnusableTrafficReportsAreRefusedForMetrics) {
  record_.status = JobStatus::completed;
  // The messages separate three kinds of fault: a document without a dimensions array, an entry
  // whose signal is not a string, and a string outside green, yellow and red. The last row shows
  // that one unknown entry rejects the whole report even after a valid "red".
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"[]", "Completed local job traffic is invalid for metrics"},
      {"{}", "Completed local job traffic is invalid for metrics"},
      {R"({"dimensions":{}})", "Completed local job traffic is invalid for metrics"},
      {R"({"dimensions":[1]})", "Completed local job traffic has an invalid signal"},
      {R"({"dimensions":[{}]})", "Completed local job traffic has an invalid signal"},
      {R"({"dimensions":[{"signal":true}]})", "Completed local job traffic has an invalid signal"},
      {R"({"dimensions":[{"signal":"red"},{"signal":"blue"}]})",
       "Completed local job traffic has an unknown signal"},
  };
  for (const auto& [text, message] : cases) {
    writeServiceFile(record_.traffic_path, text);
    EXPECT_EQ(appendFailure(), message) << text;
  }
  // Removing the report shows a missing traffic file fails as an unopenable artifact. Because
  // every case threw, metrics.jsonl must still be empty.
  fs::remove(record_.traffic_path);
  EXPECT_EQ(appendFailure(),
            "Cannot open local service artifact: " + record_.traffic_path.string());
  EXPECT_EQ(metrics(), "");
}

TEST_F(JobPersistence, MetricsFileThatCannotBeOpenedIsReported) {
  // A directory in place of metrics.jsonl makes opening it for append fail.
  fs::create_directory(jobs_.path() / "metrics.jsonl");
  record_.status = JobStatus::rejected;
  EXPECT_EQ(appendFailure(), "Cannot append anonymous local job metrics");
  EXPECT_EQ(classifyJobFailure(appendFailure()), "local_metrics_write_failed");
}

TEST_F(JobPersistence, MetricsWriteFailureKeepsItsStepAndErrorNumber) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full on this system";
  // Writes to /dev/full always fail with ENOSPC, so opening succeeds and the error comes from the
  // write step, with that step and errno kept in the FileError.
  fs::create_symlink("/dev/full", jobs_.path() / "metrics.jsonl");
  record_.status = JobStatus::rejected;
  test_support::inspectThrown<platform::FileError>(
      [&] { appendJobMetric(*service_, record_); },
      [](const platform::FileError& error) {
        EXPECT_STREQ(error.what(), "Failed while appending anonymous local job metrics");
        EXPECT_EQ(error.step(), platform::FileStep::write);
        EXPECT_EQ(error.errorNumber(), ENOSPC);
      });
}

TEST_F(JobPersistence, FindJobLooksUpOnlySafeKnownIds) {
  auto record = std::make_shared<JobRecord>(record_);
  {
    // The scope releases the lock before findJob is called for the known ids.
    std::lock_guard lock(service_->jobs_mutex);
    service_->jobs.emplace(record->job_id, record);
  }
  EXPECT_EQ(findJob(*service_, "job-00000003"), record);
  EXPECT_EQ(findJob(*service_, "job-00000004"), nullptr);
  // An unsafe id is answered without the lock: holding it here must not block.
  std::lock_guard lock(service_->jobs_mutex);
  for (const char* unsafe : {"", "../job-00000003", "job 3", "job/3"}) {
    EXPECT_EQ(findJob(*service_, unsafe), nullptr) << unsafe;
  }
}

}  // namespace
}  // namespace ravo

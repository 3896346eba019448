/*
 * Tests recovery of persisted jobs, both through its helpers and as the LocalService::Impl
 * constructor runs it. jobDirectoryNumber decides which directory names are jobs, and
 * readPersistedJob validates job_state.json in a fixed order of checks. settleRecoveredJob then
 * sets the status from the files that remain. The service tests check that start-up restores jobs
 * and continues numbering after the largest one, and that it fails on unfinishable completion
 * transitions or bad state. They also check that running jobs are queued again, and that nothing
 * is touched while another service holds the directory.
 */
#include "service/job_recovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "completion/completion_record.h"
#include "service/job_submission.h"
#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::graphJobBody;
using test_support::hangBound;
using test_support::loopbackConfig;
using test_support::outcomeOf;
using test_support::pngSignature;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::writeFileBytes;

// Sample graph and PNG from the source tree, copied into job directories so that requeued jobs can
// really run.
const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";
// The default job id. The service tests expect a sequence of 3 when only this job is restored.
const std::string kName = "job-00000003";

// Action leave_missing with status left_missing is a coherent pair. The incoherent-record case
// changes only the status.
CompletionRecord leftMissingRecord() {
  CompletionRecord record;
  record.decision_id = "d-1";
  record.action = "leave_missing";
  record.target = "L1.length";
  record.provenance = "user_decision";
  record.status = "left_missing";
  return record;
}

// Fills the optional fields (entity, constraint id, value 42.5), so the read-back test covers them
// too.
CompletionRecord userValueRecord() {
  CompletionRecord record;
  record.decision_id = "d-2";
  record.action = "user_value";
  record.target = "L2.length";
  record.entity_id = "L2";
  record.approved_constraint_id = "completion_d-2";
  record.value = 42.5;
  record.provenance = "user_input";
  record.status = "approved_completion";
  return record;
}

// Queued with 12.5 ms, so the tests can tell a kept duration (12.5) from one reset on requeue (0).
JobRecord baseRecord(const std::string& name = kName) {
  JobRecord record;
  record.job_id = name;
  record.drawing_id = "drawing-3";
  record.graph_filename = "part.json";
  record.source_filename = "drawing.png";
  record.status = JobStatus::queued;
  record.duration_ms = 12.5;
  return record;
}

// The persisted document of a record, as the service writes it, read back
// into a sorted-key value so that tests can edit it.
nlohmann::json stateOf(const JobRecord& record) {
  return nlohmann::json::parse(jobStateToJson(record).dump());
}

// Creates the directory first and ends the file with a newline, the form the service writes.
void writeState(const fs::path& directory, const nlohmann::json& state) {
  fs::create_directories(directory);
  writeFileBytes(directory / "job_state.json", state.dump(2) + "\n");
}

TEST(JobDirectoryNumber, OnlyEightDigitsAboveZeroNameAJob) {
  struct Case {
    std::string name;
    std::optional<std::uint64_t> number;
  };
  // Only "job-" in lowercase followed by exactly eight digits names a job, and the number must be
  // 1 to 99999999. Signs, blanks, letters, nine or seven digits and zero give nullopt. For
  // example, "job-00000010" yields 10.
  const std::vector<Case> cases = {
      {"job-00000001", 1},
      {"job-00000010", 10},
      {"job-12345678", 12345678},
      {"job-99999999", 99999999},
      {"job-00000000", std::nullopt},
      {"job-000000001", std::nullopt},
      {"job-100000000", std::nullopt},
      {"job-0000001", std::nullopt},
      {"job-0000001a", std::nullopt},
      {"job-0000 001", std::nullopt},
      {"job-+0000001", std::nullopt},
      {"job--0000001", std::nullopt},
      {"Job-00000001", std::nullopt},
      {"job_00000001", std::nullopt},
      {"xjob-0000001", std::nullopt},
      {"m23-pilot", std::nullopt},
      {"metrics.jsonl", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jobDirectoryNumber(c.name), c.number) << c.name;
  }
}

TEST(ExpectedPipelineOutputs, NamedAfterTheGraphStemInTheJobDirectory) {
  JobRecord record = baseRecord();
  // Only the last extension is cut, whatever its case, so "part.v2.JSON" gives the stem "part.v2".
  // Each output is that stem plus a suffix, in the job directory.
  record.graph_filename = "part.v2.JSON";
  record.directory = "/jobs/job-00000003";
  record.graph_path = record.directory / record.graph_filename;
  const PipelineOutputs outputs = expectedPipelineOutputs(record);
  EXPECT_EQ(outputs.step, "/jobs/job-00000003/part.v2.step");
  EXPECT_EQ(outputs.front_svg, "/jobs/job-00000003/part.v2_front.svg");
  EXPECT_EQ(outputs.top_svg, "/jobs/job-00000003/part.v2_top.svg");
  EXPECT_EQ(outputs.side_svg, "/jobs/job-00000003/part.v2_side.svg");
  EXPECT_EQ(outputs.report_json, "/jobs/job-00000003/part.v2_report.json");
}

class PersistedJob : public ::testing::Test {
 protected:
  fs::path directory() const { return jobs_.path() / kName; }
  // The expected id is kName, so any state whose job_id differs from the directory name fails the
  // identity check.
  JobRecord read() { return readPersistedJob(directory(), kName); }

  TempDir jobs_{"ravo-recovery-read"};
};

TEST_F(PersistedJob, ReadsEveryFieldBack) {
  JobRecord written = baseRecord();
  written.graph_filename = "part.v2.json";
  written.source_filename = "Drawing.PNG";
  written.reader_provider_input = true;
  written.status = JobStatus::rejected;
  written.error_code = "conflicting_constraints";
  written.error_message = "Conflicting constraints: D1, D3";
  written.completion_records = {leftMissingRecord(), userValueRecord()};
  writeState(directory(), stateOf(written));

  const JobRecord restored = read();
  EXPECT_EQ(restored.job_id, kName);
  EXPECT_EQ(restored.drawing_id, "drawing-3");
  EXPECT_EQ(restored.graph_filename, "part.v2.json");
  EXPECT_EQ(restored.source_filename, "Drawing.PNG");
  EXPECT_TRUE(restored.reader_provider_input);
  EXPECT_EQ(restored.status, JobStatus::rejected);
  EXPECT_EQ(restored.error_code, "conflicting_constraints");
  EXPECT_EQ(restored.error_message, "Conflicting constraints: D1, D3");
  EXPECT_EQ(restored.duration_ms, 12.5);
  EXPECT_TRUE(completionRecordsEqual(restored.completion_records, written.completion_records));
  // The paths are derived from the directory and file names, not stored: traffic is the graph stem
  // plus "_traffic.json".
  EXPECT_EQ(restored.directory, directory());
  EXPECT_EQ(restored.graph_path, directory() / "part.v2.json");
  EXPECT_EQ(restored.source_path, directory() / "Drawing.PNG");
  EXPECT_EQ(restored.traffic_path, directory() / "part.v2_traffic.json");
  // Reading alone sets no outputs. The settled tests show outputs are set only for a job that
  // stays completed.
  EXPECT_FALSE(restored.outputs.has_value());
}

TEST_F(PersistedJob, OptionalFieldsMayBeAbsentAndAnyKeyOrderReads) {
  nlohmann::json state = stateOf(baseRecord());
  state.erase("reader_provider_input");
  state.erase("completion_records");
  state.erase("error");
  // An integer 0 is accepted as the duration.
  state["duration_ms"] = 0;
  // Keys in reverse order of the writer's.
  nlohmann::ordered_json reversed;
  std::vector<std::string> keys;
  for (const auto& item : state.items()) keys.push_back(item.key());
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) reversed[*key] = state[*key];
  fs::create_directories(directory());
  // Written without a final newline as well, so the reader needs neither the writer's layout nor
  // its key order.
  writeFileBytes(directory() / "job_state.json", reversed.dump(2));

  const JobRecord restored = read();
  EXPECT_FALSE(restored.reader_provider_input);
  EXPECT_TRUE(restored.completion_records.empty());
  EXPECT_EQ(restored.duration_ms, 0.0);
  EXPECT_EQ(restored.status, JobStatus::queued);
  EXPECT_TRUE(restored.error_code.empty());
}

TEST_F(PersistedJob, EachInconsistencyStopsWithItsMessage) {
  using Edit = std::function<void(nlohmann::json&)>;
  struct Case {
    std::string label;
    Edit edit;
    std::string outcome;
  };
  const std::string identity =
      "runtime_error: Persisted local job 'job-00000003' has an invalid identity";
  const std::string unsafe =
      "runtime_error: Persisted local job 'job-00000003' has unsafe metadata";
  const std::string no_number =
      "runtime_error: Persisted local job 'job-00000003' has no numeric duration";
  const std::string bad_duration =
      "runtime_error: Persisted local job 'job-00000003' has an invalid duration";
  const std::string bad_records =
      "runtime_error: Persisted local job 'job-00000003' has invalid completion records";
  const std::string no_error =
      "runtime_error: Persisted rejected job 'job-00000003' has no error object";
  // The key and value are captured by copy, so each Edit works on its own after the table is
  // built.
  const auto set = [](const std::string& key, nlohmann::json value) -> Edit {
    return [key, value](nlohmann::json& state) { state[key] = value; };
  };
  const auto erase = [](const std::string& key) -> Edit {
    return [key](nlohmann::json& state) { state.erase(key); };
  };
  // Applies two faults in order. The precedence rows at the end use it to show which check runs
  // first.
  const auto both = [](Edit first, Edit second) -> Edit {
    return [first, second](nlohmann::json& state) {
      first(state);
      second(state);
    };
  };
  const Edit rejected_without_error = both(set("status", "rejected"), set("error", nullptr));

  // Each row starts from a valid queued state. The messages show the rules. The graph name must
  // end in ".json", in any case, and must not be a reserved file name such as the state file or
  // the transition marker, in any case. The source must be ".png" and not the normalized raster.
  // Type errors are invalid_argument prefixed with the job id, while semantic faults are
  // runtime_error naming the job.
  const std::vector<Case> cases = {
      {"valid", [](nlohmann::json&) {}, "ok"},
      // Identity.
      {"array document", [](nlohmann::json& state) { state = nlohmann::json::array(); }, identity},
      {"string document", [](nlohmann::json& state) { state = "job"; }, identity},
      {"other schema", set("schema_version", "ravo-local-job-state-v2"), identity},
      {"job id of another directory", set("job_id", "job-00000004"), identity},
      {"job id in other case", set("job_id", "JOB-00000003"), identity},
      {"schema missing", erase("schema_version"),
       "invalid_argument: job-00000003: field 'schema_version' must be a string"},
      {"job id empty", set("job_id", ""),
       "invalid_argument: job-00000003: field 'job_id' must not be empty"},
      {"job id a number", set("job_id", 3),
       "invalid_argument: job-00000003: field 'job_id' must be a string"},
      // Names and flag.
      {"drawing id missing", erase("drawing_id"),
       "invalid_argument: job-00000003: field 'drawing_id' must be a string"},
      {"graph name empty", set("graph_filename", ""),
       "invalid_argument: job-00000003: field 'graph_filename' must not be empty"},
      {"source name null", set("source_filename", nullptr),
       "invalid_argument: job-00000003: field 'source_filename' must be a string"},
      {"flag a string", set("reader_provider_input", "true"),
       "runtime_error: Persisted local job 'job-00000003' has an invalid reader-provider flag"},
      {"flag null", set("reader_provider_input", nullptr),
       "runtime_error: Persisted local job 'job-00000003' has an invalid reader-provider flag"},
      {"drawing id with a blank", set("drawing_id", "drawing 3"), unsafe},
      {"drawing id of 129 characters", set("drawing_id", std::string(129, 'd')), unsafe},
      {"graph with a percent sign", set("graph_filename", "..%2Fpart.json"), unsafe},
      {"graph with a slash", set("graph_filename", "sub/part.json"), unsafe},
      {"graph named dot dot", set("graph_filename", ".."), unsafe},
      {"graph not json", set("graph_filename", "part.txt"), unsafe},
      {"graph with a further extension", set("graph_filename", "part.json.bak"), unsafe},
      {"graph named as the state file", set("graph_filename", "Job_State.JSON"), unsafe},
      {"graph named as the transition marker", set("graph_filename", "completion_transition.json"),
       unsafe},
      {"source not png", set("source_filename", "drawing.jpg"), unsafe},
      {"source named as the normalized raster", set("source_filename", "READER_normalized.png"),
       unsafe},
      {"graph upper-case extension", set("graph_filename", "PART.JSON"), "ok"},
      // Duration.
      {"duration missing", erase("duration_ms"), no_number},
      {"duration a string", set("duration_ms", "12.5"), no_number},
      {"duration null", set("duration_ms", nullptr), no_number},
      {"duration negative", set("duration_ms", -0.5), bad_duration},
      {"duration an integer", set("duration_ms", 7), "ok"},
      // Status.
      {"status in other case", set("status", "Queued"),
       "invalid_argument: Persisted local job has an invalid status"},
      {"status unknown", set("status", "cancelled"),
       "invalid_argument: Persisted local job has an invalid status"},
      {"status missing", erase("status"),
       "invalid_argument: job-00000003: field 'status' must be a string"},
      // Completion records.
      {"records an object", set("completion_records", nlohmann::json::object()), bad_records},
      {"records null", set("completion_records", nullptr), bad_records},
      {"record not an object", set("completion_records", nlohmann::json::array({5})),
       "invalid_argument: Persisted completion record is invalid"},
      {"record incoherent",
       [](nlohmann::json& state) {
         // Built from a valid leave-missing record through a JSON round trip, then given a status
         // that does not match its action.
         nlohmann::json record =
             nlohmann::json::parse(completionRecordToJson(leftMissingRecord()).dump());
         record["status"] = "approved_completion";
         state["completion_records"] = nlohmann::json::array({record});
       },
       "invalid_argument: Persisted leave-missing record is incoherent"},
      // A rejected job's stored error.
      {"rejected with null error", rejected_without_error, no_error},
      {"rejected without error", both(set("status", "rejected"), erase("error")), no_error},
      {"rejected with an error string", both(set("status", "rejected"), set("error", "failed")),
       no_error},
      {"rejected error without code",
       both(set("status", "rejected"), set("error", {{"message", "text"}})),
       "invalid_argument: job-00000003 error: field 'code' must be a string"},
      {"rejected error with empty message",
       both(set("status", "rejected"), set("error", {{"code", "engine_failure"}, {"message", ""}})),
       "invalid_argument: job-00000003 error: field 'message' must not be empty"},
      {"queued with an error object is not examined", set("error", "anything"), "ok"},
      // With several faults, the earlier check decides.
      {"identity before names", both(set("job_id", "job-00000004"), erase("drawing_id")), identity},
      {"names before the flag", both(erase("graph_filename"), set("reader_provider_input", 1)),
       "invalid_argument: job-00000003: field 'graph_filename' must be a string"},
      {"flag before safety", both(set("reader_provider_input", 1), set("drawing_id", "a/b")),
       "runtime_error: Persisted local job 'job-00000003' has an invalid reader-provider flag"},
      {"safety before duration", both(set("drawing_id", "a/b"), erase("duration_ms")), unsafe},
      {"duration before status", both(set("duration_ms", -1), set("status", "done")), bad_duration},
      {"status before records", both(set("status", "done"), set("completion_records", 1)),
       "invalid_argument: Persisted local job has an invalid status"},
      {"records before the error object",
       both(rejected_without_error, set("completion_records", 1)), bad_records},
  };
  // Every case overwrites the same state file, so a failed case leaves nothing behind that the
  // next one reads.
  for (const Case& c : cases) {
    nlohmann::json state = stateOf(baseRecord());
    c.edit(state);
    writeState(directory(), state);
    EXPECT_EQ(outcomeOf([&] { read(); }), c.outcome) << c.label;
  }
}

TEST_F(PersistedJob, UnreadableOrBrokenStateNamesTheJob) {
  const std::string prefix = "runtime_error: Cannot recover persisted local job 'job-00000003': ";
  fs::create_directories(directory());
  // A truncated document fails in the JSON parser. Its message is kept after the job-naming
  // prefix.
  writeFileBytes(directory() / "job_state.json", "{\"schema_version\": ");
  const std::string broken = outcomeOf([&] { read(); });
  EXPECT_EQ(broken.rfind(prefix + "[json.exception.parse_error", 0), 0u) << broken;

  // Comments are not JSON here.
  writeState(directory(), stateOf(baseRecord()));
  // nlohmann's parser rejects comments by default, so a note line before valid JSON is a parse
  // error too.
  writeFileBytes(directory() / "job_state.json",
                 "// note\n" + readFileBytes(directory() / "job_state.json"));
  const std::string commented = outcomeOf([&] { read(); });
  EXPECT_EQ(commented.rfind(prefix + "[json.exception.parse_error", 0), 0u) << commented;

  fs::remove(directory() / "job_state.json");
  EXPECT_EQ(outcomeOf([&] { read(); }), prefix + "Cannot open local service artifact: " +
                                            (directory() / "job_state.json").string());
}

// The eight files of a completed job, each created as an empty file.
std::vector<std::string> completedJobFiles() {
  // The source PNG, the graph, the traffic report and the five pipeline outputs, all named from
  // the graph stem "part".
  return {"drawing.png",    "part.json",    "part_traffic.json", "part.step",
          "part_front.svg", "part_top.svg", "part_side.svg",     "part_report.json"};
}

class SettledJob : public ::testing::Test {
 protected:
  JobRecord recordWithFiles(JobStatus status, const std::string& missing) {
    const fs::path directory = jobs_.path() / kName;
    // The directory is rebuilt on every call, so files from an earlier case never remain. An empty
    // `missing` matches no file, so all eight are written.
    fs::remove_all(directory);
    fs::create_directories(directory);
    for (const std::string& file : completedJobFiles()) {
      if (file != missing) writeFileBytes(directory / file, "x");
    }
    nlohmann::json state = stateOf(baseRecord());
    state["status"] = jobStatusName(status);
    // A rejected state needs an error object or readPersistedJob would throw before settling.
    if (status == JobStatus::rejected) {
      state["error"] = {{"code", "engine_failure"}, {"message", "OCCT failure"}};
    }
    writeState(directory, state);
    return readPersistedJob(directory, kName);
  }

  TempDir jobs_{"ravo-recovery-settle"};
};

TEST_F(SettledJob, StatusFollowsTheFilesThatRemain) {
  struct Case {
    JobStatus persisted;
    std::string missing;  // "" when every file is there
    JobStatus status;
    std::string error_code;
    RecoveryWrites writes;
  };
  const std::string artifact = "recovery_artifact_missing";
  const std::string input = "recovery_input_missing";
  // Queued and running jobs whose inputs remain are queued again and their state rewritten, even
  // when outputs are missing. Without the graph or PNG they are rejected with
  // recovery_input_missing, and a metric is also written. A rejected job is left alone whatever is
  // missing, and a completed job with all files needs no write.
  std::vector<Case> cases = {
      {JobStatus::completed, "", JobStatus::completed, "", RecoveryWrites::nothing},
      {JobStatus::queued, "", JobStatus::queued, "", RecoveryWrites::state},
      {JobStatus::running, "", JobStatus::queued, "", RecoveryWrites::state},
      {JobStatus::queued, "part.step", JobStatus::queued, "", RecoveryWrites::state},
      {JobStatus::running, "part_traffic.json", JobStatus::queued, "", RecoveryWrites::state},
      {JobStatus::queued, "part.json", JobStatus::rejected, input,
       RecoveryWrites::state_and_metric},
      {JobStatus::queued, "drawing.png", JobStatus::rejected, input,
       RecoveryWrites::state_and_metric},
      {JobStatus::running, "part.json", JobStatus::rejected, input,
       RecoveryWrites::state_and_metric},
      {JobStatus::running, "drawing.png", JobStatus::rejected, input,
       RecoveryWrites::state_and_metric},
      {JobStatus::rejected, "part.json", JobStatus::rejected, "engine_failure",
       RecoveryWrites::nothing},
  };
  // A completed job missing any one of the eight files, including an input, becomes
  // recovery_artifact_missing.
  for (const std::string& file : completedJobFiles()) {
    cases.push_back({JobStatus::completed, file, JobStatus::rejected, artifact,
                     RecoveryWrites::state_and_metric});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(jobStatusName(c.persisted)) + " without '" + c.missing + "'");
    JobRecord record = recordWithFiles(c.persisted, c.missing);
    const RecoveryWrites writes = settleRecoveredJob(record);
    EXPECT_EQ(writes, c.writes);
    EXPECT_EQ(record.status, c.status);
    EXPECT_EQ(record.error_code, c.error_code);
    if (c.error_code == artifact) {
      EXPECT_EQ(record.error_message,
                "A persisted completed job is missing one or more local artifacts");
    } else if (c.error_code == input) {
      EXPECT_EQ(record.error_message, "A recoverable local job is missing its graph or source PNG");
    }
    // A requeued job starts over; every other job keeps its stored duration.
    EXPECT_EQ(record.duration_ms, c.status == JobStatus::queued ? 0.0 : 12.5);
    EXPECT_EQ(record.outputs.has_value(), c.status == JobStatus::completed);
    if (record.outputs) {
      EXPECT_EQ(record.outputs->side_svg, jobs_.path() / kName / "part_side.svg");
      EXPECT_EQ(record.outputs->report_json, jobs_.path() / kName / "part_report.json");
    }
  }
}

TEST_F(SettledJob, AnOutputThatIsNotARegularFileCountsAsMissing) {
  JobRecord record = recordWithFiles(JobStatus::completed, "part_side.svg");
  // A directory under the output's name is not a regular file, so the completed job is rejected as
  // if the file were absent.
  fs::create_directory(jobs_.path() / kName / "part_side.svg");
  EXPECT_EQ(settleRecoveredJob(record), RecoveryWrites::state_and_metric);
  EXPECT_EQ(record.error_code, "recovery_artifact_missing");

  record = recordWithFiles(JobStatus::running, "part.json");
  // The same rule holds for an input: a directory named part.json makes the running job lose its
  // graph.
  fs::create_directory(jobs_.path() / kName / "part.json");
  EXPECT_EQ(settleRecoveredJob(record), RecoveryWrites::state_and_metric);
  EXPECT_EQ(record.error_code, "recovery_input_missing");
}

// ---------------------------------------------------------------------------
// Recovery as the service runs it while it is being constructed.

class ServiceRecovery : public ::testing::Test {
 public:
  fs::path jobs() const { return jobs_.path(); }

  // A job directory whose state is `record`'s persisted document.
  fs::path writeJob(const JobRecord& record, const std::vector<std::string>& files = {}) {
    const fs::path directory = jobs() / record.job_id;
    writeState(directory, stateOf(record));
    for (const std::string& file : files) writeFileBytes(directory / file, "x");
    return directory;
  }

  JobRecord rejectedRecord(const std::string& name) {
    JobRecord record = baseRecord(name);
    record.status = JobStatus::rejected;
    record.error_code = "conflicting_constraints";
    record.error_message = "Conflicting constraints: D1";
    return record;
  }

  // Constructing the Impl runs recovery over the jobs directory, so each test writes its files
  // before calling start.
  void start() { service_ = std::make_unique<LocalService::Impl>(loopbackConfig(jobs())); }

  std::uint64_t sequence() {
    // Read under jobs_mutex because the service's worker may change it at the same time.
    std::lock_guard lock(service_->jobs_mutex);
    return service_->job_sequence;
  }

  std::optional<JobRecord> job(const std::string& name) {
    std::lock_guard lock(service_->jobs_mutex);
    const auto found = service_->jobs.find(name);
    if (found == service_->jobs.end()) return std::nullopt;
    // A copy is returned, so checks run after the lock is released without racing the worker.
    return *found->second;
  }

  std::string metrics() const {
    const fs::path path = jobs() / "metrics.jsonl";
    return fs::exists(path) ? readFileBytes(path) : std::string();
  }

  TempDir jobs_{"ravo-recovery-service"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST_F(ServiceRecovery, EmptyJobsDirectoryStartsNumberingAtOne) {
  start();
  // With nothing restored the sequence is 0, so the first submission gets number 1.
  EXPECT_EQ(sequence(), 0u);
  const nlohmann::ordered_json receipt = handleJobSubmit(
      *service_, graphJobBody("d", nlohmann::json::object(), pngSignature()).dump());
  EXPECT_EQ(receipt.at("job_id"), "job-00000001");
}

TEST_F(ServiceRecovery, NumberingContinuesAfterTheLargestRestoredJob) {
  writeJob(rejectedRecord("job-00000003"));
  writeJob(rejectedRecord("job-00000010"));
  // Not job directories: nine digits, a letter, number zero, a plain file.
  for (const std::string name : {"job-000000020", "job-0000002x", "job-00000000"}) {
    JobRecord record = rejectedRecord(name);
    writeJob(record);
  }
  // A plain file with a job's name is not a directory and is skipped.
  writeFileBytes(jobs() / "job-00000030", "not a directory");
  // A directory that never got its state: number 12 is not taken.
  fs::create_directories(jobs() / "job-00000012");
  writeFileBytes(jobs() / "job-00000012" / "stale.txt", "left by a crash");

  start();
  // The sequence is the largest restored number, 10. Job 12 was not restored, so it does not raise
  // it.
  EXPECT_EQ(sequence(), 10u);
  EXPECT_TRUE(job("job-00000003").has_value());
  EXPECT_TRUE(job("job-00000010").has_value());
  EXPECT_FALSE(job("job-000000020").has_value());
  EXPECT_FALSE(job("job-0000002x").has_value());
  EXPECT_FALSE(job("job-00000000").has_value());
  EXPECT_FALSE(job("job-00000012").has_value());

  const std::string body = graphJobBody("d", nlohmann::json::object(), pngSignature()).dump();
  // Numbering continues at 11. The following 12 reuses the stale directory, and the submission
  // writes a state file there.
  EXPECT_EQ(handleJobSubmit(*service_, body).at("job_id"), "job-00000011");
  // Number 12 is issued again and its directory reused.
  EXPECT_EQ(handleJobSubmit(*service_, body).at("job_id"), "job-00000012");
  EXPECT_TRUE(fs::is_regular_file(jobs() / "job-00000012" / "job_state.json"));
}

TEST_F(ServiceRecovery, TransitionThatCannotBeFinishedStopsTheStart) {
  struct Case {
    std::string label;
    bool with_state;
    bool marker_is_directory;
    std::string reason;
  };
  // The marker "{}" lacks schema_version, and the service reads it even when there is no state
  // file beside it. A directory named as the marker cannot be opened. Either way construction
  // throws with the job named.
  const Case cases[] = {
      {"marker file beside the state", true, false,
       "completion transition: field 'schema_version' must be a string"},
      {"marker directory beside the state", true, true, "Cannot open local service artifact: "},
      {"marker without a state file", false, false,
       "completion transition: field 'schema_version' must be a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case uses its own directory, so the failed constructions leave nothing for the others.
    TempDir scratch("ravo-recovery-transition");
    const fs::path directory = scratch.path() / "job-00000004";
    if (c.with_state) {
      writeState(directory, stateOf(rejectedRecord("job-00000004")));
    } else {
      fs::create_directories(directory);
    }
    if (c.marker_is_directory) {
      fs::create_directories(directory / "completion_transition.json");
    } else {
      writeFileBytes(directory / "completion_transition.json", "{}");
    }
    // Only the unopenable-directory message ends with the marker's path.
    const std::string reason = c.marker_is_directory
                                   ? c.reason + (directory / "completion_transition.json").string()
                                   : c.reason;
    EXPECT_EQ(outcomeOf([&] { LocalService::Impl service(loopbackConfig(scratch.path())); }),
              "runtime_error: Cannot recover completion transition for local job "
              "'job-00000004': " +
                  reason);
  }
  // Outside a job directory the name means nothing.
  fs::create_directories(jobs() / "job-0000004x");
  writeFileBytes(jobs() / "job-0000004x" / "completion_transition.json", "{}");
  writeJob(rejectedRecord("job-00000002"));
  start();
  EXPECT_EQ(sequence(), 2u);
}

TEST_F(ServiceRecovery, TamperedJobsEndAsThePersistedStateAndFilesSay) {
  using Setup = std::function<void(ServiceRecovery&)>;
  struct Case {
    std::string label;
    Setup setup;
    std::string failure;                // "" when the service starts
    std::optional<std::string> status;  // of job-00000003 after start; nullopt: not restored
    std::string error_code;
    bool state_rewritten;
    std::string metric_line;
  };
  const std::vector<std::string> all_files = completedJobFiles();
  const auto completed = [] {
    JobRecord record = baseRecord();
    record.status = JobStatus::completed;
    return record;
  };
  // A recovery metric keeps the stored 12.5 ms and counts no active jobs at start. "CODE" is
  // replaced with each case's error code.
  const std::string rejected_metric =
      R"({"schema_version":"ravo-local-job-metric-v1","status":"rejected","duration_ms":12.5,)"
      R"("flag_distribution":{"green":0,"yellow":0,"red":0},"rejection_reason":"CODE",)"
      R"("active_jobs_at_start":0})"
      "\n";
  const auto metricFor = [&](const std::string& code) {
    std::string line = rejected_metric;
    line.replace(line.find("CODE"), 4, code);
    return line;
  };

  const std::vector<Case> cases = {
      {"state with the identity of another job",
       [](ServiceRecovery& t) {
         JobRecord record = baseRecord();
         record.job_id = "job-00000004";
         writeState(t.jobs() / kName, stateOf(record));
       },
       "runtime_error: Persisted local job 'job-00000003' has an invalid identity", std::nullopt,
       "", false, ""},
      {"state of another schema",
       [](ServiceRecovery& t) {
         nlohmann::json state = stateOf(baseRecord());
         state["schema_version"] = "ravo-local-job-v1";
         writeState(t.jobs() / kName, state);
       },
       "runtime_error: Persisted local job 'job-00000003' has an invalid identity", std::nullopt,
       "", false, ""},
      {"completed job whose side view was deleted",
       [&](ServiceRecovery& t) {
         t.writeJob(completed(), all_files);
         fs::remove(t.jobs() / kName / "part_side.svg");
       },
       "", "rejected", "recovery_artifact_missing", true, metricFor("recovery_artifact_missing")},
      {"completed job whose traffic report was deleted",
       [&](ServiceRecovery& t) {
         t.writeJob(completed(), all_files);
         fs::remove(t.jobs() / kName / "part_traffic.json");
       },
       "", "rejected", "recovery_artifact_missing", true, metricFor("recovery_artifact_missing")},
      {"completed job with every file",
       [&](ServiceRecovery& t) { t.writeJob(completed(), all_files); }, "", "completed", "", false,
       ""},
      {"directory without a state file",
       [&](ServiceRecovery& t) {
         // Files without job_state.json are not a job: nothing is restored and the sequence stays
         // 0.
         fs::create_directories(t.jobs() / kName);
         for (const std::string& file : all_files) writeFileBytes(t.jobs() / kName / file, "x");
       },
       "", std::nullopt, "", false, ""},
      {"state file that is a directory",
       [&](ServiceRecovery& t) { fs::create_directories(t.jobs() / kName / "job_state.json"); }, "",
       std::nullopt, "", false, ""},
      {"running job without its graph",
       [](ServiceRecovery& t) {
         JobRecord record = baseRecord();
         record.status = JobStatus::running;
         t.writeJob(record, {"drawing.png"});
       },
       "", "rejected", "recovery_input_missing", true, metricFor("recovery_input_missing")},
      {"queued job without its source",
       [](ServiceRecovery& t) { t.writeJob(baseRecord(), {"part.json"}); }, "", "rejected",
       "recovery_input_missing", true, metricFor("recovery_input_missing")},
      {"rejected job without any file",
       [](ServiceRecovery& t) { t.writeJob(t.rejectedRecord(kName)); }, "", "rejected",
       "conflicting_constraints", false, ""},
      {"rejected state without its error",
       [](ServiceRecovery& t) {
         nlohmann::json state = stateOf(baseRecord());
         state["status"] = "rejected";
         writeState(t.jobs() / kName, state);
       },
       "runtime_error: Persisted rejected job 'job-00000003' has no error object", std::nullopt, "",
       false, ""},
      {"state naming the state file as its graph",
       [](ServiceRecovery& t) {
         JobRecord record = baseRecord();
         record.graph_filename = "JOB_STATE.json";
         t.writeJob(record, {"drawing.png"});
       },
       "runtime_error: Persisted local job 'job-00000003' has unsafe metadata", std::nullopt, "",
       false, ""},
      {"state with an unknown status",
       [](ServiceRecovery& t) {
         nlohmann::json state = stateOf(baseRecord());
         state["status"] = "paused";
         writeState(t.jobs() / kName, state);
       },
       "invalid_argument: Persisted local job has an invalid status", std::nullopt, "", false, ""},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The earlier service is destroyed before the directory is wiped, so none still holds it when
    // the next one starts. A held directory makes construction throw.
    service_.reset();
    fs::remove_all(jobs());
    fs::create_directories(jobs());
    c.setup(*this);
    const fs::path state_path = jobs() / kName / "job_state.json";
    // Empty when the state file is absent or is a directory.
    const std::string state_before =
        fs::is_regular_file(state_path) ? readFileBytes(state_path) : std::string();

    EXPECT_EQ(outcomeOf([&] { start(); }), c.failure.empty() ? "ok" : c.failure);
    if (!c.failure.empty()) {
      // make_unique threw before the assignment, so no service exists. A failed start must also
      // leave the state file and metrics untouched.
      EXPECT_EQ(service_, nullptr);
      EXPECT_EQ(readFileBytes(state_path), state_before);
      EXPECT_EQ(metrics(), "");
      continue;
    }
    const std::optional<JobRecord> restored = job(kName);
    ASSERT_EQ(restored.has_value(), c.status.has_value());
    // job-00000003 is the only job directory, so the sequence is 3 when it is restored and 0 when
    // it is not.
    EXPECT_EQ(sequence(), c.status ? 3u : 0u);
    EXPECT_EQ(metrics(), c.metric_line);
    if (!restored) continue;
    EXPECT_EQ(jobStatusName(restored->status), *c.status);
    EXPECT_EQ(restored->error_code, c.error_code);
    EXPECT_EQ(restored->outputs.has_value(), *c.status == "completed");
    const std::string state_after = readFileBytes(state_path);
    if (!c.state_rewritten) {
      EXPECT_EQ(state_after, state_before);
      continue;
    }
    // The rewritten state is the record as restored, in the writer's form.
    EXPECT_EQ(state_after, jobStateToJson(*restored).dump(2) + "\n");
    const nlohmann::json state = nlohmann::json::parse(state_after);
    EXPECT_EQ(state.at("status"), "rejected");
    EXPECT_EQ(state.at("error").at("code"), c.error_code);
    EXPECT_EQ(state.at("duration_ms"), 12.5);
    EXPECT_EQ(state.at("drawing_id"), "drawing-3");
  }
}

TEST_F(ServiceRecovery, RunningJobsAreQueuedAgainAndRunFromTheStart) {
  const std::vector<std::string> names = {"job-00000003", "job-00000004", "job-00000005",
                                          "job-00000006"};
  for (const std::string& name : names) {
    JobRecord record = baseRecord(name);
    record.graph_filename = "plate.json";
    record.source_filename = "plate_front.png";
    record.status = JobStatus::running;
    record.duration_ms = 99.0;
    const fs::path directory = writeJob(record);
    fs::copy_file(kExamples / "plate.json", directory / "plate.json");
    fs::copy_file(kExamples / "plate_front.png", directory / "plate_front.png");
  }

  start();
  // One worker runs the four jobs one after another, so the last ones are
  // still waiting: their state files say queued with no duration. No state
  // is left as it was persisted before the restart.
  std::size_t waiting = 0;
  for (const std::string& name : names) {
    const nlohmann::json state =
        nlohmann::json::parse(readFileBytes(jobs() / name / "job_state.json"));
    // Recovery rewrote every state with duration 0 before any run, and finished jobs store their
    // own measured duration, so 99 never remains.
    EXPECT_NE(state.at("duration_ms"), 99.0) << name;
    if (state.at("status") == "queued") {
      EXPECT_EQ(state.at("duration_ms"), 0.0) << name;
      ++waiting;
    }
  }
  EXPECT_GE(waiting, 1u);

  // One deadline, scaled for slow builds, covers all four jobs, since they run one after another.
  const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(60));
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::optional<JobRecord> restored;
    for (;;) {
      restored = job(name);
      ASSERT_TRUE(restored.has_value());
      if (restored->status == JobStatus::completed || restored->status == JobStatus::rejected) {
        break;
      }
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the job never ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(restored->status, JobStatus::completed) << restored->error_message;
    // Each job ran alone, so one active job is counted at its start.
    EXPECT_EQ(restored->active_jobs_at_start, 1u);
    EXPECT_NE(restored->duration_ms, 99.0);
    EXPECT_TRUE(fs::is_regular_file(jobs() / name / "plate_side.svg"));
    EXPECT_TRUE(fs::is_regular_file(jobs() / name / "plate_traffic.json"));
    const nlohmann::json state =
        nlohmann::json::parse(readFileBytes(jobs() / name / "job_state.json"));
    EXPECT_EQ(state.at("status"), "completed");
  }
  // The service is destroyed first, so the metrics file is read with no worker left running.
  service_.reset();
  // One line per run that ended, none for the recovery itself.
  std::istringstream lines(metrics());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    const nlohmann::json metric = nlohmann::json::parse(line);
    EXPECT_EQ(metric.at("status"), "completed");
    EXPECT_EQ(metric.at("active_jobs_at_start"), 1);
    // All four jobs ran the same example inputs, so every line expects the same green count.
    EXPECT_EQ(metric.at("flag_distribution").at("green"), 16);
  }
  EXPECT_EQ(count, names.size());
}

TEST_F(ServiceRecovery, NothingIsRecoveredWhileAnotherServiceHoldsTheDirectory) {
  start();
  // Written after the first service started; a second service must not
  // touch it before it holds the directory.
  JobRecord record = baseRecord();
  // The outputs of this completed job are missing. Recovery would reject it, rewrite its state and
  // append a metric, so an unchanged state and empty metrics show the second service recovered
  // nothing.
  record.status = JobStatus::completed;
  writeJob(record, {"drawing.png"});
  const std::string state_before = readFileBytes(jobs() / kName / "job_state.json");

  EXPECT_EQ(outcomeOf([&] { LocalService::Impl second(loopbackConfig(jobs())); }),
            "runtime_error: Local service jobs directory is in use: " + jobs().string());
  EXPECT_EQ(readFileBytes(jobs() / kName / "job_state.json"), state_before);
  EXPECT_EQ(metrics(), "");
}

}  // namespace
}  // namespace ravo

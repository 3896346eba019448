/*
 * Rebuilds the service's job table at start-up from the job directories. recoverPersistedJobs
 * walks the jobs directory, keeps entries named "job-" plus eight digits, and first finishes any
 * interrupted completion transition. readPersistedJob then parses and checks job_state.json into a
 * JobRecord, and settleRecoveredJob reconciles its status with the files present and says what
 * must be rewritten. Records enter the jobs map, job_sequence rises to the highest number loaded,
 * and queued records join job_queue. It holds no lock, so under the persistence rules it may run
 * only before the service's threads exist.
 */
#include "service/job_recovery.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <utility>

#include "completion/completion_record.h"
#include "graph/json_checks.h"
#include "service/completion_transition.h"
#include "service/job_persistence.h"
#include "service/job_submission.h"
#include "service/local_service_impl.h"
#include "service/service_files.h"
#include "service/traffic_report.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJobPrefix = "job-";
constexpr std::size_t kJobDigits = 8;

[[noreturn]] void refuseJob(const std::string& name, std::string_view fault) {
  throw std::runtime_error("Persisted local job '" + name + "' has " + std::string(fault));
}

nlohmann::json readStateDocument(const fs::path& state_path, const std::string& name) {
  try {
    // The last argument turns off comment skipping, so a comment in the file is a parse error;
    // read and parse failures alike are rewrapped with the job's name.
    return nlohmann::json::parse(readServiceFile(state_path), nullptr, true, false);
  } catch (const std::exception& error) {
    throw std::runtime_error("Cannot recover persisted local job '" + name + "': " + error.what());
  }
}

void checkIdentity(const nlohmann::json& state, const std::string& name) {
  if (!state.is_object()) refuseJob(name, "an invalid identity");
  // The stored job_id must equal the directory name, so a state file sitting in another job's
  // directory is refused.
  if (requireNonEmptyString(state, "schema_version", name) != "ravo-local-job-state-v1" ||
      requireNonEmptyString(state, "job_id", name) != name) {
    refuseJob(name, "an invalid identity");
  }
}

double readDuration(const nlohmann::json& state, const std::string& name) {
  const auto found = state.find("duration_ms");
  // is_number also accepts integers, so 12 is read as 12.0.
  if (found == state.end() || !found->is_number()) refuseJob(name, "no numeric duration");
  const double duration = found->get<double>();
  if (!std::isfinite(duration) || duration < 0.0) refuseJob(name, "an invalid duration");
  return duration;
}

std::vector<CompletionRecord> readCompletionRecords(const nlohmann::json& state,
                                                    const std::string& name) {
  std::vector<CompletionRecord> records;
  const auto found = state.find("completion_records");
  // A missing key gives an empty list, but a present key must hold an array, and entries are
  // parsed in their stored order.
  if (found == state.end()) return records;
  if (!found->is_array()) refuseJob(name, "invalid completion records");
  for (const nlohmann::json& entry : *found) records.push_back(parseCompletionRecord(entry));
  return records;
}

void readStoredError(const nlohmann::json& state, JobRecord& record) {
  const auto found = state.find("error");
  if (found == state.end() || !found->is_object()) {
    throw std::runtime_error("Persisted rejected job '" + record.job_id + "' has no error object");
  }
  const std::string context = record.job_id + " error";
  record.error_code = requireNonEmptyString(*found, "code", context);
  record.error_message = requireNonEmptyString(*found, "message", context);
}

bool allRegularFiles(std::initializer_list<const fs::path*> paths) {
  for (const fs::path* path : paths) {
    if (!fs::is_regular_file(*path)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint64_t> jobDirectoryNumber(std::string_view name) {
  // Exactly twelve characters: "job-00000042" passes, while "job-000000042" and "job-42" do not.
  if (name.size() != kJobPrefix.size() + kJobDigits || !name.starts_with(kJobPrefix)) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (char c : name.substr(kJobPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    // At most eight digits, so the value stays below 100000000 and cannot overflow.
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // "job-00000000" is refused, so every recovered number is at least 1.
  if (number == 0) return std::nullopt;
  return number;
}

PipelineOutputs expectedPipelineOutputs(const JobRecord& record) {
  return makePipelineOutputPaths(record.graph_path, record.directory);
}

JobRecord readPersistedJob(const fs::path& directory, const std::string& name) {
  const nlohmann::json state = readStateDocument(directory / "job_state.json", name);
  checkIdentity(state, name);

  JobRecord record;
  record.job_id = name;
  record.drawing_id = requireNonEmptyString(state, "drawing_id", name);
  record.graph_filename = requireNonEmptyString(state, "graph_filename", name);
  record.source_filename = requireNonEmptyString(state, "source_filename", name);

  // The flag is optional and stays false when absent, but any present value must be a boolean.
  const auto flag = state.find("reader_provider_input");
  if (flag != state.end()) {
    if (!flag->is_boolean()) refuseJob(name, "an invalid reader-provider flag");
    record.reader_provider_input = flag->get<bool>();
  }

  // The same rule that admitted the names at submission: a state naming a
  // file the service keeps for itself would make the job read or overwrite
  // service state.
  if (!isSafeIdentifier(record.drawing_id) || !isClientFileName(record.graph_filename, ".json") ||
      !isClientFileName(record.source_filename, ".png")) {
    refuseJob(name, "unsafe metadata");
  }

  record.duration_ms = readDuration(state, name);
  record.status = parseJobStatus(requireNonEmptyString(state, "status", name));
  record.completion_records = readCompletionRecords(state, name);

  // Paths are rebuilt from the directory being read rather than taken from the state file.
  record.directory = directory;
  record.graph_path = directory / record.graph_filename;
  record.source_path = directory / record.source_filename;
  record.traffic_path = trafficReportPath(directory, record.graph_filename);

  if (record.status == JobStatus::rejected) readStoredError(state, record);
  return record;
}

// Returns what the caller must write: nothing, the state file only, or the state file plus a
// metric line for a new rejection.
RecoveryWrites settleRecoveredJob(JobRecord& record) {
  switch (record.status) {
    case JobStatus::completed: {
      const PipelineOutputs outputs = expectedPipelineOutputs(record);
      // A completed job needs all eight files; if any one is absent it becomes rejected with
      // "recovery_artifact_missing".
      if (allRegularFiles({&record.source_path, &record.graph_path, &record.traffic_path,
                           &outputs.step, &outputs.front_svg, &outputs.top_svg, &outputs.side_svg,
                           &outputs.report_json})) {
        record.outputs = outputs;
        return RecoveryWrites::nothing;
      }
      record.outputs.reset();
      record.status = JobStatus::rejected;
      record.error_code = "recovery_artifact_missing";
      record.error_message = "A persisted completed job is missing one or more local artifacts";
      return RecoveryWrites::state_and_metric;
    }
    case JobStatus::queued:
    case JobStatus::running:
      if (allRegularFiles({&record.graph_path, &record.source_path})) {
        // Queued and running jobs both go back to the queue with their duration cleared, so their
        // work starts over.
        record.status = JobStatus::queued;
        record.duration_ms = 0.0;
        return RecoveryWrites::state;
      }
      record.status = JobStatus::rejected;
      record.error_code = "recovery_input_missing";
      record.error_message = "A recoverable local job is missing its graph or source PNG";
      return RecoveryWrites::state_and_metric;
    case JobStatus::rejected:
      // A rejected job is kept as stored and nothing is rewritten.
      return RecoveryWrites::nothing;
  }
  throw std::logic_error("Unknown local job status");
}

void recoverPersistedJobs(LocalService::Impl& service) {
  for (const fs::directory_entry& entry : fs::directory_iterator(service.config.jobs_directory)) {
    const std::string name = entry.path().filename().string();
    const std::optional<std::uint64_t> number = jobDirectoryNumber(name);
    if (!number || !entry.is_directory()) continue;

    // A transition marker means a crash interrupted a completion decision;
    // the state file may still say what held before it, so the transition
    // is finished before the state is read.
    if (fs::exists(fs::symlink_status(entry.path() / "completion_transition.json"))) {
      try {
        finishCompletionTransition(service, entry.path(), name);
      } catch (const std::exception& error) {
        throw std::runtime_error("Cannot recover completion transition for local job '" + name +
                                 "': " + error.what());
      }
    }

    // A directory without a state file never got past submission; its
    // number may be issued again and the directory reused.
    if (!fs::is_regular_file(entry.path() / "job_state.json")) continue;

    auto record = std::make_shared<JobRecord>(readPersistedJob(entry.path(), name));
    const RecoveryWrites writes = settleRecoveredJob(*record);
    // The state file is written before the metric line, so a failure while appending leaves the
    // new status already on disk.
    if (writes != RecoveryWrites::nothing) persistJobState(service, *record);
    if (writes == RecoveryWrites::state_and_metric) appendJobMetric(service, *record);

    service.jobs.emplace(record->job_id, record);
    // Directories skipped above do not raise job_sequence, which ends as the highest number among
    // loaded jobs.
    service.job_sequence = std::max(service.job_sequence, *number);
    // Queued jobs are appended in directory iteration order, which std::filesystem leaves
    // unspecified.
    if (record->status == JobStatus::queued) service.job_queue.push_back(std::move(record));
  }
}

}  // namespace ravo

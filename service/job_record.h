#pragma once
// One local job as the service keeps it in memory, and the pure helpers
// around it: status names, the safe-identifier rule, the persisted job-state
// document and the error code of a failure text.
//
// Every field of a JobRecord held by the service is read and written only
// under the service's jobs lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "completion/completion_record.h"
#include "graph/json_checks.h"
#include "pipeline/pipeline_driver.h"

namespace ravo {

enum class JobStatus : std::uint32_t { queued = 0, running = 1, completed = 2, rejected = 3 };

// The constraint analysis of one content of a job's graph file. Never
// changed once made; shared by the copies of a job record.
struct KeptGraphAnalysis {
  std::string graph_sha256;  // of the graph file's bytes that were analysed
  ConstraintAnalysis analysis;
};

struct JobRecord {
  std::string job_id;  // "job-" + number, zero-padded to at least eight digits
  std::string drawing_id;
  std::string graph_filename;
  std::string source_filename;
  std::filesystem::path directory;  // jobs directory / job_id
  std::filesystem::path graph_path;
  std::filesystem::path source_path;
  bool reader_provider_input = false;
  JobStatus status = JobStatus::queued;
  std::string error_code;
  std::string error_message;
  double duration_ms = 0.0;
  std::uint64_t active_jobs_at_start = 0;
  std::optional<PipelineOutputs> outputs;  // set when the job completed
  std::filesystem::path traffic_path;
  std::vector<CompletionRecord> completion_records;  // in the order applied
  // The analysis of the graph file's content as the job's worker or a
  // completion request last made it, so that the completion routes and the
  // job's decisions reuse it instead of analysing again; empty until then
  // (also after a restart: it is never persisted). A cache that readers
  // holding the record read-only may fill, hence mutable; guarded by the
  // jobs lock like every field.
  mutable std::shared_ptr<const KeptGraphAnalysis> graph_analysis;
};

// Throws std::logic_error "Unknown local job status" for a value outside the four.
const char* jobStatusName(JobStatus status);

// Exact, case-sensitive; throws std::invalid_argument.
JobStatus parseJobStatus(std::string_view name);

// The "job_state.json" object, keys in their on-disk order.
nlohmann::ordered_json jobStateToJson(const JobRecord& record);

// The snake_case error code for a failure text; the first matching row wins.
std::string classifyJobFailure(std::string_view message);

}  // namespace ravo

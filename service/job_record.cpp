/*
 * Converts job statuses to and from their persisted names, builds the job_state.json document from
 * a record, and maps failure texts to error codes. parseJobStatus goes back through jobStatusName,
 * so the four names live in one switch. classifyJobFailure scans a fixed table of substrings in
 * order and falls back to "engine_failure".
 */
#include "service/job_record.h"

#include <array>
#include <stdexcept>
#include <utility>

namespace ravo {

const char* jobStatusName(JobStatus status) {
  switch (status) {
    case JobStatus::queued:
      return "queued";
    case JobStatus::running:
      return "running";
    case JobStatus::completed:
      return "completed";
    case JobStatus::rejected:
      return "rejected";
  }
  // Reached only for a value outside the four enumerators, such as one cast from the integer 7.
  throw std::logic_error("Unknown local job status");
}

JobStatus parseJobStatus(std::string_view name) {
  for (JobStatus status :
       {JobStatus::queued, JobStatus::running, JobStatus::completed, JobStatus::rejected}) {
    // Matching through jobStatusName keeps parsing and writing in step, so every written name
    // parses back to the same status.
    if (name == jobStatusName(status)) return status;
  }
  throw std::invalid_argument("Persisted local job has an invalid status");
}

nlohmann::ordered_json jobStateToJson(const JobRecord& record) {
  nlohmann::ordered_json state;
  state["schema_version"] = "ravo-local-job-state-v1";
  state["job_id"] = record.job_id;
  state["drawing_id"] = record.drawing_id;
  state["graph_filename"] = record.graph_filename;
  state["source_filename"] = record.source_filename;
  state["reader_provider_input"] = record.reader_provider_input;
  state["status"] = jobStatusName(record.status);
  state["duration_ms"] = record.duration_ms;
  // The error object is written only for a rejected job and is null otherwise; recovery reads it
  // back only for that status.
  if (record.status == JobStatus::rejected) {
    nlohmann::ordered_json error;
    error["code"] = record.error_code;
    error["message"] = record.error_message;
    state["error"] = std::move(error);
  } else {
    state["error"] = nullptr;
  }
  // The array is always written, even when empty.
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const CompletionRecord& record_entry : record.completion_records) {
    records.push_back(completionRecordToJson(record_entry));
  }
  state["completion_records"] = std::move(records);
  return state;
}

std::string classifyJobFailure(std::string_view message) {
  // Matching is a case-sensitive substring search and row order decides: "DimensionGraph requires
  // x" gives "invalid_dimension_graph", not "unsupported_geometry".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kRows{{
      {"anonymous local job metrics", "local_metrics_write_failed"},
      {"job state persistence failed", "job_state_persist_failed"},
      {"DimensionGraph", "invalid_dimension_graph"},
      {"Conflicting constraints", "conflicting_constraints"},
      {"Underconstrained sketch", "underconstrained_sketch"},
      {"supports", "unsupported_geometry"},
      {"requires", "unsupported_geometry"},
      {"needs", "unsupported_geometry"},
      {"not closed", "unsupported_geometry"},
      {"disagree", "unsupported_geometry"},
  }};
  for (const auto& [needle, code] : kRows) {
    if (message.find(needle) != std::string_view::npos) return std::string(code);
  }
  return "engine_failure";
}

}  // namespace ravo

/*
 * Answers the read routes from the job records and the files the jobs left on disk. Each job
 * handler looks the record up with findJob before taking the jobs lock, then holds the lock while
 * it reads the record's fields, because the workers change status, outputs and errors under that
 * lock. The result route rebuilds its body from the stored traffic report and cross-checks it
 * against the record's approved completion records. The artifact route reads its file only after
 * letting go of the lock. The web-file route touches no job state and maps three fixed targets to
 * files in the configured directory.
 */
#include "service/job_routes.h"

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "service/completion_state.h"
#include "service/job_persistence.h"
#include "service/local_service_impl.h"
#include "service/service_files.h"

namespace ravo {
namespace {

HttpResponse jobNotFound() {
  return makeErrorResponse(404, "Not Found", "job_not_found", "Local job was not found");
}

// For a job "job-00000007" this gives "/api/jobs/job-00000007", the base of every URL these routes
// hand out.
std::string jobUrl(const JobRecord& record) { return "/api/jobs/" + record.job_id; }

// Shared by the status object of a rejected job and by the rejected result, so both report the
// same code and message.
nlohmann::ordered_json errorObject(const JobRecord& record) {
  nlohmann::ordered_json error;
  error["code"] = record.error_code;
  error["message"] = record.error_message;
  return error;
}

// The filename is the stored file's own name, while the URL uses the fixed artifact name: a source
// stored as "drawing.png" gives filename "drawing.png" and URL ".../files/source.png".
nlohmann::ordered_json fileEntry(const JobRecord& record, const std::filesystem::path& path,
                                 std::string_view artifact_name) {
  nlohmann::ordered_json entry;
  entry["filename"] = path.filename().string();
  entry["url"] = jobUrl(record) + "/files/" + std::string(artifact_name);
  return entry;
}

// The stored path of an artifact name; nullopt for a name outside the seven.
// The record must have its outputs.
std::optional<std::filesystem::path> artifactPath(const JobRecord& record,
                                                  std::string_view artifact_name) {
  const PipelineOutputs& outputs = *record.outputs;
  // Two of the seven names come from the record rather than the pipeline outputs: the client's
  // source PNG and the traffic report the worker wrote.
  if (artifact_name == "source.png") return record.source_path;
  if (artifact_name == "model.step") return outputs.step;
  if (artifact_name == "front.svg") return outputs.front_svg;
  if (artifact_name == "top.svg") return outputs.top_svg;
  if (artifact_name == "side.svg") return outputs.side_svg;
  if (artifact_name == "report.json") return outputs.report_json;
  if (artifact_name == "traffic.json") return record.traffic_path;
  return std::nullopt;
}

// Unlike the completed result, this has no "traffic" or "provenance_counts" key, and "files" is
// null because a rejected job serves no artifacts.
nlohmann::ordered_json rejectedJobResult(const JobRecord& record) {
  nlohmann::ordered_json body;
  body["schema_version"] = "ravo-local-result-v1";
  body["job_id"] = record.job_id;
  body["drawing_id"] = record.drawing_id;
  body["status"] = "rejected";
  body["duration_ms"] = record.duration_ms;
  body["error"] = errorObject(record);
  body["completion"] = completionStateJson(record);
  body["files"] = nullptr;
  return body;
}

}  // namespace

nlohmann::ordered_json jobStatusToJson(const LocalService::Impl& /*service*/,
                                       const JobRecord& record) {
  nlohmann::ordered_json body;
  body["schema_version"] = "ravo-local-status-v1";
  body["job_id"] = record.job_id;
  body["drawing_id"] = record.drawing_id;
  body["status"] = jobStatusName(record.status);
  body["duration_ms"] = record.duration_ms;
  // Only a rejected job carries an error object; queued, running and completed jobs all get null.
  if (record.status == JobStatus::rejected) {
    body["error"] = errorObject(record);
  } else {
    body["error"] = nullptr;
  }
  // Both URLs are given for every status, even while the result route would still answer 409.
  body["result_url"] = jobUrl(record) + "/result";
  body["completion_url"] = jobUrl(record) + "/completion";
  return body;
}

HttpResponse handleJobStatus(LocalService::Impl& service, std::string_view job_id) {
  const std::shared_ptr<JobRecord> record = findJob(service, job_id);
  if (!record) return jobNotFound();
  // Held while the status object is built, so a worker cannot change the record halfway through
  // the copy.
  std::lock_guard lock(service.jobs_mutex);
  return makeJsonResponse(200, "OK", jobStatusToJson(service, *record));
}

nlohmann::ordered_json buildJobResult(const LocalService::Impl& /*service*/,
                                      const JobRecord& record) {
  // Thrown rather than dereferenced; handleJobResult turns this and every other exception below
  // into a 500 "completed_result_invalid".
  if (!record.outputs) throw std::logic_error("Completed local job is missing pipeline outputs");
  // The report is read and parsed while the caller holds the jobs lock.
  const nlohmann::json traffic = nlohmann::json::parse(readServiceFile(record.traffic_path));

  // Every approved record needs a non-empty target id that no other approved record uses; two
  // records both targeting "d3" throw. Records with any other status are ignored.
  std::map<std::string, std::string> approved;  // constraint id -> provenance
  for (const CompletionRecord& completion : record.completion_records) {
    if (completion.status != "approved_completion") continue;
    if (!completion.approved_constraint_id || completion.approved_constraint_id->empty() ||
        !approved.emplace(*completion.approved_constraint_id, completion.provenance).second) {
      throw std::logic_error(
          "Approved completion records do not have unique target constraint ids");
    }
  }

  std::uint64_t drawing_proven_green = 0;
  std::set<std::string> seen;
  std::set<std::string> matched;
  // A missing "dimensions" key throws from at().
  for (const nlohmann::json& dimension : traffic.at("dimensions")) {
    if (!dimension.is_object() || dimension.empty() || !dimension.contains("constraint_id") ||
        !dimension["constraint_id"].is_string() || !dimension.contains("signal") ||
        !dimension["signal"].is_string()) {
      throw std::logic_error("Completed local job traffic has an invalid dimension");
    }
    const std::string& id = dimension["constraint_id"].get_ref<const std::string&>();
    const std::string& signal = dimension["signal"].get_ref<const std::string&>();
    // Constraint ids must be unique across the whole report, which also means each approved record
    // can be matched at most once below.
    if (id.empty() || !seen.insert(id).second) {
      throw std::logic_error("Completed local job traffic has duplicate or empty constraint ids");
    }
    const auto status = dimension.find("provenance_status");
    // A dimension without a provenance status was proven by the drawing itself and counts only
    // when its signal is green.
    if (status == dimension.end()) {
      if (signal == "green") ++drawing_proven_green;
      continue;
    }
    if (!status->is_string()) {
      throw std::logic_error("Completed local job traffic has an invalid provenance status");
    }
    if (status->get_ref<const std::string&>() != "approved_completion") {
      throw std::logic_error("Completed local job traffic has an unknown provenance status");
    }
    const auto record_entry = approved.find(id);
    const auto applicable = dimension.find("confidence_applicable");
    const auto kind = dimension.find("provenance_kind");
    // An approved dimension must be yellow, have a record for its id, say its confidence is not
    // applicable, and name the same provenance kind that record stored.
    const bool matches = signal == "yellow" && record_entry != approved.end() &&
                         applicable != dimension.end() && applicable->is_boolean() &&
                         !applicable->get<bool>() && kind != dimension.end() && kind->is_string() &&
                         kind->get_ref<const std::string&>() == record_entry->second;
    if (!matches) {
      throw std::logic_error(
          "Approved completion traffic does not match approved completion records");
    }
    matched.insert(id);
  }
  // Catches approved records that no dimension carries. With two records and a report marking only
  // one, matched has 1 entry and approved has 2, so this throws.
  if (matched.size() != approved.size()) {
    throw std::logic_error("Approved completion records and traffic provenance disagree");
  }

  nlohmann::ordered_json counts;
  // For a report with a green unmarked dimension, a yellow unmarked one and one approved
  // dimension, this gives drawing_proven_green 1 and approved_completion 1.
  counts["drawing_proven_green"] = drawing_proven_green;
  counts["approved_completion"] = matched.size();

  const PipelineOutputs& outputs = *record.outputs;
  nlohmann::ordered_json files;
  files["source_png"] = fileEntry(record, record.source_path, "source.png");
  files["step"] = fileEntry(record, outputs.step, "model.step");
  files["front_svg"] = fileEntry(record, outputs.front_svg, "front.svg");
  files["top_svg"] = fileEntry(record, outputs.top_svg, "top.svg");
  files["side_svg"] = fileEntry(record, outputs.side_svg, "side.svg");
  files["report_json"] = fileEntry(record, outputs.report_json, "report.json");
  files["traffic_json"] = fileEntry(record, record.traffic_path, "traffic.json");

  nlohmann::ordered_json body;
  body["schema_version"] = "ravo-local-result-v1";
  body["job_id"] = record.job_id;
  body["drawing_id"] = record.drawing_id;
  body["status"] = "completed";
  body["duration_ms"] = record.duration_ms;
  // Parsed into the sorted-key type, so its objects come out in byte order.
  body["traffic"] = traffic;
  body["provenance_counts"] = std::move(counts);
  body["files"] = std::move(files);
  return body;
}

HttpResponse handleJobResult(LocalService::Impl& service, std::string_view job_id) {
  const std::shared_ptr<JobRecord> record = findJob(service, job_id);
  if (!record) return jobNotFound();
  std::lock_guard lock(service.jobs_mutex);
  switch (record->status) {
    case JobStatus::queued:
    case JobStatus::running:
      // Queued and running jobs have no result yet. This check comes before any file is read.
      return makeErrorResponse(409, "Conflict", "job_not_complete",
                               "Local job has not reached a terminal state");
    case JobStatus::rejected:
      // A completion state that cannot be built is not answered here.
      return makeJsonResponse(200, "OK", rejectedJobResult(*record));
    case JobStatus::completed:
      break;
  }
  try {
    // Read and parse failures of the traffic report end up here as well, with their own text as
    // the message.
    return makeJsonResponse(200, "OK", buildJobResult(service, *record));
  } catch (const std::exception& error) {
    return makeErrorResponse(500, "Internal Server Error", "completed_result_invalid",
                             error.what());
  }
}

std::string artifactContentType(std::string_view artifact_name) {
  if (artifact_name == "source.png") return "image/png";
  if (artifact_name == "model.step") return "model/step";
  if (artifact_name == "front.svg" || artifact_name == "top.svg" || artifact_name == "side.svg") {
    return "image/svg+xml; charset=utf-8";
  }
  if (artifact_name == "report.json" || artifact_name == "traffic.json") {
    return "application/json; charset=utf-8";
  }
  return "application/octet-stream";
}

HttpResponse handleJobArtifact(LocalService::Impl& service, std::string_view job_id,
                               std::string_view artifact_name) {
  const std::shared_ptr<JobRecord> record = findJob(service, job_id);
  if (!record) return jobNotFound();
  // The path is copied out under the lock, so the file read further down happens without holding
  // the jobs lock.
  std::filesystem::path path;
  {
    std::lock_guard lock(service.jobs_mutex);
    // Outputs are checked as well as the status, because artifactPath dereferences them.
    if (record->status != JobStatus::completed || !record->outputs) {
      return makeErrorResponse(409, "Conflict", "artifact_not_ready",
                               "Local job artifacts are not available");
    }
    const std::optional<std::filesystem::path> found = artifactPath(*record, artifact_name);
    // Reached only for a completed job, so an unknown name on an unfinished job answers 409, not
    // 404.
    if (!found) {
      return makeErrorResponse(404, "Not Found", "artifact_not_found", "Artifact was not found");
    }
    path = *found;
  }
  try {
    HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.content_type = artifactContentType(artifact_name);
    response.body = readServiceFile(path);
    return response;
  } catch (const std::exception& error) {
    return makeErrorResponse(500, "Internal Server Error", "artifact_read_failed", error.what());
  }
}

// Reads only the configuration. No part of the request target is joined to a path, so any other
// target, such as "/../x", answers 404.
HttpResponse handleWebFile(const LocalService::Impl& service, std::string_view target) {
  // An empty web directory means the front end is switched off, and every web target answers 404.
  if (service.config.web_directory.empty()) {
    return makeErrorResponse(404, "Not Found", "web_ui_unavailable",
                             "Local web files are not configured");
  }
  std::string file;
  std::string content_type;
  if (target == "/" || target == "/index.html") {
    file = "index.html";
    content_type = "text/html; charset=utf-8";
  } else if (target == "/styles.css") {
    file = "styles.css";
    content_type = "text/css; charset=utf-8";
  } else if (target == "/app.js") {
    file = "app.js";
    content_type = "text/javascript; charset=utf-8";
  } else {
    return makeErrorResponse(404, "Not Found", "web_file_not_found", "Web file was not found");
  }
  try {
    HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.content_type = content_type;
    response.body = readServiceFile(service.config.web_directory / file);
    return response;
  } catch (const std::exception& error) {
    return makeErrorResponse(500, "Internal Server Error", "web_file_read_failed", error.what());
  }
}

}  // namespace ravo

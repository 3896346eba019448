/*
 * Rebuilds pilot job records from the root directory at startup. Each "pilot-NNNNNNNN" directory
 * with a state file is parsed, its exact key set and fields are checked, and the source, reader
 * evidence, review, candidates, reviewed graph and, for completed jobs, every output are hashed
 * again against the recorded digests. Interrupted statuses are rolled back so their stage runs
 * again. Any invalid job throws and ends the whole recovery, while directories without a state
 * file are skipped. The result holds every record, the pending and queued ones in name order, and
 * the highest job number recovered.
 */
#include "pilot/pilot_recovery.h"

#include <algorithm>
#include <array>
#include <map>
#include <stdexcept>
#include <string>
#include <system_error>

#include "intake/reader/sha256.h"
#include "pilot/pilot_files.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// The entry's status without following a link; empty when the entry
// vanished after the listing named it.
std::optional<fs::file_status> statusOf(const fs::path& path) {
  // The error-code form lets an entry that vanished between listing and query be skipped instead
  // of thrown.
  std::error_code error;
  // symlink_status does not follow links, so a link named like a job directory is not counted as
  // one.
  const fs::file_status status = fs::symlink_status(path, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return std::nullopt;
    throw fs::filesystem_error("Cannot query Z23-Arev job entry", path, error);
  }
  return status;
}

bool isStateFile(const fs::path& path) {
  std::error_code error;
  // Unlike statusOf, this follows links. Absence gives false; any other query error throws.
  const fs::file_status status = fs::status(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    throw fs::filesystem_error("Cannot query Z23-Arev job state", path, error);
  }
  return !error && fs::is_regular_file(status);
}

std::optional<double> optionalNumber(const json& value) {
  if (value.is_null()) return std::nullopt;
  // A non-numeric value throws nlohmann's type error here.
  return value.get<double>();
}

// Every one of these keys must be present, even when its value is null, and no others.
constexpr std::array<std::string_view, 18> kStateKeys = {"schema_version",
                                                         "job_id",
                                                         "drawing_id",
                                                         "source_filename",
                                                         "media_type",
                                                         "source_sha256",
                                                         "declared_dpi",
                                                         "binding_dpi",
                                                         "route",
                                                         "route_reason_codes",
                                                         "vector_units_verified",
                                                         "status",
                                                         "error",
                                                         "candidate_file",
                                                         "reader_evidence_tree_sha256",
                                                         "review_decision_id",
                                                         "files",
                                                         "artifact_sha256"};

void requireIdentity(const json& state, const std::string& name) {
  if (!hasExactKeys(state, kStateKeys) ||
      requireNonEmptyStringField(state, "schema_version", name) != "z23-arev-pilot-state-v1" ||
      state.at("job_id") != name) {
    fail("Persisted Z23-Arev job identity is invalid");
  }
}

void readRouteReasons(const json& codes, PilotRecord& record) {
  if (!codes.is_array()) fail("Persisted Z23-Arev route reasons are invalid");
  // Appends onto a fresh record, whose list starts empty; an empty array passes.
  for (const json& code : codes) {
    if (!code.is_string() || !isSafePilotId(code.get_ref<const std::string&>())) {
      fail("Persisted Z23-Arev route reason is invalid");
    }
    record.route_reason_codes.push_back(code.get<std::string>());
  }
}

void readError(const json& error, PilotRecord& record) {
  // Only rejected jobs call this; other statuses leave "error" unexamined.
  const bool readable = error.is_object() && error.contains("code") && error.contains("message") &&
                        error.at("code").is_string() && error.at("message").is_string();
  if (!readable) fail("Persisted Z23-Arev job fields are invalid");
  record.error_code = error.at("code").get<std::string>();
  record.error_message = error.at("message").get<std::string>();
}

bool statusBetween(PilotStatus status, PilotStatus first, PilotStatus last) {
  // Relies on numeric order; for example, awaiting_review to completed covers values 2 to 5.
  const auto value = static_cast<std::uint32_t>(status);
  return value >= static_cast<std::uint32_t>(first) && value <= static_cast<std::uint32_t>(last);
}

std::shared_ptr<PilotRecord> recoverJob(const fs::path& root, const std::string& name,
                                        const json& state) {
  requireIdentity(state, name);
  auto record = std::make_shared<PilotRecord>();
  record->job_id = name;
  record->drawing_id = requireNonEmptyStringField(state, "drawing_id", name);
  record->source_filename = requireNonEmptyStringField(state, "source_filename", name);
  record->media_type = requireNonEmptyStringField(state, "media_type", name);
  // Safe after requireIdentity confirmed the key set.
  const json& artifacts = state.at("artifact_sha256");
  if (!isSafePilotId(record->drawing_id) || !isPilotSourceFileName(record->source_filename) ||
      (record->media_type != "image/png" && record->media_type != "application/pdf") ||
      !artifacts.is_object()) {
    fail("Persisted Z23-Arev job fields are invalid");
  }
  // Paths are derived only after the file name is confirmed bare, so the source path sits directly
  // in job_dir.
  derivePilotPaths(*record, root);

  const std::string source_digest = requireNonEmptyStringField(state, "source_sha256", name);
  // The digest is compared as stored, with no hex check; a missing source counts as changed.
  if (!fs::is_regular_file(fs::status(record->source_path)) ||
      sha256File(record->source_path) != source_digest) {
    fail("Persisted Z23-Arev source identity changed");
  }

  record->declared_dpi = optionalNumber(state.at("declared_dpi"));
  // A null binding_dpi becomes 0, the record's "not yet set" value, while declared_dpi stays
  // empty.
  record->binding_dpi = optionalNumber(state.at("binding_dpi")).value_or(0.0);
  // A non-null route that is not a string throws a type error; the same holds for a non-boolean
  // vector_units_verified.
  if (!state.at("route").is_null()) record->route = state.at("route").get<std::string>();
  readRouteReasons(state.at("route_reason_codes"), *record);
  record->vector_units_verified = state.at("vector_units_verified").get<bool>();

  // The tree is checked only when an identity was recorded.
  if (!state.at("reader_evidence_tree_sha256").is_null()) {
    record->reader_evidence_tree_sha256 =
        requireNonEmptyStringField(state, "reader_evidence_tree_sha256", name);
    verifyReaderEvidenceTree(*record);
  }

  record->status = parsePilotStatus(requireNonEmptyStringField(state, "status", name));
  if (record->status == PilotStatus::rejected) readError(state.at("error"), *record);

  if (!state.at("review_decision_id").is_null()) {
    std::string decision = state.at("review_decision_id").get<std::string>();
    // Checked before the id becomes a file name under job_dir/review.
    if (!isSafePilotId(decision)) fail("Persisted Z23-Arev review identity is invalid");
    record->review_decision_id = std::move(decision);
    verifyPersistedArtifact(artifacts, "review", reviewRecordPath(*record), name);
  }

  if (!state.at("candidate_file").is_null()) {
    // Only the fixed name "candidates.json" is accepted.
    if (requireNonEmptyStringField(state, "candidate_file", name) != "candidates.json") {
      fail("Persisted Z23-Arev candidate path is invalid");
    }
    const fs::path candidates = candidatesPath(*record);
    verifyPersistedArtifact(artifacts, "candidates", candidates, name);
    // Parsed only after its hash matched.
    record->candidates = parseAgentReaderResponse(readPilotFile(candidates), candidates.string());
  }

  // Statuses from awaiting_review through completed need candidates and at least one route reason;
  // queued_model through completed also need a review decision. A completed job without a review
  // therefore fails.
  const bool reviewable =
      !statusBetween(record->status, PilotStatus::awaiting_review, PilotStatus::completed) ||
      (record->candidates && !record->route_reason_codes.empty());
  const bool reviewed =
      !statusBetween(record->status, PilotStatus::queued_model, PilotStatus::completed) ||
      record->review_decision_id.has_value();
  if (!reviewable || !reviewed) fail("Persisted Z23-Arev lifecycle evidence is incomplete");

  // The reviewed graph is checked whenever a review exists, whatever the status.
  if (record->review_decision_id) {
    verifyPersistedArtifact(artifacts, "reviewed_graph", record->reviewed_graph_path, name);
  }

  switch (record->status) {
    case PilotStatus::pending_analysis:
    case PilotStatus::analyzing:
      // An interrupted stage is rolled back so it is queued and run again: analyzing becomes
      // pending_analysis here, and modeling becomes queued_model below.
      record->status = PilotStatus::pending_analysis;
      break;
    case PilotStatus::queued_model:
    case PilotStatus::modeling:
      record->status = PilotStatus::queued_model;
      break;
    case PilotStatus::completed: {
      // The outputs are rebuilt from the fixed layout, and each of the seven completed files is
      // hashed again.
      record->model_outputs = pilotModelOutputs(*record);
      const PipelineOutputs& outputs = *record->model_outputs;
      verifyPersistedArtifact(artifacts, "step", outputs.step, name);
      verifyPersistedArtifact(artifacts, "front_svg", outputs.front_svg, name);
      verifyPersistedArtifact(artifacts, "top_svg", outputs.top_svg, name);
      verifyPersistedArtifact(artifacts, "side_svg", outputs.side_svg, name);
      verifyPersistedArtifact(artifacts, "report_json", outputs.report_json, name);
      verifyPersistedArtifact(artifacts, "traffic_json", record->traffic_path, name);
      verifyPersistedArtifact(artifacts, "evidence_bundle", record->evidence_bundle_path, name);
      break;
    }
    case PilotStatus::awaiting_review:
    // Nothing to redo; these jobs are recovered but not queued.
    case PilotStatus::rejected:
      break;
  }
  return record;
}

}  // namespace

RecoveredPilotJobs recoverPilotJobs(const fs::path& root) {
  // Sorted by name, so jobs are queued in the order they were taken in.
  std::map<std::string, std::uint64_t> directories;
  // Throws if the root cannot be listed.
  for (const fs::directory_entry& entry : fs::directory_iterator(root)) {
    const std::string name = entry.path().filename().string();
    // Names such as "pilot-1" or "notes" are ignored.
    const std::optional<std::uint64_t> number = parsePilotDirectoryName(name);
    if (!number) continue;
    const std::optional<fs::file_status> status = statusOf(entry.path());
    if (status && fs::is_directory(*status)) directories.emplace(name, *number);
  }

  RecoveredPilotJobs recovered;
  for (const auto& [name, number] : directories) {
    const fs::path state_path = root / name / "pilot_state.json";
    // A directory without a regular state file is skipped and does not raise last_job_number.
    if (!isStateFile(state_path)) continue;
    // Exceptions are on and comments are not ignored, so malformed state ends the whole recovery.
    const json state = json::parse(readPilotFile(state_path), nullptr, true, false);
    std::shared_ptr<PilotRecord> record = recoverJob(root, name, state);
    // Only these two statuses are queued, in directory name order.
    if (record->status == PilotStatus::pending_analysis ||
        record->status == PilotStatus::queued_model) {
      recovered.queue.push_back(record);
    }
    recovered.jobs.push_back(std::move(record));
    // Only jobs that were actually recovered count towards the highest number.
    recovered.last_job_number = std::max(recovered.last_job_number, number);
  }
  return recovered;
}

}  // namespace ravo

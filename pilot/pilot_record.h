#pragma once
// One pilot job as the pilot workflow keeps it in memory, and the fixed
// layout of its directory under the pilot root. A record held by the pilot
// service is read and written only under the pilot mutex; a worker stage
// works on its own copy. The record owns all its members and has no
// behaviour of its own.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/reader/agent_reader_response.h"
#include "pipeline/pipeline_driver.h"

namespace ravo {

// Numeric values are fixed; the names are the JSON "status" values.
enum class PilotStatus : std::uint32_t {
  pending_analysis = 0,
  analyzing = 1,
  awaiting_review = 2,
  queued_model = 3,
  modeling = 4,
  completed = 5,
  rejected = 6,
};

// std::logic_error "Unknown Z23-Arev pilot status" for a value outside the seven.
std::string_view pilotStatusName(PilotStatus status);

// Exact, case-sensitive; std::runtime_error "Persisted Z23-Arev status is
// invalid" for any other text.
PilotStatus parsePilotStatus(std::string_view text);

struct PilotRecord {
  std::string job_id;           // "pilot-" and the number, at least 8 digits
  std::string drawing_id;       // a safe pilot id
  std::string source_filename;  // bare name ending ".png" or ".pdf"
  std::string media_type;       // "image/png" or "application/pdf"
  std::filesystem::path job_dir;
  std::filesystem::path source_path;
  std::filesystem::path preview_path;  // the source itself for a PNG
  std::filesystem::path reviewed_graph_path;
  std::filesystem::path traffic_path;
  std::filesystem::path evidence_bundle_path;
  std::optional<double> declared_dpi;
  double binding_dpi = 0.0;  // 0: not yet set
  std::string route;         // empty: not yet routed
  std::vector<std::string> route_reason_codes;
  bool vector_units_verified = false;
  PilotStatus status = PilotStatus::pending_analysis;
  std::string error_code;
  std::string error_message;
  std::optional<AgentReaderResponse> candidates;
  std::optional<PipelineOutputs> model_outputs;
  std::optional<std::string> review_decision_id;
  std::optional<std::string> reader_evidence_tree_sha256;
};

// "pilot-" followed by the number, zero-padded to at least eight digits.
std::string formatPilotJobId(std::uint64_t number);

// The number of a directory name that is exactly "pilot-" and eight decimal
// digits with a value above 0; empty for every other name.
std::optional<std::uint64_t> parsePilotDirectoryName(std::string_view name);

// Sets job_dir (root / job_id) and every path derived from it; job_id,
// source_filename and media_type must be set.
void derivePilotPaths(PilotRecord& record, const std::filesystem::path& root);

std::filesystem::path candidatesPath(const PilotRecord& record);
std::filesystem::path readerEvidencePath(const PilotRecord& record);
// job_dir / "review" / (decision id + ".json"); std::logic_error "Z23-Arev
// review identity is unavailable" without a review decision id.
std::filesystem::path reviewRecordPath(const PilotRecord& record);

// The five model files under job_dir / "model", named after the reviewed graph.
PipelineOutputs pilotModelOutputs(const PilotRecord& record);

}  // namespace ravo

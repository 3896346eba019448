/*
 * Maps the status enum to and from its JSON names, formats and parses job directory names, and
 * derives the fixed file layout of a job directory. Every path is computed from the root, job_id,
 * source_filename and media_type alone, so recovery can rebuild them from persisted fields.
 */
#include "pilot/pilot_record.h"

#include <array>
#include <cstdio>
#include <stdexcept>

namespace ravo {
namespace {

// The index is the enum's numeric value, so this order must follow the enum's values.
constexpr std::array<std::string_view, 7> kStatusNames = {
    "pending_analysis", "analyzing", "awaiting_review", "queued_model",
    "modeling",         "completed", "rejected"};

}  // namespace

std::string_view pilotStatusName(PilotStatus status) {
  const auto index = static_cast<std::uint32_t>(status);
  // Catches values cast from outside the enum, such as 7.
  if (index >= kStatusNames.size()) throw std::logic_error("Unknown Z23-Arev pilot status");
  return kStatusNames[index];
}

PilotStatus parsePilotStatus(std::string_view text) {
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (kStatusNames[i] == text) return static_cast<PilotStatus>(i);
  }
  throw std::runtime_error("Persisted Z23-Arev status is invalid");
}

std::string formatPilotJobId(std::uint64_t number) {
  char digits[32];
  // Pads to eight digits and grows beyond that: 42 gives "pilot-00000042", 123456789 gives
  // "pilot-123456789". The 32-byte buffer holds any 20-digit uint64.
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(number));
  return std::string("pilot-") + digits;
}

std::optional<std::uint64_t> parsePilotDirectoryName(std::string_view name) {
  constexpr std::string_view kPrefix = "pilot-";
  // Only 14-character names pass, so "pilot-123456789" returns empty.
  if (name.size() != kPrefix.size() + 8 || !name.starts_with(kPrefix)) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : name.substr(kPrefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    // Eight digits top out at 99999999, so the number cannot overflow.
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // "pilot-00000000" is refused, so numbers start at 1.
  if (number == 0) return std::nullopt;
  return number;
}

void derivePilotPaths(PilotRecord& record, const std::filesystem::path& root) {
  record.job_dir = root / record.job_id;
  record.source_path = record.job_dir / record.source_filename;
  // A PNG source serves as its own preview; a PDF gets a separate preview.png.
  record.preview_path =
      record.media_type == "image/png" ? record.source_path : record.job_dir / "preview.png";
  record.reviewed_graph_path = record.job_dir / "reviewed_graph.json";
  record.traffic_path = record.job_dir / "pilot_traffic.json";
  record.evidence_bundle_path = record.job_dir / "evidence_bundle.tar";
}

std::filesystem::path candidatesPath(const PilotRecord& record) {
  return record.job_dir / "candidates.json";
}

std::filesystem::path readerEvidencePath(const PilotRecord& record) {
  return record.job_dir / "reader_evidence";
}

std::filesystem::path reviewRecordPath(const PilotRecord& record) {
  if (!record.review_decision_id) {
    throw std::logic_error("Z23-Arev review identity is unavailable");
  }
  // The decision id becomes a file name; recovery checks it as a safe pilot id before building
  // this path.
  return record.job_dir / "review" / (*record.review_decision_id + ".json");
}

PipelineOutputs pilotModelOutputs(const PilotRecord& record) {
  const std::filesystem::path model = record.job_dir / "model";
  PipelineOutputs outputs;
  // The names are fixed, not taken from the graph file at run time.
  outputs.step = model / "reviewed_graph.step";
  outputs.front_svg = model / "reviewed_graph_front.svg";
  outputs.top_svg = model / "reviewed_graph_top.svg";
  outputs.side_svg = model / "reviewed_graph_side.svg";
  outputs.report_json = model / "reviewed_graph_report.json";
  return outputs;
}

}  // namespace ravo

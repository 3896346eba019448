/*
 * Builds and writes the completion-provenance stamp of a rerun. completionProvenanceBlock checks
 * the drawing-proven ids and the approved records, then assembles the block. stepProvenanceComment
 * turns that block into a STEP comment whose JSON cannot close the comment early.
 * writeCompletionProvenance runs both, merges the block into the parsed report and inserts the
 * comment before the STEP terminator. It does all parsing and checking before writing either file,
 * with the STEP read and write held under stepMutex().
 */
#include "completion/completion_provenance.h"

#include <mutex>
#include <set>
#include <stdexcept>

#include "completion/completion_artifacts.h"
#include "occt/occt_boundary.h"

namespace ravo {
namespace {

constexpr std::string_view kStepTerminator = "END-ISO-10303-21;";

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Exactly these three provenances may accompany an approved record; any other text is refused.
bool isApprovedProvenance(std::string_view provenance) {
  return provenance == "user_input" || provenance == "approved_deterministic_suggestion" ||
         provenance == "approved_conflict_preference";
}

}  // namespace

nlohmann::ordered_json completionProvenanceBlock(
    const std::vector<CompletionRecord>& records,
    const std::vector<std::string>& drawing_proven_ids) {
  // The sets hold views into the caller's strings, which outlive this call. A false second from
  // insert means the id was already seen.
  std::set<std::string_view> proven;
  for (const std::string& id : drawing_proven_ids) {
    if (id.empty()) refuse("Drawing-proven constraint id must not be empty");
    if (!proven.insert(id).second) refuse("Drawing-proven constraint ids must be unique");
  }

  std::set<std::string_view> approved;
  nlohmann::ordered_json approved_records = nlohmann::ordered_json::array();
  for (const CompletionRecord& record : records) {
    // Records of any other status are skipped whole: their ids are neither checked for duplicates
    // nor emitted.
    if (record.status != "approved_completion") continue;
    if (!record.approved_constraint_id || record.approved_constraint_id->empty()) {
      refuse("Approved completion record must identify its target constraint");
    }
    if (!isApprovedProvenance(record.provenance)) {
      refuse("Approved completion record has unknown provenance");
    }
    if (!approved.insert(*record.approved_constraint_id).second) {
      refuse("Approved completion target constraint ids must be unique");
    }
    approved_records.push_back(completionRecordToJson(record));
  }
  // The overlap test runs only after every record has passed its own checks, which fixes the order
  // in which faults are reported.
  for (std::string_view id : proven) {
    if (approved.count(id) != 0) {
      refuse("Drawing-proven constraint ids cannot overlap approved completion targets");
    }
  }

  nlohmann::ordered_json block;
  block["schema_version"] = "m19-completion-provenance-v1";
  // The counts are sizes of the emitted arrays, so they always match the arrays beside them.
  block["drawing_proven_green"] = drawing_proven_ids.size();
  block["drawing_proven_constraints"] = drawing_proven_ids;
  block["approved_completion"] = approved_records.size();
  block["records"] = std::move(approved_records);
  return block;
}

std::string stepProvenanceComment(const nlohmann::ordered_json& block) {
  const std::string json = block.dump();
  std::string escaped;
  escaped.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    escaped += json[i];
    // Outside strings JSON has no '*', so every "*/" lies inside a string,
    // where "\/" reads back as '/'.
    if (json[i] == '*' && i + 1 < json.size() && json[i + 1] == '/') escaped += '\\';
  }
  return "/* RAVO_M19_PROVENANCE " + escaped + " */\n";
}

void writeCompletionProvenance(const PipelineOutputs& outputs,
                               const std::vector<CompletionRecord>& records,
                               const std::vector<std::string>& drawing_proven_ids) {
  const nlohmann::ordered_json block = completionProvenanceBlock(records, drawing_proven_ids);

  // No callback, exceptions on, comments not allowed: malformed report text throws the library's
  // parse error before anything is written.
  nlohmann::ordered_json report = nlohmann::ordered_json::parse(
      readCompletionArtifact(outputs.report_json), nullptr, true, false);
  // A report that is not an object (nor null) raises the library's type error here.
  report["completion_provenance"] = block;
  const std::string report_text = report.dump(2) + "\n";

  // The STEP file is amended under the STEP mutex like every other STEP
  // write; it is read and checked before the report is written, so a refused
  // stamp changes neither file.
  std::lock_guard lock(stepMutex());
  std::string step = readCompletionArtifact(outputs.step);
  const std::size_t terminator =
      step.size() < kStepTerminator.size() ? std::string::npos : step.rfind(kStepTerminator);
  if (terminator == std::string::npos) {
    throw std::runtime_error("STEP terminator is missing for provenance");
  }
  // Inserting at the terminator's offset keeps the terminator as the file's last statement, with
  // the comment line right before it.
  step.insert(terminator, stepProvenanceComment(block));

  // The report is written first, so a failing STEP write leaves the report stamped and the STEP
  // file unchanged.
  writeCompletionArtifact(outputs.report_json, report_text);
  writeCompletionArtifact(outputs.step, step);
}

}  // namespace ravo

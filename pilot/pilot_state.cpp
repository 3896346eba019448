/*
 * Builds and saves the JSON form of one pilot record. pilotStateJson copies the record's fields in
 * a fixed key order, turning absent or empty values into null. It rehashes the source file and,
 * through artifactSha256Json, each artifact that exists, every time it runs. persistPilotState is
 * the only writer: it serialises the state and hands the text to replacePilotFileAtomically, so
 * the digests always reflect the files at the moment of the write.
 */
#include "pilot/pilot_state.h"

#include "intake/reader/sha256.h"
#include "pilot/pilot_files.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

// Maps an empty optional to JSON null rather than omitting the key, so every state document has
// the same set of keys.
nlohmann::ordered_json optionalText(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// ordered_json keeps insertion order. The keys therefore always come out as candidates, review,
// reviewed_graph and then the seven model files, which is the order readers of the state see.
nlohmann::ordered_json artifactSha256Json(const PilotRecord& record) {
  nlohmann::ordered_json artifacts = nlohmann::ordered_json::object();
  if (record.candidates) artifacts["candidates"] = sha256File(candidatesPath(record));
  if (record.review_decision_id) artifacts["review"] = sha256File(reviewRecordPath(record));
  // This is the only entry gated on the file itself rather than a record field. fs::status reports
  // a missing path as not_found, so a job that has no reviewed graph yet simply lacks the key.
  if (fs::is_regular_file(fs::status(record.reviewed_graph_path))) {
    artifacts["reviewed_graph"] = sha256File(record.reviewed_graph_path);
  }
  if (record.model_outputs) {
    const PipelineOutputs& outputs = *record.model_outputs;
    artifacts["step"] = sha256File(outputs.step);
    artifacts["front_svg"] = sha256File(outputs.front_svg);
    artifacts["top_svg"] = sha256File(outputs.top_svg);
    artifacts["side_svg"] = sha256File(outputs.side_svg);
    artifacts["report_json"] = sha256File(outputs.report_json);
    // The traffic file and the evidence bundle are hashed whenever model outputs exist. A record
    // with outputs but a missing traffic or bundle file makes sha256File fail, and that failure
    // propagates out of the write.
    artifacts["traffic_json"] = sha256File(record.traffic_path);
    artifacts["evidence_bundle"] = sha256File(record.evidence_bundle_path);
  }
  return artifacts;
}

nlohmann::ordered_json pilotStateJson(const PilotRecord& record) {
  nlohmann::ordered_json state;
  state["schema_version"] = "z23-arev-pilot-state-v1";
  state["job_id"] = record.job_id;
  state["drawing_id"] = record.drawing_id;
  state["source_filename"] = record.source_filename;
  state["media_type"] = record.media_type;
  // Recomputed on every persist, so a source file changed or removed on disk changes the digest or
  // makes the write fail.
  state["source_sha256"] = sha256File(record.source_path);
  state["declared_dpi"] = record.declared_dpi ? nlohmann::ordered_json(*record.declared_dpi)
                                              : nlohmann::ordered_json(nullptr);
  // A binding DPI of zero or below counts as unset. For example, 0.0 gives null, while 300.0 is
  // written as 300.0.
  state["binding_dpi"] = record.binding_dpi > 0.0 ? nlohmann::ordered_json(record.binding_dpi)
                                                  : nlohmann::ordered_json(nullptr);
  state["route"] =
      record.route.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(record.route);
  state["route_reason_codes"] = record.route_reason_codes;
  state["vector_units_verified"] = record.vector_units_verified;
  state["status"] = std::string(pilotStatusName(record.status));
  // The error object is written only for rejected jobs. Any leftover error_code on another status
  // is written as null.
  if (record.status == PilotStatus::rejected) {
    state["error"] = {{"code", record.error_code}, {"message", record.error_message}};
  } else {
    state["error"] = nullptr;
  }
  state["candidate_file"] = record.candidates ? nlohmann::ordered_json("candidates.json")
                                              : nlohmann::ordered_json(nullptr);
  state["reader_evidence_tree_sha256"] = optionalText(record.reader_evidence_tree_sha256);
  state["review_decision_id"] = optionalText(record.review_decision_id);
  if (record.model_outputs) {
    const PipelineOutputs& outputs = *record.model_outputs;
    nlohmann::ordered_json files;
    // Only base names are stored, for example "reviewed_graph.step". A reader must resolve them
    // against the job directory and its model folder.
    files["step"] = outputs.step.filename().string();
    files["front_svg"] = outputs.front_svg.filename().string();
    files["top_svg"] = outputs.top_svg.filename().string();
    files["side_svg"] = outputs.side_svg.filename().string();
    files["report_json"] = outputs.report_json.filename().string();
    files["traffic_json"] = record.traffic_path.filename().string();
    files["evidence_bundle"] = record.evidence_bundle_path.filename().string();
    state["files"] = std::move(files);
  } else {
    state["files"] = nullptr;
  }
  state["artifact_sha256"] = artifactSha256Json(record);
  return state;
}

void persistPilotState(const PilotRecord& record) {
  // dump(2) plus a trailing newline gives the exact bytes the tests compare against
  // expected.dump(2) + "\n".
  replacePilotFileAtomically(record.job_dir / "pilot_state.json",
                             pilotStateJson(record).dump(2) + "\n");
}

}  // namespace ravo

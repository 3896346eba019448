/*
 * Builds the JSON a client receives for a job and classifies rejection messages into error codes.
 * pilotStatusJson assembles the "z23-arev-pilot-status-v1" body from the record. It embeds the
 * candidate readings through candidateSetJson and derives every file URL from one
 * "/api/pilot/jobs/<job_id>" base. It exposes no file system paths.
 */
#include "pilot/pilot_status.h"

namespace ravo {

nlohmann::ordered_json candidateSetJson(const AgentReaderResponse& response) {
  return agentReaderResponseJson(response);
}

nlohmann::ordered_json pilotStatusJson(const PilotRecord& record) {
  // Every URL below shares this prefix. For job "pilot-00000001", the STEP file is served as
  // "/api/pilot/jobs/pilot-00000001/files/model.step".
  const std::string base = "/api/pilot/jobs/" + record.job_id;
  nlohmann::ordered_json body;
  body["schema_version"] = "z23-arev-pilot-status-v1";
  body["job_id"] = record.job_id;
  body["drawing_id"] = record.drawing_id;
  body["status"] = std::string(pilotStatusName(record.status));
  body["route"] =
      record.route.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(record.route);
  body["route_reason_codes"] = record.route_reason_codes;
  // These two flags are constants. Every status body reports the job as on hold and never directly
  // green, whatever its status.
  body["hold"] = true;
  body["direct_model_green"] = false;
  body["reader_evidence_tree_sha256"] =
      record.reader_evidence_tree_sha256
          ? nlohmann::ordered_json(*record.reader_evidence_tree_sha256)
          : nlohmann::ordered_json(nullptr);
  // The whole candidate set document is built and only its "readings" array is kept. A job without
  // candidates gets null.
  body["candidates"] = record.candidates ? candidateSetJson(*record.candidates)["readings"]
                                         : nlohmann::ordered_json(nullptr);
  if (record.status == PilotStatus::rejected) {
    body["error"] = {{"code", record.error_code}, {"message", record.error_message}};
  } else {
    body["error"] = nullptr;
  }
  // Source, preview and review URLs appear for every job, while the "files" object below exists
  // only once model outputs do.
  body["source_url"] = base + "/files/source";
  body["preview_url"] = base + "/files/preview.png";
  body["review_url"] = base + "/review";
  if (record.model_outputs) {
    nlohmann::ordered_json files;
    files["source"] = base + "/files/source";
    files["preview_png"] = base + "/files/preview.png";
    files["step"] = base + "/files/model.step";
    files["front_svg"] = base + "/files/front.svg";
    files["top_svg"] = base + "/files/top.svg";
    files["side_svg"] = base + "/files/side.svg";
    files["report_json"] = base + "/files/report.json";
    files["traffic_json"] = base + "/files/traffic.json";
    files["evidence_bundle"] = base + "/files/evidence.tar";
    body["files"] = std::move(files);
  } else {
    body["files"] = nullptr;
  }
  return body;
}

std::string classifyPilotError(std::string_view message) {
  const auto holds = [message](std::string_view word) {
    return message.find(word) != std::string_view::npos;
  };
  // The checks run in order and the first match wins. "PDF source reading failed" gives
  // "reading_not_bindable", and "bad PDF" gives "source_not_supported". Because matching is
  // case-sensitive, "pdf" alone gives "pilot_processing_failed".
  if (holds("candidate") || holds("reading") || holds("binding")) return "reading_not_bindable";
  if (holds("PDF") || holds("source")) return "source_not_supported";
  return "pilot_processing_failed";
}

}  // namespace ravo

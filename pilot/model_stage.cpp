/*
 * Turns a reviewed dimension graph into model files and marks them as pilot holds. runModelStage
 * verifies the reader evidence, runs the graph pipeline into job_dir/model, writes the traffic
 * JSON from the reviewed graph file, records the outputs, stamps the STEP file and the report, and
 * writes the evidence bundle last. Stamping comes before the bundle, so the bundle hashes the
 * stamped bytes. The traffic and stamping helpers are plain steps that can also be called on their
 * own.
 */
#include "pilot/model_stage.h"

#include <mutex>
#include <stdexcept>
#include <string_view>

#include "graph/graph_reader.h"
#include "occt/occt_boundary.h"
#include "pilot/evidence_bundle.h"
#include "pilot/pilot_files.h"
#include "pipeline/pipeline_driver.h"

namespace ravo {
namespace {

// Matched byte for byte, so any change in the writer's spacing or text makes stampStepHold throw.
constexpr std::string_view kWriterDescription = "FILE_DESCRIPTION(('Open CASCADE Model'),'2;1');";
// Only the description text differs from the writer's record; the second field '2;1' is kept.
constexpr std::string_view kHoldDescription =
    "FILE_DESCRIPTION(('RAVO Z23-AREV PILOT/HOLD - NOT FOR PRODUCTION'),'2;1');";

}  // namespace

nlohmann::ordered_json pilotTrafficJson(const std::string& drawing_id,
                                        const DimensionGraph& graph) {
  // A graph without constraints yields "dimensions": [].
  nlohmann::ordered_json dimensions = nlohmann::ordered_json::array();
  for (const GraphConstraint& constraint : graph.constraints) {
    nlohmann::ordered_json dimension;
    dimension["constraint_id"] = constraint.id;
    dimension["value"] = constraint.value;
    dimension["signal"] = "yellow";
    // The fixed 1.0 is paired with confidence_applicable false, so it is not a measured value.
    dimension["confidence"] = 1.0;
    dimension["confidence_applicable"] = false;
    dimension["validated"] = true;
    dimension["provenance"] = "operator_confirmed_local_pilot";
    dimension["reason"] =
        "Operator-confirmed pilot value is construction-eligible but never drawing-proven green";
    const SourceBox& box = constraint.source_bbox;
    // Written as the four-element array [x, y, width, height].
    dimension["source_bbox"] = {box.x, box.y, box.width, box.height};
    dimensions.push_back(std::move(dimension));
  }
  nlohmann::ordered_json traffic;
  traffic["schema_version"] = "z23-arev-traffic-v1";
  traffic["drawing_id"] = drawing_id;
  // "overall" is yellow whatever the dimensions are, even when there are none.
  traffic["overall"] = "yellow";
  traffic["hold"] = true;
  traffic["direct_model_green"] = false;
  traffic["dimensions"] = std::move(dimensions);
  traffic["errors"] = nlohmann::ordered_json::array();
  return traffic;
}

void stampStepHold(const std::filesystem::path& step_path) {
  // The STEP writer's later amendments share its lock, so no other write or
  // read of a STEP file runs while this one is read and replaced.
  std::lock_guard<std::mutex> lock(stepMutex());
  std::string text = readPilotFile(step_path);
  // The second search starts past the first match, so the test demands exactly one writer record.
  // The hold check refuses a file already stamped rather than stamping it twice.
  const std::size_t first = text.find(kWriterDescription);
  if (first == std::string::npos ||
      text.find(kWriterDescription, first + kWriterDescription.size()) != std::string::npos ||
      text.find(kHoldDescription) != std::string::npos) {
    throw std::runtime_error("Z23-Arev STEP release-state header is missing or ambiguous");
  }
  // The two records differ in length, so the bytes after the record shift; none of them change.
  text.replace(first, kWriterDescription.size(), kHoldDescription);
  // This happens while the lock is still held, so the read and the replace form one step for other
  // STEP users.
  replacePilotFileAtomically(step_path, text);
}

void stampReportHold(const std::filesystem::path& report_path, const std::string& decision_id) {
  nlohmann::ordered_json report;
  try {
    // A read failure from readPilotFile and a parse error, with comments not ignored, are both
    // rewrapped under the same prefix.
    report = nlohmann::ordered_json::parse(readPilotFile(report_path), nullptr, true, false);
  } catch (const std::exception& error) {
    throw std::runtime_error(std::string("Z23-Arev cannot stamp its output report: ") +
                             error.what());
  }
  // An existing "pilot_release" means the report was already stamped, so each report is stamped at
  // most once.
  if (!report.is_object() || report.contains("pilot_release")) {
    throw std::runtime_error("Z23-Arev output report cannot be stamped safely");
  }
  nlohmann::ordered_json release;
  release["schema_version"] = "z23-arev-output-hold-v1";
  release["release_state"] = "PILOT/HOLD";
  release["production_approved"] = false;
  release["independent_ground_truth"] = false;
  release["operator_review_decision_id"] = decision_id;
  // ordered_json appends the new key after the report's existing ones.
  report["pilot_release"] = std::move(release);
  replacePilotFileAtomically(report_path, report.dump(2) + "\n");
}

void runModelStage(PilotRecord& record) {
  // Checked before the pipeline runs, so a changed reader evidence tree stops the stage before any
  // model file is written.
  verifyReaderEvidenceTree(record);
  const PipelineResult result =
      runGraphPipeline(record.reviewed_graph_path, record.job_dir / "model");
  // The traffic report is built from the graph file on disk, read again after the pipeline.
  const DimensionGraph graph = readDimensionGraphFile(record.reviewed_graph_path);
  writePilotFile(record.traffic_path, pilotTrafficJson(record.drawing_id, graph).dump(2) + "\n");
  // Recorded before the review check, so a throw on the next line still leaves model_outputs set
  // on the copy.
  record.model_outputs = result.outputs;
  if (!record.review_decision_id) {
    throw std::runtime_error("Z23-Arev cannot stamp outputs without review provenance");
  }
  stampStepHold(result.outputs.step);
  stampReportHold(result.outputs.report_json, *record.review_decision_id);
  writeEvidenceBundle(record);
}

}  // namespace ravo

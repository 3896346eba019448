/*
 * Builds the per-drawing traffic report as ordered JSON and adjusts it afterwards.
 * buildTrafficReport rates each graph constraint green or yellow and sets overall to yellow if any
 * is yellow. applyApprovedCompletionProvenance then marks one dimension, found through
 * findTrafficDimension, as a user-approved yellow. greenConstraintIds reads the green ids back,
 * and trafficReportPath names the report file after the graph file.
 */
#include "service/traffic_report.h"

#include <stdexcept>

namespace ravo {

nlohmann::ordered_json buildTrafficReport(std::string_view drawing_id, const DimensionGraph& graph,
                                          bool from_graph) {
  std::string overall = "green";
  nlohmann::ordered_json dimensions = nlohmann::ordered_json::array();
  for (const GraphConstraint& constraint : graph.constraints) {
    // Written so that a NaN confidence is never green.
    const bool green = from_graph && constraint.confidence >= 0.8;
    // A reader source takes the reader reason whatever its confidence, and a graph source takes
    // the high or low confidence reason.
    const char* reason =
        !from_graph ? "Reader-provider value lacks independent source verification and requires "
                      "review"
        : green     ? "DimensionGraph source confidence is at least 0.8 and the model validated"
                    : "DimensionGraph source confidence is below 0.8 and requires review";
    // One non-green dimension makes the report yellow. An empty graph stays green.
    if (!green) overall = "yellow";

    nlohmann::ordered_json dimension;
    dimension["constraint_id"] = constraint.id;
    dimension["value"] = constraint.value;
    dimension["signal"] = green ? "green" : "yellow";
    dimension["confidence"] = constraint.confidence;
    dimension["confidence_applicable"] = true;
    dimension["validated"] = true;
    dimension["reason"] = reason;
    const SourceBox& box = constraint.source_bbox;
    // The box is written as an array in the order x, y, width, height.
    dimension["source_bbox"] = nlohmann::ordered_json::array({box.x, box.y, box.width, box.height});
    if (constraint.display_name) dimension["display_name"] = *constraint.display_name;
    dimensions.push_back(std::move(dimension));
  }

  nlohmann::ordered_json report;
  // Insertion order fixes the key order of the written document.
  report["schema_version"] = "ravo-local-traffic-v1";
  report["drawing_id"] = std::string(drawing_id);
  report["overall"] = overall;
  report["deterministic_validation_passed"] = true;
  report["dimensions"] = std::move(dimensions);
  report["errors"] = nlohmann::ordered_json::array();
  return report;
}

nlohmann::ordered_json::iterator findTrafficDimension(nlohmann::ordered_json& dimensions,
                                                      std::string_view constraint_id) {
  // This is a linear scan from the front that returns the first entry whose constraint_id is a
  // string equal to the argument. Entries without such a field are skipped, and end() means no
  // match.
  for (auto it = dimensions.begin(); it != dimensions.end(); ++it) {
    const auto id = it->find("constraint_id");
    if (id != it->end() && id->is_string() && id->get_ref<const std::string&>() == constraint_id) {
      return it;
    }
  }
  return dimensions.end();
}

void applyApprovedCompletionProvenance(nlohmann::ordered_json& traffic,
                                       const CompletionRecord& record) {
  // Any other status leaves the report untouched. All checks that can throw run before the first
  // change, so a refused record never leaves the report half-edited.
  if (record.status != "approved_completion") return;
  const std::string& provenance = record.provenance;
  if (provenance != "user_input" && provenance != "approved_deterministic_suggestion" &&
      provenance != "approved_conflict_preference") {
    throw std::runtime_error("Approved completion has unknown provenance");
  }
  if (!record.approved_constraint_id) {
    throw std::runtime_error("Approved completion has no target constraint id");
  }
  nlohmann::ordered_json& dimensions = traffic["dimensions"];
  const auto dimension = findTrafficDimension(dimensions, *record.approved_constraint_id);
  if (dimension == dimensions.end()) {
    throw std::runtime_error("Approved completion is missing from the rerun traffic report");
  }
  (*dimension)["signal"] = "yellow";
  (*dimension)["provenance_status"] = "approved_completion";
  (*dimension)["provenance_kind"] = provenance;
  (*dimension)["confidence_applicable"] = false;
  (*dimension)["reason"] =
      provenance == "approved_conflict_preference"
          ? "User-approved conflict selection is valid for construction but is not "
            "drawing-proven green"
          : "User-approved completion is valid for construction but is not drawing-proven green";
  // One approved completion is enough to make the whole report yellow.
  traffic["overall"] = "yellow";
}

std::vector<std::string> greenConstraintIds(const nlohmann::ordered_json& traffic) {
  std::vector<std::string> ids;
  // at() throws if the report or any dimension lacks the expected key, instead of silently
  // skipping it.
  for (const nlohmann::ordered_json& dimension : traffic.at("dimensions")) {
    if (dimension.at("signal") == "green") ids.push_back(dimension.at("constraint_id"));
  }
  return ids;
}

std::filesystem::path trafficReportPath(const std::filesystem::path& directory,
                                        const std::string& graph_filename) {
  // stem() drops only the last extension, so "part.v2.json" in "/jobs/job-1" becomes
  // "/jobs/job-1/part.v2_traffic.json".
  return directory / (std::filesystem::path(graph_filename).stem().string() + "_traffic.json");
}

}  // namespace ravo

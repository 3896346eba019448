/*
 * Compares the holes of a built model with the cylinders measured from the STEP read-back, and
 * writes the run report as ordered JSON. checkStepRoundTripHoles gives each hole its own cylinder.
 * holesJson then looks each hole up again and takes the first matching cylinder, whose measured
 * centre and diameter go into the report. The driver runs the check first, so a hole the report
 * cannot find has already stopped the run.
 */
#include "pipeline/pipeline_report.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "platform/files.h"

namespace ravo {
namespace {

constexpr double kRoundTripTolerance = 1e-6;

// x, y and radius must each be within 1e-6. A hole of radius 3 matches a cylinder of radius
// 3.0000005 but not one of 3.000002.
bool matchesHole(const MeasuredCylinder& cylinder, const HoleRecord& hole) {
  return std::abs(cylinder.x - hole.x) <= kRoundTripTolerance &&
         std::abs(cylinder.y - hole.y) <= kRoundTripTolerance &&
         std::abs(cylinder.radius - hole.radius) <= kRoundTripTolerance;
}

[[noreturn]] void throwLostHole(const HoleRecord& hole) {
  throw std::runtime_error("STEP round trip lost cylindrical hole '" + hole.entity_id + "'");
}

nlohmann::ordered_json stringArray(const std::vector<std::string>& items) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::string& item : items) array.push_back(item);
  return array;
}

// Keeps the model's hole order and entity ids. Claiming is not repeated here, so two equal holes
// may report the same cylinder.
nlohmann::ordered_json holesJson(const ModelMeasurement& measurement,
                                 const std::vector<HoleRecord>& holes) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const HoleRecord& hole : holes) {
    const MeasuredCylinder* match = nullptr;
    for (const MeasuredCylinder& cylinder : measurement.cylinders) {
      if (matchesHole(cylinder, hole)) {
        match = &cylinder;
        break;
      }
    }
    if (match == nullptr) throwLostHole(hole);
    nlohmann::ordered_json entry;
    entry["entity_id"] = hole.entity_id;
    entry["center"] = nlohmann::ordered_json::array({match->x, match->y});
    // The diameter is twice the measured radius, not the value from the drawing.
    entry["diameter"] = 2.0 * match->radius;
    array.push_back(std::move(entry));
  }
  return array;
}

}  // namespace

void checkStepRoundTripHoles(const ModelMeasurement& measurement,
                             const std::vector<HoleRecord>& holes) {
  // claimed stops two holes from counting the same cylinder: two equal holes with only one
  // matching cylinder fail on the second hole.
  std::vector<bool> claimed(measurement.cylinders.size(), false);
  for (const HoleRecord& hole : holes) {
    bool found = false;
    for (std::size_t i = 0; i < measurement.cylinders.size(); ++i) {
      if (!claimed[i] && matchesHole(measurement.cylinders[i], hole)) {
        claimed[i] = true;
        found = true;
        break;
      }
    }
    if (!found) throwLostHole(hole);
  }
}

void writePipelineReport(const std::filesystem::path& graph_path, const DimensionGraph& graph,
                         const BuiltModel& model, const ConstraintAnalysis& analysis,
                         const ModelMeasurement& measurement, const PipelineOutputs& outputs) {
  // Built first, so a lost hole throws before anything is written.
  nlohmann::ordered_json holes = holesJson(measurement, model.holes);

  nlohmann::ordered_json solver;
  solver["engine"] = "PlaneSolve 1.1.1";
  solver["degrees_of_freedom"] = analysis.degrees_of_freedom;
  solver["missing_dimensions"] = stringArray(analysis.missing_dimensions);
  solver["conflicting_constraints"] = stringArray(analysis.conflicting_constraints);
  solver["redundant_constraints"] = stringArray(analysis.redundant_constraints);

  nlohmann::ordered_json bounds;
  bounds["min"] =
      nlohmann::ordered_json::array({measurement.xmin, measurement.ymin, measurement.zmin});
  bounds["max"] =
      nlohmann::ordered_json::array({measurement.xmax, measurement.ymax, measurement.zmax});

  // ordered_json keeps keys in insertion order, so the file lists them as they are set here.
  nlohmann::ordered_json modelJson;
  modelJson["construction"] = model.construction;
  modelJson["bounds"] = std::move(bounds);
  modelJson["holes"] = std::move(holes);

  nlohmann::ordered_json outputNames;
  // Only file names are stored, without the directory.
  outputNames["step"] = outputs.step.filename().string();
  outputNames["front_svg"] = outputs.front_svg.filename().string();
  outputNames["top_svg"] = outputs.top_svg.filename().string();
  outputNames["side_svg"] = outputs.side_svg.filename().string();

  nlohmann::ordered_json report;
  report["schema_version"] = "m2";
  report["result"] = "success";
  report["input_graph"] = graph_path.filename().string();
  report["units"] = graph.units;
  report["part_class"] = std::string(partClassName(graph.part_class));
  report["solver"] = std::move(solver);
  report["model"] = std::move(modelJson);
  report["outputs"] = std::move(outputNames);
  // Dump before opening, so that a name the JSON library refuses (invalid
  // UTF-8) fails without truncating an earlier report.
  const std::string text = report.dump(2) + "\n";

  const std::string path = outputs.report_json.string();
  platform::writeWholeFile(
      outputs.report_json, text,
      {"Cannot write report file: " + path, "Failed while writing report file: " + path});
}

}  // namespace ravo

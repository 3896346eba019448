#pragma once
// The second stage of a pilot job: the reviewed graph through the model
// pipeline into job_dir / "model", the pilot traffic report, the PILOT/HOLD
// marks on the STEP file and the report, and the evidence bundle. Runs on
// the pilot worker's private copy of the record without the pilot mutex and
// writes only inside that job's directory. Files written before a failure
// stay where they are.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "graph/dimension_graph.h"
#include "pilot/pilot_record.h"

namespace ravo {

// Sets the copy's model_outputs and evidence_bundle_path. Failures keep
// their own messages; the stage's own are std::runtime_error "Z23-Arev
// cannot stamp outputs without review provenance" and those of the
// stamping and bundle functions.
void runModelStage(PilotRecord& record);

// "z23-arev-traffic-v1": every constraint of the graph, in graph order, as a
// yellow, operator-confirmed dimension with confidence 1.
nlohmann::ordered_json pilotTrafficJson(const std::string& drawing_id, const DimensionGraph& graph);

// Replaces the STEP writer's description record by the PILOT/HOLD one; every
// other byte stays. std::runtime_error "Z23-Arev STEP release-state header
// is missing or ambiguous" unless the file holds the writer's record exactly
// once and no PILOT/HOLD record. Takes the process-wide STEP mutex itself
// (callers must not hold it); the file is replaced atomically.
void stampStepHold(const std::filesystem::path& step_path);

// Appends the "pilot_release" object to the report, keeping its keys in
// their order, and replaces the file atomically. std::runtime_error
// "Z23-Arev cannot stamp its output report: <why>" when it cannot be read or
// parsed, "Z23-Arev output report cannot be stamped safely" when it is not
// an object or already has "pilot_release".
void stampReportHold(const std::filesystem::path& report_path, const std::string& decision_id);

}  // namespace ravo

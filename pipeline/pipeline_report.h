#pragma once
// The run report "<stem>_report.json" and the STEP round-trip hole check that
// it relies on. Both are stateless.

#include <filesystem>
#include <vector>

#include "graph/dimension_graph.h"
#include "pipeline/constraint_analysis.h"
#include "pipeline/measurement.h"
#include "pipeline/model_builder.h"
#include "pipeline/pipeline_driver.h"

namespace ravo {

// Every hole, in model order, must claim its own read-back cylinder (first
// unclaimed one within 1e-6 in x, y and radius); otherwise std::runtime_error
// "STEP round trip lost cylindrical hole '<entity_id>'". Spare cylinders are
// allowed.
void checkStepRoundTripHoles(const ModelMeasurement& measurement,
                             const std::vector<HoleRecord>& holes);

// Writes outputs.report_json (truncating). Bounds and hole centres and
// diameters come from the read-back measurement, not from the model, so the
// report states what the STEP file really holds.
void writePipelineReport(const std::filesystem::path& graph_path, const DimensionGraph& graph,
                         const BuiltModel& model, const ConstraintAnalysis& analysis,
                         const ModelMeasurement& measurement, const PipelineOutputs& outputs);

}  // namespace ravo

/*
 * Takes one graph file through reading, constraint analysis, model building, STEP and SVG output,
 * a STEP read-back with a hole check, and the report. Each step throws to stop the run. The
 * overload taking `analysed` fills it right after the analysis and before any refusal, so callers
 * keep it even when a later step throws.
 */
#include "pipeline/pipeline_driver.h"

#include <map>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "graph/graph_reader.h"
#include "pipeline/measurement.h"
#include "pipeline/model_builder.h"
#include "pipeline/pipeline_report.h"
#include "pipeline/step_io.h"
#include "pipeline/svg_views.h"

namespace ravo {

std::string joinWithComma(const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += items[i];
  }
  return joined;
}

PipelineOutputs makePipelineOutputPaths(const std::filesystem::path& graph_path,
                                        const std::filesystem::path& output_dir) {
  // stem() drops only the last extension: "part.v2.json" gives "part.v2", so the outputs become
  // "part.v2.step" and so on.
  const std::string stem = graph_path.filename().stem().string();
  if (stem.empty()) {
    throw std::invalid_argument("Input graph filename must have a non-empty stem");
  }
  return PipelineOutputs{
      output_dir / (stem + ".step"),        output_dir / (stem + "_front.svg"),
      output_dir / (stem + "_top.svg"),     output_dir / (stem + "_side.svg"),
      output_dir / (stem + "_report.json"),
  };
}

PipelineResult runGraphPipeline(const std::filesystem::path& graph_path,
                                const std::filesystem::path& output_dir) {
  std::optional<AnalysedGraphText> analysed;
  return runGraphPipeline(graph_path, output_dir, analysed);
}

PipelineResult runGraphPipeline(const std::filesystem::path& graph_path,
                                const std::filesystem::path& output_dir,
                                std::optional<AnalysedGraphText>& analysed) {
  DimensionGraphFile file = readDimensionGraphFileWithText(graph_path);
  const DimensionGraph& graph = file.graph;
  ConstraintAnalysis analysis = analyzeConstraints(graph);
  // Set before the checks below, so a refused drawing still leaves the bytes and the analysis with
  // the caller.
  analysed = AnalysedGraphText{std::move(file.text), analysis};
  if (!analysis.conflicting_constraints.empty()) {
    throw std::invalid_argument("Conflicting constraints: " +
                                joinWithComma(analysis.conflicting_constraints));
  }
  // Both conditions must hold: zero degrees of freedom and no named missing dimension.
  if (analysis.degrees_of_freedom != 0 || !analysis.missing_dimensions.empty()) {
    throw std::invalid_argument("Underconstrained sketch; missing dimensions: " +
                                joinWithComma(analysis.missing_dimensions));
  }
  BuiltModel model = buildModel(graph);

  std::error_code error;
  // The error_code form reports failure instead of throwing, and an existing directory is not an
  // error.
  std::filesystem::create_directories(output_dir, error);
  if (error) {
    throw std::runtime_error("Cannot create output directory '" + output_dir.string() +
                             "': " + error.message());
  }
  PipelineOutputs outputs = makePipelineOutputPaths(graph_path, output_dir);

  writeStep(model.shape, outputs.step);
  projectViewsToSvg(model.shape, {{ViewType::front, outputs.front_svg},
                                  {ViewType::top, outputs.top_svg},
                                  {ViewType::side, outputs.side_svg}});
  ModelMeasurement measurement;
  {
    // The read-back shape lives only in this block and is released before the check and the
    // report.
    const TopoDS_Shape readBack = readStep(outputs.step);
    measurement = measureModel(readBack);
  }
  // Runs before the report, so a lost hole stops the run with the STEP and SVG files already
  // written but no report.
  checkStepRoundTripHoles(measurement, model.holes);
  writePipelineReport(graph_path, graph, model, analysis, measurement, outputs);
  return PipelineResult{model.construction, std::move(analysis), std::move(outputs)};
}

}  // namespace ravo

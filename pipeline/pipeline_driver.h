#pragma once
// The one road from a graph file to the model files: read and validate the
// graph, refuse conflicting or missing dimensions, build the solid, write it
// as STEP, project three SVG views, read the STEP file back, check that every
// hole survived, and write the report.
//
// Runs on the caller's thread and keeps no state between runs; runs may
// proceed at once in one process as long as their output files differ.
// Nothing is caught here and nothing written is ever removed: after a
// failure, the files of the steps that were reached stay on disk.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "pipeline/constraint_analysis.h"

namespace ravo {

struct PipelineOutputs {
  std::filesystem::path step;
  std::filesystem::path front_svg;
  std::filesystem::path top_svg;
  std::filesystem::path side_svg;
  std::filesystem::path report_json;
};

struct PipelineResult {
  std::string construction;  // "extrude" or "revolve"
  ConstraintAnalysis analysis;
  PipelineOutputs outputs;
};

// The output directory is created (with its parents) only after the graph has
// been read, analysed and built, so a refused drawing leaves no directory.
PipelineResult runGraphPipeline(const std::filesystem::path& graph_path,
                                const std::filesystem::path& output_dir);

// The graph file's bytes as the pipeline read them and the constraint
// analysis of the graph they hold.
struct AnalysedGraphText {
  std::string text;
  ConstraintAnalysis analysis;
};

// The same run, handing `analysed` the bytes and the analysis as soon as the
// analysis is made: a caller keeps them also when the pipeline then refuses
// the drawing or fails further on. Left empty when the read or the analysis
// itself fails.
PipelineResult runGraphPipeline(const std::filesystem::path& graph_path,
                                const std::filesystem::path& output_dir,
                                std::optional<AnalysedGraphText>& analysed);

// output_dir joined with "<stem>.step", "<stem>_front.svg", "<stem>_top.svg",
// "<stem>_side.svg" and "<stem>_report.json", where <stem> is the graph file
// name without its last extension. std::invalid_argument for an empty stem.
PipelineOutputs makePipelineOutputPaths(const std::filesystem::path& graph_path,
                                        const std::filesystem::path& output_dir);

// "a, b, c"; empty for no items.
std::string joinWithComma(const std::vector<std::string>& items);

}  // namespace ravo

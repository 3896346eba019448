// Time of each pipeline stage, per input: the bundled examples and generated
// plates with 1, 10 and 100 holes. Each stage is timed alone, on inputs that
// the earlier stages produced once beforehand, and the whole run is timed
// for comparison.
//
//   pipeline_benchmark [--benchmark_filter=<regex>] [other Google Benchmark flags]

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "occt/occt_boundary.h"
#include "pipeline/measurement.h"
#include "pipeline/model_builder.h"
#include "pipeline/pipeline_driver.h"
#include "pipeline/pipeline_report.h"
#include "pipeline/step_io.h"
#include "pipeline/svg_views.h"
#include "pipeline/tests/analysis_graphs.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A plate with `holes` holes of 8 mm on a 20 mm grid, ten to a row.
ravo::DimensionGraph generatedPlate(int holes) {
  const int columns = holes < 10 ? holes : 10;
  const int rows = (holes + 9) / 10;
  std::vector<ravo::GraphEntity> circles;
  for (int i = 0; i < holes; ++i) {
    std::string id = "H";
    id += std::to_string(i + 1);
    circles.push_back(ravo::test_support::analysis_graphs::circle(id, 20.0 + 20.0 * (i % 10),
                                                                  20.0 + 20.0 * (i / 10), 4.0));
  }
  return ravo::test_support::analysis_graphs::plate(20.0 * columns + 20.0, 20.0 * rows + 20.0, 10.0,
                                                    circles);
}

// What every stage of one input needs, made once by running the stages
// before it.
struct Input {
  std::string name;
  fs::path graph_path;
  fs::path output_dir;
  ravo::DimensionGraph graph;
  ravo::ConstraintAnalysis analysis;
  ravo::BuiltModel model;
  ravo::PipelineOutputs outputs;
  ravo::ModelMeasurement measurement;

  void prepare() {
    graph = ravo::readDimensionGraphFile(graph_path);
    analysis = ravo::analyzeConstraints(graph);
    model = ravo::buildModel(graph);
    fs::create_directories(output_dir);
    outputs = ravo::makePipelineOutputPaths(graph_path, output_dir);
    ravo::writeStep(model.shape, outputs.step);
    measurement = ravo::measureModel(ravo::readStep(outputs.step));
  }

  std::map<ravo::ViewType, fs::path> svgPaths() const {
    return {{ravo::ViewType::front, outputs.front_svg},
            {ravo::ViewType::top, outputs.top_svg},
            {ravo::ViewType::side, outputs.side_svg}};
  }
};

void registerStages(Input& input) {
  const std::string suffix = "/" + input.name;
  Input* in = &input;
  const auto add = [&](const std::string& stage, auto body) {
    benchmark::RegisterBenchmark((stage + suffix).c_str(), [in, body](benchmark::State& state) {
      for (auto _ : state) body(*in);
    })->Unit(benchmark::kMillisecond);
  };
  add("1_read",
      [](Input& i) { benchmark::DoNotOptimize(ravo::readDimensionGraphFile(i.graph_path)); });
  add("2_analysis", [](Input& i) { benchmark::DoNotOptimize(ravo::analyzeConstraints(i.graph)); });
  add("3_build", [](Input& i) { benchmark::DoNotOptimize(ravo::buildModel(i.graph)); });
  add("4_step_write", [](Input& i) { ravo::writeStep(i.model.shape, i.outputs.step); });
  add("5_svg_views", [](Input& i) { ravo::projectViewsToSvg(i.model.shape, i.svgPaths()); });
  add("6_read_back", [](Input& i) {
    benchmark::DoNotOptimize(ravo::measureModel(ravo::readStep(i.outputs.step)));
  });
  add("7_report", [](Input& i) {
    ravo::checkStepRoundTripHoles(i.measurement, i.model.holes);
    ravo::writePipelineReport(i.graph_path, i.graph, i.model, i.analysis, i.measurement, i.outputs);
  });
  add("8_whole_run", [](Input& i) {
    benchmark::DoNotOptimize(ravo::runGraphPipeline(i.graph_path, i.output_dir));
  });
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ravo::initializeOcct();
  try {
    const ravo::test_support::TempDir work("ravo-bench");
    std::vector<std::unique_ptr<Input>> inputs;
    const fs::path examples = fs::path(RAVO_SOURCE_DIR) / "examples";
    for (const char* name : {"plate", "bracket", "flange"}) {
      auto input = std::make_unique<Input>();
      input->name = name;
      input->graph_path = examples / (std::string(name) + ".json");
      inputs.push_back(std::move(input));
    }
    for (int holes : {1, 10, 100}) {
      auto input = std::make_unique<Input>();
      input->name = "plate_" + std::to_string(holes) + "_holes";
      input->graph_path = work / (input->name + ".json");
      ravo::test_support::writeFileBytes(input->graph_path,
                                         ravo::dimensionGraphToJson(generatedPlate(holes)));
      inputs.push_back(std::move(input));
    }
    for (auto& input : inputs) {
      input->output_dir = work / "out" / input->name;
      input->prepare();
      registerStages(*input);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pipeline_benchmark: %s\n", error.what());
    return 1;
  }
  return 0;
}

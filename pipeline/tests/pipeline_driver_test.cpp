/*
 * Tests the driver that takes a dimension-graph JSON file through constraint analysis, model
 * building, STEP and SVG output and a JSON report. It also tests the driver's helpers for joining
 * names, deriving output paths and matching holes to cylinders measured after a STEP round trip.
 * Most tests build a graph with the analysis_graphs helpers, write it with writeGraph into the
 * fixture's temporary directory and call runGraphPipeline. They then check the thrown message,
 * which files exist and the report's text. Conflicts must come before missing dimensions, both
 * before the output directory is made, and the hole check after STEP and SVG output but before the
 * report.
 */
#include "pipeline/pipeline_driver.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_writer.h"
#include "occt/occt_boundary.h"
#include "pipeline/pipeline_report.h"
#include "pipeline/tests/analysis_graphs.h"
#include "platform/files.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace test_support::analysis_graphs;
using test_support::inspectThrown;
using test_support::outcomeOf;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// Serialises the graph with dimensionGraphToJson and returns the full path, ready to pass to
// runGraphPipeline.
fs::path writeGraph(const fs::path& dir, const std::string& name, const DimensionGraph& graph) {
  const fs::path path = dir / name;
  writeFileBytes(path, dimensionGraphToJson(graph));
  return path;
}

// An empty list joins to an empty string, and empty items are kept, giving "a, , b".
TEST(JoinWithComma, JoinsWithCommaAndBlank) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, ""}, {{"C2"}, "C2"}, {{"C2", "C5"}, "C2, C5"}, {{"a", "", "b"}, "a, , b"}};
  for (const auto& [items, joined] : cases) EXPECT_EQ(joinWithComma(items), joined);
}

// The stem follows std::filesystem rules. Only the last extension goes, so "bracket.left.json"
// gives "bracket.left". A dot in a directory name is ignored, so "dir.d/part.v2" gives "part". A
// name whose only dot is its first character, ".json", counts as all stem.
TEST(PipelineOutputPaths, StemIsFileNameWithoutLastExtension) {
  struct Case {
    fs::path graph;
    std::string stem;
  };
  const std::vector<Case> cases = {{"plate.json", "plate"},
                                   {"in/bracket.left.json", "bracket.left"},
                                   {"/abs/dir/.json", ".json"},
                                   {"noext", "noext"},
                                   {"dir.d/part.v2", "part"}};
  for (const Case& c : cases) {
    const PipelineOutputs outputs = makePipelineOutputPaths(c.graph, "out/x");
    EXPECT_EQ(outputs.step, fs::path("out/x") / (c.stem + ".step")) << c.graph;
    EXPECT_EQ(outputs.front_svg, fs::path("out/x") / (c.stem + "_front.svg"));
    EXPECT_EQ(outputs.top_svg, fs::path("out/x") / (c.stem + "_top.svg"));
    EXPECT_EQ(outputs.side_svg, fs::path("out/x") / (c.stem + "_side.svg"));
    EXPECT_EQ(outputs.report_json, fs::path("out/x") / (c.stem + "_report.json"));
  }
  // "graphs/" ends in a separator, so its file name and stem are empty and no output name can be
  // made.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([] { makePipelineOutputPaths("graphs/", "out"); }),
            "Input graph filename must have a non-empty stem");
}

// Cylinders are {x, y, radius} and holes are {id, x, y, radius}. B is off by 0.9e-6 in every field
// and still matches, while OFF is off by 1.1e-6 in radius and does not, so the tolerance lies
// between the two. TWIN matches the cylinder A already claimed, so it fails: a cylinder serves at
// most one hole. Unclaimed cylinders and an empty hole list are accepted.
TEST(StepRoundTripHoles, EachCylinderIsClaimedOnce) {
  ModelMeasurement measured;
  measured.cylinders = {{10.0, 10.0, 2.0}, {30.0, 10.0, 2.0}, {50.0, 50.0, 9.0}};
  const HoleRecord a{"A", 10.0, 10.0, 2.0};
  const HoleRecord b{"B", 30.0 + 0.9e-6, 10.0 - 0.9e-6, 2.0 + 0.9e-6};  // just inside
  EXPECT_NO_THROW(checkStepRoundTripHoles(measured, {a, b}));           // a spare cylinder is fine
  EXPECT_NO_THROW(checkStepRoundTripHoles(measured, {}));

  const HoleRecord twin{"TWIN", 10.0, 10.0, 2.0};
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              checkStepRoundTripHoles(measured, {a, twin});
            }),
            "STEP round trip lost cylindrical hole 'TWIN'");
  const HoleRecord off{"OFF", 30.0, 10.0, 2.0 + 1.1e-6};
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { checkStepRoundTripHoles(measured, {off}); }),
            "STEP round trip lost cylindrical hole 'OFF'");
}

class PipelineRun : public ::testing::Test {
 protected:
  // Runs once before the suite's first test, so OCCT is set up before any pipeline run.
  static void SetUpTestSuite() { initializeOcct(); }
  test_support::TempDir temp_{"ravo-driver"};
};

// The expected message names all four conflicting constraints, sorted and joined by ", ", and says
// nothing of the missing F2.length, so conflicts are checked first. The output directory is not
// created.
TEST_F(PipelineRun, ConflictsAreReportedBeforeMissingDimensions) {
  DimensionGraph g = plate(40, 30, 5, {circle("H1", 10, 10, 2), circle("H2", 30, 10, 2)});
  g.constraints.push_back(radius("C5", "H1", 3));     // contradicts DH1 = 4
  g.constraints.push_back(distance("C2", "F1", 41));  // contradicts DF1 = 40
  g.constraints.erase(g.constraints.begin() + 1);     // DF2: F2.length goes missing
  const fs::path path = writeGraph(temp_.path(), "g.json", g);
  const fs::path out = temp_.path() / "out";
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { runGraphPipeline(path, out); }),
            "Conflicting constraints: C2, C5, DF1, DH1");
  EXPECT_FALSE(fs::exists(out));
}

// Missing dimensions are listed as entity.property in sorted order, C1 before L3. Even deep is
// absent afterwards, so no directory is created unless the analysis passes.
TEST_F(PipelineRun, MissingDimensionsAreListedSortedAndNothingIsCreated) {
  DimensionGraph g = plate(40, 30, 5, {circle("C1", 10, 10, 2)});
  g.entities.push_back(line("L3", 5, 20, 15, 20, "T"));  // an undimensioned extra line
  g.constraints.pop_back();                              // C1's diameter
  const fs::path path = writeGraph(temp_.path(), "g.json", g);
  const fs::path out = temp_.path() / "deep" / "out";
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { runGraphPipeline(path, out); }),
            "Underconstrained sketch; missing dimensions: C1.diameter, L3.length");
  EXPECT_FALSE(fs::exists(temp_.path() / "deep"));
}

// A caller keeps what the run analysed also when the run then refuses the
// drawing: the file's bytes exactly as read (here not canonical) and the
// analysis of the graph they hold, made once.
TEST_F(PipelineRun, ARefusedDrawingHandsOutTheBytesItReadAndTheirAnalysis) {
  DimensionGraph g = plate(40, 30, 5, {circle("C1", 10, 10, 2), circle("C2", 30, 10, 2)});
  g.constraints.pop_back();                        // C2's diameter
  g.constraints.push_back(radius("R1", "C1", 3));  // contradicts C1's diameter of 4
  // Leading blanks and trailing blank lines keep the text valid JSON but unlike what
  // dimensionGraphToJson writes, so an equal text shows the raw bytes are handed out.
  const std::string text = "  " + dimensionGraphToJson(g) + "\n\n";
  const fs::path path = temp_.path() / "g.json";
  writeFileBytes(path, text);
  const ConstraintAnalysis expected = analyzeConstraints(g);
  ASSERT_EQ(expected.missing_dimensions, std::vector<std::string>{"C2.diameter"});
  ASSERT_EQ(expected.conflict_groups.size(), 1u);

  std::optional<AnalysedGraphText> analysed;
  // constraintAnalysisRuns counts the analyses made in this process. A difference of one shows the
  // run analysed once and made no second analysis to fill analysed.
  const std::uint64_t runs = constraintAnalysisRuns();
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { runGraphPipeline(path, temp_.path() / "out", analysed); }),
            "Conflicting constraints: DC1, R1");
  EXPECT_EQ(constraintAnalysisRuns() - runs, 1u);
  ASSERT_TRUE(analysed.has_value());
  EXPECT_EQ(analysed->text, text);
  EXPECT_EQ(analysed->analysis.degrees_of_freedom, expected.degrees_of_freedom);
  EXPECT_EQ(analysed->analysis.missing_dimensions, expected.missing_dimensions);
  EXPECT_EQ(analysed->analysis.conflicting_constraints, expected.conflicting_constraints);
  EXPECT_EQ(analysed->analysis.redundant_constraints, expected.redundant_constraints);
  EXPECT_EQ(analysed->analysis.conflict_groups, expected.conflict_groups);
}

// Nothing is handed out when the graph cannot be read or the analysis itself
// refuses it.
TEST_F(PipelineRun, NoAnalysisIsHandedOutWhenNoneWasMade) {
  DimensionGraph symmetric = plate(40, 30, 5, {});
  // This graph is the case where the analysis refuses; the "{" file below is the case where the
  // read fails.
  symmetric.constraints.push_back(relation("S1", ConstraintType::symmetric,
                                           symmetric.entities[0].id, symmetric.entities[1].id));
  const fs::path unreadable = temp_.path() / "broken.json";
  writeFileBytes(unreadable, "{");
  // Both paths use the same output directory. Each run throws before anything is handed out, so
  // analysed stays empty.
  for (const fs::path& path : {writeGraph(temp_.path(), "symmetric.json", symmetric), unreadable}) {
    SCOPED_TRACE(path);
    std::optional<AnalysedGraphText> analysed;
    EXPECT_ANY_THROW(runGraphPipeline(path, temp_.path() / "out", analysed));
    EXPECT_FALSE(analysed.has_value());
  }
}

// The solid keeps one wall for two identical holes, so the second has no
// cylinder left to claim; everything but the report has been written.
TEST_F(PipelineRun, IdenticalHolesCannotBothSurviveTheRoundTrip) {
  const DimensionGraph g = plate(40, 30, 5, {circle("H1", 20, 15, 3), circle("H2", 20, 15, 3)});
  const fs::path path = writeGraph(temp_.path(), "twin.json", g);
  const fs::path out = temp_.path() / "out";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { runGraphPipeline(path, out); }),
            "STEP round trip lost cylindrical hole 'H2'");
  // The STEP and all three SVG files are on disk but the report is not, so the hole check runs
  // after those writes and before the report.
  for (const char* name : {"twin.step", "twin_front.svg", "twin_top.svg", "twin_side.svg"}) {
    EXPECT_TRUE(fs::exists(out / name)) << name;
  }
  EXPECT_FALSE(fs::exists(out / "twin_report.json"));
}

TEST_F(PipelineRun, PlateWithoutHolesReportsSuccessWithEmptyLists) {
  const fs::path path = writeGraph(temp_.path(), "blank.json", plate(40, 30, 5, {}));
  // out is two levels deep and absent, so a successful run creates the missing directories.
  const fs::path out = temp_.path() / "a" / "b";
  const PipelineResult result = runGraphPipeline(path, out);
  EXPECT_EQ(result.construction, "extrude");
  EXPECT_EQ(result.analysis.degrees_of_freedom, 0);
  EXPECT_EQ(result.outputs.report_json, out / "blank_report.json");

  const std::string text = readFileBytes(result.outputs.report_json);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // ordered_json keeps members in file order, so keys records the top-level order as written.
  const auto report = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& item : report.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "result", "input_graph", "units",
                                            "part_class", "solver", "model", "outputs"}));
  EXPECT_EQ(report["result"], "success");
  EXPECT_EQ(report["input_graph"], "blank.json");
  EXPECT_EQ(report["solver"]["degrees_of_freedom"], 0);
  EXPECT_EQ(report["model"]["holes"], nlohmann::ordered_json::array());
  // Searching the raw text checks what the parsed value cannot show: empty arrays are written as
  // [] on one line.
  EXPECT_NE(text.find("\"holes\": []"), std::string::npos);
  EXPECT_NE(text.find("\"missing_dimensions\": []"), std::string::npos);
  EXPECT_NE(text.find("\"conflicting_constraints\": []"), std::string::npos);
  // The third plate argument, 5, becomes the maximum z of the bounds.
  EXPECT_EQ(report["model"]["bounds"]["max"][2].get<double>(), 5.0);
}

// A model hole is matched to the read-back measurement; the report prints
// the measured values, not the model's.
TEST_F(PipelineRun, ReportTakesHoleValuesFromTheMeasurement) {
  const DimensionGraph g = plate(40, 30, 5, {});
  BuiltModel model;
  model.construction = "extrude";
  // Holes are listed B then A, opposite to the measured cylinders, which are in ascending x here.
  model.holes = {{"B", 30.0, 10.0, 2.0}, {"A", 10.0, 10.0, 2.0}};
  // The fields in order are xmin, ymin, zmin, xmax, ymax, zmax, then the cylinders as {x, y,
  // radius}.
  ModelMeasurement measured{
      -1.0, -2.0, 0.0, 40.0, 30.0, 5.0, {{10.0000004, 10.0, 2.0000002}, {30.0, 9.9999995, 2.0}}};
  ConstraintAnalysis analysis;
  analysis.redundant_constraints = {"R1", "R2"};
  // Output paths depend only on the stem, so "x/part.json" gives part_ names inside the temp
  // directory.
  const PipelineOutputs outputs = makePipelineOutputPaths("x/part.json", temp_.path());
  writePipelineReport("x/part.json", g, model, analysis, measured, outputs);

  const auto report = nlohmann::ordered_json::parse(readFileBytes(outputs.report_json));
  const auto expected = nlohmann::ordered_json::parse(R"({
    "construction": "extrude",
    "bounds": {"min": [-1.0, -2.0, 0.0], "max": [40.0, 30.0, 5.0]},
    "holes": [
      {"entity_id": "B", "center": [30.0, 9.9999995], "diameter": 4.0},
      {"entity_id": "A", "center": [10.0000004, 10.0], "diameter": 4.0000004}
    ]})");
  // The report keeps model order, B then A, but takes each value from the matched cylinder. A's
  // diameter is 2 x 2.0000002 = 4.0000004, and B's centre y is 9.9999995.
  EXPECT_EQ(report["model"], expected);
  EXPECT_EQ(report["solver"]["redundant_constraints"], nlohmann::ordered_json({"R1", "R2"}));
  EXPECT_EQ(report["outputs"], nlohmann::ordered_json::parse(R"({"step": "part.step",
      "front_svg": "part_front.svg", "top_svg": "part_top.svg", "side_svg": "part_side.svg"})"));

  // A hole with no cylinder left makes writePipelineReport itself throw, so the report writer
  // performs the round-trip match.
  model.holes.push_back({"GONE", 0.0, 0.0, 1.0});
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { writePipelineReport("part.json", g, model, analysis, measured, outputs); }),
            "STEP round trip lost cylindrical hole 'GONE'");
}

// The whole file, byte for byte: member order at every level, counts as
// integers, integral doubles with ".0", two-space indent, one array element
// per line, empty arrays as [] and one final newline.
TEST_F(PipelineRun, ReportTextIsExact) {
  const DimensionGraph g = plate(40, 30, 5, {});
  BuiltModel model;
  model.construction = "extrude";
  model.holes = {{"H1", 10.0, 12.5, 2.0}};
  const ModelMeasurement measured{0.0, -2.5, 0.0, 40.0, 30.0, 5.0, {{10.0, 12.5, 2.0}}};
  ConstraintAnalysis analysis;
  analysis.redundant_constraints = {"P4", "R1"};
  // "in/part.v2.json" loses only ".json", so every output keeps "part.v2", and input_graph holds
  // the bare file name without "in/".
  const PipelineOutputs outputs = makePipelineOutputPaths("in/part.v2.json", temp_.path());
  writePipelineReport("in/part.v2.json", g, model, analysis, measured, outputs);
  EXPECT_EQ(readFileBytes(temp_.path() / "part.v2_report.json"), R"({
  "schema_version": "m2",
  "result": "success",
  "input_graph": "part.v2.json",
  "units": "mm",
  "part_class": "prismatic",
  "solver": {
    "engine": "PlaneSolve 1.1.1",
    "degrees_of_freedom": 0,
    "missing_dimensions": [],
    "conflicting_constraints": [],
    "redundant_constraints": [
      "P4",
      "R1"
    ]
  },
  "model": {
    "construction": "extrude",
    "bounds": {
      "min": [
        0.0,
        -2.5,
        0.0
      ],
      "max": [
        40.0,
        30.0,
        5.0
      ]
    },
    "holes": [
      {
        "entity_id": "H1",
        "center": [
          10.0,
          12.5
        ],
        "diameter": 4.0
      }
    ]
  },
  "outputs": {
    "step": "part.v2.step",
    "front_svg": "part.v2_front.svg",
    "top_svg": "part.v2_top.svg",
    "side_svg": "part.v2_side.svg"
  }
}
)");
}

TEST_F(PipelineRun, ReportThatCannotBeOpenedNamesItsPath) {
  const DimensionGraph g = plate(40, 30, 5, {});
  PipelineOutputs outputs = makePipelineOutputPaths("part.json", temp_.path());
  // With a directory at the report's path, opening the file fails, and the message must carry that
  // path.
  fs::create_directory(outputs.report_json);  // a directory where the file belongs
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              writePipelineReport("part.json", g, BuiltModel{}, ConstraintAnalysis{},
                                  ModelMeasurement{}, outputs);
            }),
            "Cannot write report file: " + outputs.report_json.string());
}

// A 10 x 8 x 1 plate with four bolt holes and a centre bore, every length
// multiplied by `factor`.
DimensionGraph scaledPlate(double factor) {
  // Scales every length and coordinate, so the holes keep their place and size relative to the
  // plate.
  const auto at = [factor](double value) { return value * factor; };
  return plate(at(10), at(8), at(1),
               {circle("H1", at(1.5), at(1.5), at(0.5)), circle("H2", at(8.5), at(1.5), at(0.5)),
                circle("H3", at(8.5), at(6.5), at(0.5)), circle("H4", at(1.5), at(6.5), at(0.5)),
                circle("H5", at(5), at(4), at(1.5))});
}

// Within the magnitude limit scale makes no difference: a millionth of a
// millimetre and, with the plate's width at exactly 1000000, a hundred
// thousand times give the same solid, scaled.
TEST_F(PipelineRun, ScaledPlateWithinTheMagnitudeLimitGivesTheScaledReport) {
  // At 1e-6 the bolt holes shrink to radius 0.5e-6 and the plate to 1e-5 by 0.8e-5.
  for (const double factor : {1e-6, 1e5}) {
    SCOPED_TRACE(factor);
    const fs::path path = writeGraph(temp_.path(), "scaled.json", scaledPlate(factor));
    const PipelineResult result = runGraphPipeline(path, temp_.path() / "out");
    EXPECT_EQ(result.analysis.degrees_of_freedom, 0);
    const auto report = nlohmann::json::parse(readFileBytes(result.outputs.report_json));
    EXPECT_EQ(report["result"], "success");
    // The tolerance scales with the factor, a relative error of 1e-9: that is 1e-15 at factor 1e-6
    // and 1e-4 at factor 1e5.
    const auto near = [factor](const nlohmann::json& actual, double unscaled) {
      EXPECT_NEAR(actual.get<double>(), unscaled * factor, 1e-9 * factor) << actual;
    };
    const nlohmann::json& bounds = report["model"]["bounds"];
    for (int axis = 0; axis < 3; ++axis) near(bounds["min"][axis], 0);
    near(bounds["max"][0], 10);
    near(bounds["max"][1], 8);
    near(bounds["max"][2], 1);
    struct Hole {
      const char* id;
      double x, y, diameter;
    };
    const std::vector<Hole> holes = {{"H1", 1.5, 1.5, 1},
                                     {"H2", 8.5, 1.5, 1},
                                     {"H3", 8.5, 6.5, 1},
                                     {"H4", 1.5, 6.5, 1},
                                     {"H5", 5, 4, 3}};
    const nlohmann::json& written = report["model"]["holes"];
    // Holes are expected in the graph's order, H1 to H5, with diameters twice the radii passed to
    // circle.
    ASSERT_EQ(written.size(), holes.size());
    for (std::size_t i = 0; i < holes.size(); ++i) {
      EXPECT_EQ(written[i]["entity_id"], holes[i].id);
      near(written[i]["center"][0], holes[i].x);
      near(written[i]["center"][1], holes[i].y);
      near(written[i]["diameter"], holes[i].diameter);
    }
  }
}

// Beyond the limit the reader refuses the drawing before the solver could
// misjudge it (at 1e300 it would call the plate's dimensions conflicting).
TEST_F(PipelineRun, PlateScaledBeyondTheMagnitudeLimitIsRefusedByTheReader) {
  for (const double factor : {1e12, 1e300}) {
    SCOPED_TRACE(factor);
    const fs::path path = writeGraph(temp_.path(), "huge.json", scaledPlate(factor));
    const fs::path out = temp_.path() / "out";
    // At 1e12 the plate is 1e13 wide, far past 1000000. The reader's message, wrapped with the
    // file path, points at entities[0].end, and no output directory is made.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { runGraphPipeline(path, out); }),
              "DimensionGraph '" + path.string() +
                  "' is invalid: entities[0].end: coordinates must be within 1000000 in magnitude");
    EXPECT_FALSE(fs::exists(out));
  }
}

// Runs on several threads at once share the STEP translator's process-wide
// state and the solver's task pool; with different output directories each
// must write exactly what a run alone writes.
TEST_F(PipelineRun, ConcurrentRunsWriteWhatSingleRunsWrite) {
  const fs::path examples = fs::path(RAVO_SOURCE_DIR) / "examples";
  // plate appears twice, so two threads process the same input at once, each into its own
  // directory.
  const std::vector<std::string> stems = {"plate", "flange", "bracket", "plate"};
  const std::vector<std::string> suffixes = {".step", "_front.svg", "_top.svg", "_side.svg",
                                             "_report.json"};
  std::map<std::string, std::string> alone;
  // The reference outputs are made one run at a time into one shared directory; the stems differ,
  // so no file is overwritten.
  for (const std::string stem : {"plate", "flange", "bracket"}) {
    runGraphPipeline(examples / (stem + ".json"), temp_.path() / "alone");
    for (const std::string& suffix : suffixes) {
      alone[stem + suffix] = readFileBytes(temp_.path() / "alone" / (stem + suffix));
    }
  }
  std::vector<std::string> errors(stems.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < stems.size(); ++i) {
    // i is copied into each thread, and every thread writes only its own errors slot, so no
    // element is written by two threads.
    threads.emplace_back([&, i] {
      errors[i] = outcomeOf([&] {
        runGraphPipeline(examples / (stems[i] + ".json"), temp_.path() / std::to_string(i));
      });
    });
  }
  // All threads are joined before errors and files are read.
  for (std::thread& thread : threads) thread.join();
  for (std::size_t i = 0; i < stems.size(); ++i) {
    EXPECT_EQ(errors[i], "ok") << i;
    for (const std::string& suffix : suffixes) {
      EXPECT_EQ(readFileBytes(temp_.path() / std::to_string(i) / (stems[i] + suffix)),
                alone[stems[i] + suffix])
          << i << suffix;
    }
  }
}

// The bytes of a small report sit in the stream's buffer until it is
// flushed; a write that fails there must still be reported.
TEST_F(PipelineRun, ReportWriteFailureIsReported) {
  PipelineOutputs outputs = makePipelineOutputPaths("part.json", temp_.path());
  // /dev/full is a Linux device that accepts an open but fails every write with ENOSPC, so the
  // failure appears only when the buffered bytes are written out.
  outputs.report_json = "/dev/full";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              writePipelineReport("part.json", plate(40, 30, 5, {}), BuiltModel{},
                                  ConstraintAnalysis{}, ModelMeasurement{}, outputs);
            }),
            "Failed while writing report file: /dev/full");
}

TEST_F(PipelineRun, ReportOpenFailureKeepsItsStepAndErrorNumber) {
  PipelineOutputs outputs = makePipelineOutputPaths("part.json", temp_.path());
  // The parent directory does not exist, so opening fails with ENOENT. The FileError records that
  // number together with the open step and the path.
  outputs.report_json = temp_.path() / "absent" / "part_report.json";
  inspectThrown<platform::FileError>(
      [&] {
        writePipelineReport("part.json", plate(40, 30, 5, {}), BuiltModel{}, ConstraintAnalysis{},
                            ModelMeasurement{}, outputs);
      },
      [&](const platform::FileError& error) {
        EXPECT_EQ(error.what(), "Cannot write report file: " + outputs.report_json.string());
        EXPECT_EQ(error.step(), platform::FileStep::open);
        EXPECT_EQ(error.errorNumber(), ENOENT);
        EXPECT_EQ(error.path(), outputs.report_json);
      });
}

TEST_F(PipelineRun, UnwritableOutputDirectoryNamesItAndTheSystemReason) {
  const fs::path path = writeGraph(temp_.path(), "p.json", plate(40, 30, 5, {}));
  writeFileBytes(temp_.path() / "file", "x");
  // A regular file stands where a directory is needed, so creating out fails with ENOTDIR, whose
  // system message is "Not a directory".
  const fs::path out = temp_.path() / "file" / "sub";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { runGraphPipeline(path, out); }),
            "Cannot create output directory '" + out.string() + "': Not a directory");
}

}  // namespace
}  // namespace ravo

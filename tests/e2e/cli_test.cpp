// End-to-end tests of the real ravo-cli binary, started as a child process
// with its standard output and standard error captured separately.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/fixtures/hostile_drawings.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

const fs::path kCli = RAVO_CLI_PATH;
const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";
const fs::path kFixtures = fs::path(RAVO_SOURCE_DIR) / "tests" / "e2e" / "cli_fixtures";
const std::string kUsage = "Usage: ravo-cli <graph.json> [--output-dir <directory>]\n";

using test_support::hangBound;
using test_support::readFileBytes;
using test_support::writeFileBytes;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

class CliRun : public ::testing::Test {
 protected:
  platform::ProcessResult run(const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.program = kCli;
    options.arguments = arguments;
    options.working_directory = temp_.path();
    auto result = platform::runProcess(options, hangBound(std::chrono::seconds(60)));
    EXPECT_FALSE(result.timed_out);
    return result;
  }

  // Every failure: nothing on standard output, the message and the usage
  // line on standard error, exit code 1.
  void expectFailure(const platform::ProcessResult& result, const std::string& message) {
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, "ravo-cli: " + message + "\n" + kUsage);
  }

  // The directory holds nothing but the given entries.
  void expectOnly(const std::vector<std::string>& names) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      found.push_back(entry.path().filename().string());
    }
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, names);
  }

  fs::path copyIn(const fs::path& source, const std::string& name) {
    const fs::path target = temp_.path() / name;
    fs::copy_file(source, target);
    return target;
  }

  test_support::TempDir temp_{"ravo-cli-e2e"};
};

std::vector<std::string> fiveLines(const fs::path& dir, const std::string& stem) {
  return {"STEP: " + (dir / (stem + ".step")).string(),
          "Front SVG: " + (dir / (stem + "_front.svg")).string(),
          "Top SVG: " + (dir / (stem + "_top.svg")).string(),
          "Side SVG: " + (dir / (stem + "_side.svg")).string(),
          "Report: " + (dir / (stem + "_report.json")).string()};
}

const std::vector<std::string> kSuffixes = {".step", "_front.svg", "_top.svg", "_side.svg",
                                            "_report.json"};

TEST_F(CliRun, HelpPrintsUsageOnStandardOutput) {
  const auto result = run({"--help"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.standard_output, kUsage);
  EXPECT_EQ(result.standard_error, "");
}

struct CommandLineCase {
  std::string name;
  std::vector<std::string> arguments;
  std::string message;
  friend void PrintTo(const CommandLineCase& c, std::ostream* os) { *os << c.name; }
};

class CliCommandLine : public CliRun, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CliCommandLine, RefusesWithMessageAndUsage) {
  const CommandLineCase& c = GetParam();
  std::vector<std::string> arguments = c.arguments;
  for (std::string& argument : arguments) {
    if (argument == "PLATE") argument = (kExamples / "plate.json").string();
  }
  expectFailure(run(arguments), c.message);
  expectOnly({});
}

const char* const kCountMessage = "expected a graph path and optional --output-dir";

INSTANTIATE_TEST_SUITE_P(
    Cases, CliCommandLine,
    ::testing::Values(
        CommandLineCase{"no_arguments", {}, kCountMessage},
        CommandLineCase{"two_arguments", {"PLATE", "--output-dir"}, kCountMessage},
        CommandLineCase{"four_arguments", {"PLATE", "--output-dir", "out", "x"}, kCountMessage},
        CommandLineCase{
            "five_arguments", {"PLATE", "--output-dir", "out", "x", "y"}, kCountMessage},
        // Help only when it stands alone; otherwise it is a graph path.
        CommandLineCase{"help_with_other_arguments",
                        {"--help", "--output-dir", "out"},
                        "Cannot open DimensionGraph file: --help"},
        CommandLineCase{
            "help_in_other_case", {"--HELP"}, "Cannot open DimensionGraph file: --HELP"},
        CommandLineCase{
            "option_first", {"--output-dir", "out", "plate.json"}, "unknown option 'out'"},
        CommandLineCase{
            "misspelt_option", {"PLATE", "--output", "out"}, "unknown option '--output'"},
        CommandLineCase{
            "missing_graph", {"absent.json"}, "Cannot open DimensionGraph file: absent.json"}),
    [](const auto& info) { return info.param.name; });

TEST_F(CliRun, EmptyOutputDirectoryFailsWhenItIsCreated) {
  const auto result = run({(kExamples / "plate.json").string(), "--output-dir", ""});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_output, "");
  const std::string prefix = "ravo-cli: Cannot create output directory '': ";
  ASSERT_EQ(result.standard_error.compare(0, prefix.size(), prefix), 0) << result.standard_error;
  const std::vector<std::string> stderrLines = lines(result.standard_error);
  ASSERT_EQ(stderrLines.size(), 2u);
  EXPECT_GT(stderrLines[0].size(), prefix.size());  // the system's reason follows
  EXPECT_EQ(stderrLines[1] + "\n", kUsage);
}

// Refused drawings: the pipeline stops before the output directory exists.
struct RefusalCase {
  std::string name;
  fs::path graph;
  std::string message;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class CliRefusal : public CliRun, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CliRefusal, CreatesNoOutputDirectory) {
  const RefusalCase& c = GetParam();
  const fs::path graph = copyIn(c.graph, "drawing.json");
  std::string message = c.message;
  if (const auto at = message.find("PATH"); at != std::string::npos) {
    message.replace(at, 4, graph.string());
  }
  expectFailure(run({graph.string(), "--output-dir", "out/nested"}), message);
  expectOnly({"drawing.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CliRefusal,
    ::testing::Values(
        RefusalCase{"underconstrained", kExamples / "underconstrained.json",
                    "Underconstrained sketch; missing dimensions: H5.diameter, L3.length"},
        RefusalCase{"conflicting", kExamples / "conflicting.json",
                    "Conflicting constraints: DH5, R5"},
        RefusalCase{"graph_without_top_view", kFixtures / "front_only_plate.json",
                    "M2 builder requires a 'top' view"},
        RefusalCase{"invalid_graph", kFixtures / "plate_with_comment.json",
                    "DimensionGraph 'PATH' is invalid: root: unknown field 'comment'"}),
    [](const auto& info) { return info.param.name; });

// A bore centre far beyond the magnitude limit once made the cut run for
// ever; the reader now refuses it before any geometry is built.
TEST_F(CliRun, FarAwayBoreIsRefusedAtOnce) {
  for (const double far : {1e308, 1e200}) {
    SCOPED_TRACE(far);
    const fs::path path = temp_.path() / "far.json";
    writeFileBytes(path, test_support::plateWithBoreAt(kExamples / "plate.json", far).dump());
    const auto start = std::chrono::steady_clock::now();
    const auto result = run({path.string(), "--output-dir", "out"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound(std::chrono::seconds(10)));
    expectFailure(result, "DimensionGraph '" + path.string() +
                              "' is invalid: entities[8].center: coordinates must be within "
                              "1000000 in magnitude");
    expectOnly({"far.json"});
  }
}

// Drawings far beyond the solver's size limit are refused in seconds, not
// after minutes and gigabytes of diagnosis.
TEST_F(CliRun, OversizedDrawingsAreRefusedBeforeTheDiagnosis) {
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {test_support::manyCircles(100000), "300000"},
      {test_support::longOutline(10000), "40000"},
      {test_support::manyCircles(3000), "9000"},
      {test_support::manyCircles(667), "2001"}};
  for (const auto& [drawing, unknowns] : cases) {
    SCOPED_TRACE(unknowns);
    const fs::path path = temp_.path() / "large.json";
    writeFileBytes(path, drawing.dump());
    const auto start = std::chrono::steady_clock::now();
    const auto result = run({path.string(), "--output-dir", "out"});
    EXPECT_LT(std::chrono::steady_clock::now() - start, hangBound(std::chrono::seconds(30)));
    expectFailure(result, "Drawing is too large to diagnose: " + unknowns +
                              " unknowns, more than the 2000 unknown limit");
    expectOnly({"large.json"});
  }
}

// An OCCT failure ends as a message with exit code 1, not as a crash; the
// text after "OCCT " is the library's own.
TEST_F(CliRun, ThinTopViewEndsWithAnOcctMessage) {
  const fs::path graph = copyIn(kFixtures / "thin_top_plate.json", "thin.json");
  const auto result = run({graph.string(), "--output-dir", "out"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_output, "");
  const std::vector<std::string> stderrLines = lines(result.standard_error);
  ASSERT_EQ(stderrLines.size(), 2u) << result.standard_error;
  EXPECT_EQ(stderrLines[0].rfind("ravo-cli: OCCT ", 0), 0u) << stderrLines[0];
  EXPECT_EQ(stderrLines[1] + "\n", kUsage);
  expectOnly({"thin.json"});
}

class CliExample : public CliRun, public ::testing::WithParamInterface<std::string> {};

TEST_P(CliExample, NewNestedRelativeDirectoryGetsFiveFiles) {
  const std::string stem = GetParam();
  const auto result = run({(kExamples / (stem + ".json")).string(), "--output-dir", "out/a/b"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(result.standard_error, "");
  EXPECT_EQ(lines(result.standard_output), fiveLines("out/a/b", stem));
  EXPECT_EQ(result.standard_output.back(), '\n');
  for (const std::string& suffix : kSuffixes) {
    EXPECT_GT(fs::file_size(temp_.path() / "out/a/b" / (stem + suffix)), 0u) << suffix;
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, CliExample, ::testing::Values("plate", "bracket", "flange"),
                         [](const auto& info) { return info.param; });

TEST_F(CliRun, DefaultOutputDirectoryIsTheWorkingDirectoryAndPathsAreAbsolute) {
  const fs::path graph = copyIn(kExamples / "plate.json", "plate.json");
  const auto result = run({"plate.json"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(lines(result.standard_output), fiveLines(temp_.path(), "plate"));
  for (const std::string& suffix : kSuffixes) {
    EXPECT_TRUE(fs::exists(temp_.path() / ("plate" + suffix))) << suffix;
  }
}

TEST_F(CliRun, DotsInTheGraphNameStayInTheStem) {
  const fs::path graph = copyIn(kExamples / "bracket.json", "bracket.left.json");
  const auto result = run({graph.string(), "--output-dir", "out"});
  ASSERT_EQ(result.exit_code, 0) << result.standard_error;
  EXPECT_EQ(lines(result.standard_output), fiveLines("out", "bracket.left"));
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(temp_.path() / "out")) {
    written.push_back(entry.path().filename().string());
  }
  std::sort(written.begin(), written.end());
  EXPECT_EQ(written, (std::vector<std::string>{"bracket.left.step", "bracket.left_front.svg",
                                               "bracket.left_report.json", "bracket.left_side.svg",
                                               "bracket.left_top.svg"}));
  const auto report =
      nlohmann::json::parse(readFileBytes(temp_.path() / "out/bracket.left_report.json"));
  EXPECT_EQ(report["input_graph"], "bracket.left.json");
  EXPECT_EQ(report["outputs"], nlohmann::json::parse(R"({"step": "bracket.left.step",
      "front_svg": "bracket.left_front.svg", "top_svg": "bracket.left_top.svg",
      "side_svg": "bracket.left_side.svg"})"));
}

// Two processes on one graph give the same bytes, whether they write into
// the same directory or into different ones.
TEST_F(CliRun, RunsAreByteIdentical) {
  const fs::path graph = (kExamples / "flange.json");
  ASSERT_EQ(run({graph.string(), "--output-dir", "first"}).exit_code, 0);
  std::map<std::string, std::string> first;
  for (const std::string& suffix : kSuffixes) {
    first[suffix] = readFileBytes(temp_.path() / "first" / ("flange" + suffix));
  }
  ASSERT_EQ(run({graph.string(), "--output-dir", "first"}).exit_code, 0);
  ASSERT_EQ(run({graph.string(), "--output-dir", "second"}).exit_code, 0);
  for (const std::string& suffix : kSuffixes) {
    EXPECT_EQ(readFileBytes(temp_.path() / "first" / ("flange" + suffix)), first[suffix]) << suffix;
    EXPECT_EQ(readFileBytes(temp_.path() / "second" / ("flange" + suffix)), first[suffix])
        << suffix;
  }
  EXPECT_NE(first[".step"].find("'1970-01-01T00:00:00'"), std::string::npos);
}

// Paths that cannot be written to standard output do not count as success.
TEST_F(CliRun, FullStandardOutputIsAFailure) {
  platform::ProcessOptions options;
  options.program = kCli;
  options.arguments = {(kExamples / "plate.json").string(), "--output-dir", "out"};
  options.working_directory = temp_.path();
  options.standard_output = platform::ChildOutput::toFile("/dev/full");
  const auto result = platform::runProcess(options, hangBound(std::chrono::seconds(60)));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error, "ravo-cli: Cannot write to standard output\n" + kUsage);
}

// A failure after the directory exists keeps what was written before it.
TEST_F(CliRun, LateFailureKeepsEarlierFiles) {
  fs::create_directories(temp_.path() / "out" / "plate_report.json");
  const auto result = run({(kExamples / "plate.json").string(), "--output-dir", "out"});
  expectFailure(result, "Cannot write report file: out/plate_report.json");
  for (const char* name : {"plate.step", "plate_front.svg", "plate_top.svg", "plate_side.svg"}) {
    EXPECT_GT(fs::file_size(temp_.path() / "out" / name), 0u) << name;
  }
}

void expectNear(const nlohmann::json& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size()) << actual;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i].get<double>(), expected[i], 1e-6) << actual;
  }
}

struct ExpectedHole {
  std::string id;
  double x;
  double y;
  double diameter;
};

template <class Json>
void expectHoles(const Json& written, const std::vector<ExpectedHole>& holes) {
  ASSERT_EQ(written.size(), holes.size());
  for (std::size_t i = 0; i < holes.size(); ++i) {
    EXPECT_EQ(written[i]["entity_id"], holes[i].id);
    expectNear(written[i]["center"], {holes[i].x, holes[i].y});
    EXPECT_NEAR(written[i]["diameter"].template get<double>(), holes[i].diameter, 1e-6)
        << holes[i].id;
  }
}

// The report describes the STEP file as read back: bounds of the 120 x 80 x
// 10 plate and every hole of the drawing by id, in drawing order.
TEST_F(CliRun, PlateReportStatesBoundsAndHoles) {
  ASSERT_EQ(run({(kExamples / "plate.json").string(), "--output-dir", "out"}).exit_code, 0);
  const std::string text = readFileBytes(temp_.path() / "out/plate_report.json");
  const auto report = nlohmann::ordered_json::parse(text);
  EXPECT_EQ(report["schema_version"], "m2");
  EXPECT_EQ(report["result"], "success");
  EXPECT_EQ(report["input_graph"], "plate.json");
  EXPECT_EQ(report["units"], "mm");
  EXPECT_EQ(report["part_class"], "prismatic");
  EXPECT_EQ(report["solver"], nlohmann::ordered_json::parse(R"({
      "engine": "PlaneSolve 1.1.1", "degrees_of_freedom": 0, "missing_dimensions": [],
      "conflicting_constraints": [], "redundant_constraints": []})"));
  EXPECT_EQ(report["model"]["construction"], "extrude");
  expectNear(report["model"]["bounds"]["min"], {0, 0, 0});
  expectNear(report["model"]["bounds"]["max"], {120, 80, 10});
  const std::vector<ExpectedHole> holes = {{"H1", 15, 15, 10},
                                           {"H2", 105, 15, 10},
                                           {"H3", 105, 65, 10},
                                           {"H4", 15, 65, 10},
                                           {"H5", 60, 40, 30}};
  expectHoles(report["model"]["holes"], holes);
  EXPECT_EQ(text.substr(0, 30), "{\n  \"schema_version\": \"m2\",\n  ");
  EXPECT_EQ(text.substr(text.size() - 7), "\n  }\n}\n");
}

// A revolved flange lists its bore first, then the bolt holes.
TEST_F(CliRun, FlangeReportListsBoreFirst) {
  ASSERT_EQ(run({(kExamples / "flange.json").string(), "--output-dir", "out"}).exit_code, 0);
  const auto report = nlohmann::json::parse(readFileBytes(temp_.path() / "out/flange_report.json"));
  EXPECT_EQ(report["part_class"], "revolve");
  EXPECT_EQ(report["model"]["construction"], "revolve");
  expectNear(report["model"]["bounds"]["min"], {-60, -60, 0});
  expectNear(report["model"]["bounds"]["max"], {60, 60, 15});
  const std::vector<ExpectedHole> holes = {{"F_BORE", 0, 0, 40},
                                           {"F_BOLT1", 45, 0, 10},
                                           {"F_BOLT2", 0, 45, 10},
                                           {"F_BOLT3", -45, 0, 10},
                                           {"F_BOLT4", 0, -45, 10}};
  expectHoles(report["model"]["holes"], holes);
}

}  // namespace
}  // namespace ravo

// End-to-end tests of the real ravo-service binary: jobs submitted over
// loopback HTTP run through the model pipeline, with a client graph and with
// PNG drawings read by the mock and file reader providers.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "platform/process.h"
#include "platform/process_resources.h"
#include "service/tests/job_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fixtures/hostile_drawings.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ravo::test_support::drawingJobBody;
using ravo::test_support::getPath;
using ravo::test_support::graphJobBody;
using ravo::test_support::hangBound;
using ravo::test_support::jsonBody;
using ravo::test_support::postJson;
using ravo::test_support::RawConnection;
using ravo::test_support::RawResponse;
using ravo::test_support::readFileBytes;
using ravo::test_support::ServiceProcess;
using ravo::test_support::waitForJobEnd;
using ravo::test_support::writeFileBytes;

// Path of the command-line tool, run later to produce reference files that are compared with the
// service's downloads.
const fs::path kCli = RAVO_CLI_PATH;
const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";

// Splits on newlines; a trailing newline adds no empty last element, and empty text gives an empty
// vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Throws with the status and body unless the answer is 202, so a failed submission stops the test
// with the service's reason instead of leaving it without a job id.
std::string submit(std::uint16_t port, const nlohmann::json& body) {
  const RawResponse response = postJson(port, "/api/jobs", body.dump());
  if (response.status != 202) {
    throw std::runtime_error("submission answered " + std::to_string(response.status) + ": " +
                             response.body);
  }
  return jsonBody(response).at("job_id").get<std::string>();
}

nlohmann::json readJson(const fs::path& path) { return nlohmann::json::parse(readFileBytes(path)); }

// Parses metrics.jsonl in the jobs directory as one JSON object per line; the tests read it only
// after the service has stopped.
std::vector<nlohmann::json> metricLines(const fs::path& jobs) {
  std::vector<nlohmann::json> result;
  for (const std::string& line : lines(readFileBytes(jobs / "metrics.jsonl"))) {
    result.push_back(nlohmann::json::parse(line));
  }
  return result;
}

// Each test gets its own temporary directory, so job numbering starts again at job-00000001 and
// metrics.jsonl holds only that test's jobs.
class ServiceJobs : public ::testing::Test {
 protected:
  fs::path jobs() const { return temp_.path() / "jobs"; }
  ravo::test_support::TempDir temp_{"ravo-jobs-e2e"};
};

TEST_F(ServiceJobs, PlateGraphJobMatchesTheCommandLine) {
  const nlohmann::json graph = readJson(kExamples / "plate.json");
  const std::string png = readFileBytes(kExamples / "plate_front.png");
  ServiceProcess service(jobs(), {"--workers", "2"});

  const RawResponse submitted = postJson(service.port(), "/api/jobs",
                                         graphJobBody("plate-1", graph, png, "plate.json").dump());
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  EXPECT_EQ(submitted.reason, "Accepted");
  const nlohmann::json receipt = jsonBody(submitted);
  const std::string job_id = receipt.at("job_id");
  EXPECT_EQ(job_id, "job-00000001");
  EXPECT_EQ(receipt.at("status"), "queued");
  EXPECT_EQ(receipt.at("status_url"), "/api/jobs/" + job_id);
  EXPECT_EQ(receipt.at("result_url"), "/api/jobs/" + job_id + "/result");

  const nlohmann::json status = waitForJobEnd(service.port(), job_id);
  ASSERT_EQ(status.at("status"), "completed") << status.dump();
  EXPECT_TRUE(status.at("error").is_null());
  // Checked after the job reaches its end, so the duration covers a finished run and must be
  // positive.
  EXPECT_GT(status.at("duration_ms").get<double>(), 0.0);

  const RawResponse result_response = getPath(service.port(), "/api/jobs/" + job_id + "/result");
  ASSERT_EQ(result_response.status, 200) << result_response.body;
  const nlohmann::json result = jsonBody(result_response);
  EXPECT_EQ(result.at("schema_version"), "ravo-local-result-v1");
  EXPECT_EQ(result.at("drawing_id"), "plate-1");
  const nlohmann::json& traffic = result.at("traffic");
  EXPECT_EQ(traffic.at("overall"), "green");
  // The result has one traffic entry per graph constraint, in the graph's order, as the
  // index-by-index comparison below requires.
  ASSERT_EQ(traffic.at("dimensions").size(), graph.at("constraints").size());
  for (std::size_t i = 0; i < graph.at("constraints").size(); ++i) {
    EXPECT_EQ(traffic["dimensions"][i].at("constraint_id"), graph["constraints"][i].at("id"));
    EXPECT_EQ(traffic["dimensions"][i].at("signal"), "green");
  }
  EXPECT_EQ(result.at("provenance_counts").at("drawing_proven_green"),
            graph.at("constraints").size());
  EXPECT_EQ(result.at("provenance_counts").at("approved_completion"), 0);

  // The command line on the same graph writes the reference files.
  ravo::platform::ProcessOptions cli;
  cli.program = kCli;
  cli.arguments = {(kExamples / "plate.json").string(), "--output-dir",
                   (temp_.path() / "cli").string()};
  // The run is bounded by hangBound of 60 seconds, so a stuck command line fails the test instead
  // of blocking it.
  const auto cli_run = ravo::platform::runProcess(cli, hangBound(std::chrono::seconds(60)));
  ASSERT_EQ(cli_run.exit_code, 0) << cli_run.standard_error;

  const fs::path job_directory = jobs() / job_id;
  // Each result files key maps to the stored filename and the Content-Type the download must
  // carry.
  const std::map<std::string, std::pair<std::string, std::string>> expected_files = {
      {"source_png", {"drawing.png", "image/png"}},
      {"step", {"plate.step", "model/step"}},
      {"front_svg", {"plate_front.svg", "image/svg+xml; charset=utf-8"}},
      {"top_svg", {"plate_top.svg", "image/svg+xml; charset=utf-8"}},
      {"side_svg", {"plate_side.svg", "image/svg+xml; charset=utf-8"}},
      {"report_json", {"plate_report.json", "application/json; charset=utf-8"}},
      {"traffic_json", {"plate_traffic.json", "application/json; charset=utf-8"}}};
  ASSERT_EQ(result.at("files").size(), expected_files.size());
  for (const auto& [entry, file] : expected_files) {
    SCOPED_TRACE(entry);
    const nlohmann::json& listed = result.at("files").at(entry);
    EXPECT_EQ(listed.at("filename"), file.first);
    const RawResponse download = getPath(service.port(), listed.at("url").get<std::string>());
    ASSERT_EQ(download.status, 200) << download.body;
    // The test takes the first response header as the Content-Type.
    EXPECT_EQ(download.headers.at(0).second, file.second);
    EXPECT_EQ(download.body, readFileBytes(job_directory / file.first));
  }
  // Besides the named files, the alias routes source.png and model.step serve the uploaded PNG and
  // a STEP file byte-identical to the command line's.
  EXPECT_EQ(getPath(service.port(), "/api/jobs/" + job_id + "/files/source.png").body, png);
  EXPECT_EQ(getPath(service.port(), "/api/jobs/" + job_id + "/files/model.step").body,
            readFileBytes(temp_.path() / "cli" / "plate.step"));

  // The stored graph is the client's object with its keys sorted.
  const std::string stored = readFileBytes(job_directory / "plate.json");
  EXPECT_EQ(nlohmann::json::parse(stored), graph);
  EXPECT_EQ(stored.back(), '\n');
  // The top-level keys must appear in increasing positions in alphabetical order; the first key
  // cannot be at 0 because the opening brace is there, so starting previous at 0 is enough.
  std::size_t previous = 0;
  for (const char* key :
       {"\"constraints\"", "\"entities\"", "\"part_class\"", "\"units\"", "\"views\""}) {
    const std::size_t position = stored.find(key);
    ASSERT_NE(position, std::string::npos) << key;
    EXPECT_GT(position, previous) << key;
    previous = position;
  }

  // Metrics and the job state are read only after a clean stop with exit status 0.
  EXPECT_EQ(service.stop(), 0);
  const std::vector<nlohmann::json> metrics = metricLines(jobs());
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0].at("status"), "completed");
  EXPECT_EQ(metrics[0].at("flag_distribution").at("green"), graph.at("constraints").size());
  EXPECT_EQ(metrics[0].at("flag_distribution").at("yellow"), 0);
  EXPECT_TRUE(metrics[0].at("rejection_reason").is_null());
  // This was the only job submitted, so it counted itself as the one active job when it started.
  EXPECT_EQ(metrics[0].at("active_jobs_at_start"), 1);
  const nlohmann::json state = readJson(job_directory / "job_state.json");
  EXPECT_EQ(state.at("status"), "completed");
}

// A drawing sheet whose readings carry different confidences.
struct ReaderDrawing {
  // Bytes of the drawn sheet, as sent in a drawing job.
  std::string png;
  // The reader answer matching the sheet, with confidences replaced.
  ravo::AgentReaderResponse response;
};

// Binding takes only readings of confidence 0.8 or more.
ReaderDrawing plateDrawing(const fs::path& directory, const std::string& drawing_id,
                           const std::vector<double>& confidences) {
  // Draws the plate sheet and writes it to sheet.png in the directory; a second call overwrites
  // that file, but each call has already read its own bytes.
  const ravo::test_support::SheetSpec spec = ravo::test_support::plateSheet();
  const ravo::test_support::DrawnSheet sheet = ravo::test_support::drawSheet(spec);
  sheet.canvas.writePng(directory / "sheet.png");
  ReaderDrawing drawing;
  drawing.png = readFileBytes(directory / "sheet.png");
  drawing.response = ravo::test_support::responseFor(sheet, spec.values, drawing_id);
  // Confidences are applied cyclically and must not be empty. For example, {0.99, 0.79} gives
  // readings 0.99, 0.79, 0.99 and so on, so every second reading falls below 0.8.
  for (std::size_t i = 0; i < drawing.response.readings.size(); ++i) {
    drawing.response.readings[i].confidence = confidences[i % confidences.size()];
  }
  return drawing;
}

struct ProviderCase {
  std::string kind;
  // Makes googletest print a case by its provider kind.
  friend void PrintTo(const ProviderCase& c, std::ostream* os) { *os << c.kind; }
};

class ReaderProviderJobs : public ServiceJobs,
                           public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(ReaderProviderJobs, DrawingIsBoundStoredCanonicallyAndSignalledYellow) {
  const std::string drawing_id = "plate-sheet";
  const std::string doubtful_id = "plate-sheet-doubtful";
  const fs::path fixtures = temp_.path() / "fixtures";
  fs::create_directories(fixtures);
  // Every confidence is at least 0.8, with 0.8 itself testing the boundary, so this drawing binds;
  // the doubtful one has 0.79, just below it.
  const ReaderDrawing drawing = plateDrawing(temp_.path(), drawing_id, {0.99, 0.8, 0.93, 0.85});
  const ReaderDrawing doubtful = plateDrawing(temp_.path(), doubtful_id, {0.99, 0.79});
  writeFileBytes(fixtures / (drawing_id + ".json"),
                 ravo::test_support::readerResponseJson(drawing.response));
  writeFileBytes(fixtures / (doubtful_id + ".json"),
                 ravo::test_support::readerResponseJson(doubtful.response));
  std::vector<std::string> arguments = {"--reader-provider", GetParam().kind};
  // The mock provider gets a manifest that maps each drawing id to its response file under the
  // fixtures root, while the file provider is given only the fixtures directory, which holds one
  // response named after each drawing id.
  if (GetParam().kind == "mock") {
    const nlohmann::json manifest = {
        {"schema_version", "ravo-reader-mock-manifest-v1"},
        {"cases",
         {{{"drawing_id", drawing_id}, {"response", drawing_id + ".json"}},
          {{"drawing_id", doubtful_id}, {"response", doubtful_id + ".json"}}}}};
    writeFileBytes(temp_.path() / "manifest.json", manifest.dump());
    arguments.insert(arguments.end(), {"--reader-source", (temp_.path() / "manifest.json").string(),
                                       "--reader-source-root", fixtures.string()});
  } else {
    arguments.insert(arguments.end(), {"--reader-source", fixtures.string()});
  }
  ServiceProcess service(jobs(), arguments);
  EXPECT_EQ(jsonBody(getPath(service.port(), "/health")).at("reader_provider"), GetParam().kind);

  // A reading below 0.8 keeps the drawing from being bound at all.
  const RawResponse refused = postJson(service.port(), "/api/jobs",
                                       drawingJobBody(doubtful_id, 300.0, doubtful.png).dump());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(jsonBody(refused).at("error").at("code"), "invalid_job_request");
  // rfind with position 0 checks that the message starts with the prefix.
  EXPECT_EQ(jsonBody(refused).at("error").at("message").get<std::string>().rfind(
                "Reader provider output was rejected: ", 0),
            0u)
      << refused.body;

  // A drawing id the provider cannot serve: the file provider refuses an id
  // with capitals before touching its directory, the mock one has no fixture.
  const RawResponse unserved = postJson(service.port(), "/api/jobs",
                                        drawingJobBody("Plate-Sheet", 300.0, drawing.png).dump());
  if (GetParam().kind == "file") {
    EXPECT_EQ(unserved.status, 400);
    EXPECT_EQ(jsonBody(unserved).at("error").at("message"), "Reader request drawing_id is unsafe");
  } else {
    EXPECT_EQ(unserved.status, 500);
    EXPECT_EQ(jsonBody(unserved).at("error").at("code"), "job_storage_failed");
    EXPECT_EQ(jsonBody(unserved).at("error").at("message"),
              "Reader mock has no fixture for 'Plate-Sheet'");
  }

  const std::string job_id =
      submit(service.port(), drawingJobBody(drawing_id, 300.0, drawing.png, "sheet.json"));
  const fs::path job_directory = jobs() / job_id;
  // The bound graph is stored in the canonical form before the job runs.
  const std::string stored = readFileBytes(job_directory / "sheet.json");
  // Reading the stored graph and writing it again reproduces the stored text byte for byte, which
  // shows it was written in canonical form.
  EXPECT_EQ(ravo::dimensionGraphToJson(ravo::readDimensionGraphFile(job_directory / "sheet.json")),
            stored);
  EXPECT_TRUE(fs::is_regular_file(job_directory / "reader_normalized.png"));
  EXPECT_EQ(readFileBytes(job_directory / "drawing.png"), drawing.png);

  const nlohmann::json status = waitForJobEnd(service.port(), job_id);
  ASSERT_EQ(status.at("status"), "completed") << status.dump();
  const nlohmann::json result =
      jsonBody(getPath(service.port(), "/api/jobs/" + job_id + "/result"));
  const nlohmann::json& traffic = result.at("traffic");
  EXPECT_EQ(traffic.at("overall"), "yellow");
  // Bound constraints are renamed; a reading is known by its text box.
  std::map<std::string, double> confidence_by_box;
  for (const ravo::DimensionReading& reading : drawing.response.readings) {
    const ravo::SourceBox& box = reading.source_bbox;
    confidence_by_box[nlohmann::json({box.x, box.y, box.width, box.height}).dump()] =
        reading.confidence;
  }
  ASSERT_EQ(traffic.at("dimensions").size(), drawing.response.readings.size());
  for (const nlohmann::json& dimension : traffic.at("dimensions")) {
    SCOPED_TRACE(dimension.dump());
    EXPECT_EQ(dimension.at("signal"), "yellow");
    EXPECT_EQ(dimension.at("reason"),
              "Reader-provider value lacks independent source verification and requires review");
    const auto reading = confidence_by_box.find(dimension.at("source_bbox").dump());
    ASSERT_NE(reading, confidence_by_box.end());
    // The confidence must survive binding and the result JSON unchanged; the comparison is exact,
    // not approximate.
    EXPECT_EQ(dimension.at("confidence").get<double>(), reading->second);
  }
  EXPECT_EQ(result.at("provenance_counts").at("drawing_proven_green"), 0);
  EXPECT_EQ(readJson(job_directory / "job_state.json").at("reader_provider_input"), true);
  EXPECT_EQ(service.stop(), 0);
  const std::vector<nlohmann::json> metrics = metricLines(jobs());
  ASSERT_EQ(metrics.size(), 1u);
  // Every reading ended yellow, so the yellow count equals the number of readings.
  EXPECT_EQ(metrics[0].at("flag_distribution").at("yellow"), drawing.response.readings.size());
}

INSTANTIATE_TEST_SUITE_P(Providers, ReaderProviderJobs,
                         ::testing::Values(ProviderCase{"mock"}, ProviderCase{"file"}),
                         [](const auto& info) { return info.param.kind; });

// Two example sketches the engine refuses and one object that is not a graph each end as rejected
// jobs, with their reason kept in the status, the result, the job state and the metrics.
TEST_F(ServiceJobs, RefusedSketchesEndAsRejectedJobs) {
  struct Case {
    std::string name;
    nlohmann::json graph;
    std::string code;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"underconstrained", readJson(kExamples / "underconstrained.json"), "underconstrained_sketch",
       "Underconstrained sketch"},
      {"conflicting", readJson(kExamples / "conflicting.json"), "conflicting_constraints",
       "Conflicting constraints"},
      {"not-a-graph", nlohmann::json::object({{"units", "mm"}}), "invalid_dimension_graph",
       "DimensionGraph"},
  };
  const std::string png = readFileBytes(kExamples / "plate_front.png");
  ServiceProcess service(jobs(), {"--workers", "3"});
  std::vector<std::string> ids;
  for (const Case& c : cases)
    ids.push_back(submit(service.port(), graphJobBody(c.name, c.graph, png)));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const nlohmann::json status = waitForJobEnd(service.port(), ids[i]);
    ASSERT_EQ(status.at("status"), "rejected");
    EXPECT_EQ(status.at("error").at("code"), cases[i].code);
    EXPECT_NE(status.at("error").at("message").get<std::string>().find(cases[i].message_part),
              std::string::npos)
        << status.dump();
    const RawResponse result = getPath(service.port(), "/api/jobs/" + ids[i] + "/result");
    ASSERT_EQ(result.status, 200) << result.body;
    const nlohmann::json body = jsonBody(result);
    EXPECT_EQ(body.at("status"), "rejected");
    EXPECT_EQ(body.at("error"), status.at("error"));
    EXPECT_TRUE(body.at("files").is_null());
    // Only the two sketch refusals can be completed, so only they have a plan.
    EXPECT_EQ(body.at("completion").at("job_id"), ids[i]);
    // The not-a-graph case still has a completion section but no plan object.
    EXPECT_EQ(body.at("completion").at("plan").is_object(), cases[i].name != "not-a-graph");
    const RawResponse artifact =
        getPath(service.port(), "/api/jobs/" + ids[i] + "/files/source.png");
    // Artifacts of a rejected job answer 409.
    EXPECT_EQ(artifact.status, 409);
    const nlohmann::json state = readJson(jobs() / ids[i] / "job_state.json");
    EXPECT_EQ(state.at("status"), "rejected");
    EXPECT_EQ(state.at("error"), status.at("error"));
  }
  EXPECT_EQ(service.stop(), 0);
  std::multiset<std::string> reasons;
  for (const nlohmann::json& line : metricLines(jobs())) {
    EXPECT_EQ(line.at("status"), "rejected");
    EXPECT_EQ(line.at("flag_distribution"),
              (nlohmann::json{{"green", 0}, {"yellow", 0}, {"red", 0}}));
    reasons.insert(line.at("rejection_reason").get<std::string>());
  }
  // A multiset compares the reasons without depending on the order in which the jobs finished.
  EXPECT_EQ(reasons,
            (std::multiset<std::string>{"underconstrained_sketch", "conflicting_constraints",
                                        "invalid_dimension_graph"}));
}

// Drawings that once held a job worker for good (a bore at 1e308) or asked
// for gigabytes (far too many entities) end as rejected jobs with the
// reader's or the analysis's refusal. The one worker stays free: a plate
// submitted behind them completes.
TEST_F(ServiceJobs, HostileDrawingsAreRejectedAndAPlateBehindThemCompletes) {
  const fs::path plate_json = kExamples / "plate.json";
  // The expected message begins with the closing quote of the stored graph's path, which the test
  // adds in front of it.
  const std::string far_bore =
      "' is invalid: entities[8].center: coordinates must be within 1000000 in magnitude";
  // The unknown counts are three per circle and four per outline element: 100000 circles give
  // 300000, 10000 outline elements give 40000, and 3000 circles give 9000. All of them exceed
  // 2000.
  const auto too_large = [](const std::string& unknowns) {
    return "Drawing is too large to diagnose: " + unknowns +
           " unknowns, more than the 2000 unknown limit";
  };
  struct Case {
    std::string name;
    nlohmann::json graph;
    std::string code;
    std::string message;  // after the reader's "DimensionGraph '<path>" when that is the code
  };
  const std::vector<Case> cases = {
      {"bore-1e308", ravo::test_support::plateWithBoreAt(plate_json, 1e308),
       "invalid_dimension_graph", far_bore},
      {"bore-1e200", ravo::test_support::plateWithBoreAt(plate_json, 1e200),
       "invalid_dimension_graph", far_bore},
      {"circles-100000", ravo::test_support::manyCircles(100000), "engine_failure",
       too_large("300000")},
      {"outline-10000", ravo::test_support::longOutline(10000), "engine_failure",
       too_large("40000")},
      {"circles-3000", ravo::test_support::manyCircles(3000), "engine_failure", too_large("9000")},
  };
  const std::string png = readFileBytes(kExamples / "plate_front.png");
  // With a single worker, the plate is queued behind all five hostile jobs, so its completion
  // shows the worker was released after each one.
  ServiceProcess service(jobs(), {"--workers", "1"});
  std::vector<std::string> ids;
  for (const Case& c : cases)
    ids.push_back(submit(service.port(), graphJobBody(c.name, c.graph, png)));
  const std::string plate_id =
      submit(service.port(), graphJobBody("plate", readJson(plate_json), png));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const nlohmann::json status = waitForJobEnd(service.port(), ids[i]);
    ASSERT_EQ(status.at("status"), "rejected") << status.dump();
    EXPECT_EQ(status.at("error").at("code"), cases[i].code);
    // For graph refusals, the message names the job's stored graph, part.json, in front of the
    // case's text.
    const std::string expected =
        cases[i].code == "invalid_dimension_graph"
            ? "DimensionGraph '" + (jobs() / ids[i] / "part.json").string() + cases[i].message
            : cases[i].message;
    EXPECT_EQ(status.at("error").at("message"), expected);
  }
  EXPECT_EQ(waitForJobEnd(service.port(), plate_id).at("status"), "completed");
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(ServiceJobs, StopRunsEveryQueuedJobToItsEnd) {
  const nlohmann::json plate = readJson(kExamples / "plate.json");
  const nlohmann::json conflicting = readJson(kExamples / "conflicting.json");
  const std::string png = readFileBytes(kExamples / "plate_front.png");
  ServiceProcess service(jobs(), {"--workers", "1"});
  std::vector<std::string> ids;
  // Six jobs with i % 3 == 2 make jobs 2 and 5 conflicting, so they end rejected and the other
  // four complete.
  for (int i = 0; i < 6; ++i) {
    ids.push_back(submit(service.port(), graphJobBody("stop-" + std::to_string(i),
                                                      i % 3 == 2 ? conflicting : plate, png)));
  }
  // Stop is called right after submitting, while most jobs still wait for the single worker; every
  // job state is nevertheless final afterwards.
  EXPECT_EQ(service.stop(), 0);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(ids[i]);
    const nlohmann::json state = readJson(jobs() / ids[i] / "job_state.json");
    EXPECT_EQ(state.at("status"), i % 3 == 2 ? "rejected" : "completed");
  }
  // Each job, rejected or completed, wrote exactly one metrics line.
  EXPECT_EQ(metricLines(jobs()).size(), ids.size());
}

// The sockets the process holds: its listener and every accepted connection.
std::size_t openSockets(pid_t pid) {
  // Counts the /proc/<pid>/fd entries whose link starts with "socket:". The error_code overloads
  // mean a missing directory gives 0, and a descriptor that closes during the scan is skipped
  // instead of throwing.
  std::size_t count = 0;
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", error)) {
    std::error_code link_error;
    const fs::path target = fs::read_symlink(entry.path(), link_error);
    if (!link_error && target.string().rfind("socket:", 0) == 0) ++count;
  }
  return count;
}

// The user and system CPU time the process has used so far.
std::chrono::duration<double> cpuTime(pid_t pid) {
  const std::string stat = readFileBytes(fs::path("/proc") / std::to_string(pid) / "stat");
  // The fields after the command name, which is in parentheses and may hold
  // blanks; utime and stime are the 12th and 13th of them.
  std::istringstream after_name(stat.substr(stat.rfind(')') + 1));
  const std::vector<std::string> fields{std::istream_iterator<std::string>(after_name), {}};
  const double ticks = std::stod(fields.at(11)) + std::stod(fields.at(12));
  // Ticks are converted with the clock rate; for example, 250 ticks at 100 per second are 2.5
  // seconds.
  return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

// Started under an open-file limit of 400, the service holds at most 144
// connections (the limit less 256 for the jobs' files). 500 idle clients,
// more than the limit itself, connect while queued jobs run: the service
// never holds more sockets than its listener and the cap, every job
// completes, the acceptor waits at the cap without spinning, and "/health"
// is answered once the clients close.
TEST_F(ServiceJobs, IdleConnectionsBeyondTheCapLeaveJobsTheirDescriptors) {
  constexpr unsigned kOpenFileLimit = 400;
  // The listener plus the 144-connection cap give 145 sockets at most.
  constexpr std::size_t kHeldSockets = 1 + 144;
  constexpr std::size_t kIdleClients = 500;
  constexpr int kJobs = 12;
  // This process holds every idle client.
  ravo::platform::raiseOpenFileLimit();
  const std::string png = readFileBytes(kExamples / "plate_front.png");
  std::vector<nlohmann::json> graphs;
  for (const char* name : {"plate.json", "bracket.json", "flange.json"}) {
    graphs.push_back(readJson(kExamples / name));
  }
  // The open-file limit of 400 applies to the service child only.
  ServiceProcess service(jobs(), {"--workers", "1"}, "", kOpenFileLimit);
  const pid_t pid = service.child().pid();
  std::vector<std::string> ids;
  // Twelve jobs cycle over plate, bracket and flange, so the worker stays busy while the clients
  // connect.
  for (int i = 0; i < kJobs; ++i) {
    ids.push_back(
        submit(service.port(), graphJobBody("held-" + std::to_string(i), graphs[i % 3], png)));
  }
  std::vector<std::unique_ptr<RawConnection>> idle;
  // 500 connections exceed both the service's cap of 144 and its whole descriptor limit of 400.
  for (std::size_t i = 0; i < kIdleClients; ++i) {
    idle.push_back(std::make_unique<RawConnection>(service.port()));
  }

  // Giving up after 120 seconds under hangBound turns a hang into a failure.
  const auto give_up = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(120));
  std::size_t most_sockets = 0;
  const auto sockets = [&] {
    const std::size_t now = openSockets(pid);
    most_sockets = std::max(most_sockets, now);
    return now;
  };
  const auto jobsEnded = [&] {
    for (const std::string& id : ids) {
      // The job state is read from disk, not over HTTP, because the idle clients keep the service
      // at its connection cap.
      const std::string status = readJson(jobs() / id / "job_state.json").at("status");
      if (status != "completed" && status != "rejected") return false;
    }
    return true;
  };
  // The loop ends once the service holds exactly its cap of sockets and every job has ended; each
  // poll records the highest socket count and fails at once if the cap is exceeded.
  while (sockets() < kHeldSockets || !jobsEnded()) {
    ASSERT_LE(most_sockets, kHeldSockets);
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the jobs never ended";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The jobs are done and the clients still wait: the service idles at its
  // cap. A generous bound: an acceptor that retried at once would use about
  // a whole core.
  const auto cpu_before = cpuTime(pid);
  const auto wall_before = std::chrono::steady_clock::now();
  std::size_t most_in_window = 0;
  // The two-second window is sampled every 20 ms, and the socket count must stay at the cap
  // throughout.
  while (std::chrono::steady_clock::now() - wall_before < std::chrono::seconds(2)) {
    most_in_window = std::max(most_in_window, sockets());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::chrono::duration<double> used = cpuTime(pid) - cpu_before;
  const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - wall_before;
  EXPECT_EQ(most_in_window, kHeldSockets);
  // Less than a quarter of wall time, for example under 0.5 s of CPU in the two-second window.
  EXPECT_LT(used, waited / 4);
  EXPECT_LE(most_sockets, kHeldSockets);

  // Closing the clients frees connection slots, so a new health request can be accepted and
  // answered.
  idle.clear();
  EXPECT_EQ(getPath(service.port(), "/health").status, 200);
  for (const std::string& id : ids) {
    const RawResponse status = getPath(service.port(), "/api/jobs/" + id);
    // Each of the three example graphs completes, so every job, and not merely every ended one,
    // must be completed.
    EXPECT_EQ(jsonBody(status).at("status"), "completed") << status.body;
  }
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace

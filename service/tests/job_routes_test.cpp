/*
 * End-to-end tests of the local service's job and web-file routes. Each test starts a service on
 * loopback, sends real HTTP requests, and checks the status, reason phrase, headers and JSON error
 * bodies. Jobs are placed straight into the service's job map under its mutex instead of being
 * submitted, so their state stays fixed. completedJob adds output files and a traffic report so
 * the result and artifact routes have something to read back. The inconsistency cases alter
 * reports and completion records one at a time and expect a 500 with a specific message for each
 * mismatch.
 */
#include "service/job_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "service/traffic_report.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::getPath;
using test_support::graphJobBody;
using test_support::jsonBody;
using test_support::loopbackConfig;
using test_support::pngSignature;
using test_support::postJson;
using test_support::RawConnection;
using test_support::RawResponse;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::writeFileBytes;

// Checks status, reason phrase, and the JSON error code and message in one call. The reason is
// looked up from a fixed table, so `at` throws std::out_of_range for any status not listed, such
// as 202.
void expectError(const RawResponse& response, int status, const std::string& code,
                 const std::string& message) {
  EXPECT_EQ(response.status, status) << response.body;
  const std::map<int, std::string> reasons = {{400, "Bad Request"},
                                              {404, "Not Found"},
                                              {409, "Conflict"},
                                              {415, "Unsupported Media Type"},
                                              {500, "Internal Server Error"}};
  EXPECT_EQ(response.reason, reasons.at(status));
  const nlohmann::json body = jsonBody(response);
  EXPECT_EQ(body.at("error").at("code"), code);
  EXPECT_EQ(body.at("error").at("message"), message);
}

// Reads the value of the first header and assumes it is the content type. Returns an empty string
// when the response has no headers.
std::string contentType(const RawResponse& response) {
  return response.headers.empty() ? "" : response.headers.front().second;
}

// Each test gets a fresh service with its own temporary jobs and web directories. Tests reach into
// LocalService::Impl directly, through its port, jobs map and jobs_mutex.
class JobRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    LocalServiceConfig config = loopbackConfig(jobs_.path());
    config.web_directory = web_.path();
    service_ = std::make_unique<LocalService::Impl>(std::move(config));
  }
  // The port the service is bound to, used by every request helper below.
  std::uint16_t port() const { return service_->port; }

  // A job registered directly in the given state, never queued, so no worker
  // touches it.
  std::shared_ptr<JobRecord> registerJob(const std::string& id, JobStatus status) {
    auto record = std::make_shared<JobRecord>();
    record->job_id = id;
    record->drawing_id = "drawing-" + id;
    record->graph_filename = "part.json";
    record->source_filename = "drawing.png";
    record->directory = jobs_.path() / id;
    record->graph_path = record->directory / "part.json";
    record->source_path = record->directory / "drawing.png";
    record->status = status;
    // The source image is written so the source.png artifact exists. part.json is never written,
    // which CompletionStateThatCannotBeBuiltIsABadRequest depends on.
    fs::create_directories(record->directory);
    writeFileBytes(record->source_path, pngSignature());
    // The map is shared with the service's request threads, so insertion takes the same mutex they
    // use.
    std::lock_guard lock(service_->jobs_mutex);
    service_->jobs.emplace(id, record);
    return record;
  }

  // A completed job whose files hold their own names and whose traffic
  // report is the given document.
  std::shared_ptr<JobRecord> completedJob(const std::string& id,
                                          const nlohmann::ordered_json& traffic) {
    auto record = registerJob(id, JobStatus::completed);
    PipelineOutputs outputs;
    outputs.step = record->directory / "part.step";
    outputs.front_svg = record->directory / "part_front.svg";
    outputs.top_svg = record->directory / "part_top.svg";
    outputs.side_svg = record->directory / "part_side.svg";
    outputs.report_json = record->directory / "part_report.json";
    // Each file's content is its own filename, so an artifact body compared with the file on disk
    // also shows that the right file was served.
    for (const fs::path& path : {outputs.step, outputs.front_svg, outputs.top_svg, outputs.side_svg,
                                 outputs.report_json}) {
      writeFileBytes(path, path.filename().string());
    }
    // outputs, traffic_path and duration_ms are read by request handlers, so they are set under
    // the mutex after the files exist.
    std::lock_guard lock(service_->jobs_mutex);
    record->outputs = outputs;
    record->traffic_path = record->directory / "part_traffic.json";
    // 12.5 is the duration CompletedResultAndArtifacts expects in the result body.
    record->duration_ms = 12.5;
    // The report is stored as two-space JSON with a trailing newline. Routes read it back from
    // disk instead of using this in-memory value.
    writeFileBytes(record->traffic_path, traffic.dump(2) + "\n");
    return record;
  }

  // Builds one constraint per confidence, with ids D1, D2 and so on in order. For {0.9, 0.5, 1.0}
  // the ids are D1 to D3, and the completed-result test expects two of those three to count as
  // drawing_proven_green.
  static nlohmann::ordered_json trafficOf(const std::vector<double>& confidences) {
    DimensionGraph graph;
    for (std::size_t i = 0; i < confidences.size(); ++i) {
      GraphConstraint constraint;
      constraint.id = "D";
      constraint.id += std::to_string(i + 1);
      constraint.confidence = confidences[i];
      graph.constraints.push_back(constraint);
    }
    return buildTrafficReport("drawing", graph, true);
  }

  // The temporary directories are declared before service_, so they are built before it and
  // destroyed after it. The service never outlives its storage.
  TempDir jobs_{"ravo-job-routes"};
  TempDir web_{"ravo-job-routes-web"};
  std::unique_ptr<LocalService::Impl> service_;
};

// Submission accepts the media type case-insensitively and with parameters. An empty header,
// another type or a truncated type gives 415.
TEST_F(JobRoutes, JsonBodyRuleOnSubmission) {
  const std::string body =
      graphJobBody("d", nlohmann::json::object({{"units", "mm"}}), pngSignature()).dump();
  struct Case {
    std::string content_type;
    int status;
  };
  // "application/jso" shows that a prefix of the type is not enough.
  const Case cases[] = {{"application/json", 202},
                        {"application/json; charset=utf-8", 202},
                        {"APPLICATION/JSON", 202},
                        {"text/plain", 415},
                        {"", 415},
                        {"application/jso", 415}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    const RawResponse response = postJson(port(), "/api/jobs", body, c.content_type);
    // Accepted cases each queue a real job. Only the status and reason are checked here.
    if (c.status == 202) {
      EXPECT_EQ(response.status, 202) << response.body;
      EXPECT_EQ(response.reason, "Accepted");
    } else {
      expectError(response, 415, "unsupported_media_type",
                  "POST /api/jobs requires application/json");
      EXPECT_EQ(response.reason, "Unsupported Media Type");
    }
  }
  // The rule is applied only once the route matched.
  expectError(postJson(port(), "/api/jobz", body, "text/plain"), 404, "not_found",
              "Local API route not found");
}

// An unknown top-level field, a malformed body and a storage failure each go through the
// submission route.
TEST_F(JobRoutes, RefusedAndFailedSubmissionsThroughTheRoute) {
  const RawResponse refused = postJson(port(), "/api/jobs", "{\"graphs\": 1}");
  expectError(refused, 400, "invalid_job_request", "Job body contains unknown field 'graphs'");
  // The first key in byte order is named, whatever the body's order.
  expectError(postJson(port(), "/api/jobs", "{\"zz\": 1, \"aa\": 2}"), 400, "invalid_job_request",
              "Job body contains unknown field 'aa'");
  // A body that cannot be read is refused with the same error code. Only the status and code are
  // checked, not the message.
  const RawResponse broken = postJson(port(), "/api/jobs", "{\"schema_version\":\"\xFF\"}");
  EXPECT_EQ(broken.status, 400);
  EXPECT_EQ(jsonBody(broken).at("error").at("code"), "invalid_job_request");
  // A plain file now sits where the first submitted job's directory would be created, so storing
  // that job fails with 500 job_storage_failed.
  writeFileBytes(jobs_.path() / "job-00000001", "in the way");
  const RawResponse failed = postJson(
      port(), "/api/jobs", graphJobBody("d", nlohmann::json::object(), pngSignature()).dump());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.reason, "Internal Server Error");
  EXPECT_EQ(jsonBody(failed).at("error").at("code"), "job_storage_failed");
}

// Every request here differs from a known route in one respect: method, letter case, query string,
// an extra or missing segment, or a trailing slash. Each one gets the generic 404.
TEST_F(JobRoutes, UnmatchedMethodsAndPathsAreNotFound) {
  registerJob("job-00000007", JobStatus::completed);
  const std::vector<std::string> requests = {
      "GET /api/jobs HTTP/1.1",
      "PUT /api/jobs/job-00000007 HTTP/1.1",
      "get /api/jobs/job-00000007 HTTP/1.1",
      "GET /api/jobs/job-00000007/result?x=1 HTTP/1.1",
      "GET /api/jobs/job-00000007/files HTTP/1.1",
      "GET /api/jobs/job-00000007/files/model.step/x HTTP/1.1",
      "GET /API/jobs/job-00000007 HTTP/1.1",
      "POST /api/jobs/job-00000007 HTTP/1.1",
      "GET /health/ HTTP/1.1",
      "GET /index.htm HTTP/1.1",
  };
  for (const std::string& line : requests) {
    SCOPED_TRACE(line);
    // The request is written by hand so the method and target reach the server exactly as given,
    // including the lowercase "get".
    const std::string raw =
        line + "\r\nHost: 127.0.0.1:" + std::to_string(port()) + "\r\nContent-Length: 0\r\n\r\n";
    const RawResponse response =
        test_support::parseRawResponse(test_support::sendAndReadAll(port(), raw));
    expectError(response, 404, "not_found", "Local API route not found");
    EXPECT_EQ(response.reason, "Not Found");
  }
}

TEST_F(JobRoutes, UnknownOrUnsafeJobIds) {
  // A 129-character id is refused like an unknown one.
  const std::string long_id(129, 'a');
  // Unknown ids, a percent-encoded slash and the overlong id all give job_not_found on the status,
  // result and file routes alike.
  for (const std::string& id : {std::string("job-00000099"), std::string("job%2F1"), long_id}) {
    for (const char* suffix : {"", "/result", "/files/model.step"}) {
      SCOPED_TRACE(id + suffix);
      expectError(getPath(port(), "/api/jobs/" + id + suffix), 404, "job_not_found",
                  "Local job was not found");
    }
  }
  // The double slash adds no segment.
  registerJob("job-00000003", JobStatus::queued);
  // Empty segments are dropped, so a doubled slash and a trailing slash still reach the job's
  // status route.
  EXPECT_EQ(getPath(port(), "/api//jobs/job-00000003/").status, 200);
}

// A job that has not finished still has a status, but its result answers 409 and its artifacts
// answer 409 with a separate error code.
TEST_F(JobRoutes, QueuedAndRunningJobsHaveNoResultYet) {
  registerJob("job-00000001", JobStatus::queued);
  registerJob("job-00000002", JobStatus::running);
  for (const std::string id : {"job-00000001", "job-00000002"}) {
    SCOPED_TRACE(id);
    const RawResponse status = getPath(port(), "/api/jobs/" + id);
    ASSERT_EQ(status.status, 200);
    const nlohmann::json body = jsonBody(status);
    // The status body reports 0 for duration_ms and a null error until the job ends.
    EXPECT_EQ(body.at("duration_ms"), 0.0);
    EXPECT_TRUE(body.at("error").is_null());
    expectError(getPath(port(), "/api/jobs/" + id + "/result"), 409, "job_not_complete",
                "Local job has not reached a terminal state");
    const RawResponse artifact = getPath(port(), "/api/jobs/" + id + "/files/source.png");
    expectError(artifact, 409, "artifact_not_ready", "Local job artifacts are not available");
    EXPECT_EQ(artifact.reason, "Conflict");
  }
}

// Compares the status body byte for byte. That fixes the key order, the two-space indent, the
// trailing newline and the URLs built from the job id.
TEST_F(JobRoutes, StatusBodyInOrder) {
  auto record = registerJob("job-00000004", JobStatus::rejected);
  {
    std::lock_guard lock(service_->jobs_mutex);
    record->error_code = "engine_failure";
    record->error_message = "broken";
    record->duration_ms = 3.25;
  }
  const RawResponse response = getPath(port(), "/api/jobs/job-00000004");
  EXPECT_EQ(contentType(response), "application/json; charset=utf-8");
  EXPECT_EQ(response.body,
            nlohmann::ordered_json({{"schema_version", "ravo-local-status-v1"},
                                    {"job_id", "job-00000004"},
                                    {"drawing_id", "drawing-job-00000004"},
                                    {"status", "rejected"},
                                    {"duration_ms", 3.25},
                                    {"error", {{"code", "engine_failure"}, {"message", "broken"}}},
                                    {"result_url", "/api/jobs/job-00000004/result"},
                                    {"completion_url", "/api/jobs/job-00000004/completion"}})
                    .dump(2) +
                "\n");
}

// A rejected result keeps the same leading keys as a completed one. It carries error and
// completion in place of traffic and provenance_counts, and files is null.
TEST_F(JobRoutes, RejectedResultCarriesErrorAndCompletionState) {
  auto record = registerJob("job-00000005", JobStatus::rejected);
  {
    std::lock_guard lock(service_->jobs_mutex);
    record->error_code = "engine_failure";
    record->error_message = "broken";
  }
  const RawResponse response = getPath(port(), "/api/jobs/job-00000005/result");
  ASSERT_EQ(response.status, 200) << response.body;
  const nlohmann::ordered_json body = nlohmann::ordered_json::parse(response.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "job_id", "drawing_id", "status",
                                            "duration_ms", "error", "completion", "files"}));
  EXPECT_EQ(body["error"]["code"], "engine_failure");
  EXPECT_TRUE(body["completion"].is_object());
  EXPECT_TRUE(body["files"].is_null());
}

// An underconstrained_sketch rejection makes the result route build a completion plan from the
// job's graph file. registerJob never writes that file.
TEST_F(JobRoutes, CompletionStateThatCannotBeBuiltIsABadRequest) {
  // An underconstrained job is planned from its graph file, which is gone.
  auto record = registerJob("job-00000008", JobStatus::rejected);
  {
    std::lock_guard lock(service_->jobs_mutex);
    record->error_code = "underconstrained_sketch";
    record->error_message = "Underconstrained sketch";
  }
  // A completion plan that cannot be built is answered as 400 invalid_http_request, not as a
  // server error.
  const RawResponse response = getPath(port(), "/api/jobs/job-00000008/result");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(jsonBody(response).at("error").at("code"), "invalid_http_request");
  // The job's status is still served.
  EXPECT_EQ(getPath(port(), "/api/jobs/job-00000008").status, 200);
}

// The result body, its embedded traffic report, and each listed artifact are checked against the
// files on disk.
TEST_F(JobRoutes, CompletedResultAndArtifacts) {
  completedJob("job-00000006", trafficOf({0.9, 0.5, 1.0}));
  const RawResponse response = getPath(port(), "/api/jobs/job-00000006/result");
  ASSERT_EQ(response.status, 200) << response.body;
  const nlohmann::ordered_json body = nlohmann::ordered_json::parse(response.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"schema_version", "job_id", "drawing_id", "status",
                                      "duration_ms", "traffic", "provenance_counts", "files"}));
  EXPECT_EQ(body["schema_version"], "ravo-local-result-v1");
  EXPECT_EQ(body["job_id"], "job-00000006");
  EXPECT_EQ(body["drawing_id"], "drawing-job-00000006");
  EXPECT_EQ(body["status"], "completed");
  EXPECT_EQ(body["duration_ms"], 12.5);
  // Key order here follows the ordered parse of the body: drawing_proven_green first, then
  // approved_completion.
  EXPECT_EQ(body["provenance_counts"].dump(),
            R"({"drawing_proven_green":2,"approved_completion":0})");
  // The report read back comes out with sorted keys at every level.
  std::vector<std::string> dimension_keys;
  // The traffic report is read back from disk and re-emitted with sorted keys. Its order follows
  // the parsed file, not buildTrafficReport.
  for (const auto& item : body["traffic"]["dimensions"][0].items()) {
    dimension_keys.push_back(item.key());
  }
  EXPECT_TRUE(std::is_sorted(dimension_keys.begin(), dimension_keys.end()));
  // Each dimension entry carries eight keys.
  EXPECT_EQ(dimension_keys.size(), 8u);
  EXPECT_EQ(body["traffic"].begin().key(), "deterministic_validation_passed");

  struct Artifact {
    std::string entry;
    std::string name;
    std::string file;
    std::string content_type;
  };
  // Each row gives the key in the files object, the name in the URL, the file on disk and the
  // expected Content-Type. Rows are in the order the files object must list them.
  const Artifact artifacts[] = {
      {"source_png", "source.png", "drawing.png", "image/png"},
      {"step", "model.step", "part.step", "model/step"},
      {"front_svg", "front.svg", "part_front.svg", "image/svg+xml; charset=utf-8"},
      {"top_svg", "top.svg", "part_top.svg", "image/svg+xml; charset=utf-8"},
      {"side_svg", "side.svg", "part_side.svg", "image/svg+xml; charset=utf-8"},
      {"report_json", "report.json", "part_report.json", "application/json; charset=utf-8"},
      {"traffic_json", "traffic.json", "part_traffic.json", "application/json; charset=utf-8"},
  };
  std::vector<std::string> entries;
  for (const auto& item : body["files"].items()) entries.push_back(item.key());
  // The files object is compared position by position with the table, so its order and size must
  // match exactly.
  ASSERT_EQ(entries.size(), std::size(artifacts));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Artifact& a = artifacts[i];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(entries[i], a.entry);
    EXPECT_EQ(body["files"][a.entry].dump(),
              nlohmann::ordered_json(
                  {{"filename", a.file}, {"url", "/api/jobs/job-00000006/files/" + a.name}})
                  .dump());
    const RawResponse file = getPath(port(), "/api/jobs/job-00000006/files/" + a.name);
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(contentType(file), a.content_type);
    // artifactContentType picks the type from the URL name alone. It is checked both directly and
    // through the route.
    EXPECT_EQ(artifactContentType(a.name), a.content_type);
    EXPECT_EQ(file.body, readFileBytes(jobs_.path() / "job-00000006" / a.file));
  }
  // An extension missing from the route's list, such as .stp, falls back to
  // application/octet-stream.
  EXPECT_EQ(artifactContentType("model.stp"), "application/octet-stream");
  // Artifact names are matched case-sensitively.
  expectError(getPath(port(), "/api/jobs/job-00000006/files/Model.step"), 404, "artifact_not_found",
              "Artifact was not found");

  // Files removed after the job completed.
  const fs::path traffic = jobs_.path() / "job-00000006" / "part_traffic.json";
  // Once the traffic file is deleted, both the result and the traffic artifact fail with 500. The
  // message names the missing path.
  fs::remove(traffic);
  expectError(getPath(port(), "/api/jobs/job-00000006/result"), 500, "completed_result_invalid",
              "Cannot open local service artifact: " + traffic.string());
  expectError(getPath(port(), "/api/jobs/job-00000006/files/traffic.json"), 500,
              "artifact_read_failed", "Cannot open local service artifact: " + traffic.string());
}

// A completed job's result is served only when its traffic report and its approved completion
// records agree. Each case breaks one check and expects its own message.
TEST_F(JobRoutes, InconsistentCompletedJobsAnswer500) {
  auto approved = [](const std::string& id, const std::string& provenance) {
    CompletionRecord record;
    record.decision_id = "decision-" + id;
    record.action = "user_value";
    record.approved_constraint_id = id;
    record.provenance = provenance;
    record.status = "approved_completion";
    return record;
  };
  // D2 is stamped through applyApprovedCompletionProvenance with a user_input record. This is the
  // consistent baseline; most cases below are altered copies of it.
  nlohmann::ordered_json stamped = trafficOf({0.9, 0.9});
  applyApprovedCompletionProvenance(stamped, approved("D2", "user_input"));

  struct Case {
    std::string name;
    nlohmann::ordered_json traffic;
    std::vector<CompletionRecord> records;
    // An empty message marks a case expected to succeed with 200.
    std::string message;  // empty: answered 200
  };
  nlohmann::ordered_json no_signal = trafficOf({0.9});
  // Without a signal field, a dimension is invalid as a whole.
  no_signal["dimensions"][0].erase("signal");
  nlohmann::ordered_json duplicate = trafficOf({0.9, 0.9});
  // Giving D2 the id D1 creates a duplicate. An empty id gets the same message.
  duplicate["dimensions"][1]["constraint_id"] = "D1";
  nlohmann::ordered_json empty_id = trafficOf({0.9});
  empty_id["dimensions"][0]["constraint_id"] = "";
  nlohmann::ordered_json numeric_status = stamped;
  // A non-string provenance status and an unrecognised string get different messages.
  numeric_status["dimensions"][1]["provenance_status"] = 1;
  nlohmann::ordered_json other_status = stamped;
  other_status["dimensions"][1]["provenance_status"] = "guessed";
  nlohmann::ordered_json green_stamp = stamped;
  // A stamped dimension whose signal is changed to green no longer matches its approved record.
  green_stamp["dimensions"][1]["signal"] = "green";
  nlohmann::ordered_json no_dimensions = trafficOf({});
  no_dimensions.erase("dimensions");
  const std::vector<Case> cases = {
      {"stamped and recorded", stamped, {approved("D2", "user_input")}, ""},
      {"no signal", no_signal, {}, "Completed local job traffic has an invalid dimension"},
      {"duplicate id",
       duplicate,
       {},
       "Completed local job traffic has duplicate or empty constraint ids"},
      {"empty id",
       empty_id,
       {},
       "Completed local job traffic has duplicate or empty constraint ids"},
      {"numeric status",
       numeric_status,
       {approved("D2", "user_input")},
       "Completed local job traffic has an invalid provenance status"},
      {"other status",
       other_status,
       {approved("D2", "user_input")},
       "Completed local job traffic has an unknown provenance status"},
      {"green stamp",
       green_stamp,
       {approved("D2", "user_input")},
       "Approved completion traffic does not match approved completion records"},
      {"other provenance",
       stamped,
       {approved("D2", "approved_deterministic_suggestion")},
       "Approved completion traffic does not match approved completion records"},
      {"stamp without record",
       stamped,
       {},
       "Approved completion traffic does not match approved completion records"},
      {"record without stamp",
       trafficOf({0.9, 0.9}),
       {approved("D2", "user_input")},
       "Approved completion records and traffic provenance disagree"},
      {"two records for one id",
       stamped,
       {approved("D2", "user_input"), approved("D2", "user_input")},
       "Approved completion records do not have unique target constraint ids"},
  };
  // Ids run from job-00000010 upward. They keep eight digits only while number stays below 100.
  int number = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "job-000000" + std::to_string(number++);
    auto record = completedJob(id, c.traffic);
    {
      std::lock_guard lock(service_->jobs_mutex);
      // Records are attached after completedJob, under the mutex, since the result route reads
      // them from the record.
      record->completion_records = c.records;
    }
    const RawResponse response = getPath(port(), "/api/jobs/" + id + "/result");
    if (c.message.empty()) {
      EXPECT_EQ(response.status, 200) << response.body;
      // One drawing-proven dimension plus one approved completion gives counts of 1 and 1.
      EXPECT_EQ(jsonBody(response).at("provenance_counts").dump(),
                R"({"approved_completion":1,"drawing_proven_green":1})");
    } else {
      expectError(response, 500, "completed_result_invalid", c.message);
    }
  }
  // A report with no dimensions is refused with 500. Only the status is checked here.
  auto missing = completedJob("job-00000099", no_dimensions);
  EXPECT_EQ(getPath(port(), "/api/jobs/job-00000099/result").status, 500);
  {
    std::lock_guard lock(service_->jobs_mutex);
    // With outputs cleared, the result reports missing pipeline outputs. The artifact route treats
    // the job as not ready, with 409, rather than as broken.
    missing->outputs.reset();
  }
  expectError(getPath(port(), "/api/jobs/job-00000099/result"), 500, "completed_result_invalid",
              "Completed local job is missing pipeline outputs");
  expectError(getPath(port(), "/api/jobs/job-00000099/files/source.png"), 409, "artifact_not_ready",
              "Local job artifacts are not available");
}

// Web files are served from the configured directory, with a content type chosen by extension.
TEST_F(JobRoutes, WebFilesFromTheConfiguredDirectory) {
  writeFileBytes(web_.path() / "index.html", "<!doctype html><p>ravo</p>\n");
  writeFileBytes(web_.path() / "styles.css", "p { color: red }\n");
  // "/" serves index.html.
  for (const std::string target : {"/", "/index.html"}) {
    const RawResponse page = getPath(port(), target);
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(contentType(page), "text/html; charset=utf-8");
    EXPECT_EQ(page.body, "<!doctype html><p>ravo</p>\n");
  }
  const RawResponse styles = getPath(port(), "/styles.css");
  EXPECT_EQ(contentType(styles), "text/css; charset=utf-8");
  EXPECT_EQ(styles.body, "p { color: red }\n");
  // An unlisted file that is absent from disk is answered over HTTP as a 500 read failure, with
  // the full path in the message.
  expectError(getPath(port(), "/app.js"), 500, "web_file_read_failed",
              "Cannot open local service artifact: " + (web_.path() / "app.js").string());
  writeFileBytes(web_.path() / "app.js", "run();\n");
  EXPECT_EQ(contentType(getPath(port(), "/app.js")), "text/javascript; charset=utf-8");
  // Calling handleWebFile directly, bypassing HTTP routing, gives 404 web_file_not_found for
  // /other.js.
  const HttpResponse other = handleWebFile(*service_, "/other.js");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.reason, "Not Found");
  EXPECT_EQ(nlohmann::json::parse(other.body)["error"]["code"], "web_file_not_found");
  EXPECT_EQ(nlohmann::json::parse(other.body)["error"]["message"], "Web file was not found");
}

// Uses no fixture so the service can start without a web directory. Then even "/" answers 404
// web_ui_unavailable.
TEST(WebFiles, NoWebDirectoryConfigured) {
  TempDir jobs("ravo-job-routes-noweb");
  LocalServiceConfig config = loopbackConfig(jobs.path());
  config.web_directory.clear();
  LocalService::Impl service(std::move(config));
  expectError(getPath(service.port, "/"), 404, "web_ui_unavailable",
              "Local web files are not configured");
}

}  // namespace
}  // namespace ravo

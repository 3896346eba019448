/*
 * Tests the pilot job HTTP routes against a loopback service that each test starts over its own
 * temporary jobs directory. Jobs are posted as JSON with base64 source bytes and get ids counting
 * from pilot-00000001. They are stored under the m23-pilot folder, then read back through the
 * status, file and review routes. expectError fixes the status, reason phrase and error JSON of
 * each refusal, and several tests look into the folder to show that refusals write nothing. With
 * no reader configured, an accepted job ends rejected and never reaches review.
 */
#include "service/pilot_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::encodeBase64;
using test_support::getPath;
using test_support::hangBound;
using test_support::jsonBody;
using test_support::postJson;
using test_support::RawResponse;

// Begins with the PNG file signature so the bytes pass the PNG check, followed by plain text. The
// explicit length of 8 takes exactly the signature bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pilot drawing";

// Builds a submission the routes accept as is, so each refusal case differs from it in one edit.
// The filename parameter lets tests change the extension.
json pilotBody(const std::string& filename = "drawing.png") {
  return {
      {"schema_version", "ravo-z23-arev-job-v1"},
      {"drawing_id", "plate-7"},
      {"source",
       {{"filename", filename}, {"media_type", "image/png"}, {"data_base64", encodeBase64(kPng)}}},
      {"declared_dpi", 300}};
}

// Each stored key is lowercased before comparing, so name must be given in lower case. A missing
// header yields an empty string, which then fails the caller's comparison.
std::string header(const RawResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    std::string lower = key;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower == name) return value;
  }
  return "";
}

// The reason phrase is looked up with at, so a status outside the four listed throws and ends the
// test instead of comparing. The what label names the failing case in the output.
void expectError(const RawResponse& response, int status, const std::string& code,
                 const std::string& message, const std::string& what = "") {
  const std::map<int, std::string> reasons = {{400, "Bad Request"},
                                              {404, "Not Found"},
                                              {415, "Unsupported Media Type"},
                                              {500, "Internal Server Error"}};
  EXPECT_EQ(response.status, status) << what << ": " << response.body;
  EXPECT_EQ(response.reason, reasons.at(status)) << what;
  EXPECT_EQ(jsonBody(response), json({{"schema_version", "ravo-local-error-v1"},
                                      {"error", {{"code", code}, {"message", message}}}}))
      << what;
}

class PilotRoutes : public ::testing::Test {
 protected:
  // A new service per test is why every test's first accepted job is pilot-00000001.
  void SetUp() override {
    service_ = std::make_unique<LocalService::Impl>(test_support::loopbackConfig(jobs_.path()));
  }
  std::uint16_t port() const { return service_->port; }
  // Pilot jobs are stored in this subfolder of the jobs directory.
  fs::path pilotRoot() const { return jobs_.path() / "m23-pilot"; }

  // Declared before service_, so it is built first and destroyed last, outliving the service that
  // uses its path.
  test_support::TempDir jobs_{"ravo-pilot-routes"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST_F(PilotRoutes, SubmissionRefusalsWithTheirMessages) {
  // Produces the JSON library's own error text for the same cut-off body, which the service
  // message is expected to end with word for word.
  const std::string parse_error = [] {
    try {
      const json ignored = json::parse("{\"schema_version\": ");
      return ignored.dump();
    } catch (const json::exception& error) {
      return std::string(error.what());
    }
    return std::string();
  }();
  struct Case {
    const char* what;
    std::string body;
    std::string message;
  };
  // Copies the accepted body, applies one edit and serializes the result.
  const auto edited = [](const std::function<void(json&)>& edit) {
    json body = pilotBody();
    edit(body);
    return body.dump();
  };
  const std::string unsafe_source = "Z23-Arev source identity is unsafe";
  const std::vector<Case> cases = {
      {"not JSON", "{\"schema_version\": ", "Z23-Arev body is not valid JSON: " + parse_error},
      {"an array", "[1, 2]", "Z23-Arev body must be an object"},
      {"the key graph", edited([](json& b) { b["graph"] = json::object(); }),
       "Z23-Arev body contains unknown field 'graph'"},
      {"two unknown keys", edited([](json& b) {
         // The message names 'alpha' although 'zeta' was added first. nlohmann::json objects keep
         // their keys sorted, so the first unknown key in sorted order is the one reported.
         b["zeta"] = 1;
         b["alpha"] = 1;
       }),
       "Z23-Arev body contains unknown field 'alpha'"},
      {"no schema", edited([](json& b) { b.erase("schema_version"); }),
       "Z23-Arev job: field 'schema_version' must be a string"},
      {"local job schema", edited([](json& b) { b["schema_version"] = "ravo-local-job-v1"; }),
       "Z23-Arev job schema is invalid"},
      {"empty drawing id", edited([](json& b) { b["drawing_id"] = ""; }),
       "Z23-Arev job: field 'drawing_id' must not be empty"},
      {"no source", edited([](json& b) { b.erase("source"); }),
       "Z23-Arev source must be an object"},
      {"source as text", edited([](json& b) { b["source"] = "drawing.png"; }),
       "Z23-Arev source must be an object"},
      {"source with a size", edited([](json& b) { b["source"]["size"] = 3; }),
       "Z23-Arev source contains unknown field 'size'"},
      {"no file name", edited([](json& b) { b["source"].erase("filename"); }),
       "Z23-Arev source: field 'filename' must be a string"},
      {"base64 with a line break",
       edited([](json& b) { b["source"]["data_base64"] = "iVBO\nRw=="; }),
       "source_image.data_base64 is not valid base64"},
      {"GIF bytes as PNG",
       edited([](json& b) { b["source"]["data_base64"] = encodeBase64("GIF89a"); }),
       "source_image must contain PNG bytes"},
      {"PDF without its signature", edited([](json& b) {
         // The media type and name change but the PNG bytes stay, so the refusal comes from the
         // PDF signature check.
         b["source"]["media_type"] = "application/pdf";
         b["source"]["filename"] = "sheet.pdf";
       }),
       "Z23-Arev PDF signature is invalid"},
      {"JPEG, before the file name", edited([](json& b) {
         // "a/b.jpg" would also be an unsafe name, yet the media type refusal is the one reported,
         // so the media type is checked first.
         b["source"]["media_type"] = "image/jpeg";
         b["source"]["filename"] = "a/b.jpg";
       }),
       "Z23-Arev source media type is unsupported"},
      {"DPI as text", edited([](json& b) { b["declared_dpi"] = "300"; }),
       "Z23-Arev declared_dpi must be numeric or null"},
      {"unsafe drawing id", edited([](json& b) { b["drawing_id"] = "plate 7"; }),
       "Z23-Arev drawing_id is unsafe"},
      {"reserved name",
       edited([](json& b) { b["source"]["filename"] = "reviewed_normalized.png"; }), unsafe_source},
      {"reserved name in capitals",
       edited([](json& b) { b["source"]["filename"] = "PILOT_STATE.JSON"; }), unsafe_source},
      {"null DPI for a PNG", edited([](json& b) { b["declared_dpi"] = nullptr; }),
       "Z23-Arev raster input requires one declared DPI in [72, 1200]"},
  };
  // Each body must yield 400 with code invalid_pilot_request and its own message.
  for (const Case& c : cases) {
    expectError(postJson(port(), "/api/pilot/jobs", c.body), 400, "invalid_pilot_request",
                c.message, c.what);
  }
  // An empty content type and text/plain are both refused with 415, even though the body itself is
  // valid.
  for (const char* type : {"", "text/plain"}) {
    expectError(postJson(port(), "/api/pilot/jobs", pilotBody().dump(), type), 415,
                "unsupported_media_type", "POST /api/pilot/jobs requires application/json", type);
  }
  // fs::is_empty throws if the folder is missing, so this also expects the pilot folder to exist
  // while holding no files from the refusals.
  EXPECT_TRUE(fs::is_empty(pilotRoot()));
}

TEST_F(PilotRoutes, AcceptedJobStatusAndFiles) {
  // The media type is matched in any letter case, with a charset parameter allowed.
  const RawResponse submitted =
      postJson(port(), "/api/pilot/jobs", pilotBody().dump(), "Application/JSON; charset=utf-8");
  ASSERT_EQ(submitted.status, 202) << submitted.body;
  EXPECT_EQ(submitted.reason, "Accepted");
  // The response content type is lower case whatever the request sent.
  EXPECT_EQ(header(submitted, "content-type"), "application/json; charset=utf-8");
  const json receipt = jsonBody(submitted);
  EXPECT_EQ(receipt.at("job_id"), "pilot-00000001");
  EXPECT_EQ(receipt.at("status"), "pending_analysis");

  const RawResponse status = getPath(port(), "/api/pilot/jobs/pilot-00000001");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.reason, "OK");
  EXPECT_EQ(jsonBody(status).at("job_id"), "pilot-00000001");

  // For a PNG job the preview is served with the same bytes as the source.
  for (const char* name : {"source", "preview.png"}) {
    const RawResponse file =
        getPath(port(), std::string("/api/pilot/jobs/pilot-00000001/files/") + name);
    EXPECT_EQ(file.status, 200) << name;
    EXPECT_EQ(header(file, "content-type"), "image/png") << name;
    EXPECT_EQ(file.body, kPng) << name;
  }
  // Artifacts that do not exist yet and unknown job ids share one 404 message.
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000001/files/model.step"), 404,
              "pilot_artifact_not_found", "Z23-Arev pilot artifact is unavailable");
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000001/files/candidates.json"), 404,
              "pilot_artifact_not_found", "Z23-Arev pilot artifact is unavailable");
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000009/files/source"), 404,
              "pilot_artifact_not_found", "Z23-Arev pilot artifact is unavailable");
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000009"), 404, "pilot_job_not_found",
              "Z23-Arev pilot job was not found");
  // The encoded slash is not treated as a path separator, so the whole segment is an unknown job
  // id.
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000001%2Fx"), 404, "pilot_job_not_found",
              "Z23-Arev pilot job was not found");

  // Deleting the stored source turns a later read into a 500 whose message carries the full path.
  // This keeps a lost file apart from an artifact that never existed.
  const fs::path source = pilotRoot() / "pilot-00000001" / "drawing.png";
  fs::remove(source);
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000001/files/source"), 500,
              "pilot_artifact_read_failed",
              "Cannot open local service artifact: " + source.string());
}

TEST_F(PilotRoutes, APdfSourceIsServedAsPdfAndHasNoPreviewBeforeItsRender) {
  const std::string pdf = "%PDF-1.7\nnot a document";
  // The extension is compared in any letter case.
  for (const char* filename : {"sheet.pdf", "sheet.PDF"}) {
    json body = pilotBody(filename);
    body["source"]["media_type"] = "application/pdf";
    body["source"]["data_base64"] = encodeBase64(pdf);
    // The PDF submission has no declared_dpi field at all, while a PNG refuses a null DPI.
    body.erase("declared_dpi");
    const RawResponse accepted = postJson(port(), "/api/pilot/jobs", body.dump());
    ASSERT_EQ(accepted.status, 202) << filename;
    const std::string job_id = jsonBody(accepted).at("job_id");
    const RawResponse source = getPath(port(), "/api/pilot/jobs/" + job_id + "/files/source");
    EXPECT_EQ(source.status, 200) << filename;
    EXPECT_EQ(header(source, "content-type"), "application/pdf") << filename;
    EXPECT_EQ(source.body, pdf) << filename;
  }
  // The file cannot be read as a document, so no preview is ever rendered.
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000001/files/preview.png"), 404,
              "pilot_artifact_not_found", "Z23-Arev pilot artifact is unavailable");
}

TEST_F(PilotRoutes, WithoutAReaderTheJobIsRejected) {
  ASSERT_EQ(postJson(port(), "/api/pilot/jobs", pilotBody().dump()).status, 202);
  json status;
  // Polls every 10 ms until the job is rejected or the deadline passes. If the loop times out, the
  // check below still runs and reports the last status seen.
  const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(30));
  do {
    status = jsonBody(getPath(port(), "/api/pilot/jobs/pilot-00000001"));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (status.at("status") != "rejected" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(status.at("error"),
            json({{"code", "pilot_processing_failed"},
                  {"message", "Z23-Arev PNG input requires the embedded local reader"}}));
}

// Extra path segments, the wrong method, the collection path without an id and a query string all
// fall to the generic not_found.
TEST_F(PilotRoutes, RoutesOutsideTheTable) {
  ASSERT_EQ(postJson(port(), "/api/pilot/jobs", pilotBody().dump()).status, 202);
  const std::string not_found = "Local API route not found";
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000001/review"), 404, "not_found",
              not_found);
  expectError(postJson(port(), "/api/pilot/jobs/pilot-00000001/review/x", "{}"), 404, "not_found",
              not_found);
  expectError(getPath(port(), "/api/pilot/jobs"), 404, "not_found", not_found);
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000001/files"), 404, "not_found", not_found);
  // The query string is kept in the matched path, so the job status route no longer matches.
  expectError(getPath(port(), "/api/pilot/jobs/pilot-00000001?x=1"), 404, "not_found", not_found);
  expectError(postJson(port(), "/api/pilot/jobs/pilot-00000001", "{}"), 404, "not_found",
              not_found);
}

TEST_F(PilotRoutes, ReviewAnswers) {
  ASSERT_EQ(postJson(port(), "/api/pilot/jobs", pilotBody().dump()).status, 202);
  const std::string review = "/api/pilot/jobs/pilot-00000001/review";
  // Gets the library's error text for the cut-off review body, which the route is expected to
  // return unchanged.
  const std::string parse_error = test_support::thrownMessage<json::exception>(
      [] { return json::parse("{\"decision_id\": "); });
  const json body = {
      {"schema_version", "z23-arev-review-v1"},
      {"decision_id", "d-1"},
      {"acknowledgement", {{"operator_reviewed_all_candidates", true}, {"pilot_hold", true}}},
      {"decisions", json::array()}};
  // The review route refuses text/plain with its own message, not the submission route's text.
  expectError(postJson(port(), review, body.dump(), "text/plain"), 415, "unsupported_media_type",
              "Z23-Arev review requires application/json");
  // Malformed review JSON yields a 500 pilot_review_failed carrying the parse text, unlike
  // submissions, which answer bad JSON with 400.
  expectError(postJson(port(), review, "{\"decision_id\": "), 500, "pilot_review_failed",
              parse_error);
  // An unknown job on the review route is a 400 invalid_pilot_review, not the 404 the status route
  // gives.
  expectError(postJson(port(), "/api/pilot/jobs/pilot-00000009/review", body.dump()), 400,
              "invalid_pilot_review", "Z23-Arev pilot job was not found");
  // Without a reader the job never reaches review.
  expectError(postJson(port(), review, body.dump()), 400, "invalid_pilot_review",
              "Z23-Arev job is not awaiting review");
  // A refused review leaves no review folder behind.
  EXPECT_FALSE(fs::exists(pilotRoot() / "pilot-00000001" / "review"));
}

TEST_F(PilotRoutes, AStorageFailureIsAnInternalError) {
  // Replaces the pilot folder with a plain file so it cannot be created. Making the same
  // create_directories call here captures the exact error text the service should report.
  fs::remove_all(pilotRoot());
  test_support::writeFileBytes(pilotRoot(), "not a directory");
  std::string expected;
  try {
    fs::create_directories(pilotRoot());
  } catch (const fs::filesystem_error& error) {
    expected = error.what();
  }
  // Confirms the call really failed, so an empty expected message cannot let the check pass.
  ASSERT_FALSE(expected.empty());
  expectError(postJson(port(), "/api/pilot/jobs", pilotBody().dump()), 500, "pilot_storage_failed",
              expected);
}

}  // namespace
}  // namespace ravo

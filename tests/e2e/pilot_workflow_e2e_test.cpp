// End-to-end tests of the whole pilot workflow with the real ravo-service:
// PNG and PDF drawings through analysis, operator review over HTTP, the
// model stage with its PILOT/HOLD marks, every artifact route, and the
// evidence bundle as GNU tar, Python's tarfile and sha256sum read it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "intake/reader/sha256.h"
#include "pilot/tests/pilot_pdf_sheets.h"
#include "pilot/tests/pilot_test_support.h"
#include "platform/process.h"
#include "service/tests/job_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/fixtures/reader/fake_reader_root.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ravo::pilot_testing::confirmEvery;
using ravo::pilot_testing::decision;
using ravo::pilot_testing::filesUnder;
using ravo::pilot_testing::reviewBody;
using ravo::test_support::encodeBase64;
using ravo::test_support::getPath;
using ravo::test_support::hangBound;
using ravo::test_support::jsonBody;
using ravo::test_support::kServiceUsage;
using ravo::test_support::postJson;
using ravo::test_support::RawResponse;
using ravo::test_support::readFileBytes;
using ravo::test_support::ServiceProcess;
using ravo::test_support::writeFileBytes;

const std::string kHoldRecord =
    "FILE_DESCRIPTION(('RAVO Z23-AREV PILOT/HOLD - NOT FOR PRODUCTION'),'2;1');";

// The STEP header record that marks a model as PILOT/HOLD; every completed model in these tests
// must contain it verbatim, checked both on disk and over the files route.
json sourceBody(const std::string& drawing_id, const std::string& filename,
                const std::string& media_type, const std::string& bytes) {
  // Builds a job submission body in the v1 job schema, with the source bytes sent base64-encoded
  // inside the JSON.
  json body = {
      {"schema_version", "ravo-z23-arev-job-v1"},
      {"drawing_id", drawing_id},
      {"source",
       {{"filename", filename}, {"media_type", media_type}, {"data_base64", encodeBase64(bytes)}}}};
  // Only PNG sources carry a declared resolution; PDF bodies go without one.
  if (media_type == "image/png") body["declared_dpi"] = 300;
  return body;
}

// Runs an outside program such as tar, sha256sum or python3 and returns its exit code and captured
// output, bounded by hangBound of 60 seconds.
ravo::platform::ProcessResult runTool(const std::string& program,
                                      std::vector<std::string> arguments) {
  ravo::platform::ProcessOptions options;
  options.program = program;
  options.arguments = std::move(arguments);
  return ravo::platform::runProcess(options, hangBound(std::chrono::seconds(60)));
}

// Each test gets its own temporary directory, so jobs, fixtures and extracted bundles never leak
// between tests.
class PilotWorkflow : public ::testing::Test {
 protected:
  fs::path jobs() const { return temp_ / "jobs"; }
  // Job directories sit under jobs/m23-pilot/<job_id>; the tests read and change files there
  // directly, alongside the HTTP routes.
  fs::path jobDir(const std::string& job_id) const { return jobs() / "m23-pilot" / job_id; }

  // A mock provider answering each drawing id with its response.
  std::vector<std::string> mockReader(
      const std::map<std::string, ravo::AgentReaderResponse>& responses) const {
    // Writes one response fixture per drawing id plus a manifest listing them, so the mock
    // provider answers only the drawing ids given here.
    json cases = json::array();
    for (const auto& [drawing_id, response] : responses) {
      writeFileBytes(temp_ / "fixtures" / (drawing_id + ".json"),
                     ravo::test_support::readerResponseJson(response));
      cases.push_back({{"drawing_id", drawing_id}, {"response", drawing_id + ".json"}});
    }
    writeFileBytes(
        temp_ / "manifest.json",
        json({{"schema_version", "ravo-reader-mock-manifest-v1"}, {"cases", cases}}).dump());
    // The flags returned here are appended to the service command line; they point the service at
    // the manifest and fixture root just written.
    return {"--reader-provider",    "mock",
            "--reader-source",      (temp_ / "manifest.json").string(),
            "--reader-source-root", (temp_ / "fixtures").string()};
  }

  static std::string submit(std::uint16_t port, const json& body) {
    // Any status other than 202 throws with the response body, so a refused submission fails the
    // test with the service's own message.
    const RawResponse answer = postJson(port, "/api/pilot/jobs", body.dump());
    if (answer.status != 202) throw std::runtime_error("pilot submission: " + answer.body);
    return jsonBody(answer).at("job_id");
  }

  // Polls the status route until the job is in none of `passing`.
  static json awaitLeaving(std::uint16_t port, const std::string& job_id,
                           const std::vector<std::string>& passing) {
    // One deadline covers the whole wait; each poll sleeps 20 ms, so a job stuck in a passing
    // state ends in an exception carrying its last status.
    const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(120));
    for (;;) {
      const json status = jsonBody(getPath(port, "/api/pilot/jobs/" + job_id));
      // Returns on the first status outside `passing`, whichever it is, including "rejected";
      // callers must check the returned status themselves.
      if (std::find(passing.begin(), passing.end(), status.at("status")) == passing.end()) {
        return status;
      }
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(status.dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  static json awaitReview(std::uint16_t port, const std::string& job_id) {
    // Returns once analysis is over, whether the job now awaits review or was rejected.
    return awaitLeaving(port, job_id, {"pending_analysis", "analyzing"});
  }
  static json awaitModel(std::uint16_t port, const std::string& job_id) {
    // Returns once the model stage is over, whether the job completed or was rejected.
    return awaitLeaving(port, job_id, {"queued_model", "modeling"});
  }

  static RawResponse review(std::uint16_t port, const std::string& job_id, const json& body) {
    return postJson(port, "/api/pilot/jobs/" + job_id + "/review", body.dump());
  }

  // Confirms every candidate of a job awaiting review and waits for its end.
  static json reviewAndModel(std::uint16_t port, const std::string& job_id,
                             const std::string& decision_id = "review-1") {
    // Candidates are confirmed in the order the status lists them, one decision each, which is
    // what the review validation requires.
    const json status = awaitReview(port, job_id);
    json decisions = json::array();
    for (const json& candidate : status.at("candidates")) {
      decisions.push_back(decision(candidate.at("constraint_id"), "confirm"));
    }
    const RawResponse answer = review(port, job_id, reviewBody(decision_id, decisions));
    // A refused review throws rather than waiting, since awaitModel would otherwise return at once
    // on "awaiting_review".
    if (answer.status != 202) throw std::runtime_error("review: " + answer.body);
    return awaitModel(port, job_id);
  }

  // Runs a service that must fail to start; its standard error.
  std::string failedStart(const std::vector<std::string>& provider) const {
    // Starts the service binary directly rather than through ServiceProcess, since it is expected
    // to exit during start-up with code 1.
    ravo::platform::ProcessOptions options;
    options.program = RAVO_SERVICE_PATH;
    // Port 0 and the same jobs directory as the running tests, so start-up checks the job files
    // those tests left behind.
    options.arguments = {"--port", "0", "--jobs-dir", jobs().string()};
    options.arguments.insert(options.arguments.end(), provider.begin(), provider.end());
    const ravo::platform::ProcessResult result =
        ravo::platform::runProcess(options, hangBound(std::chrono::seconds(60)));
    EXPECT_EQ(result.exit_code, 1);
    return result.standard_error;
  }

  // Owns the temporary directory for the whole test; jobs(), the fixtures and the extracted
  // bundles all live under it.
  ravo::test_support::TempDir temp_{"ravo-pilot-workflow"};
};

// The members depend on each other in declaration order: spec is drawn, and the reader response is
// derived from the drawing and spec values under drawing id "plate-7".
struct PlateSheet {
  ravo::test_support::SheetSpec spec = ravo::test_support::plateSheet();
  ravo::test_support::DrawnSheet drawn = ravo::test_support::drawSheet(spec);
  ravo::AgentReaderResponse readings =
      ravo::test_support::responseFor(drawn, spec.values, "plate-7");
  std::string png(const fs::path& directory) const {
    // Writes the PNG under the name that sourceBody submits, then returns its bytes for the
    // request body.
    drawn.canvas.writePng(directory / "plate.png");
    return readFileBytes(directory / "plate.png");
  }
};

void expectRefused(const RawResponse& answer, const std::string& message, const char* what) {
  // A refusal must be 400 with exactly this error body, code invalid_pilot_review, and no other
  // fields.
  EXPECT_EQ(answer.status, 400) << what;
  EXPECT_EQ(jsonBody(answer),
            json({{"schema_version", "ravo-local-error-v1"},
                  {"error", {{"code", "invalid_pilot_review"}, {"message", message}}}}))
      << what;
}

TEST_F(PilotWorkflow, APngJobIsReviewedModelledAndServed) {
  // The PNG job runs through analysis, refused and accepted reviews, the model stage, every
  // artifact route and the evidence bundle as outside tools read it.
  const PlateSheet plate;
  ServiceProcess service(jobs(), mockReader({{"plate-7", plate.readings}}));
  const std::uint16_t port = service.port();
  const std::string job =
      submit(port, sourceBody("plate-7", "plate.png", "image/png", plate.png(temp_.path())));
  // The mock reader has answered, so analysis must stop at "awaiting_review" before any review is
  // sent.
  ASSERT_EQ(awaitReview(port, job).at("status"), "awaiting_review");
  const fs::path dir = jobDir(job);

  // Refused reviews leave the job directory as it was.
  const std::map<std::string, std::string> before = filesUnder(dir);
  // One confirm decision per reading, the baseline that each refusal case below edits in a single
  // place.
  const json good = confirmEvery(plate.readings);
  // Copies the valid decisions into a fresh body under id "review-1", then applies one edit, so
  // each case differs from a good review by that edit alone.
  const auto with = [&](const std::function<void(json&)>& edit) {
    json body = reviewBody("review-1", good);
    edit(body);
    return body;
  };
  // A missing decision and an extra one give the same count message.
  const std::string count = "Z23-Arev review requires exactly one decision per candidate";
  struct Case {
    const char* what;
    json body;
    std::string message;
  };
  // The repeated case renames decision 1 to reader_1, so the count stays right but one id appears
  // twice; the value cases replace decision 0 with a correction.
  const std::vector<Case> cases = {
      {"a missing candidate", with([](json& b) { b["decisions"].erase(0); }), count},
      {"an extra candidate",
       with([](json& b) { b["decisions"].push_back(decision("reader_1", "reject")); }), count},
      {"a repeated candidate",
       with([](json& b) { b["decisions"][1]["constraint_id"] = "reader_1"; }),
       "Z23-Arev candidate decision identity is missing or duplicated"},
      {"a non-positive value",
       with([](json& b) { b["decisions"][0] = decision("reader_1", "correct", 0); }),
       "Z23-Arev reviewed values must be positive and finite"},
      {"a non-numeric value",
       with([](json& b) { b["decisions"][0] = decision("reader_1", "correct", "100"); }),
       "Z23-Arev correction requires a numeric value"},
      {"an unknown field", with([](json& b) { b["comment"] = "looks fine"; }),
       "Z23-Arev review fields are invalid"},
  };
  for (const Case& c : cases) {
    // Each refusal must leave every file in the job directory byte for byte as it was, so no
    // attempt record is written for these.
    expectRefused(review(port, job, c.body), c.message, c.what);
    EXPECT_EQ(filesUnder(dir), before) << c.what;
  }

  // A review the binder cannot use keeps its attempt, and its id is spent.
  json short_review = good;
  // Rejecting reader_1 passes validation but leaves one reading fewer than the source has
  // annotation slots, so the binder fails after an attempt record exists.
  short_review[0] = decision("reader_1", "reject");
  expectRefused(review(port, job, reviewBody("attempt-1", short_review)),
                "Z23-Arev reviewed values could not be bound: reader count does not match "
                "extracted source annotation slots",
                "unbound");
  const std::map<std::string, std::string> attempted = filesUnder(dir);
  // The failed attempt is kept on disk as review/attempt-1.json with "accepted": false.
  EXPECT_EQ(json::parse(attempted.at("review/attempt-1.json")).at("accepted"), false);
  // Even a valid body is refused under the spent id, and the directory stays exactly as the failed
  // attempt left it.
  expectRefused(review(port, job, reviewBody("attempt-1", good)),
                "Z23-Arev decision identity already exists", "reused id");
  EXPECT_EQ(filesUnder(dir), attempted);

  // One corrected value, then the model stage.
  json corrected = good;
  // Decision 4 corrects reader_5 to 12; the traffic report below must show 12.0 at index 4 and the
  // drawn values everywhere else.
  corrected[4] = decision("reader_5", "correct", 12);
  const RawResponse accepted = review(port, job, reviewBody("review-2", corrected));
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(accepted.reason, "Accepted");
  // The 202 answer already reports "queued_model" before the model stage runs.
  EXPECT_EQ(jsonBody(accepted).at("status"), "queued_model");
  const json status = awaitModel(port, job);
  ASSERT_EQ(status.at("status"), "completed") << status.dump();
  const std::map<std::string, std::string> completed = filesUnder(dir);
  // Once completed, the job refuses further reviews and keeps its files unchanged.
  expectRefused(review(port, job, reviewBody("review-3", good)),
                "Z23-Arev job is not awaiting review", "completed job");
  EXPECT_EQ(filesUnder(dir), completed);

  // Every artifact, with its type.
  const std::vector<std::tuple<std::string, std::string, std::string>> artifacts = {
      {"source", "plate.png", "image/png"},
      {"preview.png", "plate.png", "image/png"},
      {"model.step", "model/reviewed_graph.step", "model/step"},
      {"front.svg", "model/reviewed_graph_front.svg", "image/svg+xml; charset=utf-8"},
      {"top.svg", "model/reviewed_graph_top.svg", "image/svg+xml; charset=utf-8"},
      {"side.svg", "model/reviewed_graph_side.svg", "image/svg+xml; charset=utf-8"},
      {"report.json", "model/reviewed_graph_report.json", "application/json; charset=utf-8"},
      {"traffic.json", "pilot_traffic.json", "application/json; charset=utf-8"},
      {"evidence.tar", "evidence_bundle.tar", "application/octet-stream"}};
  for (const auto& [name, file, type] : artifacts) {
    const RawResponse answer = getPath(port, "/api/pilot/jobs/" + job + "/files/" + name);
    EXPECT_EQ(answer.status, 200) << name;
    EXPECT_EQ(answer.body, completed.at(file)) << name;
    std::string content_type;
    // Header names are lowered before matching, since HTTP header names are case-insensitive.
    for (const auto& [key, value] : answer.headers) {
      std::string lower = key;
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (lower == "content-type") content_type = value;
    }
    EXPECT_EQ(content_type, type) << name;
  }

  // PILOT/HOLD on every output, yellow on every dimension.
  const std::string& step = completed.at("model/reviewed_graph.step");
  EXPECT_NE(step.find(kHoldRecord), std::string::npos);
  // The default Open CASCADE description must be replaced by the HOLD record, not left next to it.
  EXPECT_EQ(step.find("FILE_DESCRIPTION(('Open CASCADE Model'),'2;1');"), std::string::npos);
  const json release =
      json::parse(completed.at("model/reviewed_graph_report.json")).at("pilot_release");
  EXPECT_EQ(release.at("release_state"), "PILOT/HOLD");
  EXPECT_EQ(release.at("operator_review_decision_id"), "review-2");
  const json traffic = json::parse(completed.at("pilot_traffic.json"));
  EXPECT_EQ(traffic.at("overall"), "yellow");
  ASSERT_EQ(traffic.at("dimensions").size(), plate.spec.values.size());
  for (std::size_t i = 0; i < plate.spec.values.size(); ++i) {
    const json& dimension = traffic.at("dimensions")[i];
    EXPECT_EQ(dimension.at("signal"), "yellow");
    // Dimensions come in spec order; index 4 holds the corrected 12, every other one its drawn
    // value, and all of them must be yellow.
    EXPECT_EQ(dimension.at("value"), i == 4 ? 12.0 : plate.spec.values[i]) << i;
  }
  // The service must exit cleanly with code 0 before the bundle is read by outside tools.
  EXPECT_EQ(service.stop(), 0);

  // The bundle as GNU tar, sha256sum and Python's tarfile read it.
  const fs::path bundle = dir / "evidence_bundle.tar";
  const json manifest = json::parse(completed.at("evidence_bundle_manifest.json"));
  // The expected tar listing is the manifest plus every path the manifest names, sorted; tar -tf
  // must print exactly that, so members are stored in name order.
  std::vector<std::string> members = {"evidence_bundle_manifest.json"};
  for (const json& entry : manifest.at("files")) members.push_back(entry.at("path"));
  std::sort(members.begin(), members.end());
  std::string listing;
  for (const std::string& member : members) listing += member + "\n";
  const ravo::platform::ProcessResult listed = runTool("/usr/bin/tar", {"-tf", bundle.string()});
  EXPECT_EQ(listed.exit_code, 0) << listed.standard_error;
  EXPECT_EQ(listed.standard_output, listing);
  const fs::path out = temp_ / "extracted";
  fs::create_directories(out);
  // Extraction must succeed, and the manifest extracted from the bundle must match the one in the
  // job directory byte for byte.
  ASSERT_EQ(runTool("/usr/bin/tar", {"-xf", bundle.string(), "-C", out.string()}).exit_code, 0);
  EXPECT_EQ(readFileBytes(out / "evidence_bundle_manifest.json"),
            completed.at("evidence_bundle_manifest.json"));
  for (const json& entry : manifest.at("files")) {
    const std::string path = entry.at("path");
    const ravo::platform::ProcessResult sum =
        runTool("/usr/bin/sha256sum", {(out / path).string()});
    ASSERT_EQ(sum.exit_code, 0) << path;
    // sha256sum prints 64 lowercase hex digits before the path; they are uppercased to compare
    // with the manifest's digest, and the size is checked as well.
    std::string digest = sum.standard_output.substr(0, 64);
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    EXPECT_EQ(digest, entry.at("sha256")) << path;
    EXPECT_EQ(fs::file_size(out / path), entry.at("bytes").get<std::uintmax_t>()) << path;
  }
  // Python's tarfile lists each member's name, mode, owner ids, mtime, owner names and type, as an
  // independent reading of the headers.
  const ravo::platform::ProcessResult python =
      runTool("/usr/bin/python3",
              {"-c",
               "import json, sys, tarfile\n"
               "with tarfile.open(sys.argv[1], 'r:') as t:\n"
               "    print(json.dumps([[m.name, m.mode, m.uid, m.gid, m.mtime, m.uname, m.gname,\n"
               "                       m.type.decode()] for m in t.getmembers()]))\n",
               bundle.string()});
  ASSERT_EQ(python.exit_code, 0) << python.standard_error;
  json fields = json::array();
  // Every header must be normalized: mode 0644, uid and gid 0, mtime 0, empty user and group names
  // and type "0", a regular file.
  for (const std::string& member : members) fields.push_back({member, 0644, 0, 0, 0, "", "", "0"});
  EXPECT_EQ(json::parse(python.standard_output), fields);
}

// A review the job directory cannot store is the service's failure, not the
// operator's: 500, and the job still awaits its review, also after a restart.
TEST_F(PilotWorkflow, AReviewThatCannotBeStoredLeavesTheJobAwaitingReview) {
  const PlateSheet plate;
  const std::vector<std::string> reader = mockReader({{"plate-7", plate.readings}});
  // Held by pointer so the service can be stopped and a fresh one started on the same jobs
  // directory later in the test.
  auto service = std::make_unique<ServiceProcess>(jobs(), reader);
  const std::string job = submit(
      service->port(), sourceBody("plate-7", "plate.png", "image/png", plate.png(temp_.path())));
  ASSERT_EQ(awaitReview(service->port(), job).at("status"), "awaiting_review");
  const fs::path dir = jobDir(job);
  const json good = confirmEvery(plate.readings);
  // A storage failure must answer 500 with code pilot_review_failed, and the job must still report
  // "awaiting_review" afterwards.
  const auto expectFailed = [&](const RawResponse& answer, const std::string& message,
                                const char* what) {
    EXPECT_EQ(answer.status, 500) << what;
    EXPECT_EQ(answer.reason, "Internal Server Error") << what;
    EXPECT_EQ(jsonBody(answer),
              json({{"schema_version", "ravo-local-error-v1"},
                    {"error", {{"code", "pilot_review_failed"}, {"message", message}}}}))
        << what;
    EXPECT_EQ(jsonBody(getPath(service->port(), "/api/pilot/jobs/" + job)).at("status"),
              "awaiting_review")
        << what;
  };

  // No directory for the attempt records: nothing is stored but the binder's
  // own normalized image, which comes before the attempt record.
  writeFileBytes(dir / "review", "a file where the attempts go");
  // The expected message is produced by making the same directory call fail against the blocking
  // file, so the service must report that same filesystem error text.
  std::string no_directory;
  try {
    fs::create_directories(dir / "review");
  } catch (const fs::filesystem_error& error) {
    no_directory = error.what();
  }
  ASSERT_FALSE(no_directory.empty());
  const std::map<std::string, std::string> before = filesUnder(dir);
  expectFailed(review(service->port(), job, reviewBody("review-1", good)), no_directory,
               "attempts unstorable");
  std::map<std::string, std::string> after = filesUnder(dir);
  // The normalized image, written before the attempt record, must be the only new file; erase
  // returning 1 proves it was written.
  EXPECT_EQ(after.erase("reviewed_normalized.png"), 1u);
  EXPECT_TRUE(after == before);
  // The blocking file is removed so the next review gets past the attempt record.
  fs::remove(dir / "review");

  // No room for the reviewed graph: the attempt record stays, and spends its id.
  fs::create_directories(dir / "reviewed_graph.json");
  expectFailed(review(service->port(), job, reviewBody("review-2", good)),
               "Cannot write Z23-Arev file: " + (dir / "reviewed_graph.json").string(),
               "graph unstorable");
  const std::map<std::string, std::string> attempted = filesUnder(dir);
  ASSERT_EQ(attempted.count("review/review-2.json"), 1u);
  // The attempt is recorded as accepted although the graph could not be written, and the persisted
  // state still says "awaiting_review".
  EXPECT_EQ(json::parse(attempted.at("review/review-2.json")).at("accepted"), true);
  EXPECT_EQ(json::parse(attempted.at("pilot_state.json")).at("status"), "awaiting_review");
  EXPECT_EQ(service->stop(), 0);

  // A restarted service reads the persisted state, so the job still awaits review.
  service = std::make_unique<ServiceProcess>(jobs(), reader);
  EXPECT_EQ(jsonBody(getPath(service->port(), "/api/pilot/jobs/" + job)).at("status"),
            "awaiting_review");
  fs::remove(dir / "reviewed_graph.json");
  // The id review-2 stays spent across the restart, even now that the graph can be written.
  expectRefused(review(service->port(), job, reviewBody("review-2", good)),
                "Z23-Arev decision identity already exists", "spent id");
  // A fresh id then goes through to a completed model.
  const RawResponse accepted = review(service->port(), job, reviewBody("review-3", good));
  EXPECT_EQ(accepted.status, 202) << accepted.body;
  EXPECT_EQ(awaitModel(service->port(), job).at("status"), "completed");
  EXPECT_EQ(service->stop(), 0);
}

// The embedded reader's evidence manifest names the reader that read the
// drawing; the bundle carries that identity as the reader wrote it.
TEST_F(PilotWorkflow, AnEmbeddedReaderJobCompletesWithTheReaderIdentity) {
  const PlateSheet plate;
  // The same readings the mock reader would give are handed to the fake reader root, so the job
  // differs only in its provider.
  const json readings =
      json::parse(ravo::test_support::readerResponseJson(plate.readings)).at("readings");
  const ravo::test_support::FakeReaderRoot fake(temp_ / "reader",
                                                {{"mode", "success"}, {"readings", readings}});
  // The embedded provider takes the fake root's manifest and root instead of the mock manifest.
  ServiceProcess service(
      jobs(), {"--reader-provider", "embedded", "--reader-source", fake.manifestPath().string(),
               "--reader-source-root", fake.root().string()});
  const std::uint16_t port = service.port();
  const std::string job =
      submit(port, sourceBody("plate-7", "plate.png", "image/png", plate.png(temp_.path())));
  const json status = reviewAndModel(port, job);
  ASSERT_EQ(status.at("status"), "completed") << status.dump();
  EXPECT_EQ(service.stop(), 0);

  const json reader =
      json::parse(readFileBytes(jobDir(job) / "reader_evidence" / "evidence_manifest.json"));
  // The reader's manifest must carry the SHA-256 of the base model manifest file in the fake root.
  EXPECT_EQ(reader.at("base_model_manifest_sha256"),
            ravo::sha256File(fake.root() / ravo::test_support::FakeReaderRoot::kBaseModelManifest));
  // Parsed with ordered_json so the dump keeps the key order of the file; the expected identity is
  // four fields copied from the reader's manifest in a fixed order.
  const std::string identity =
      nlohmann::ordered_json::parse(readFileBytes(jobDir(job) / "evidence_bundle_manifest.json"))
          .at("reader_identity")
          .dump();
  // Compared as text, so the key order counts too.
  EXPECT_EQ(identity, nlohmann::ordered_json(
                          {{"provider_manifest_sha256", reader.at("provider_manifest_sha256")},
                           {"runtime_config_sha256", reader.at("runtime_config_sha256")},
                           {"base_model_manifest_sha256", reader.at("base_model_manifest_sha256")},
                           {"device", reader.at("device")}})
                          .dump());
}

TEST_F(PilotWorkflow, FreshRunsGiveTheSameBundleAndChangedOutputsStopTheStart) {
  const PlateSheet plate;
  const std::string png = plate.png(temp_.path());
  const std::vector<std::string> provider = mockReader({{"plate-7", plate.readings}});
  std::vector<std::string> bundles;
  // The jobs directory is wiped before each run, so both runs assign the same job id and produce
  // bundles that must be equal byte for byte.
  for (const char* run : {"first", "second"}) {
    fs::remove_all(jobs());
    ServiceProcess service(jobs(), provider);
    const std::string job =
        submit(service.port(), sourceBody("plate-7", "plate.png", "image/png", png));
    ASSERT_EQ(reviewAndModel(service.port(), job).at("status"), "completed") << run;
    EXPECT_EQ(service.stop(), 0);
    bundles.push_back(readFileBytes(jobDir(job) / "evidence_bundle.tar"));
  }
  EXPECT_EQ(bundles[0], bundles[1]);

  // The second run's job directory remains; its id is the one both runs were given.
  const fs::path dir = jobDir("pilot-00000001");
  for (const auto& [file, key] : std::vector<std::pair<std::string, std::string>>{
           {"model/reviewed_graph.step", "step"}, {"evidence_bundle.tar", "evidence_bundle"}}) {
    const std::string sound = readFileBytes(dir / file);
    std::string changed = sound;
    // Flips the lowest bit of the middle byte, a single-bit change that leaves the size as it was.
    changed[changed.size() / 2] ^= 0x01;
    writeFileBytes(dir / file, changed);
    // Start-up must fail, naming the job and the artifact key that changed, followed by the usage
    // text.
    EXPECT_EQ(failedStart(provider), "ravo-service: pilot-00000001: persisted artifact '" + key +
                                         "' changed\n" + kServiceUsage);
    // The original bytes are restored, so each case checks one changed file and the final start
    // sees sound files.
    writeFileBytes(dir / file, sound);
  }
  // With every file sound again, the service starts and reports the job completed.
  ServiceProcess again(jobs(), provider);
  EXPECT_EQ(jsonBody(getPath(again.port(), "/api/pilot/jobs/pilot-00000001")).at("status"),
            "completed");
  EXPECT_EQ(again.stop(), 0);
}

TEST_F(PilotWorkflow, PdfDrawingsAreRoutedByTheirContent) {
  // Invisible text stands for a hidden OCR overlay; the slanted sheet is rotated by -3 degrees but
  // keeps native text.
  ravo::test_support::PilotPdfSheet invisible;
  invisible.invisible_text = true;
  ravo::test_support::PilotPdfSheet slanted;
  slanted.slant_degrees = -3.0;
  ravo::AgentReaderResponse scan_readings = ravo::pilot_testing::twoReadings("scan-1");
  ravo::AgentReaderResponse ocr_readings = ravo::pilot_testing::twoReadings("ocr-1");

  // Native text needs no reader; the others fall back to it.
  ServiceProcess service(jobs(), mockReader({{"scan-1", scan_readings}, {"ocr-1", ocr_readings}}));
  const std::uint16_t port = service.port();
  const auto pdfJob = [&](const std::string& drawing_id, const std::string& pdf) {
    return submit(port, sourceBody(drawing_id, "sheet.pdf", "application/pdf", pdf));
  };
  const std::string vector = pdfJob("plate-pdf", ravo::test_support::pilotPlatePdf());
  const std::string slant = pdfJob("plate-slanted", ravo::test_support::pilotPlatePdf(slanted));
  const std::string scan = pdfJob("scan-1", ravo::test_support::imageOnlyPdf());
  const std::string ocr = pdfJob("ocr-1", ravo::test_support::pilotPlatePdf(invisible));
  // A two-page PDF, which analysis must reject.
  const std::string pages = pdfJob("pages-2", ravo::test_support::twoPagePdf());

  struct Expected {
    std::string job;
    std::string route;
    std::vector<std::string> codes;
  };
  // Each job's route and its reason codes, in the listed order; straight and slanted native text
  // go the same way.
  for (const Expected& e : std::vector<Expected>{
           {vector, "vector_text", {"visible_native_text_candidate_human_review_required"}},
           {slant, "vector_text", {"visible_native_text_candidate_human_review_required"}},
           {scan,
            "raster_scan_eye",
            {"no_vector_content", "no_native_text_objects", "raster_image_present"}},
           {ocr, "raster_scan_eye", {"invisible_text_or_hidden_ocr_overlay"}}}) {
    const json status = awaitReview(port, e.job);
    EXPECT_EQ(status.at("status"), "awaiting_review") << e.job;
    EXPECT_EQ(status.at("route"), e.route) << e.job;
    EXPECT_EQ(status.at("route_reason_codes"), json(e.codes)) << e.job;
    const RawResponse source = getPath(port, "/api/pilot/jobs/" + e.job + "/files/source");
    // The source route serves the submitted PDF bytes and the preview route a rendered PNG,
    // whichever route analysis took.
    EXPECT_EQ(source.body.substr(0, 5), "%PDF-");
    EXPECT_EQ(getPath(port, "/api/pilot/jobs/" + e.job + "/files/preview.png").status, 200);
  }
  // awaitReview returns on "rejected" too, since that state is not one of those it waits through.
  const json refused = awaitReview(port, pages);
  EXPECT_EQ(refused.at("status"), "rejected");
  EXPECT_EQ(refused.at("error"),
            json({{"code", "source_not_supported"},
                  {"message", "Z23-Arev pilot currently requires a single-page PDF"}}));

  // Native text, straight or slanted, binds every confirmed reading.
  for (const std::string& job : {vector, slant}) {
    // Only the two native-text jobs are reviewed and modelled here.
    const json status = reviewAndModel(port, job);
    ASSERT_EQ(status.at("status"), "completed") << status.dump();
    const json traffic = jsonBody(getPath(port, "/api/pilot/jobs/" + job + "/files/traffic.json"));
    std::vector<double> values;
    for (const json& dimension : traffic.at("dimensions")) values.push_back(dimension.at("value"));
    // Both orientations must bind every confirmed reading to the plate's values in order.
    EXPECT_EQ(values, ravo::test_support::pilotPlateValues()) << job;
    EXPECT_NE(getPath(port, "/api/pilot/jobs/" + job + "/files/model.step").body.find(kHoldRecord),
              std::string::npos);
  }
  EXPECT_EQ(service.stop(), 0);
}

// A decision id names the review's attempt record inside the bundle:
// "review/<id>.json" longer than 100 bytes goes into the prefix field, and
// one whose file name alone is longer cannot be archived.
TEST_F(PilotWorkflow, LongReviewNamesUseThePrefixOrRejectTheBundle) {
  // Started without any reader flags; the native-text PDF jobs here need no reader.
  ServiceProcess service(jobs(), {});
  const std::uint16_t port = service.port();
  const std::string pdf = ravo::test_support::pilotPlatePdf();
  // "review/" plus 90 bytes plus ".json" is 102 bytes, over the 100-byte name field, yet the
  // 95-byte file name fits; 120 bytes gives a 125-byte file name, which does not.
  const std::string fits = std::string(90, 'd');
  const std::string too_long = std::string(120, 'd');
  // The same PDF is submitted twice as two jobs, so only the decision id differs between them.
  const std::string first =
      submit(port, sourceBody("plate-pdf", "sheet.pdf", "application/pdf", pdf));
  const std::string second =
      submit(port, sourceBody("plate-pdf", "sheet.pdf", "application/pdf", pdf));
  ASSERT_EQ(reviewAndModel(port, first, fits).at("status"), "completed");
  // The overlong id passes review, but bundling fails and the job ends rejected with
  // pilot_processing_failed.
  const json rejected = reviewAndModel(port, second, too_long);
  EXPECT_EQ(rejected.at("status"), "rejected");
  EXPECT_EQ(rejected.at("error"),
            json({{"code", "pilot_processing_failed"},
                  {"message", "Z23-Arev evidence archive path is too long"}}));
  EXPECT_EQ(service.stop(), 0);

  const std::string tar = readFileBytes(jobDir(first) / "evidence_bundle.tar");
  const std::string member = "review/" + fits + ".json";
  const ravo::platform::ProcessResult listed =
      runTool("/usr/bin/tar", {"-tf", (jobDir(first) / "evidence_bundle.tar").string()});
  // tar rejoins prefix and name, so the listing shows the full member path on a line of its own.
  EXPECT_NE(listed.standard_output.find("\n" + member + "\n"), std::string::npos);
  // The member's header: its name field holds the file name alone.
  std::size_t header = tar.find(fits + ".json");
  // Only a match at a multiple of 512 is a header, since tar headers start on block boundaries
  // with the name field first.
  while (header != std::string::npos && header % 512 != 0) {
    header = tar.find(fits + ".json", header + 1);
  }
  ASSERT_NE(header, std::string::npos);
  // The ustar prefix field starts 345 bytes into the header; it must hold "review" followed by a
  // NUL.
  EXPECT_EQ(tar.substr(header + 345, 7), std::string("review\0", 7));
}

}  // namespace

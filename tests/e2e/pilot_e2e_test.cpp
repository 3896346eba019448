// End-to-end tests of the real ravo-service binary with pilot jobs: PNG
// drawings drawn by our raster canvas go through intake and the reader
// provider to review, survive restarts byte for byte, and stop the start when
// their files no longer match their state.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "intake/reader/sha256.h"
#include "pilot/pilot_service.h"
#include "pilot/tests/pilot_test_support.h"
#include "platform/process.h"
#include "service/tests/job_client.h"
#include "tests/e2e/service_process.h"
#include "tests/fixtures/process_table.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/fixtures/reader/fake_reader_root.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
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

// Drawing id keyed into both provider fixtures: the file provider reads "<id>.json" and the mock
// manifest has a single case for it. Submissions with other drawing ids find no fixture in the
// mock or file providers.
const std::string kDrawing = "plate-sheet";

// Holds the PNG bytes that are submitted and the reader response expected for them. Both come from
// one drawn sheet, so the readings fit the image.
struct Drawing {
  std::string png;
  ravo::AgentReaderResponse response;
};

// Writes the canvas to directory/sheet.png and reads the file back, so the submitted bytes are
// exactly the bytes on disk. A second call in the same directory overwrites the file.
Drawing plateDrawing(const fs::path& directory) {
  const ravo::test_support::SheetSpec spec = ravo::test_support::plateSheet();
  const ravo::test_support::DrawnSheet sheet = ravo::test_support::drawSheet(spec);
  sheet.canvas.writePng(directory / "sheet.png");
  return {readFileBytes(directory / "sheet.png"),
          ravo::test_support::responseFor(sheet, spec.values, kDrawing)};
}

// Builds a pilot job request at 300 DPI. The defaults let most tests pass only the PNG; the
// hostile-reader tests vary drawing_id to pick a fake reader behaviour.
json pilotBody(const std::string& png, const std::string& filename = "sheet.png",
               const std::string& drawing_id = kDrawing) {
  return {
      {"schema_version", "ravo-z23-arev-job-v1"},
      {"drawing_id", drawing_id},
      {"source",
       {{"filename", filename}, {"media_type", "image/png"}, {"data_base64", encodeBase64(png)}}},
      {"declared_dpi", 300}};
}

// Polls the pilot status route until the job leaves the analysis stage.
json awaitStageEnd(std::uint16_t port, const std::string& job_id) {
  // The wait is hangBound of 60 seconds, from the build-slowdown support, not a fixed 60 s.
  const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(60));
  for (;;) {
    const json status = jsonBody(getPath(port, "/api/pilot/jobs/" + job_id));
    // Only pending_analysis and analyzing count as still in the stage. Any other status, such as
    // awaiting_review or rejected, ends the wait.
    if (status.at("status") != "pending_analysis" && status.at("status") != "analyzing") {
      return status;
    }
    // The deadline is checked after each read, so the thrown message carries the last status seen,
    // which shows where the job stuck.
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(status.dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Throws on anything but 202, so callers can pass the returned job_id straight into awaitStageEnd.
std::string submit(std::uint16_t port, const json& body) {
  const RawResponse answer = postJson(port, "/api/pilot/jobs", body.dump());
  if (answer.status != 202) throw std::runtime_error("pilot submission: " + answer.body);
  return jsonBody(answer).at("job_id");
}

// Points the embedded provider at the fake reader's manifest and at its root as the source root.
std::vector<std::string> embeddedArguments(const ravo::test_support::FakeReaderRoot& fake) {
  return {"--reader-provider",    "embedded",
          "--reader-source",      fake.manifestPath().string(),
          "--reader-source-root", fake.root().string()};
}

// Each test gets its own temp directory. Jobs live under jobs/m23-pilot/<job id>, which is where
// jobDir looks for their files.
class PilotService : public ::testing::Test {
 protected:
  fs::path jobs() const { return temp_.path() / "jobs"; }
  fs::path jobDir(const std::string& job_id) const { return jobs() / "m23-pilot" / job_id; }

  // The mock or file provider serving the drawing's readings.
  std::vector<std::string> providerArguments(const std::string& kind,
                                             const ravo::AgentReaderResponse& response) const {
    const fs::path fixtures = temp_.path() / "fixtures";
    fs::create_directories(fixtures);
    // The response file is written for both kinds. The file provider reads this directory
    // directly, while the mock finds the file through the manifest relative to the source root.
    writeFileBytes(fixtures / (kDrawing + ".json"),
                   ravo::test_support::readerResponseJson(response));
    if (kind == "file") return {"--reader-provider", "file", "--reader-source", fixtures.string()};
    const json manifest = {
        {"schema_version", "ravo-reader-mock-manifest-v1"},
        {"cases", {{{"drawing_id", kDrawing}, {"response", kDrawing + ".json"}}}}};
    writeFileBytes(temp_.path() / "manifest.json", manifest.dump());
    return {"--reader-provider",    "mock",
            "--reader-source",      (temp_.path() / "manifest.json").string(),
            "--reader-source-root", fixtures.string()};
  }

  // Runs the program to its end (a failed start).
  ravo::platform::ProcessResult runService(std::vector<std::string> arguments) const {
    ravo::platform::ProcessOptions options;
    options.program = RAVO_SERVICE_PATH;
    // Base arguments come first and the caller's are appended. AFailedStartRunsNoPilotStage
    // appends a second --port and expects the bind on that port to fail.
    options.arguments = {"--port", "0", "--jobs-dir", jobs().string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    // Relative paths the service meets resolve inside the test's temp directory.
    options.working_directory = temp_.path();
    // Waits for the program to exit, bounded by hangBound of 30 seconds. It is meant for starts
    // that are expected to fail.
    return ravo::platform::runProcess(options, hangBound(std::chrono::seconds(30)));
  }

  ravo::test_support::TempDir temp_{"ravo-pilot-e2e"};
};

// Parameterised by provider kind, "mock" or "file", as passed to providerArguments.
class PilotWithProvider : public PilotService, public ::testing::WithParamInterface<const char*> {};

TEST_P(PilotWithProvider, PngDrawingReachesReviewAndSurvivesARestart) {
  const Drawing drawing = plateDrawing(temp_.path());
  const std::vector<std::string> provider = providerArguments(GetParam(), drawing.response);
  std::string status_text;
  {
    // Scoped so the first service has stopped before the second one opens the same jobs directory.
    ServiceProcess service(jobs(), provider);
    const RawResponse submitted =
        postJson(service.port(), "/api/pilot/jobs", pilotBody(drawing.png).dump());
    ASSERT_EQ(submitted.status, 202) << submitted.body;
    EXPECT_EQ(submitted.reason, "Accepted");
    const json receipt = jsonBody(submitted);
    // A fresh jobs directory issues pilot-00000001 first; the later checks rely on these counters.
    EXPECT_EQ(receipt.at("job_id"), "pilot-00000001");
    EXPECT_EQ(receipt.at("status"), "pending_analysis");

    const json status = awaitStageEnd(service.port(), "pilot-00000001");
    ASSERT_EQ(status.at("status"), "awaiting_review") << status.dump();
    EXPECT_EQ(status.at("hold"), true);
    EXPECT_EQ(status.at("direct_model_green"), false);
    // A PNG input takes the raster route, with the explicit PNG reason as its only code.
    EXPECT_EQ(status.at("route"), "raster_scan_eye");
    EXPECT_EQ(status.at("route_reason_codes"), json::array({"explicit_png_raster_input"}));
    const json readings =
        json::parse(ravo::test_support::readerResponseJson(drawing.response)).at("readings");
    // The candidates are exactly the readings array of the provider's response.
    EXPECT_EQ(status.at("candidates"), readings);
    // Null for the mock and file providers. The embedded-reader test checks a non-null tree hash.
    EXPECT_TRUE(status.at("reader_evidence_tree_sha256").is_null());
    EXPECT_EQ(readFileBytes(jobDir("pilot-00000001") / "candidates.json"),
              ravo::test_support::readerResponseJson(drawing.response));

    // Both the stored source and the preview are served byte-identical to the submitted PNG.
    for (const char* name : {"source", "preview.png"}) {
      const RawResponse file =
          getPath(service.port(), std::string("/api/pilot/jobs/pilot-00000001/files/") + name);
      EXPECT_EQ(file.status, 200) << name;
      EXPECT_EQ(file.body, drawing.png) << name;
    }
    // Keeps the raw body text, so the restart check below compares byte for byte rather than as
    // parsed JSON.
    status_text = getPath(service.port(), "/api/pilot/jobs/pilot-00000001").body;
    EXPECT_EQ(service.stop(), 0);
  }
  ServiceProcess again(jobs(), provider);
  EXPECT_EQ(getPath(again.port(), "/api/pilot/jobs/pilot-00000001").body, status_text);
  // The counter resumes after the restart, so the next submission is number 2.
  EXPECT_EQ(submit(again.port(), pilotBody(drawing.png)), "pilot-00000002");
  EXPECT_EQ(again.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Providers, PilotWithProvider, ::testing::Values("mock", "file"));

// With no provider arguments the service still accepts the job with 202 (submit checks this), and
// the analysis stage then rejects it.
TEST_F(PilotService, WithoutAReaderProviderTheJobIsRejected) {
  const Drawing drawing = plateDrawing(temp_.path());
  ServiceProcess service(jobs(), {});
  const json status = awaitStageEnd(service.port(), submit(service.port(), pilotBody(drawing.png)));
  EXPECT_EQ(status.at("status"), "rejected");
  EXPECT_EQ(status.at("error"),
            json({{"code", "pilot_processing_failed"},
                  {"message", "Z23-Arev PNG input requires the embedded local reader"}}));
  EXPECT_EQ(service.stop(), 0);
}

// The bool selects a relative jobs directory. The instantiation below names the cases Relative and
// Absolute.
class PilotEmbeddedReader : public PilotService, public ::testing::WithParamInterface<bool> {};

// The reader runs in its source root, so every path it is given must be
// absolute, whether the jobs directory was named relative or absolute.
TEST_P(PilotEmbeddedReader, ReviewCarriesTheEvidenceTreeIdentity) {
  const Drawing drawing = plateDrawing(temp_.path());
  const ravo::test_support::FakeReaderRoot fake(temp_.path() / "reader", {{"mode", "success"}});
  // When the parameter is true, "jobs" is passed as the third argument; otherwise an empty string
  // is passed.
  ServiceProcess service(jobs(), embeddedArguments(fake), GetParam() ? "jobs" : "");
  const json status = awaitStageEnd(service.port(), submit(service.port(), pilotBody(drawing.png)));
  ASSERT_EQ(status.at("status"), "awaiting_review") << status.dump();
  const fs::path evidence = jobDir("pilot-00000001") / "reader_evidence";
  // The reported identity must equal a fresh hash of the evidence tree as it is left on disk.
  EXPECT_EQ(status.at("reader_evidence_tree_sha256"), ravo::sha256DirectoryTree(evidence));
  EXPECT_EQ(status.at("candidates").size(), 2u);

  // The fake reader records its own argv in the probe file inside the evidence directory.
  const json argv = json::parse(readFileBytes(evidence / "fake_reader_probe.json")).at("argv");
  for (const char* option : {"--runtime-config", "--request", "--response"}) {
    bool found = false;
    // Stops one short of the end so that argv[i + 1] exists. An option given as the last element
    // is never counted as found, and every occurrence of an option is checked.
    for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
      if (argv[i] != option) continue;
      found = true;
      EXPECT_TRUE(fs::path(argv[i + 1].get<std::string>()).is_absolute()) << argv.dump();
    }
    EXPECT_TRUE(found) << option;
  }
  EXPECT_EQ(service.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(JobsDirectory, PilotEmbeddedReader, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Relative" : "Absolute"; });

TEST_F(PilotService, AFailingReaderRejectsTheJobAndLeavesNoProcess) {
  const Drawing drawing = plateDrawing(temp_.path());
  // The fake reader fails with exit code 3 and the stderr given in hex. The expected message
  // quotes the decoded text after the exit code.
  const ravo::test_support::FakeReaderRoot fake(
      temp_.path() / "reader", {{"mode", "fail"}, {"exit_code", 3}, {"stderr_hex", "626f6f6d"}});
  ServiceProcess service(jobs(), embeddedArguments(fake));
  const json status = awaitStageEnd(service.port(), submit(service.port(), pilotBody(drawing.png)));
  EXPECT_EQ(status.at("status"), "rejected");
  EXPECT_EQ(status.at("error"),
            json({{"code", "pilot_processing_failed"},
                  {"message", "Embedded reader failed with exit code 3: boom"}}));
  const json probe = json::parse(
      readFileBytes(jobDir("pilot-00000001") / "reader_evidence" / "fake_reader_probe.json"));
  // The reader's pid comes from its probe file. It must be gone within hangBound of 5 seconds, so
  // a failed job leaves no process behind.
  EXPECT_TRUE(ravo::test_support::processEndsWithin(probe.at("pid").get<pid_t>(),
                                                    hangBound(std::chrono::seconds(5))));
  EXPECT_EQ(service.stop(), 0);
}

TEST_F(PilotService, DamagedJobsStopTheStart) {
  const Drawing drawing = plateDrawing(temp_.path());
  const std::vector<std::string> provider = providerArguments("mock", drawing.response);
  {
    ServiceProcess service(jobs(), provider);
    ASSERT_EQ(
        awaitStageEnd(service.port(), submit(service.port(), pilotBody(drawing.png))).at("status"),
        "awaiting_review");
    EXPECT_EQ(service.stop(), 0);
  }
  const fs::path sound = temp_.path() / "sound-jobs";
  // A snapshot taken after a clean stop. Each case restores from it, so the damages never add up.
  fs::copy(jobs(), sound, fs::copy_options::recursive);

  const auto flipByte = [](const fs::path& file) {
    std::string bytes = readFileBytes(file);
    // Flips the lowest bit of the middle byte; for a 10-byte file that is byte 5.
    bytes[bytes.size() / 2] ^= 1;
    writeFileBytes(file, bytes);
  };
  const auto editState = [](const fs::path& job, const std::function<void(json&)>& edit) {
    json state = json::parse(readFileBytes(job / "pilot_state.json"));
    edit(state);
    // Rewrites the whole state file with the edited field, indented by two spaces and ending in a
    // newline.
    writeFileBytes(job / "pilot_state.json", state.dump(2) + "\n");
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path& job)> damage;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a changed byte in the source", [&](const fs::path& job) { flipByte(job / "sheet.png"); },
       "Persisted Z23-Arev source identity changed"},
      {"changed candidates", [&](const fs::path& job) { flipByte(job / "candidates.json"); },
       "pilot-00000001: persisted artifact 'candidates' changed"},
      {"a state naming another job",
       [&](const fs::path& job) {
         // The state file now names a job other than the directory it sits in.
         editState(job, [](json& s) { s["job_id"] = "pilot-00000002"; });
       },
       "Persisted Z23-Arev job identity is invalid"},
      {"a status its files do not bear out",
       [&](const fs::path& job) { editState(job, [](json& s) { s["status"] = "modeling"; }); },
       "Persisted Z23-Arev lifecycle evidence is incomplete"},
  };
  // Each case must stop the start with exit code 1, no stdout, and its own message followed by the
  // usage text.
  for (const Case& c : cases) {
    fs::remove_all(jobs());
    fs::copy(sound, jobs(), fs::copy_options::recursive);
    c.damage(jobDir("pilot-00000001"));
    const ravo::platform::ProcessResult result = runService(provider);
    EXPECT_EQ(result.exit_code, 1) << c.what;
    EXPECT_EQ(result.standard_output, "") << c.what;
    EXPECT_EQ(result.standard_error, "ravo-service: " + c.message + "\n" + kServiceUsage) << c.what;
  }

  // A job directory without a state is skipped, and its number is not issued again.
  fs::remove_all(jobs());
  fs::copy(sound, jobs(), fs::copy_options::recursive);
  // An empty directory at the next job number, with no pilot_state.json in it.
  fs::create_directories(jobDir("pilot-00000002"));
  ServiceProcess service(jobs(), provider);
  // A directory without a state is not served as a job.
  EXPECT_EQ(getPath(service.port(), "/api/pilot/jobs/pilot-00000002").status, 404);
  // Number 2 is treated as taken, so the next submission skips to 3.
  EXPECT_EQ(submit(service.port(), pilotBody(drawing.png)), "pilot-00000003");
  // The service leaves the skipped directory as it found it.
  EXPECT_TRUE(fs::is_empty(jobDir("pilot-00000002")));
  EXPECT_EQ(service.stop(), 0);
}

// The evidence directory's file, as the reader's messages name it.
std::string evidenceFile(const fs::path& job, const char* name) {
  // The path in string form, as it appears inside the expected error messages.
  return (job / "reader_evidence" / name).string();
}

// The fake reader's process group id, taken from its probe file. Used to check that the whole
// group has ended.
pid_t readerGroupOf(const fs::path& job) {
  return json::parse(readFileBytes(job / "reader_evidence" / "fake_reader_probe.json"))
      .at("pgid")
      .get<pid_t>();
}

// Each drawing meets a reader that leaves something else than files behind,
// or too much, or a writer; each job ends with its own message while the
// service stays answerable, stops on SIGTERM and starts again on the jobs.
TEST_F(PilotService, HostileReaderOutputsEndTheirJobsAndTheServiceCarriesOn) {
  const Drawing drawing = plateDrawing(temp_.path());
  // A fake-reader configuration that succeeds but plants a FIFO at the given evidence path.
  const auto fifoAt = [](const char* name) {
    return json{{"mode", "success"}, {"plant", {{{"path", name}, {"kind", "fifo"}}}}};
  };
  const ravo::test_support::FakeReaderRoot fake(
      temp_.path() / "reader",
      {{"mode", "success"},
       {"by_drawing",
        {{"pipe-manifest", fifoAt("evidence_manifest.json")},
         {"pipe-response", fifoAt("response.json")},
         {"large-response", {{"mode", "success"}, {"response_padding", 40000000}}},
         {"writer-left", {{"mode", "success"}, {"linger", true}}}}}});
  const fs::path script = fake.root() / ravo::test_support::FakeReaderRoot::kScript;
  // The pinned script bytes are kept so the script can be restored before the restart.
  const std::string pinned = readFileBytes(script);

  struct Case {
    std::string drawing_id;
    std::string status;
    std::string message;  // when rejected
  };
  // The cases run in order, so their job ids follow their positions, 1 to 5. For example, the
  // third case's message names pilot-00000003.
  const std::vector<Case> cases = {
      {"pipe-manifest", "rejected",
       "Embedded reader evidence manifest is invalid JSON: Reader provider file is not a regular "
       "file: " +
           evidenceFile(jobDir("pilot-00000001"), "evidence_manifest.json")},
      {"pipe-response", "rejected", "Embedded reader exited without a response"},
      {"large-response", "rejected",
       "Reader provider file is larger than 16777216 bytes: " +
           evidenceFile(jobDir("pilot-00000003"), "response.json")},
      {"writer-left", "awaiting_review", ""},
      // Run after the script was changed.
      {"script-changed", "rejected", "Embedded reader source identity does not match its manifest"},
  };
  std::vector<json> statuses;
  {
    ServiceProcess service(jobs(), embeddedArguments(fake));
    for (const Case& c : cases) {
      // The script changes only before the last case. The jobs before it ran the pinned script.
      if (c.drawing_id == "script-changed") writeFileBytes(script, pinned + "# changed\n");
      const std::string job_id =
          submit(service.port(), pilotBody(drawing.png, "sheet.png", c.drawing_id));
      statuses.push_back(awaitStageEnd(service.port(), job_id));
      const json& status = statuses.back();
      EXPECT_EQ(status.at("status"), c.status) << c.drawing_id;
      if (!c.message.empty()) {
        EXPECT_EQ(status.at("error").at("message"), c.message) << c.drawing_id;
      }
      // After every hostile job the service must still answer /health.
      EXPECT_EQ(getPath(service.port(), "/health").status, 200) << c.drawing_id;
    }
    // statuses[4] is the script-changed job; its error code is checked here as well as its
    // message.
    EXPECT_EQ(statuses[4].at("error").at("code"), "source_not_supported");
    // No probe file means the changed script never ran for job 5.
    EXPECT_FALSE(
        fs::exists(jobDir("pilot-00000005") / "reader_evidence" / "fake_reader_probe.json"))
        << "the changed script ran";

    const fs::path left = jobDir("pilot-00000004") / "reader_evidence";
    // The lingering writer's pid, written by the fake reader into the evidence directory.
    const pid_t writer = std::stoi(readFileBytes(left / "writer.pid"));
    EXPECT_TRUE(ravo::test_support::processEndsWithin(writer, hangBound(std::chrono::seconds(5))));
    // The hash recorded for job 4 matches the evidence tree as it stands once the writer has been
    // checked as ended.
    EXPECT_EQ(statuses[3].at("reader_evidence_tree_sha256"), ravo::sha256DirectoryTree(left));
    // Only jobs 1 to 4 ran a reader; job 5 has no probe file. The "pilot-0000000" prefix only
    // works for single-digit job numbers.
    for (int job = 1; job <= 4; ++job) {
      const fs::path dir = jobDir("pilot-0000000" + std::to_string(job));
      EXPECT_TRUE(ravo::test_support::groupEndsWithin(readerGroupOf(dir),
                                                      hangBound(std::chrono::seconds(5))))
          << dir;
    }
    EXPECT_EQ(service.stop(), 0);
  }
  // The pinned script is back, so the provider starts; every job reads back
  // as it ended, the left writer's evidence included.
  writeFileBytes(script, pinned);
  ServiceProcess again(jobs(), embeddedArguments(fake));
  // Every job reads back as exactly the JSON it ended with before the restart.
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(jsonBody(getPath(again.port(),
                               "/api/pilot/jobs/" + statuses[i].at("job_id").get<std::string>())),
              statuses[i]);
  }
  EXPECT_EQ(again.stop(), 0);
}

// A run cut short by a crash leaves the job to run again at the next start.
// What that run left at a log path must neither hold the worker (a FIFO)
// nor carry the truncation outside (a link): the rerun is refused instead.
TEST_F(PilotService, LogPathsLeftByAnInterruptedRunStopItsRerun) {
  const Drawing drawing = plateDrawing(temp_.path());
  // Target of the link case. Its content is checked at the end to show it was never written
  // through the link.
  writeFileBytes(temp_.path() / "outside.txt", "keep me");
  const auto sleepAndPlant = [](const char* log, json plant) {
    plant["path"] = log;
    // After planting, the reader sleeps for 600 seconds, so the job is still analyzing when the
    // crash comes.
    return json{{"mode", "sleep"}, {"seconds", 600}, {"plant", {plant}}};
  };
  const json fifo = {{"kind", "fifo"}};
  // A link to an existing file outside the job directory.
  const json link = {{"kind", "link"}, {"target", (temp_.path() / "outside.txt").string()}};
  // A dangling link. The end of the test checks that its target was never created.
  const json dangling = {{"kind", "link"}, {"target", (temp_.path() / "created.txt").string()}};
  const std::vector<std::string> drawings = {"fifo-stdout", "fifo-stderr", "link-stdout",
                                             "dangling-stderr"};
  const ravo::test_support::FakeReaderRoot fake(
      temp_.path() / "reader",
      {{"mode", "success"},
       {"by_drawing",
        {{"fifo-stdout", sleepAndPlant("bridge.stdout.log", fifo)},
         {"fifo-stderr", sleepAndPlant("bridge.stderr.log", fifo)},
         {"link-stdout", sleepAndPlant("bridge.stdout.log", link)},
         {"dangling-stderr", sleepAndPlant("bridge.stderr.log", dangling)}}}},
      3600);

  // Held through a unique_ptr so each crashed service can be replaced by a new one.
  auto service = std::make_unique<ServiceProcess>(jobs(), embeddedArguments(fake));
  for (const std::string& drawing_id : drawings) {
    // All four jobs are queued up front. Each loop pass waits for job i's reader to plant its
    // file.
    submit(service->port(), pilotBody(drawing.png, "sheet.png", drawing_id));
  }
  for (std::size_t i = 0; i < drawings.size(); ++i) {
    SCOPED_TRACE(drawings[i]);
    const std::string job_id = "pilot-0000000" + std::to_string(i + 1);
    // The marker the fake reader leaves once the log path has been planted.
    const fs::path planted = jobDir(job_id) / "reader_evidence" / "planted";
    const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(60));
    while (!fs::exists(planted) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(fs::exists(planted));
    // The crash: the service dies at once, and the reader with it.
    service->child().killGroup();
    const pid_t reader = readerGroupOf(jobDir(job_id));
    ::kill(-reader, SIGKILL);
    ASSERT_TRUE(ravo::test_support::groupEndsWithin(reader, hangBound(std::chrono::seconds(5))));

    // A new start runs the interrupted job again, this time over the log paths that were planted.
    service = std::make_unique<ServiceProcess>(jobs(), embeddedArguments(fake));
    const json status = awaitStageEnd(service->port(), job_id);
    EXPECT_EQ(status.at("status"), "rejected");
    EXPECT_EQ(status.at("error"),
              json({{"code", "pilot_processing_failed"},
                    {"message", "Embedded reader cannot create process log handles"}}));
    // Refusing the rerun must leave the service answering.
    EXPECT_EQ(getPath(service->port(), "/health").status, 200);
  }
  // Nothing outside the jobs directory was written through the link, and no file was created at
  // the dangling target.
  EXPECT_EQ(readFileBytes(temp_.path() / "outside.txt"), "keep me");
  EXPECT_FALSE(fs::exists(temp_.path() / "created.txt"));
  EXPECT_EQ(service->stop(), 0);
}

// A listener of our own on an ephemeral loopback port, closed on destruction.
class TakenPort {
 public:
  // sin_port stays zero from value-initialisation, so bind picks a free loopback port and
  // getsockname reads it back. The listen keeps that port taken, so the service's bind on it
  // fails.
  TakenPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // A failure at any step (socket, bind, listen or getsockname) ends construction with this
      // exception.
      throw std::runtime_error("cannot take a loopback port");
    }
    port_ = ntohs(address.sin_port);
  }
  ~TakenPort() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(PilotService, AFailedStartRunsNoPilotStage) {
  const Drawing drawing = plateDrawing(temp_.path());
  const std::vector<std::string> provider = providerArguments("mock", drawing.response);
  {
    // A job taken in by a pilot service that never started its worker.
    ravo::PilotService pending(jobs() / "m23-pilot", nullptr, ravo::pilot_testing::pdfHelper());
    pending.submit({kDrawing, "sheet.png", "image/png",
                    std::vector<std::uint8_t>(drawing.png.begin(), drawing.png.end()), 300.0});
  }
  const TakenPort taken;
  // This --port follows runService's own --port 0; the test expects the bind on the taken port to
  // fail.
  std::vector<std::string> arguments = {"--port", std::to_string(taken.port())};
  arguments.insert(arguments.end(), provider.begin(), provider.end());
  const auto started = std::chrono::steady_clock::now();
  const ravo::platform::ProcessResult result = runService(arguments);
  // A failed bind must end quickly, within hangBound of 10 seconds, rather than wait on a pilot
  // stage.
  EXPECT_LT(std::chrono::steady_clock::now() - started, hangBound(std::chrono::seconds(10)));
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.standard_error,
            "ravo-service: Cannot bind local service to 127.0.0.1\n" + kServiceUsage);
  const fs::path job = jobDir("pilot-00000001");
  // The job is still pending and has no candidates, so no stage ran before the start failed.
  EXPECT_EQ(json::parse(readFileBytes(job / "pilot_state.json")).at("status"), "pending_analysis");
  EXPECT_FALSE(fs::exists(job / "candidates.json"));

  // The job was kept on disk and runs at the next start.
  ServiceProcess service(jobs(), provider);
  EXPECT_EQ(awaitStageEnd(service.port(), "pilot-00000001").at("status"), "awaiting_review");
  EXPECT_EQ(service.stop(), 0);
}

}  // namespace

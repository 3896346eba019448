/*
 * Exercises PilotService end to end against a temporary jobs root. submit checks an intake
 * request, claims the next numbered job directory, stores the source, then writes pilot_state.json
 * and returns the fresh status body. A worker begun by start() runs the reader stage and moves
 * each job to awaiting_review or rejected. Tests read the persisted state directly and build a
 * second service over the same root to check that recovery serves the same status and continues
 * the numbering. Scripted providers control reader answers and timing, while PilotEmbedded drives
 * the embedded reader through a fake reader root to check process cleanup.
 */
#include "pilot/pilot_service.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "intake/reader/embedded_reader_provider.h"
#include "intake/reader/sha256.h"
#include "pilot/pilot_status.h"
#include "pilot/tests/pilot_test_support.h"
#include "tests/fixtures/process_table.h"
#include "tests/fixtures/reader/fake_reader_root.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::ordered_json;
using pilot_testing::pngSource;
using pilot_testing::ScriptedProvider;
using pilot_testing::twoReadings;
using test_support::hangBound;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// Builds a request that passes every intake rule: a safe id, a .png name matching image/png, and
// bytes from pngSource, which the stored-file checks show are the PNG signature followed by the
// drawing id. Its declared DPI of 300 lies inside the raster range, so each test changes only the
// field it probes.
PilotIntakeRequest pngRequest(const std::string& drawing_id = "plate-7",
                              const std::string& filename = "drawing.png") {
  PilotIntakeRequest request;
  request.drawing_id = drawing_id;
  request.source_filename = filename;
  request.media_type = "image/png";
  request.source_bytes = pngSource(drawing_id);
  request.declared_dpi = 300.0;
  return request;
}

// Caps the size of every file this process writes, with SIGXFSZ ignored, so
// that a write past the cap fails with EFBIG; both are restored on
// destruction. Only for stretches in which no other thread writes files.
class FileSizeCap {
 public:
  // The previous limit and SIGXFSZ action are saved before anything changes, so the destructor has
  // both to put back.
  explicit FileSizeCap(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &previous_limit_) != 0) throw std::runtime_error("getrlimit");
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGXFSZ, &ignore, &previous_action_) != 0) {
      throw std::runtime_error("sigaction");
    }
    // Only the soft limit is lowered and the hard limit is copied unchanged, which lets the
    // destructor raise the soft limit back without privileges.
    rlimit capped = previous_limit_;
    capped.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &capped) != 0) throw std::runtime_error("setrlimit");
  }
  // The size limit is lifted before the default SIGXFSZ action returns, so no write in between can
  // be killed by the signal. Return values are not checked here.
  ~FileSizeCap() {
    ::setrlimit(RLIMIT_FSIZE, &previous_limit_);
    ::sigaction(SIGXFSZ, &previous_action_, nullptr);
  }
  // Copying would restore the saved limit and action twice, so both copy operations are deleted.
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;

 private:
  rlimit previous_limit_{};
  struct sigaction previous_action_ {};
};

class Pilot : public ::testing::Test {
 protected:
  // The service creates this directory itself: the refusal test calls fs::is_empty on it, which
  // needs it to exist.
  fs::path root() const { return temp_.path() / "jobs" / "m23-pilot"; }
  fs::path jobDir(const std::string& job_id) const { return root() / job_id; }

  // Answers every request with twoReadings for that drawing and records each request, which tests
  // inspect through requests().
  std::shared_ptr<ScriptedProvider> readingProvider(std::string name = "mock") const {
    return std::make_shared<ScriptedProvider>(
        [](const ReaderRequest& request) { return twoReadings(request.drawing_id); },
        std::move(name));
  }

  // Polls until the job leaves pending_analysis and analyzing.
  static ordered_json awaitStageEnd(const PilotService& service, const std::string& job_id) {
    // The 60-second wait passes through hangBound before use, and the loop gives up with the stuck
    // status named in the exception.
    const auto deadline = std::chrono::steady_clock::now() + hangBound(60s);
    for (;;) {
      // value() throws std::bad_optional_access if the service does not know the job, so a wrong
      // id fails fast instead of polling until the deadline.
      const ordered_json body = service.status(job_id).value();
      // Returns the first body in any other state, such as awaiting_review or rejected.
      if (body.at("status") != "pending_analysis" && body.at("status") != "analyzing") return body;
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error(job_id + " is still " + body.at("status").get<std::string>());
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  // Parses the file on disk rather than asking the service, so assertions see what a restarted
  // service would recover.
  nlohmann::json stateOf(const std::string& job_id) const {
    return nlohmann::json::parse(readFileBytes(jobDir(job_id) / "pilot_state.json"));
  }

  // Each test gets its own temporary directory, so job numbering starts fresh at pilot-00000001.
  test_support::TempDir temp_{"ravo-pilot-service"};
};

// Each case breaks one rule, or two where the test shows which check runs first. The drawing id is
// checked before the filename, and the PNG signature before the DPI.
TEST_F(Pilot, IntakeRefusesEachBrokenRuleAndUsesNoNumber) {
  struct Case {
    const char* what;
    std::function<void(PilotIntakeRequest&)> change;
    std::string message;
  };
  const std::string unsafe_source = "Z23-Arev source identity is unsafe";
  const std::string mismatch = "Z23-Arev accepts only matching PNG or PDF input";
  const std::string dpi = "Z23-Arev raster input requires one declared DPI in [72, 1200]";
  // Returns a mutator that sets the declared DPI, so the range cases differ only in the value they
  // pass.
  const auto setDpi = [](std::optional<double> value) {
    return [value](PilotIntakeRequest& r) { r.declared_dpi = value; };
  };
  const auto named = [](const char* name) {
    return [name](PilotIntakeRequest& r) { r.source_filename = name; };
  };
  // Names that would clash with the job's own files are refused as unsafe in any letter case:
  // reviewed_normalized.png, pilot_state.json, preview.png and a .tmp suffix. This keeps a stored
  // source from overwriting them.
  const std::vector<Case> cases = {
      {"unsafe drawing id", [](auto& r) { r.drawing_id = "plate/7"; },
       "Z23-Arev drawing_id is unsafe"},
      {"empty drawing id, bad name too",
       [](auto& r) {
         r.drawing_id = "";
         r.source_filename = "a b.png";
       },
       "Z23-Arev drawing_id is unsafe"},
      {"separator in the name", named("sub/drawing.png"), unsafe_source},
      {"backslash in the name", named("sub\\drawing.png"), unsafe_source},
      {"no bytes", [](auto& r) { r.source_bytes.clear(); }, unsafe_source},
      {"reviewed_normalized.png", named("reviewed_normalized.png"), unsafe_source},
      {"PILOT_STATE.JSON", named("PILOT_STATE.JSON"), unsafe_source},
      {"preview.png", named("Preview.png"), unsafe_source},
      {"temporary name", named("drawing.png.tmp"), unsafe_source},
      {"PDF name for a PNG", named("drawing.pdf"), mismatch},
      {"media type in capitals", [](auto& r) { r.media_type = "IMAGE/PNG"; }, mismatch},
      {"no extension", named("drawing"), mismatch},
      {"not PNG bytes, no DPI either",
       [](auto& r) {
         // These bytes fail the PNG signature check while the DPI is also missing, and the
         // signature message wins.
         r.source_bytes = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0};
         r.declared_dpi.reset();
       },
       "Z23-Arev PNG signature is invalid"},
      {"seven signature bytes", [](auto& r) { r.source_bytes.resize(7); },
       "Z23-Arev PNG signature is invalid"},
      {"no DPI", setDpi(std::nullopt), dpi},
      {"71.9 DPI", setDpi(71.9), dpi},
      {"1200.1 DPI", setDpi(1200.1), dpi},
      {"infinite DPI", setDpi(std::numeric_limits<double>::infinity()), dpi},
      {"NaN DPI", setDpi(std::nan("")), dpi},
      {"PDF with a bad signature",
       [](auto& r) {
         r.source_filename = "sheet.pdf";
         r.media_type = "application/pdf";
         // Four bytes are refused as a PDF signature, while the next test accepts the eight-byte
         // header starting with the same four.
         r.source_bytes = {'%', 'P', 'D', 'F'};
       },
       "Z23-Arev PDF signature is invalid"},
  };
  // The service is never started, so only intake runs and the provider is never called.
  PilotService service(root(), readingProvider(), pilot_testing::pdfHelper());
  for (const Case& c : cases) {
    PilotIntakeRequest request = pngRequest();
    c.change(request);
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { service.submit(request); }), c.message)
        << c.what;
  }
  // No refused request left a directory or file behind.
  EXPECT_TRUE(fs::is_empty(root()));
  // The first accepted job still receives number 1, so no refusal consumed a number.
  EXPECT_EQ(service.submit(pngRequest()).at("job_id"), "pilot-00000001");
}

TEST_F(Pilot, IntakeAcceptsTheEdgesAndSkipsExistingDirectories) {
  // A directory left without a state (its number never reissued) and a stray file.
  fs::create_directories(jobDir("pilot-00000001"));
  writeFileBytes(jobDir("pilot-00000001") / "note.txt", "left alone");
  writeFileBytes(jobDir("pilot-00000002"), "a file");
  PilotService service(root(), readingProvider(), pilot_testing::pdfHelper());
  // The extension check ignores letter case ("Drawing.PNG" is accepted), while the media type must
  // match exactly.
  PilotIntakeRequest low = pngRequest("plate-a", "Drawing.PNG");
  // 72 and 1200 are the inclusive ends of the raster DPI range.
  low.declared_dpi = 72.0;
  PilotIntakeRequest high = pngRequest("plate-b");
  high.declared_dpi = 1200.0;
  const ordered_json first = service.submit(low);
  const ordered_json second = service.submit(high);
  EXPECT_EQ(first.at("job_id"), "pilot-00000003");
  EXPECT_EQ(second.at("job_id"), "pilot-00000004");
  EXPECT_EQ(readFileBytes(jobDir("pilot-00000001") / "note.txt"), "left alone");
  // note.txt is still the only entry, so the service wrote nothing into the directory it skipped.
  EXPECT_EQ(std::distance(fs::directory_iterator(jobDir("pilot-00000001")), {}), 1);
  const nlohmann::json state = stateOf("pilot-00000003");
  EXPECT_EQ(state.at("media_type"), "image/png");
  EXPECT_EQ(state.at("source_filename"), "Drawing.PNG");
  EXPECT_EQ(state.at("declared_dpi"), 72.0);
  EXPECT_EQ(stateOf("pilot-00000004").at("declared_dpi"), 1200.0);
  // The source is stored under the filename the client gave, byte for byte.
  EXPECT_EQ(readFileBytes(jobDir("pilot-00000003") / "Drawing.PNG"),
            std::string("\x89PNG\r\n\x1a\nplate-a"));

  // A PDF's declared resolution is kept as given, or left out.
  PilotIntakeRequest pdf = pngRequest("plate-c", "sheet.PDF");
  pdf.media_type = "application/pdf";
  pdf.source_bytes = {'%', 'P', 'D', 'F', '-', '1', '.', '7'};
  // A PDF skips the raster range check, so 5 DPI is stored as given.
  pdf.declared_dpi = 5.0;
  EXPECT_EQ(service.submit(pdf).at("job_id"), "pilot-00000005");
  EXPECT_EQ(stateOf("pilot-00000005").at("declared_dpi"), 5.0);
  pdf.declared_dpi.reset();
  EXPECT_EQ(service.submit(pdf).at("job_id"), "pilot-00000006");
  EXPECT_TRUE(stateOf("pilot-00000006").at("declared_dpi").is_null());
}

TEST_F(Pilot, SubmissionPersistsAndAnswersTheFreshStatus) {
  PilotService service(root(), readingProvider(),
                       pilot_testing::pdfHelper());  // not started: the job stays pending
  const ordered_json body = service.submit(pngRequest());
  const std::string expected = R"({
  "schema_version": "z23-arev-pilot-status-v1",
  "job_id": "pilot-00000001",
  "drawing_id": "plate-7",
  "status": "pending_analysis",
  "route": null,
  "route_reason_codes": [],
  "hold": true,
  "direct_model_green": false,
  "reader_evidence_tree_sha256": null,
  "candidates": null,
  "error": null,
  "source_url": "/api/pilot/jobs/pilot-00000001/files/source",
  "preview_url": "/api/pilot/jobs/pilot-00000001/files/preview.png",
  "review_url": "/api/pilot/jobs/pilot-00000001/review",
  "files": null
})";
  // Both answers must match the expected text exactly, including field order, which ordered_json
  // keeps as inserted.
  EXPECT_EQ(body.dump(2), expected);
  EXPECT_EQ(service.status("pilot-00000001").value().dump(2), expected);
  // An unknown number and an empty id both give no value rather than throwing.
  EXPECT_FALSE(service.status("pilot-00000002").has_value());
  EXPECT_FALSE(service.status("").has_value());
  const nlohmann::json state = stateOf("pilot-00000001");
  EXPECT_EQ(state.at("status"), "pending_analysis");
  // source_sha256 is the digest of the stored file, not of the request bytes.
  EXPECT_EQ(state.at("source_sha256"), sha256File(jobDir("pilot-00000001") / "drawing.png"));
  // No stage has produced output yet, so artifact_sha256 is an empty object.
  EXPECT_EQ(state.at("artifact_sha256"), nlohmann::json::object());
}

// The state is written last: a failure there leaves the claimed directory
// and the source on disk, registers no job and never reissues the number.
TEST_F(Pilot, AStorageFailureAfterTheNumberWasTakenRegistersNothing) {
  PilotService service(root(), readingProvider(),
                       pilot_testing::pdfHelper());  // not started: nothing else writes
  const PilotIntakeRequest request = pngRequest();
  std::string message;
  {
    // The source is 8 signature bytes plus "plate-7", 15 bytes in all, which fits under 256. The
    // state document has more than a dozen keys and does not fit.
    const FileSizeCap cap(256);  // room for the source, not for the state
    // The exception is caught inside the block, so the cap is lifted before any later write.
    message = thrownMessage<std::runtime_error>([&] { service.submit(request); });
  }
  const fs::path dir = jobDir("pilot-00000001");
  // The error names the .tmp path: the state goes to a temporary file first, and here writing its
  // bytes failed after the open succeeded.
  EXPECT_EQ(message,
            "Failed while writing Z23-Arev file: " + (dir / "pilot_state.json.tmp").string());
  EXPECT_EQ(readFileBytes(dir / "drawing.png"), std::string("\x89PNG\r\n\x1a\nplate-7"));
  EXPECT_FALSE(fs::exists(dir / "pilot_state.json"));
  // The partial temporary file is removed, and no final state file appears.
  EXPECT_FALSE(fs::exists(dir / "pilot_state.json.tmp"));
  EXPECT_FALSE(service.status("pilot-00000001").has_value());
  // Artifact lookup also treats the unregistered number as unknown.
  EXPECT_FALSE(service.findArtifact("pilot-00000001", "source").has_value());
  // The failed number stays taken in this process, so the next job is 2.
  EXPECT_EQ(service.submit(pngRequest()).at("job_id"), "pilot-00000002");
  // A restart skips the directory without a state and keeps its number used.
  PilotService again(root(), readingProvider(), pilot_testing::pdfHelper());
  EXPECT_FALSE(again.status("pilot-00000001").has_value());
  // After a restart, directory 1 without a state is skipped and directory 2 holds a job, so
  // numbering continues at 3.
  EXPECT_EQ(again.submit(pngRequest()).at("job_id"), "pilot-00000003");
}

TEST_F(Pilot, PngJobReachesReviewWithTheProvidersCandidates) {
  const auto provider = readingProvider();
  PilotService service(root(), provider, pilot_testing::pdfHelper());
  // start() comes before submit here, so the worker picks the job up as soon as it is queued.
  service.start();
  const std::string job_id = service.submit(pngRequest()).at("job_id");
  const ordered_json body = awaitStageEnd(service, job_id);
  ASSERT_EQ(body.at("status"), "awaiting_review") << body.dump();
  EXPECT_EQ(body.at("route"), "raster_scan_eye");
  EXPECT_EQ(body.at("route_reason_codes"), ordered_json::array({"explicit_png_raster_input"}));
  EXPECT_EQ(body.at("candidates"), candidateSetJson(twoReadings("plate-7")).at("readings"));
  // The scripted provider writes no reader evidence tree, so its digest stays null.
  EXPECT_TRUE(body.at("reader_evidence_tree_sha256").is_null());
  // hold stays true even once candidates are ready for review.
  EXPECT_EQ(body.at("hold"), true);

  const fs::path dir = jobDir(job_id);
  ASSERT_EQ(provider->requests().size(), 1u);
  EXPECT_EQ(provider->requests()[0].drawing_id, "plate-7");
  // The reader is pointed at the stored source in place, with the job directory as its working
  // directory.
  EXPECT_EQ(provider->requests()[0].input_png, dir / "drawing.png");
  EXPECT_EQ(provider->requests()[0].working_directory, dir);
  // The candidates file is the candidate set pretty-printed with two-space indent plus a trailing
  // newline.
  EXPECT_EQ(readFileBytes(dir / "candidates.json"),
            candidateSetJson(twoReadings("plate-7")).dump(2) + "\n");
  const nlohmann::json state = stateOf(job_id);
  EXPECT_EQ(state.at("status"), "awaiting_review");
  // binding_dpi takes the declared 300 once the stage succeeds; the failure cases below leave it
  // null.
  EXPECT_EQ(state.at("binding_dpi"), 300.0);
  EXPECT_EQ(state.at("candidate_file"), "candidates.json");
  // After analysis, the candidates digest is the only artifact entry.
  EXPECT_EQ(state.at("artifact_sha256"),
            nlohmann::json({{"candidates", sha256File(dir / "candidates.json")}}));
}

TEST_F(Pilot, FailedStagesRejectTheJobWithTheirCodeAndMessage) {
  struct Case {
    const char* what;
    std::shared_ptr<DrawingReaderProvider> provider;
    std::string code;
    std::string message;
  };
  // Wraps a normal two-reading answer and spoils one part of it, so each case isolates one reason
  // a response is not reviewable.
  const auto answering = [](std::function<void(AgentReaderResponse&)> spoil) {
    return std::make_shared<ScriptedProvider>([spoil](const ReaderRequest& request) {
      AgentReaderResponse response = twoReadings(request.drawing_id);
      spoil(response);
      return response;
    });
  };
  const std::string unreviewable = "Z23-Arev reader did not produce a reviewable candidate set";
  // A missing provider or one that throws gives pilot_processing_failed, with the thrown message
  // carried through. Reader errors, no readings, or a dimension graph give reading_not_bindable.
  const std::vector<Case> cases = {
      {"no provider", nullptr, "pilot_processing_failed",
       "Z23-Arev PNG input requires the embedded local reader"},
      {"provider failure",
       std::make_shared<ScriptedProvider>([](const ReaderRequest&) -> AgentReaderResponse {
         throw std::runtime_error("Reader mock has no fixture for 'plate-7'");
       }),
       "pilot_processing_failed", "Reader mock has no fixture for 'plate-7'"},
      {"reader errors", answering([](auto& r) { r.errors = {"blurred"}; }), "reading_not_bindable",
       unreviewable},
      {"no readings", answering([](auto& r) { r.readings.clear(); }), "reading_not_bindable",
       unreviewable},
      {"a graph in the response", answering([](auto& r) { r.dimension_graph.emplace(); }),
       "reading_not_bindable", unreviewable},
  };
  for (const Case& c : cases) {
    // Each case gets its own root, so every job is pilot-00000001 and the state path below is
    // known.
    const fs::path case_root = temp_.path() / c.what;
    // A null provider is accepted at construction, and its failure appears only when the stage
    // runs.
    PilotService service(case_root, c.provider, pilot_testing::pdfHelper());
    service.start();
    const ordered_json body = awaitStageEnd(service, service.submit(pngRequest()).at("job_id"));
    EXPECT_EQ(body.at("status"), "rejected") << c.what;
    EXPECT_EQ(body.at("error"), ordered_json({{"code", c.code}, {"message", c.message}})) << c.what;
    // Nothing of the failed stage reaches the job.
    EXPECT_TRUE(body.at("route").is_null()) << c.what;
    EXPECT_EQ(body.at("route_reason_codes"), ordered_json::array()) << c.what;
    EXPECT_TRUE(body.at("candidates").is_null()) << c.what;
    const nlohmann::json state =
        nlohmann::json::parse(readFileBytes(case_root / "pilot-00000001" / "pilot_state.json"));
    EXPECT_EQ(state.at("error"), nlohmann::json({{"code", c.code}, {"message", c.message}}))
        << c.what;
    // A rejected stage never sets binding_dpi, so the declared value is not promoted.
    EXPECT_TRUE(state.at("binding_dpi").is_null()) << c.what;
  }
}

TEST_F(Pilot, AServiceThatNeverStartedRunsNoStage) {
  const auto provider = readingProvider();
  {
    PilotService service(root(), provider, pilot_testing::pdfHelper());
    // The service is destroyed without being started, and the test checks that the queued job
    // never reached the provider.
    service.submit(pngRequest());
  }
  {
    PilotService recovered(root(), provider, pilot_testing::pdfHelper());
    // Recovery reloads the job as pending and, without start(), does not run it.
    EXPECT_EQ(recovered.status("pilot-00000001").value().at("status"), "pending_analysis");
  }
  EXPECT_TRUE(provider->requests().empty());
  EXPECT_EQ(stateOf("pilot-00000001").at("status"), "pending_analysis");
  EXPECT_FALSE(fs::exists(jobDir("pilot-00000001") / "candidates.json"));
}

TEST_F(Pilot, DestructionRunsEveryQueuedStageFirst) {
  const auto provider = readingProvider();
  // hold() blocks the provider's reads until release(), pinning the worker inside the first job.
  provider->hold();
  {
    PilotService service(root(), provider, pilot_testing::pdfHelper());
    service.start();
    for (int i = 0; i < 3; ++i) service.submit(pngRequest("plate-" + std::to_string(i)));
    // Waits until the first read has begun, so job 1 is analyzing while job 3 is still queued.
    provider->awaitReads(1);
    // Status stays answerable while the stage runs.
    EXPECT_EQ(service.status("pilot-00000001").value().at("status"), "analyzing");
    EXPECT_EQ(service.status("pilot-00000003").value().at("status"), "pending_analysis");
    // After release, leaving the block destroys the service, which must finish all three queued
    // jobs before returning.
    provider->release();
  }
  EXPECT_EQ(provider->requests().size(), 3u);
  for (const char* job : {"pilot-00000001", "pilot-00000002", "pilot-00000003"}) {
    EXPECT_EQ(stateOf(job).at("status"), "awaiting_review") << job;
  }
}

// A result that cannot be persisted must not show in memory either, and the
// worker must record the failure without taking its mutex a second time.
TEST_F(Pilot, AnUnpersistableResultLeavesTheJobAsItWasAndTheWorkerGoesOn) {
  const auto provider = std::make_shared<ScriptedProvider>([](const ReaderRequest& request) {
    if (request.drawing_id == "blocked") {
      // A directory at the temporary state path makes the state write fail once the reader has
      // answered, so only this job's result cannot be persisted.
      fs::create_directory(request.working_directory / "pilot_state.json.tmp");
    }
    return twoReadings(request.drawing_id);
  });
  PilotService service(root(), provider, pilot_testing::pdfHelper());
  service.start();
  service.submit(pngRequest("blocked"));
  const std::string next = service.submit(pngRequest("plate-7")).at("job_id");
  // The second job finishing shows the worker survived the failed write and moved on.
  EXPECT_EQ(awaitStageEnd(service, next).at("status"), "awaiting_review");

  const ordered_json stuck = service.status("pilot-00000001").value();
  // The in-memory record still reads analyzing with no candidates, route or error, so the unsaved
  // result was not applied.
  EXPECT_EQ(stuck.at("status"), "analyzing");
  EXPECT_TRUE(stuck.at("candidates").is_null());
  EXPECT_TRUE(stuck.at("route").is_null());
  EXPECT_TRUE(stuck.at("error").is_null());
  EXPECT_EQ(stateOf("pilot-00000001").at("status"), "analyzing");
}

TEST_F(Pilot, AJobThatCannotBeMarkedIsLeftPendingAndNotRun) {
  const auto provider = readingProvider();
  PilotService service(root(), provider, pilot_testing::pdfHelper());
  service.submit(pngRequest("blocked"));
  service.submit(pngRequest("plate-7"));
  // This blocks the state write for job 1 before the worker starts, so job 1 cannot be marked
  // analyzing.
  fs::create_directory(jobDir("pilot-00000001") / "pilot_state.json.tmp");
  service.start();
  EXPECT_EQ(awaitStageEnd(service, "pilot-00000002").at("status"), "awaiting_review");
  // Only job 2 reached the provider: a job whose analyzing mark cannot be saved is not run.
  ASSERT_EQ(provider->requests().size(), 1u);
  EXPECT_EQ(provider->requests()[0].drawing_id, "plate-7");
  EXPECT_EQ(service.status("pilot-00000001").value().at("status"), "pending_analysis");
  EXPECT_EQ(stateOf("pilot-00000001").at("status"), "pending_analysis");
}

TEST_F(Pilot, ArtifactsByName) {
  PilotService service(root(), readingProvider(), pilot_testing::pdfHelper());
  service.start();
  const std::string job_id = service.submit(pngRequest()).at("job_id");
  EXPECT_EQ(awaitStageEnd(service, job_id).at("status"), "awaiting_review");
  const fs::path source = jobDir(job_id) / "drawing.png";
  EXPECT_EQ(service.findArtifact(job_id, "source"), source);
  // For a PNG job, the preview is the source file itself.
  EXPECT_EQ(service.findArtifact(job_id, "preview.png"), source);
  // Model, traffic and evidence names have no file before modeling, "candidates.json" is not
  // served by name, and names are case-sensitive.
  for (const char* name : {"model.step", "front.svg", "top.svg", "side.svg", "report.json",
                           "traffic.json", "evidence.tar", "candidates.json", "Source", ""}) {
    EXPECT_FALSE(service.findArtifact(job_id, name).has_value()) << name;
  }
  EXPECT_FALSE(service.findArtifact("pilot-00000002", "source").has_value());
  // "source" is the recorded path, found even when the file has gone;
  // "preview.png" only while it exists.
  fs::remove(source);
  // "source" comes from the record without checking the file, while "preview.png" is checked on
  // disk.
  EXPECT_EQ(service.findArtifact(job_id, "source"), source);
  EXPECT_FALSE(service.findArtifact(job_id, "preview.png").has_value());
}

TEST_F(Pilot, ARestartServesTheSameStatusAndContinuesTheNumbers) {
  std::string before;
  {
    PilotService service(root(), readingProvider(), pilot_testing::pdfHelper());
    service.start();
    service.submit(pngRequest("plate-1"));
    awaitStageEnd(service, "pilot-00000001");
    // The status text is captured after the stage ends, so the restart must reproduce the analyzed
    // body, not just the pending one.
    before = service.status("pilot-00000001").value().dump(2);
  }
  PilotService again(root(), readingProvider(), pilot_testing::pdfHelper());
  EXPECT_EQ(again.status("pilot-00000001").value().dump(2), before);
  // The next number follows the highest recovered job.
  EXPECT_EQ(again.submit(pngRequest("plate-3")).at("job_id"), "pilot-00000002");
}

// Names longer than eight digits are not job directories to recovery, so a
// job numbered beyond them would be lost at the next start.
TEST_F(Pilot, NoJobIsNumberedBeyondEightDigits) {
  {
    PilotService service(root(), readingProvider(), pilot_testing::pdfHelper());
    service.submit(pngRequest("plate-1"));
  }
  // The same job, moved to the last number but one.
  const std::string moved = "pilot-99999998";
  // Moving the job directory to 99999998 leaves exactly one number before the eight-digit limit.
  fs::rename(jobDir("pilot-00000001"), jobDir(moved));
  nlohmann::json state = stateOf(moved);
  // The persisted job_id is rewritten to agree with the new directory name.
  state["job_id"] = moved;
  writeFileBytes(jobDir(moved) / "pilot_state.json", state.dump(2) + "\n");
  {
    PilotService service(root(), readingProvider(), pilot_testing::pdfHelper());
    EXPECT_EQ(service.submit(pngRequest("plate-2")).at("job_id"), "pilot-99999999");
    // After 99999999 the service refuses rather than issue pilot-100000000, a nine-digit name that
    // directory parsing rejects.
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { service.submit(pngRequest("plate-3")); }),
              "Z23-Arev job numbers are exhausted");
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(root())) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  // The refused submission created no directory.
  EXPECT_EQ(names, (std::vector<std::string>{moved, "pilot-99999999"}));
  // Both jobs come back, and the service still refuses a new one.
  PilotService again(root(), readingProvider(), pilot_testing::pdfHelper());
  // Recovery still refuses new jobs, because the highest recovered number is already the last one.
  EXPECT_EQ(again.status("pilot-99999999").value().at("drawing_id"), "plate-2");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { again.submit(pngRequest("plate-4")); }),
            "Z23-Arev job numbers are exhausted");
}

class PilotEmbedded : public Pilot {
 protected:
  // The config selects the fake reader's behavior, and wall, when set, is passed on as the
  // provider's wall timeout.
  std::shared_ptr<DrawingReaderProvider> embedded(
      const nlohmann::json& config,
      std::optional<std::chrono::milliseconds> wall = std::nullopt) const {
    const test_support::FakeReaderRoot fake(temp_.path() / "reader", config);
    return makeEmbeddedReaderProvider(fake.manifestPath(), fake.root(), wall);
  }
  // Reads the probe file the fake reader writes into the job's reader_evidence directory; the
  // tests take the reader's pid from it.
  nlohmann::json probe(const std::string& job_id) const {
    return nlohmann::json::parse(
        readFileBytes(jobDir(job_id) / "reader_evidence" / "fake_reader_probe.json"));
  }
};

TEST_F(PilotEmbedded, ReviewCarriesTheEvidenceTreeIdentity) {
  PilotService service(root(), embedded({{"mode", "success"}}), pilot_testing::pdfHelper());
  service.start();
  const std::string job_id = service.submit(pngRequest()).at("job_id");
  const ordered_json body = awaitStageEnd(service, job_id);
  ASSERT_EQ(body.at("status"), "awaiting_review") << body.dump();
  // The digest is recomputed over the reader_evidence directory and must match both the status
  // body and the persisted state.
  const std::string tree = sha256DirectoryTree(jobDir(job_id) / "reader_evidence");
  EXPECT_EQ(body.at("reader_evidence_tree_sha256"), tree);
  EXPECT_EQ(stateOf(job_id).at("reader_evidence_tree_sha256"), tree);
  ASSERT_EQ(body.at("candidates").size(), 2u);
  EXPECT_EQ(body.at("candidates")[0].at("constraint_id"), "d_width");
}

TEST_F(PilotEmbedded, AReaderThatFailsOrHangsRejectsTheJobAndLeavesNoProcess) {
  struct Case {
    nlohmann::json config;
    std::optional<std::chrono::milliseconds> wall;
    std::string message;
  };
  // The first reader exits with code 3 and writes to stderr. The second starts a grandchild that
  // runs 120 seconds against a 1500 ms wall timeout.
  const std::vector<Case> cases = {
      {{{"mode", "fail"}, {"exit_code", 3}, {"stderr_hex", "626f6f6d"}},
       std::nullopt,
       "Embedded reader failed with exit code 3: boom"},
      {{{"mode", "grandchild"}, {"seconds", 120}},
       1500ms,
       "Embedded reader exceeded its configured wall timeout"},
  };
  for (const Case& c : cases) {
    // The temp tree is wiped between cases, so each job is pilot-00000001 and the fake reader root
    // is built fresh.
    fs::remove_all(temp_.path());
    fs::create_directories(temp_.path());
    PilotService service(root(), embedded(c.config, c.wall), pilot_testing::pdfHelper());
    service.start();
    const ordered_json body = awaitStageEnd(service, service.submit(pngRequest()).at("job_id"));
    EXPECT_EQ(body.at("status"), "rejected");
    EXPECT_EQ(body.at("error"),
              ordered_json({{"code", "pilot_processing_failed"}, {"message", c.message}}));
    EXPECT_TRUE(body.at("reader_evidence_tree_sha256").is_null());
    // The reader process must be gone within the bound after the job is rejected.
    EXPECT_TRUE(test_support::processEndsWithin(probe("pilot-00000001").at("pid").get<pid_t>(),
                                                hangBound(5s)));
    const fs::path grandchild = jobDir("pilot-00000001") / "reader_evidence" / "grandchild.pid";
    // Only the grandchild mode writes this pid file; when it exists, that process must also end.
    if (fs::exists(grandchild)) {
      EXPECT_TRUE(
          test_support::processEndsWithin(std::stoi(readFileBytes(grandchild)), hangBound(5s)));
    }
  }
}
}  // namespace
}  // namespace ravo

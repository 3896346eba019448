/*
 * Tests the model stage of the pilot: the traffic document, the STEP and report hold stamps, and a
 * full job run. A fixture reads a drawn plate sheet through a scripted provider, confirms every
 * reading and submits the review on a service that was never started, so the job waits as
 * queued_model. A fresh service then runs the worker to completion or rejection. Its outputs are
 * compared with an unstamped pipeline run of the same graph. Recovery, pipeline failure and the
 * stage's own provenance checks are also covered.
 */
#include "pilot/model_stage.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_reader.h"
#include "intake/reader/sha256.h"
#include "occt/occt_boundary.h"
#include "pilot/pilot_files.h"
#include "pilot/pilot_recovery.h"
#include "pilot/pilot_service.h"
#include "pilot/tests/pilot_test_support.h"
#include "pipeline/pipeline_driver.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using pilot_testing::confirmEvery;
using pilot_testing::decision;
using pilot_testing::reviewBody;
using pilot_testing::ScriptedProvider;
using test_support::hangBound;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

const std::string kDrawing = "plate-7";
const std::string kJob = "pilot-00000001";
const std::string kWriterRecord = "FILE_DESCRIPTION(('Open CASCADE Model'),'2;1');";
const std::string kHoldRecord =
    "FILE_DESCRIPTION(('RAVO Z23-AREV PILOT/HOLD - NOT FOR PRODUCTION'),'2;1');";

TEST(PilotTraffic, EveryConstraintIsAYellowOperatorValue) {
  DimensionGraph graph;
  GraphConstraint width;
  width.id = "bound_1";
  width.value = 100.0;
  width.confidence = 0.4;
  width.source_bbox = {10.0, 20.5, 30.0, 7.0};
  GraphConstraint hole = width;
  hole.id = "bound_2";
  hole.value = 12.5;
  graph.constraints = {width, hole};
  const std::string dimension_tail =
      R"("signal":"yellow","confidence":1.0,"confidence_applicable":false,"validated":true,)"
      R"("provenance":"operator_confirmed_local_pilot","reason":"Operator-confirmed pilot value )"
      R"(is construction-eligible but never drawing-proven green","source_bbox":[10.0,20.5,30.0,)"
      R"(7.0]})";
  EXPECT_EQ(pilotTrafficJson(kDrawing, graph).dump(),
            R"({"schema_version":"z23-arev-traffic-v1","drawing_id":"plate-7","overall":"yellow",)"
            R"("hold":true,"direct_model_green":false,"dimensions":[{"constraint_id":"bound_1",)"
            R"("value":100.0,)" +
                dimension_tail + R"(,{"constraint_id":"bound_2","value":12.5,)" + dimension_tail +
                R"(],"errors":[]})");
}

TEST(PilotStamps, TheStepDescriptionBecomesThePilotHoldRecord) {
  const test_support::TempDir temp("ravo-pilot-stamp");
  const fs::path step = temp.path() / "part.step";
  const std::string head = "ISO-10303-21;\nHEADER;\n";
  const std::string tail = "\nFILE_NAME('x','1970-01-01T00:00:00',('Author'));\nENDSEC;\n";
  writeFileBytes(step, head + kWriterRecord + tail);
  // The stamp swaps exactly the writer's FILE_DESCRIPTION record for the hold record and keeps
  // every byte around it.
  stampStepHold(step);
  EXPECT_EQ(readFileBytes(step), head + kHoldRecord + tail);
  // The hold record is 27 bytes longer, so the stamp changes the file length. It cannot be an
  // in-place overwrite of equal size.
  EXPECT_EQ(kHoldRecord.size(), kWriterRecord.size() + 27);
  EXPECT_FALSE(fs::exists(temp.path() / "part.step.tmp"));

  const std::string refused = "Z23-Arev STEP release-state header is missing or ambiguous";
  // Refused inputs: no record, two writer records, a writer and a hold record, or an already
  // stamped file. The stamp must find exactly one writer record and no hold record, and each
  // refusal leaves the file unchanged.
  for (const std::string& text :
       {head + tail, head + kWriterRecord + kWriterRecord + tail,
        head + kWriterRecord + "\n" + kHoldRecord + tail, head + kHoldRecord + tail}) {
    writeFileBytes(step, text);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { stampStepHold(step); }), refused) << text;
    EXPECT_EQ(readFileBytes(step), text);
  }
  // A missing file surfaces as the file-open error rather than the header error.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { stampStepHold(temp.path() / "none.step"); }),
            "Cannot open Z23-Arev file: " + (temp.path() / "none.step").string());
}

// Other STEP writes and reads of the process must not interleave with it.
TEST(PilotStamps, TheStepStampWaitsForTheStepLock) {
  const test_support::TempDir temp("ravo-pilot-stamp");
  const fs::path step = temp.path() / "part.step";
  writeFileBytes(step, kWriterRecord);
  // Holding the process-wide STEP mutex here blocks the stamp thread until the unlock below.
  std::unique_lock lock(stepMutex());
  std::thread stamp([&] { stampStepHold(step); });
  // After 50 ms the file must still hold only the writer record, which shows the stamp had not
  // touched it while the lock was held.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(readFileBytes(step), kWriterRecord);
  lock.unlock();
  stamp.join();
  EXPECT_EQ(readFileBytes(step), kHoldRecord);
}

TEST(PilotStamps, TheReportGainsItsReleaseObjectLast) {
  const test_support::TempDir temp("ravo-pilot-stamp");
  const fs::path report = temp.path() / "report.json";
  writeFileBytes(report, "{\"z\": 1, \"a\": [2.0, {\"k\": null}]}");
  // The report keeps its original key order ("z" before "a") and number forms such as 2.0. The
  // "pilot_release" object is appended as the last key, and the output is two-space indented with
  // a trailing newline.
  stampReportHold(report, "review-1");
  EXPECT_EQ(readFileBytes(report), R"({
  "z": 1,
  "a": [
    2.0,
    {
      "k": null
    }
  ],
  "pilot_release": {
    "schema_version": "z23-arev-output-hold-v1",
    "release_state": "PILOT/HOLD",
    "production_approved": false,
    "independent_ground_truth": false,
    "operator_review_decision_id": "review-1"
  }
}
)");

  // The expected parser message is taken from the library itself, so the test does not hard-code
  // its wording.
  const std::string parse_error =
      thrownMessage<json::exception>([] { return json::parse("{\"a\": "); });
  const std::string unsafe = "Z23-Arev output report cannot be stamped safely";
  const std::string cannot = "Z23-Arev cannot stamp its output report: ";
  struct Case {
    std::string text;
    std::string message;
  };
  // An unparsable report gives the "cannot stamp" prefix plus the parser message. A non-object, or
  // an object already holding "pilot_release" (even null), is refused as unsafe. The file is never
  // rewritten on refusal.
  for (const Case& c : std::vector<Case>{{"{\"a\": ", cannot + parse_error},
                                         {"[1, 2]", unsafe},
                                         {"{\"pilot_release\": null}", unsafe}}) {
    writeFileBytes(report, c.text);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { stampReportHold(report, "r"); }), c.message);
    EXPECT_EQ(readFileBytes(report), c.text);
  }
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { stampReportHold(temp.path() / "none", "r"); }),
            cannot + "Cannot open Z23-Arev file: " + (temp.path() / "none").string());
}

// A PNG plate job read by a provider, reviewed, and left to the worker.
class PilotModel : public ::testing::Test {
 protected:
  // OCCT is initialised before each test because the model stage and the fresh pipeline run both
  // build geometry.
  void SetUp() override { initializeOcct(); }
  fs::path root() const { return temp_.path() / "m23-pilot"; }
  fs::path jobDir() const { return root() / kJob; }

  // Brings the job to review on a worker, then reviews it on a service
  // that has not started one, so the job waits as queued_model.
  void reviewPlateJob(const std::function<void(json&)>& edit = {}) {
    const test_support::SheetSpec spec = test_support::plateSheet();
    const test_support::DrawnSheet sheet = test_support::drawSheet(spec);
    sheet.canvas.writePng(temp_.path() / "sheet.png");
    const std::string png = readFileBytes(temp_.path() / "sheet.png");
    const AgentReaderResponse readings = test_support::responseFor(sheet, spec.values, kDrawing);
    {
      // The scoped block destroys the reading service before the reviewing service opens the same
      // root, so two services never run on one job directory at once.
      PilotService reading(
          root(),
          std::make_shared<ScriptedProvider>([readings](const ReaderRequest&) { return readings; }),
          pilot_testing::pdfHelper());
      reading.start();
      reading.submit({kDrawing, "sheet.png", "image/png",
                      std::vector<std::uint8_t>(png.begin(), png.end()), 300.0});
      awaitStatus(reading, "awaiting_review");
    }
    json decisions = confirmEvery(readings);
    if (edit) edit(decisions);
    // Passing nullptr as the provider and never calling start means no worker picks the job up.
    // The review leaves it queued_model for runModelJob.
    PilotService reviewing(root(), nullptr, pilot_testing::pdfHelper());
    ASSERT_EQ(reviewing.submitReview(kJob, reviewBody("review-1", decisions)).at("status"),
              "queued_model");
  }

  // Starts the worker on the queued job and waits for its final status.
  ordered_json runModelJob() {
    service_ = std::make_unique<PilotService>(root(), nullptr, pilot_testing::pdfHelper());
    service_->start();
    // Polls every 10 ms until a final status. On timeout it throws the last body, so a hang
    // reports where the job stopped.
    const auto deadline = std::chrono::steady_clock::now() + hangBound(120s);
    for (;;) {
      ordered_json body = service_->status(kJob).value();
      if (body.at("status") == "completed" || body.at("status") == "rejected") return body;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(body.dump());
      std::this_thread::sleep_for(10ms);
    }
  }

  static void awaitStatus(const PilotService& service, const std::string& wanted) {
    const auto deadline = std::chrono::steady_clock::now() + hangBound(60s);
    while (service.status(kJob).value().at("status") != wanted) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no " + wanted);
      std::this_thread::sleep_for(5ms);
    }
  }

  json state() const { return json::parse(readFileBytes(jobDir() / "pilot_state.json")); }

  test_support::TempDir temp_{"ravo-pilot-model"};
  std::unique_ptr<PilotService> service_;
};

TEST_F(PilotModel, AReviewedJobIsModelledStampedAndBundled) {
  reviewPlateJob();
  const ordered_json status = runModelJob();
  ASSERT_EQ(status.at("status"), "completed") << status.dump();
  const std::string base = "/api/pilot/jobs/" + kJob + "/files/";
  EXPECT_EQ(status.at("files"), ordered_json({{"source", base + "source"},
                                              {"preview_png", base + "preview.png"},
                                              {"step", base + "model.step"},
                                              {"front_svg", base + "front.svg"},
                                              {"top_svg", base + "top.svg"},
                                              {"side_svg", base + "side.svg"},
                                              {"report_json", base + "report.json"},
                                              {"traffic_json", base + "traffic.json"},
                                              {"evidence_bundle", base + "evidence.tar"}}));

  // The stamped files against an unstamped run of the same graph.
  const fs::path model = jobDir() / "model";
  // An unstamped run of the same reviewed graph gives the baseline. Only the STEP header record
  // and the report's added "pilot_release" may differ from it.
  const PipelineResult fresh =
      runGraphPipeline(jobDir() / "reviewed_graph.json", temp_.path() / "fresh");
  std::string expected_step = readFileBytes(fresh.outputs.step);
  // Replacing the writer record with the hold record in the fresh STEP must reproduce the job's
  // STEP exactly.
  expected_step.replace(expected_step.find(kWriterRecord), kWriterRecord.size(), kHoldRecord);
  EXPECT_EQ(readFileBytes(model / "reviewed_graph.step"), expected_step);
  ordered_json expected_report = ordered_json::parse(readFileBytes(fresh.outputs.report_json));
  expected_report["pilot_release"] = {{"schema_version", "z23-arev-output-hold-v1"},
                                      {"release_state", "PILOT/HOLD"},
                                      {"production_approved", false},
                                      {"independent_ground_truth", false},
                                      {"operator_review_decision_id", "review-1"}};
  EXPECT_EQ(readFileBytes(model / "reviewed_graph_report.json"), expected_report.dump(2) + "\n");
  // The three view SVGs are not stamped and must match the fresh run byte for byte.
  for (const char* view : {"_front.svg", "_top.svg", "_side.svg"}) {
    EXPECT_EQ(readFileBytes(model / (std::string("reviewed_graph") + view)),
              readFileBytes(temp_.path() / "fresh" / (std::string("reviewed_graph") + view)));
  }
  const DimensionGraph graph = readDimensionGraphFile(jobDir() / "reviewed_graph.json");
  EXPECT_EQ(readFileBytes(jobDir() / "pilot_traffic.json"),
            pilotTrafficJson(kDrawing, graph).dump(2) + "\n");

  const json persisted = state();
  EXPECT_EQ(persisted.at("status"), "completed");
  EXPECT_EQ(persisted.at("files"), json({{"step", "reviewed_graph.step"},
                                         {"front_svg", "reviewed_graph_front.svg"},
                                         {"top_svg", "reviewed_graph_top.svg"},
                                         {"side_svg", "reviewed_graph_side.svg"},
                                         {"report_json", "reviewed_graph_report.json"},
                                         {"traffic_json", "pilot_traffic.json"},
                                         {"evidence_bundle", "evidence_bundle.tar"}}));
  // Parsed as ordered_json so the loop below can check the key order as well as each digest
  // against the file on disk.
  const ordered_json artifacts =
      ordered_json::parse(readFileBytes(jobDir() / "pilot_state.json")).at("artifact_sha256");
  const std::vector<std::pair<std::string, fs::path>> digests = {
      {"candidates", jobDir() / "candidates.json"},
      {"review", jobDir() / "review" / "review-1.json"},
      {"reviewed_graph", jobDir() / "reviewed_graph.json"},
      {"step", model / "reviewed_graph.step"},
      {"front_svg", model / "reviewed_graph_front.svg"},
      {"top_svg", model / "reviewed_graph_top.svg"},
      {"side_svg", model / "reviewed_graph_side.svg"},
      {"report_json", model / "reviewed_graph_report.json"},
      {"traffic_json", jobDir() / "pilot_traffic.json"},
      {"evidence_bundle", jobDir() / "evidence_bundle.tar"}};
  ASSERT_EQ(artifacts.size(), digests.size());
  std::size_t i = 0;
  for (const auto& [key, value] : artifacts.items()) {
    EXPECT_EQ(key, digests[i].first);
    EXPECT_EQ(value, sha256File(digests[i].second)) << key;
    ++i;
  }

  // The served name "preview.png" resolves to the PNG source itself, so a PNG job's preview is its
  // source file.
  const std::vector<std::pair<std::string, fs::path>> artifacts_by_name = {
      {"source", jobDir() / "sheet.png"},
      {"preview.png", jobDir() / "sheet.png"},
      {"model.step", model / "reviewed_graph.step"},
      {"front.svg", model / "reviewed_graph_front.svg"},
      {"top.svg", model / "reviewed_graph_top.svg"},
      {"side.svg", model / "reviewed_graph_side.svg"},
      {"report.json", model / "reviewed_graph_report.json"},
      {"traffic.json", jobDir() / "pilot_traffic.json"},
      {"evidence.tar", jobDir() / "evidence_bundle.tar"}};
  for (const auto& [name, path] : artifacts_by_name) {
    EXPECT_EQ(service_->findArtifact(kJob, name), path) << name;
  }

  // A restart serves the same job.
  service_.reset();
  // A new service over the same root must rebuild an identical status body from the persisted
  // state alone.
  PilotService again(root(), nullptr, pilot_testing::pdfHelper());
  EXPECT_EQ(again.status(kJob).value(), status);
}

TEST_F(PilotModel, ChangedOutputsStopTheRecovery) {
  reviewPlateJob();
  ASSERT_EQ(runModelJob().at("status"), "completed");
  service_.reset();
  const fs::path sound = temp_.path() / "sound";
  // The completed tree is kept as a pristine copy and restored before each change, so every
  // iteration alters exactly one file.
  fs::copy(root(), sound, fs::copy_options::recursive);
  const std::vector<std::pair<std::string, fs::path>> outputs = {
      {"step", "model/reviewed_graph.step"},
      {"front_svg", "model/reviewed_graph_front.svg"},
      {"report_json", "model/reviewed_graph_report.json"},
      {"traffic_json", "pilot_traffic.json"},
      {"evidence_bundle", "evidence_bundle.tar"},
      {"reviewed_graph", "reviewed_graph.json"}};
  for (const auto& [key, file] : outputs) {
    fs::remove_all(root());
    fs::copy(sound, root(), fs::copy_options::recursive);
    std::string bytes = readFileBytes(jobDir() / file);
    // XOR with 0x20 flips one bit a third of the way in. Recovery must still notice the changed
    // file and name its key from artifact_sha256.
    bytes[bytes.size() / 3] ^= 0x20;
    writeFileBytes(jobDir() / file, bytes);
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { recoverPilotJobs(root()); }),
              kJob + ": persisted artifact '" + key + "' changed");
  }
}

TEST_F(PilotModel, AFailingPipelineRejectsTheJobWithoutOutputs) {
  reviewPlateJob();
  // A plain file at the model directory path makes directory creation fail inside the pipeline.
  // Its message carries none of the classifier's keywords, so the job is rejected as
  // pilot_processing_failed.
  writeFileBytes(jobDir() / "model", "a file where the model directory goes");
  const std::string expected =
      "Cannot create output directory '" + (jobDir() / "model").string() + "': Not a directory";
  const ordered_json status = runModelJob();
  EXPECT_EQ(status.at("status"), "rejected");
  EXPECT_EQ(status.at("error"),
            ordered_json({{"code", "pilot_processing_failed"}, {"message", expected}}));
  EXPECT_TRUE(status.at("files").is_null());
  EXPECT_TRUE(state().at("files").is_null());
  EXPECT_FALSE(fs::exists(jobDir() / "evidence_bundle.tar"));
}

TEST_F(PilotModel, TheStageChecksReaderEvidenceAndReviewProvenance) {
  reviewPlateJob();
  // Recovery yields the queued job's record. Each case below copies it so that changes in one case
  // cannot leak into another.
  const std::vector<PilotRecord> recovered = [&] {
    std::vector<PilotRecord> records;
    for (const auto& record : recoverPilotJobs(root()).jobs) records.push_back(*record);
    return records;
  }();
  ASSERT_EQ(recovered.size(), 1u);

  PilotRecord changed_evidence = recovered[0];
  // An empty reader evidence directory with a recorded digest of 64 'A's cannot match. The stage
  // throws before creating the model directory.
  fs::create_directories(readerEvidencePath(changed_evidence));
  changed_evidence.reader_evidence_tree_sha256 = std::string(64, 'A');
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { runModelStage(changed_evidence); }),
            "Z23-Arev reader evidence tree identity changed");
  EXPECT_FALSE(fs::exists(jobDir() / "model"));
  fs::remove_all(readerEvidencePath(changed_evidence));

  PilotRecord unreviewed = recovered[0];
  unreviewed.review_decision_id.reset();
  // Without a review id the pipeline and traffic file are still produced, but the STEP keeps its
  // writer record. The provenance check runs after modelling and before stamping.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { runModelStage(unreviewed); }),
            "Z23-Arev cannot stamp outputs without review provenance");
  EXPECT_TRUE(fs::is_regular_file(jobDir() / "pilot_traffic.json"));
  EXPECT_NE(readFileBytes(jobDir() / "model" / "reviewed_graph.step").find(kWriterRecord),
            std::string::npos);

  PilotRecord reviewed = recovered[0];
  // The cleared bundle path shows the stage itself sets evidence_bundle_path and model_outputs on
  // the record it is given.
  reviewed.evidence_bundle_path.clear();
  runModelStage(reviewed);
  EXPECT_EQ(reviewed.evidence_bundle_path, jobDir() / "evidence_bundle.tar");
  EXPECT_EQ(reviewed.model_outputs->step, jobDir() / "model" / "reviewed_graph.step");
  EXPECT_TRUE(fs::is_regular_file(reviewed.evidence_bundle_path));
}

}  // namespace
}  // namespace ravo

/*
 * Tests review of a pilot job, first as pure rules and then through PilotService.
 * validatePilotReview checks a review body against a record's candidates and returns
 * operator-confirmed readings; reviewAttemptJson builds the record kept for each attempt. The
 * PilotReview fixture runs a service with a scripted provider until a PNG job awaits review, then
 * swaps in a service that is never started, so a reviewed job stays at queued_model. The service
 * tests check the reviewed graph, the attempt file and the state hashes. They also check that
 * refusals change no file and no status, and that a failed binding keeps its attempt and uses up
 * its decision id.
 */
#include "pilot/pilot_review.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "intake/reader/sha256.h"
#include "pilot/pilot_files.h"
#include "pilot/pilot_service.h"
#include "pilot/pilot_state.h"
#include "pilot/pilot_status.h"
#include "pilot/tests/pilot_test_support.h"
#include "tests/fixtures/raster/raster_sheet.h"
#include "tests/fixtures/raster/slanted_sheet.h"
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
using pilot_testing::filesUnder;
using pilot_testing::reviewBody;
using pilot_testing::ScriptedProvider;
using test_support::DrawnSheet;
using test_support::hangBound;
using test_support::readFileBytes;
using test_support::thrownMessage;

// The drawing id shared by every job below.
const std::string kDrawing = "plate-7";
// The id the service gives the first job submitted under an empty root, which every test here
// relies on.
const std::string kJob = "pilot-00000001";

// A plate sheet of our raster canvas and the readings of its texts.
struct Sheet {
  // The plate spec's values are the dimensions drawn on the canvas and, in order, the values the
  // reviewed graph must hold.
  test_support::SheetSpec spec = test_support::plateSheet();
  DrawnSheet drawn = test_support::drawSheet(spec);
  // One reading per drawn value; the tests address the fifth as reader_5.
  AgentReaderResponse readings = test_support::responseFor(drawn, spec.values, kDrawing);
};

// Each row edits a valid body, and optionally the candidates, and expects one exact
// invalid_argument message.
TEST(PilotReviewRules, EachRefusalWithItsMessage) {
  PilotRecord record;
  record.drawing_id = kDrawing;
  record.candidates = pilot_testing::twoReadings(kDrawing);  // d_width 120, d_hole unreadable
  // A valid body: confirm the readable d_width and correct the unreadable d_hole to 10.5.
  const json good =
      reviewBody("review-1", {decision("d_width", "confirm"), decision("d_hole", "correct", 10.5)});

  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    std::string message;
    // Changes the job's candidates for this row only.
    std::function<void(std::vector<DimensionReading>&)> candidates = nullptr;
  };
  const std::string fields = "Z23-Arev review fields are invalid";
  const std::string acknowledgement =
      "Z23-Arev review requires explicit all-candidate and PILOT/HOLD acknowledgement";
  const std::string count = "Z23-Arev review requires exactly one decision per candidate";
  const std::string decision_fields = "Z23-Arev candidate decision fields are invalid";
  const std::string identity = "Z23-Arev candidate decision identity is missing or duplicated";
  const std::string confirmation = "Z23-Arev confirmation requires an existing readable value";
  const std::string numeric = "Z23-Arev correction requires a numeric value";
  const std::string positive = "Z23-Arev reviewed values must be positive and finite";
  // Applies an edit to the second decision, the one for d_hole.
  const auto second = [](std::function<void(json&)> edit) {
    return [edit](json& body) { edit(body["decisions"][1]); };
  };
  // Rows that combine two faults show the check order: a string-typed schema before a safe id, the
  // acknowledgement before the decision count, and the first broken decision before later ones.
  const std::vector<Case> cases = {
      {"not an object", [](json& b) { b = json::array(); }, fields},
      {"a key missing", [](json& b) { b.erase("decisions"); }, fields},
      {"a key too many", [](json& b) { b["note"] = "ok"; }, fields},
      {"another schema", [](json& b) { b["schema_version"] = "z23-arev-review-v2"; },
       "Z23-Arev review schema is invalid"},
      {"a numeric schema, unsafe id too",
       [](json& b) {
         // The numeric schema is reported even though the unsafe id would also fail.
         b["schema_version"] = 1;
         b["decision_id"] = "a b";
       },
       "Z23-Arev review: field 'schema_version' must be a non-empty string"},
      {"an unsafe decision id", [](json& b) { b["decision_id"] = "../x"; },
       "Z23-Arev review decision_id is unsafe"},
      {"an empty decision id", [](json& b) { b["decision_id"] = ""; },
       "Z23-Arev review: field 'decision_id' must be a non-empty string"},
      {"129 characters of decision id", [](json& b) { b["decision_id"] = std::string(129, 'd'); },
       "Z23-Arev review decision_id is unsafe"},
      {"no PILOT/HOLD acknowledgement", [](json& b) { b["acknowledgement"]["pilot_hold"] = false; },
       acknowledgement},
      {"acknowledgement as text",
       [](json& b) { b["acknowledgement"]["operator_reviewed_all_candidates"] = "true"; },
       acknowledgement},
      {"acknowledgement with a third key", [](json& b) { b["acknowledgement"]["extra"] = true; },
       acknowledgement},
      {"acknowledgement not an object, decisions short too",
       [](json& b) {
         // The acknowledgement fails first, before the short decision list is counted.
         b["acknowledgement"] = true;
         b["decisions"].erase(1);
       },
       acknowledgement},
      {"a candidate left out", [](json& b) { b["decisions"].erase(1); }, count},
      {"a decision too many",
       [](json& b) { b["decisions"].push_back(decision("d_width", "reject")); }, count},
      {"decisions not an array", [](json& b) { b["decisions"] = json::object(); }, count},
      {"a reject without its value key", second([](json& d) {
         // A reject must still carry the value key, set to null; dropping the key breaks the
         // decision's field set.
         d = {{"constraint_id", "d_hole"}, {"action", "reject"}};
       }),
       decision_fields},
      {"a decision with a fourth key", second([](json& d) { d["note"] = "x"; }), decision_fields},
      {"a numeric constraint id", second([](json& d) { d["constraint_id"] = 7; }),
       "Z23-Arev candidate decision: field 'constraint_id' must be a non-empty string"},
      {"an empty action", second([](json& d) { d["action"] = ""; }),
       "Z23-Arev candidate decision: field 'action' must be a non-empty string"},
      {"an unknown candidate", second([](json& d) { d["constraint_id"] = "d_other"; }), identity},
      {"one candidate twice", second([](json& d) { d["constraint_id"] = "d_width"; }), identity},
      {"a reject with a value", second([](json& d) { d = decision("d_hole", "reject", 3); }),
       "Rejected Z23-Arev candidates require null value"},
      {"a confirmation of an unreadable candidate",
       second([](json& d) { d = decision("d_hole", "confirm"); }), confirmation},
      {"a confirmation of a text candidate without a value", [](json&) {}, confirmation,
       [](std::vector<DimensionReading>& c) { c[0].value.reset(); }},
      {"a confirmation of an unreadable candidate that has a value",
       second([](json& d) { d = decision("d_hole", "confirm"); }), confirmation,
       [](std::vector<DimensionReading>& c) { c[1].value = 7.0; }},
      {"a confirmation carrying a value",
       [](json& b) { b["decisions"][0] = decision("d_width", "confirm", 120); }, confirmation},
      {"a correction as text", second([](json& d) { d["value"] = "10.5"; }), numeric},
      {"a correction without a value", second([](json& d) { d["value"] = nullptr; }), numeric},
      {"a correction to 0", second([](json& d) { d["value"] = 0; }), positive},
      {"a negative correction", second([](json& d) { d["value"] = -2.5; }), positive},
      {"an infinite correction",
       second([](json& d) { d["value"] = std::numeric_limits<double>::infinity(); }), positive},
      {"an unknown action", second([](json& d) { d["action"] = "approve"; }),
       "Z23-Arev candidate action is invalid"},
      {"the first broken decision decides",
       [](json& b) {
         // The first decision's bad action is reported, not the duplicate id in the second.
         b["decisions"][0]["action"] = "approve";
         b["decisions"][1]["constraint_id"] = "d_width";
       },
       "Z23-Arev candidate action is invalid"},
      {"every candidate rejected",
       [](json& b) {
         // A review that accepts nothing is refused rather than producing an empty set of
         // readings.
         b["decisions"] = {decision("d_width", "reject"), decision("d_hole", "reject")};
       },
       "Z23-Arev review rejected every candidate"},
  };
  // Each case copies both the body and the record, so no edit leaks into the next row.
  for (const Case& c : cases) {
    json body = good;
    c.edit(body);
    PilotRecord job = record;
    if (c.candidates) c.candidates(job.candidates->readings);
    // thrownMessage returns what() of the invalid_argument the call throws.
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { validatePilotReview(job, body); }),
              c.message)
        << c.what;
  }
}

// Readings follow the order of the decisions, not of the candidates: d_hole first at its corrected
// 25, then d_width keeping its 120. Each gets confidence 1.0, the operator_confirmed origin and
// its candidate's source box.
TEST(PilotReviewRules, AcceptedReadingsFollowTheDecisions) {
  PilotRecord record;
  record.drawing_id = kDrawing;
  record.candidates = pilot_testing::twoReadings(kDrawing);
  const AgentReaderResponse accepted = validatePilotReview(
      record, reviewBody("r", {decision("d_hole", "correct", 25), decision("d_width", "confirm")}));
  EXPECT_EQ(accepted.drawing_id, kDrawing);
  // The result carries only readings: no graph and no errors.
  EXPECT_FALSE(accepted.dimension_graph.has_value());
  EXPECT_TRUE(accepted.errors.empty());
  ASSERT_EQ(accepted.readings.size(), 2u);
  const std::vector<DimensionReading>& candidates = record.candidates->readings;
  const struct {
    std::string id;
    double value;
    SourceBox box;
  } expected[] = {{"d_hole", 25.0, candidates[1].source_bbox},
                  {"d_width", 120.0, candidates[0].source_bbox}};
  for (std::size_t i = 0; i < 2; ++i) {
    const DimensionReading& reading = accepted.readings[i];
    EXPECT_EQ(reading.constraint_id, expected[i].id);
    EXPECT_EQ(reading.value, expected[i].value);
    EXPECT_EQ(reading.confidence, 1.0);
    EXPECT_EQ(reading.origin, ReadingOrigin::operator_confirmed);
    EXPECT_EQ(reading.source_bbox.x, expected[i].box.x);
    EXPECT_EQ(reading.source_bbox.y, expected[i].box.y);
    EXPECT_EQ(reading.source_bbox.width, expected[i].box.width);
    EXPECT_EQ(reading.source_bbox.height, expected[i].box.height);
  }

  // A rejected candidate adds nothing.
  const AgentReaderResponse one = validatePilotReview(
      record, reviewBody("r", {decision("d_hole", "reject"), decision("d_width", "confirm")}));
  // Rejecting d_hole leaves just the d_width reading.
  ASSERT_EQ(one.readings.size(), 1u);
  EXPECT_EQ(one.readings[0].constraint_id, "d_width");
}

// The attempt record has a fixed top-level key order. The decision body passes through
// nlohmann::json, whose objects keep keys sorted, so at every depth the keys appear
// alphabetically, whatever the order they were written in.
TEST(PilotReviewRules, TheAttemptRecordSortsTheBodyKeys) {
  ordered_json body;  // written in an order the record must not keep
  body["schema_version"] = "z23-arev-review-v1";
  body["decisions"] = {{{"value", 12}, {"constraint_id", "b"}, {"action", "correct"}}};
  body["decision_id"] = "r-1";
  body["acknowledgement"] = {{"pilot_hold", true}, {"operator_reviewed_all_candidates", true}};
  // One binding error and accepted false, as an unbound attempt is stored.
  const ordered_json attempt =
      reviewAttemptJson(kJob, json::parse(body.dump()), {"no slot"}, false);
  EXPECT_EQ(attempt.dump(),
            R"({"schema_version":"z23-arev-review-attempt-v1","job_id":"pilot-00000001",)"
            R"("decision":{"acknowledgement":{"operator_reviewed_all_candidates":true,)"
            R"("pilot_hold":true},"decision_id":"r-1","decisions":[{"action":"correct",)"
            R"("constraint_id":"b","value":12}],"schema_version":"z23-arev-review-v1"},)"
            R"("binding_errors":["no slot"],"accepted":false})");
}

// A PNG plate job brought to review by a provider that reads the sheet.
class PilotReview : public ::testing::Test {
 protected:
  fs::path root() const { return temp_.path() / "m23-pilot"; }
  fs::path jobDir() const { return root() / kJob; }

  // Writes the sheet as a PNG and submits it to a service whose provider returns the given
  // readings, then waits for awaiting_review.
  void startWithReadings(const AgentReaderResponse& readings) {
    sheet_.drawn.canvas.writePng(temp_.path() / "sheet.png");
    const std::string png = readFileBytes(temp_.path() / "sheet.png");
    service_ = std::make_unique<PilotService>(
        root(),
        std::make_shared<ScriptedProvider>([readings](const ReaderRequest&) { return readings; }),
        pilot_testing::pdfHelper());
    service_->start();
    service_->submit({kDrawing, "sheet.png", "image/png",
                      std::vector<std::uint8_t>(png.begin(), png.end()), 300.0});
    // Only once the job is awaiting review is its state on disk complete enough for the next
    // service to take it up.
    awaitStatus("awaiting_review");
    // Reviews run on a service whose worker never starts, so a reviewed job
    // stays queued for its model stage while the test looks at it.
    service_.reset();
    // The new service opens the same root, so the job comes back from its persisted state; with no
    // provider it can only serve reviews.
    service_ = std::make_unique<PilotService>(root(), nullptr, pilot_testing::pdfHelper());
  }

  // Polls every 5 ms up to hangBound(60s); on timeout it throws with the last status body, so the
  // failure shows where the job stopped.
  void awaitStatus(const std::string& wanted) const {
    const auto deadline = std::chrono::steady_clock::now() + hangBound(60s);
    for (;;) {
      // value() throws std::bad_optional_access if the job is unknown.
      const ordered_json body = service_->status(kJob).value();
      if (body.at("status") == wanted) return;
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(body.dump());
      std::this_thread::sleep_for(5ms);
    }
  }

  // The message of the invalid_argument that submitReview throws for this body.
  std::string refusal(const json& body) const {
    return thrownMessage<std::invalid_argument>([&] { service_->submitReview(kJob, body); });
  }

  json state() const { return json::parse(readFileBytes(jobDir() / "pilot_state.json")); }

  test_support::TempDir temp_{"ravo-pilot-review"};
  Sheet sheet_;
  std::unique_ptr<PilotService> service_;
};

TEST_F(PilotReview, ConfirmingEveryCandidateBindsTheReviewedGraph) {
  startWithReadings(sheet_.readings);
  const json body = reviewBody("review-1", confirmEvery(sheet_.readings));
  // The returned status body already shows the model queue, and the job keeps its raster route and
  // hold flag.
  const ordered_json status = service_->submitReview(kJob, body);
  EXPECT_EQ(status.at("status"), "queued_model");
  EXPECT_EQ(status.at("route"), "raster_scan_eye");
  EXPECT_EQ(status.at("hold"), true);

  const std::string graph_text = readFileBytes(jobDir() / "reviewed_graph.json");
  const DimensionGraph graph = parseDimensionGraph(graph_text, "reviewed");
  // Writing the parsed graph again reproduces the file byte for byte, so the file is exactly the
  // writer's output.
  EXPECT_EQ(dimensionGraphToJson(graph), graph_text);
  ASSERT_EQ(graph.constraints.size(), sheet_.spec.values.size());
  for (std::size_t i = 0; i < graph.constraints.size(); ++i) {
    // Confirming every reading gives each drawn value, in order, at confidence 1.0.
    EXPECT_EQ(graph.constraints[i].value, sheet_.spec.values[i]) << i;
    EXPECT_EQ(graph.constraints[i].confidence, 1.0) << i;
  }
  EXPECT_TRUE(fs::is_regular_file(jobDir() / "reviewed_normalized.png"));

  const fs::path attempt = jobDir() / "review" / "review-1.json";
  // The stored attempt is the accepted record with no binding errors, indented by two and ending
  // in a newline.
  EXPECT_EQ(readFileBytes(attempt), reviewAttemptJson(kJob, body, {}, true).dump(2) + "\n");
  const json persisted = state();
  EXPECT_EQ(persisted.at("status"), "queued_model");
  EXPECT_EQ(persisted.at("review_decision_id"), "review-1");
  // The state records the hash of the attempt file as the 'review' artifact, which recovery
  // compares later.
  EXPECT_EQ(persisted.at("artifact_sha256").at("review"), sha256File(attempt));
  EXPECT_EQ(persisted.at("artifact_sha256").at("reviewed_graph"),
            sha256File(jobDir() / "reviewed_graph.json"));

  // Reviewed once, the job takes no second review.
  const std::map<std::string, std::string> before = filesUnder(jobDir());
  EXPECT_EQ(refusal(reviewBody("review-2", confirmEvery(sheet_.readings))),
            "Z23-Arev job is not awaiting review");
  EXPECT_EQ(filesUnder(jobDir()), before);
}

TEST_F(PilotReview, ACorrectedValueReachesTheGraphWhateverTheDecisionOrder) {
  startWithReadings(sheet_.readings);
  json decisions = confirmEvery(sheet_.readings);
  // Only index 4 is corrected; the rest stay confirmations.
  decisions[4] = decision("reader_5", "correct", 12);  // one hole's diameter, 10 drawn
  // Reversing the list shows that readings bind by constraint id, not by position in the decision
  // list.
  std::reverse(decisions.begin(), decisions.end());
  ASSERT_EQ(service_->submitReview(kJob, reviewBody("fix-hole", decisions)).at("status"),
            "queued_model");
  const DimensionGraph graph = readDimensionGraphFile(jobDir() / "reviewed_graph.json");
  ASSERT_EQ(graph.constraints.size(), sheet_.spec.values.size());
  for (std::size_t i = 0; i < graph.constraints.size(); ++i) {
    // Only index 4 changes, from the drawn 10 to 12.
    EXPECT_EQ(graph.constraints[i].value, i == 4 ? 12.0 : sheet_.spec.values[i]) << i;
  }
}

TEST_F(PilotReview, RefusalsChangeNothing) {
  startWithReadings(sheet_.readings);
  const json good = confirmEvery(sheet_.readings);
  // Snapshots of the status body and of the files, which every refusal below must leave as they
  // are.
  const ordered_json status = service_->status(kJob).value();
  const std::map<std::string, std::string> before = filesUnder(jobDir());
  struct Case {
    const char* what;
    json body;
    std::string message;
  };
  // Every row reuses the id review-1. This works only because validation refusals neither write an
  // attempt nor use up the id, unlike the binding failure tested next.
  const auto edited = [&](const std::function<void(json&)>& edit) {
    json decisions = good;
    edit(decisions);
    return reviewBody("review-1", decisions);
  };
  const std::string count = "Z23-Arev review requires exactly one decision per candidate";
  const std::vector<Case> cases = {
      {"a missing candidate", edited([](json& d) { d.erase(d.size() - 1); }), count},
      {"an extra candidate", edited([](json& d) { d.push_back(decision("reader_1", "reject")); }),
       count},
      {"a repeated candidate", edited([](json& d) { d[1]["constraint_id"] = "reader_1"; }),
       "Z23-Arev candidate decision identity is missing or duplicated"},
      {"a non-positive value", edited([](json& d) { d[2] = decision("reader_3", "correct", -1); }),
       "Z23-Arev reviewed values must be positive and finite"},
      {"a non-numeric value",
       edited([](json& d) { d[2] = decision("reader_3", "correct", "100"); }),
       "Z23-Arev correction requires a numeric value"},
      {"an unknown field",
       [&] {
         json body = reviewBody("review-1", good);
         body["operator"] = "me";
         return body;
       }(),
       "Z23-Arev review fields are invalid"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.body), c.message) << c.what;
    EXPECT_EQ(filesUnder(jobDir()), before) << c.what;
    EXPECT_EQ(service_->status(kJob).value(), status) << c.what;
  }
  // An unknown job is refused by id and writes nothing under the existing job.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { service_->submitReview("pilot-00000002", reviewBody("review-1", good)); }),
            "Z23-Arev pilot job was not found");
  EXPECT_EQ(filesUnder(jobDir()), before);
}

TEST_F(PilotReview, AnUnboundReviewKeepsItsAttemptAndItsDecisionId) {
  startWithReadings(sheet_.readings);
  json decisions = confirmEvery(sheet_.readings);
  // Rejecting one reading leaves fewer values than annotation slots on the sheet, so the review
  // passes validation but cannot be bound.
  decisions[0] = decision("reader_1", "reject");
  const json short_review = reviewBody("attempt-1", decisions);
  const std::string unbound =
      "Z23-Arev reviewed values could not be bound: reader count does not match extracted "
      "source annotation slots";
  EXPECT_EQ(refusal(short_review), unbound);
  const fs::path attempt = jobDir() / "review" / "attempt-1.json";
  // The failed attempt is kept with its binding error and accepted false, while the job stays
  // awaiting review with no decision id.
  EXPECT_EQ(
      readFileBytes(attempt),
      reviewAttemptJson(kJob, short_review,
                        {"reader count does not match extracted source annotation slots"}, false)
              .dump(2) +
          "\n");
  EXPECT_EQ(service_->status(kJob).value().at("status"), "awaiting_review");
  EXPECT_EQ(state().at("status"), "awaiting_review");
  EXPECT_TRUE(state().at("review_decision_id").is_null());

  // The used id is refused even for a sound review, and nothing changes.
  const std::map<std::string, std::string> before = filesUnder(jobDir());
  // An existing attempt file blocks its id before the body is judged, so even a sound review under
  // it is refused.
  EXPECT_EQ(refusal(reviewBody("attempt-1", confirmEvery(sheet_.readings))),
            "Z23-Arev decision identity already exists");
  EXPECT_EQ(filesUnder(jobDir()), before);

  // A fresh id binds normally, and the old attempt's bytes are left as they were.
  EXPECT_EQ(service_->submitReview(kJob, reviewBody("attempt-2", confirmEvery(sheet_.readings)))
                .at("status"),
            "queued_model");
  EXPECT_EQ(readFileBytes(attempt), before.at("review/attempt-1.json"));
}

TEST_F(PilotReview, JobsOutsideReviewAreRefused) {
  auto provider =
      std::make_shared<ScriptedProvider>([](const ReaderRequest&) -> AgentReaderResponse {
        throw std::runtime_error("reader is away");
      });
  // Holding keeps the provider from returning, so the test can look at the job while it is still
  // analyzing; release lets its throw reject the job.
  provider->hold();
  service_ = std::make_unique<PilotService>(root(), provider, pilot_testing::pdfHelper());
  // A single decision would fail the count check, but the status check comes first, so the message
  // names the status.
  const json body = reviewBody("review-1", json::array({decision("reader_1", "confirm")}));
  service_->submit({kDrawing, "sheet.png", "image/png", pilot_testing::pngSource(), 300.0});
  EXPECT_EQ(refusal(body), "Z23-Arev job is not awaiting review");  // pending_analysis
  service_->start();
  // Waits until the provider has been called once, so the job is now analyzing.
  provider->awaitReads(1);
  EXPECT_EQ(refusal(body), "Z23-Arev job is not awaiting review");  // analyzing
  provider->release();
  awaitStatus("rejected");
  const std::map<std::string, std::string> before = filesUnder(jobDir());
  EXPECT_EQ(refusal(body), "Z23-Arev job is not awaiting review");
  EXPECT_EQ(filesUnder(jobDir()), before);
}

TEST_F(PilotReview, AJobInItsModelStageIsRefused) {
  startWithReadings(sheet_.readings);
  ASSERT_EQ(service_->submitReview(kJob, reviewBody("review-1", confirmEvery(sheet_.readings)))
                .at("status"),
            "queued_model");
  // The stage's last step opens the temporary archive for writing; a FIFO
  // there holds the stage, in modeling, until this test has read it empty.
  const fs::path fifo = jobDir() / "evidence_bundle.tar.tmp";
  // The FIFO takes the name of the temporary archive before the worker starts.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  service_->start();
  // Opening for reading blocks until the stage opens the FIFO for writing, so when it returns the
  // job is known to be in modeling.
  const int held = ::open(fifo.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  EXPECT_EQ(service_->status(kJob).value().at("status"), "modeling");
  const std::map<std::string, std::string> before = filesUnder(jobDir());
  EXPECT_EQ(refusal(reviewBody("review-2", confirmEvery(sheet_.readings))),
            "Z23-Arev job is not awaiting review");
  EXPECT_EQ(filesUnder(jobDir()), before);
  // Draining until read returns 0, when the writer closes, lets the stage finish its write instead
  // of blocking on a full pipe.
  char buffer[65536];
  while (::read(held, buffer, sizeof buffer) > 0) {
  }
  ::close(held);
  // A FIFO cannot be flushed to storage, so the archive is never published.
  awaitStatus("rejected");
  // The stage's failure lands as the job's error, with its fixed code and message.
  EXPECT_EQ(service_->status(kJob).value().at("error"),
            ordered_json({{"code", "pilot_processing_failed"},
                          {"message", "Cannot finalize Z23-Arev evidence archive"}}));
}

// A PDF job whose candidates came from the page's native text, laid down as
// the analysis would leave it; its preview is the given sheet.
void seedVectorJob(const fs::path& root, const DrawnSheet& preview,
                   const AgentReaderResponse& candidates, bool units_verified) {
  PilotRecord record;
  record.job_id = kJob;
  record.drawing_id = kDrawing;
  record.source_filename = "sheet.pdf";
  record.media_type = "application/pdf";
  // Paths must be derived before the source, the preview and the candidates are written to them.
  derivePilotPaths(record, root);
  writePilotFile(record.source_path, "%PDF-1.7 stand-in");
  // The preview is the image the review binds the vector candidates against.
  preview.canvas.writePng(record.preview_path);
  record.binding_dpi = 300.0;
  record.route = "vector_text";
  record.route_reason_codes = {"visible_native_text_candidate_human_review_required"};
  // Whether the native text's units were verified decides whether binding may proceed; the last
  // test shows a refusal without it.
  record.vector_units_verified = units_verified;
  record.status = PilotStatus::awaiting_review;
  // The candidates are both written to their file and held in the record, so the persisted state
  // and the file agree.
  writePilotFile(candidatesPath(record), candidateSetJson(candidates).dump(2) + "\n");
  record.candidates = candidates;
  persistPilotState(record);
}

// Native text of a slanted sheet carries its boxes in the slanted preview:
// once deskewed, every reading still lands on its own text.
TEST_F(PilotReview, VectorTextOfASlantedSheetBindsEveryCorrectReading) {
  test_support::SheetSpec spec = test_support::plateSheet();
  spec.marker = false;  // the native text's unit verdict stands in for the marker
  // Candidate boxes are measured on the slanted drawing, so binding must deskew them along with
  // the preview.
  const DrawnSheet slanted = test_support::slantSheet(test_support::drawSheet(spec), 2.0);
  const AgentReaderResponse candidates = test_support::responseFor(slanted, spec.values, kDrawing);
  seedVectorJob(root(), slanted, candidates, true);
  // No provider and no start: the job is known only from its persisted state.
  service_ = std::make_unique<PilotService>(root(), nullptr, pilot_testing::pdfHelper());

  ASSERT_EQ(
      service_->submitReview(kJob, reviewBody("vector-1", confirmEvery(candidates))).at("status"),
      "queued_model");
  const DimensionGraph graph = readDimensionGraphFile(jobDir() / "reviewed_graph.json");
  ASSERT_EQ(graph.constraints.size(), spec.values.size());
  for (std::size_t i = 0; i < graph.constraints.size(); ++i) {
    EXPECT_EQ(graph.constraints[i].value, spec.values[i]) << i;
  }
}

TEST_F(PilotReview, VectorTextWithoutVerifiedUnitsIsNotBound) {
  test_support::SheetSpec spec = test_support::plateSheet();
  spec.marker = false;
  const DrawnSheet drawn = test_support::drawSheet(spec);
  const AgentReaderResponse candidates = test_support::responseFor(drawn, spec.values, kDrawing);
  // Units left unverified and no marker drawn, so binding has no verified scale.
  seedVectorJob(root(), drawn, candidates, false);
  service_ = std::make_unique<PilotService>(root(), nullptr, pilot_testing::pdfHelper());
  EXPECT_EQ(refusal(reviewBody("vector-1", confirmEvery(candidates))),
            "Z23-Arev reviewed values could not be bound: the deterministic millimeter marker "
            "was not verified");
  // The refusal leaves the job still awaiting review.
  EXPECT_EQ(state().at("status"), "awaiting_review");
}

}  // namespace
}  // namespace ravo

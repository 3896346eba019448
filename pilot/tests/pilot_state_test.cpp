/*
 * Tests the pieces beneath the pilot service: status names, job id formatting and directory-name
 * parsing, a record's derived paths, the state file persistPilotState writes, the body
 * pilotStatusJson builds, the candidate set round trip, and error classification. The PilotState
 * fixture makes a PNG record for pilot-00000003, derives its paths under a temporary root, and
 * writes the source so the state writer can hash it. Tests then set record fields and compare the
 * written file or body text exactly, so key order is checked along with content.
 */
#include "pilot/pilot_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intake/reader/sha256.h"
#include "pilot/pilot_files.h"
#include "pilot/pilot_status.h"
#include "pilot/tests/pilot_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// The enum's values 0 to 6, in the order listed, map to these names both ways.
TEST(PilotStatusNames, RoundTripAndRefusals) {
  const std::vector<std::string> names = {"pending_analysis", "analyzing", "awaiting_review",
                                          "queued_model",     "modeling",  "completed",
                                          "rejected"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(pilotStatusName(static_cast<PilotStatus>(i)), names[i]);
    EXPECT_EQ(parsePilotStatus(names[i]), static_cast<PilotStatus>(i));
  }
  // Value 7 is past the last status, so naming it is a logic_error, while bad persisted text below
  // is a runtime_error.
  EXPECT_EQ(thrownMessage<std::logic_error>([] { pilotStatusName(static_cast<PilotStatus>(7)); }),
            "Unknown Z23-Arev pilot status");
  // Parsing is exact: a letter-case change, a trailing space, an empty string, or a bare prefix
  // such as "queued" is refused.
  for (const char* text : {"Completed", "completed ", "", "queued"}) {
    EXPECT_EQ(thrownMessage<std::runtime_error>([&] { parsePilotStatus(text); }),
              "Persisted Z23-Arev status is invalid")
        << text;
  }
}

TEST(PilotJobIds, FormatAndDirectoryNames) {
  EXPECT_EQ(formatPilotJobId(1), "pilot-00000001");
  EXPECT_EQ(formatPilotJobId(12345678), "pilot-12345678");
  // Formatting pads to eight digits but never truncates, so 123456789 yields nine digits.
  EXPECT_EQ(formatPilotJobId(123456789), "pilot-123456789");
  struct Case {
    std::string name;
    std::optional<std::uint64_t> number;
  };
  // A directory counts as a job only with the lowercase "pilot-" prefix and exactly eight digits.
  // Zero, a sign, or a letter is refused, so numbers run from 1 to 99999999.
  const std::vector<Case> cases = {
      {"pilot-00000001", 1},
      {"pilot-99999999", 99999999},
      {"pilot-00000000", std::nullopt},
      {"pilot-0000001", std::nullopt},
      {"pilot-000000001", std::nullopt},
      {"pilot-0000000a", std::nullopt},
      {"Pilot-00000001", std::nullopt},
      {"job-00000001", std::nullopt},
      {"pilot-+0000001", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parsePilotDirectoryName(c.name), c.number) << c.name;
}

class PilotState : public ::testing::Test {
 protected:
  void SetUp() override {
    record_.job_id = "pilot-00000003";
    record_.drawing_id = "plate-7";
    record_.source_filename = "Plate.PNG";
    record_.media_type = "image/png";
    record_.declared_dpi = 300.0;
    // Fills every path field of the record from its job id, filename and media type under the
    // given root.
    derivePilotPaths(record_, temp_.path());
    // The source must exist before persisting, because the state records its digest.
    writeFileBytes(record_.source_path, "\x89PNG source bytes");
  }

  ordered_json stateOnDisk() const {
    return ordered_json::parse(readFileBytes(record_.job_dir / "pilot_state.json"));
  }

  test_support::TempDir temp_{"ravo-pilot-state"};
  PilotRecord record_;
};

TEST_F(PilotState, PathsFollowTheJobLayout) {
  const fs::path job = temp_.path() / "pilot-00000003";
  EXPECT_EQ(record_.job_dir, job);
  EXPECT_EQ(record_.source_path, job / "Plate.PNG");
  // A PNG record's preview is its own source file, while the PDF record below gets a separate
  // preview.png.
  EXPECT_EQ(record_.preview_path, job / "Plate.PNG");
  EXPECT_EQ(record_.reviewed_graph_path, job / "reviewed_graph.json");
  EXPECT_EQ(record_.traffic_path, job / "pilot_traffic.json");
  EXPECT_EQ(record_.evidence_bundle_path, job / "evidence_bundle.tar");
  EXPECT_EQ(candidatesPath(record_), job / "candidates.json");
  EXPECT_EQ(readerEvidencePath(record_), job / "reader_evidence");
  // The review record path depends on review_decision_id and throws until one is set.
  EXPECT_EQ(thrownMessage<std::logic_error>([&] { reviewRecordPath(record_); }),
            "Z23-Arev review identity is unavailable");
  record_.review_decision_id = "decision-1";
  EXPECT_EQ(reviewRecordPath(record_), job / "review" / "decision-1.json");

  PilotRecord pdf = record_;
  pdf.media_type = "application/pdf";
  pdf.source_filename = "sheet.pdf";
  derivePilotPaths(pdf, temp_.path());
  EXPECT_EQ(pdf.preview_path, job / "preview.png");
  // Model outputs sit under model/, each named with the reviewed_graph prefix.
  const PipelineOutputs outputs = pilotModelOutputs(record_);
  EXPECT_EQ(outputs.step, job / "model" / "reviewed_graph.step");
  EXPECT_EQ(outputs.front_svg, job / "model" / "reviewed_graph_front.svg");
  EXPECT_EQ(outputs.top_svg, job / "model" / "reviewed_graph_top.svg");
  EXPECT_EQ(outputs.side_svg, job / "model" / "reviewed_graph_side.svg");
  EXPECT_EQ(outputs.report_json, job / "model" / "reviewed_graph_report.json");
}

// A record with only intake fields set is written with the defaults the status path relies on.
TEST_F(PilotState, FreshJobIsWrittenWithEveryNullAndItsSourceDigest) {
  persistPilotState(record_);
  const std::string expected = R"({
  "schema_version": "z23-arev-pilot-state-v1",
  "job_id": "pilot-00000003",
  "drawing_id": "plate-7",
  "source_filename": "Plate.PNG",
  "media_type": "image/png",
  "source_sha256": ")" + sha256File(record_.source_path) +
                               R"(",
  "declared_dpi": 300.0,
  "binding_dpi": null,
  "route": null,
  "route_reason_codes": [],
  "vector_units_verified": false,
  "status": "pending_analysis",
  "error": null,
  "candidate_file": null,
  "reader_evidence_tree_sha256": null,
  "review_decision_id": null,
  "files": null,
  "artifact_sha256": {}
}
)";
  // The file ends with a newline after the two-space-indented document.
  EXPECT_EQ(readFileBytes(record_.job_dir / "pilot_state.json"), expected);
  // The temporary file is gone once the state is in place.
  EXPECT_FALSE(fs::exists(record_.job_dir / "pilot_state.json.tmp"));
}

TEST_F(PilotState, OptionalFieldsAppearUnderTheirConditions) {
  record_.declared_dpi.reset();
  record_.binding_dpi = 150.5;
  record_.route = "raster_scan_eye";
  record_.route_reason_codes = {"explicit_png_raster_input"};
  record_.status = PilotStatus::awaiting_review;
  record_.error_code = "ignored";  // only a rejected job writes its error
  record_.error_message = "ignored";
  record_.candidates = pilot_testing::twoReadings("plate-7");
  record_.reader_evidence_tree_sha256 = std::string(64, 'A');
  writeFileBytes(candidatesPath(record_), "candidates\n");
  writeFileBytes(record_.reviewed_graph_path, "graph\n");  // present before any review id
  persistPilotState(record_);

  const ordered_json state = stateOnDisk();
  EXPECT_TRUE(state.at("declared_dpi").is_null());
  EXPECT_EQ(state.at("binding_dpi"), 150.5);
  EXPECT_EQ(state.at("route"), "raster_scan_eye");
  EXPECT_EQ(state.at("route_reason_codes"), ordered_json::array({"explicit_png_raster_input"}));
  EXPECT_EQ(state.at("status"), "awaiting_review");
  // The error is left out here because the status is not rejected.
  EXPECT_TRUE(state.at("error").is_null());
  EXPECT_EQ(state.at("candidate_file"), "candidates.json");
  EXPECT_EQ(state.at("reader_evidence_tree_sha256"), std::string(64, 'A'));
  // A digest is recorded for candidates because candidates are set, and for reviewed_graph because
  // its file exists. Comparing dump() text checks that candidates comes first.
  EXPECT_EQ(state.at("artifact_sha256").dump(),
            ordered_json({{"candidates", sha256File(candidatesPath(record_))},
                          {"reviewed_graph", sha256File(record_.reviewed_graph_path)}})
                .dump());

  // The same record, now rejected, writes the error it already held as code and message.
  record_.status = PilotStatus::rejected;
  record_.error_code = "reading_not_bindable";
  record_.error_message = "Z23-Arev reader did not produce a reviewable candidate set";
  persistPilotState(record_);
  EXPECT_EQ(
      stateOnDisk().at("error").dump(),
      R"({"code":"reading_not_bindable","message":"Z23-Arev reader did not produce a reviewable candidate set"})");
}

TEST_F(PilotState, ModelOutputsNameTheirFilesAndEveryDigestInOrder) {
  record_.status = PilotStatus::completed;
  record_.review_decision_id = "decision-1";
  record_.model_outputs = pilotModelOutputs(record_);
  const PipelineOutputs& outputs = *record_.model_outputs;
  const std::vector<fs::path> files = {reviewRecordPath(record_),
                                       record_.reviewed_graph_path,
                                       outputs.step,
                                       outputs.front_svg,
                                       outputs.top_svg,
                                       outputs.side_svg,
                                       outputs.report_json,
                                       record_.traffic_path,
                                       record_.evidence_bundle_path};
  // Each output file is created, because persisting hashes every file the record names.
  for (const fs::path& file : files) writeFileBytes(file, "bytes of " + file.filename().string());
  persistPilotState(record_);

  const ordered_json state = stateOnDisk();
  EXPECT_EQ(state.at("review_decision_id"), "decision-1");
  // files holds names relative to the job directory, not full paths.
  EXPECT_EQ(state.at("files").dump(),
            R"({"step":"reviewed_graph.step","front_svg":"reviewed_graph_front.svg",)"
            R"("top_svg":"reviewed_graph_top.svg","side_svg":"reviewed_graph_side.svg",)"
            R"("report_json":"reviewed_graph_report.json","traffic_json":"pilot_traffic.json",)"
            R"("evidence_bundle":"evidence_bundle.tar"})");
  // Digests follow this fixed order, starting with the review record and ending with the evidence
  // bundle.
  const std::vector<std::string> keys = {"review",      "reviewed_graph", "step",
                                         "front_svg",   "top_svg",        "side_svg",
                                         "report_json", "traffic_json",   "evidence_bundle"};
  ordered_json expected = ordered_json::object();
  for (std::size_t i = 0; i < keys.size(); ++i) expected[keys[i]] = sha256File(files[i]);
  EXPECT_EQ(state.at("artifact_sha256").dump(), expected.dump());
}

TEST_F(PilotState, AFileThatCannotBeHashedKeepsThePreviousState) {
  persistPilotState(record_);
  const std::string previous = readFileBytes(record_.job_dir / "pilot_state.json");
  // Setting candidates makes persisting hash a file that does not exist, so it throws before
  // replacing the state.
  record_.candidates = pilot_testing::twoReadings("plate-7");  // candidates.json was never written
  EXPECT_THROW(persistPilotState(record_), std::runtime_error);
  EXPECT_EQ(readFileBytes(record_.job_dir / "pilot_state.json"), previous);

  record_.candidates.reset();
  // A directory at the temporary path makes opening it fail, which gives "Cannot write". The
  // service test's size cap instead fails mid-write with "Failed while writing".
  fs::create_directory(record_.job_dir / "pilot_state.json.tmp");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { persistPilotState(record_); }),
            "Cannot write Z23-Arev file: " + (record_.job_dir / "pilot_state.json.tmp").string());
  EXPECT_EQ(readFileBytes(record_.job_dir / "pilot_state.json"), previous);
}

// Links are built from the job id, hold starts true, and direct_model_green false. This matches
// the body the service returns from submit.
TEST_F(PilotState, StatusBodyOfAFreshJob) {
  const std::string expected = R"({
  "schema_version": "z23-arev-pilot-status-v1",
  "job_id": "pilot-00000003",
  "drawing_id": "plate-7",
  "status": "pending_analysis",
  "route": null,
  "route_reason_codes": [],
  "hold": true,
  "direct_model_green": false,
  "reader_evidence_tree_sha256": null,
  "candidates": null,
  "error": null,
  "source_url": "/api/pilot/jobs/pilot-00000003/files/source",
  "preview_url": "/api/pilot/jobs/pilot-00000003/files/preview.png",
  "review_url": "/api/pilot/jobs/pilot-00000003/review",
  "files": null
})";
  EXPECT_EQ(pilotStatusJson(record_).dump(2), expected);
}

// A rejected record still reports its route, candidates and model files; the body carries whatever
// the record holds.
TEST_F(PilotState, StatusBodyCarriesCandidatesErrorAndFiles) {
  record_.status = PilotStatus::rejected;
  record_.error_code = "pilot_processing_failed";
  record_.error_message = "Embedded reader exceeded its configured wall timeout";
  record_.route = "raster_scan_eye";
  record_.route_reason_codes = {"explicit_png_raster_input"};
  record_.reader_evidence_tree_sha256 = std::string(64, 'B');
  record_.candidates = pilot_testing::twoReadings("plate-7");
  record_.model_outputs = pilotModelOutputs(record_);
  const ordered_json body = pilotStatusJson(record_);
  // Candidates are listed in reading order, and an unreadable reading keeps a null value.
  EXPECT_EQ(body.at("candidates").dump(),
            R"([{"constraint_id":"d_width","value":120.0,"confidence":0.95,"origin":"source_text",)"
            R"("source_bbox":[40.0,12.0,60.0,14.0]},{"constraint_id":"d_hole","value":null,)"
            R"("confidence":0.25,"origin":"unreadable","source_bbox":[5.5,60.0,14.0,40.0]}])");
  EXPECT_EQ(
      body.at("error").dump(),
      R"({"code":"pilot_processing_failed","message":"Embedded reader exceeded its configured wall timeout"})");
  EXPECT_EQ(body.at("reader_evidence_tree_sha256"), std::string(64, 'B'));
  EXPECT_EQ(body.at("route"), "raster_scan_eye");
  const std::string files = "/api/pilot/jobs/pilot-00000003/files/";
  // Setting model_outputs adds a files map of URL names, such as model.step and evidence.tar, that
  // differ from the names on disk.
  EXPECT_EQ(body.at("files").dump(), ordered_json({{"source", files + "source"},
                                                   {"preview_png", files + "preview.png"},
                                                   {"step", files + "model.step"},
                                                   {"front_svg", files + "front.svg"},
                                                   {"top_svg", files + "top.svg"},
                                                   {"side_svg", files + "side.svg"},
                                                   {"report_json", files + "report.json"},
                                                   {"traffic_json", files + "traffic.json"},
                                                   {"evidence_bundle", files + "evidence.tar"}})
                                         .dump());
}

TEST(CandidateSet, ReadsBackAsTheSameResponse) {
  AgentReaderResponse response = pilot_testing::twoReadings("plate-7");
  const std::string text = candidateSetJson(response).dump(2) + "\n";
  // The serialized set begins with drawing_id, then a null dimension_graph, then readings.
  EXPECT_EQ(text.substr(0, 60),
            "{\n  \"drawing_id\": \"plate-7\",\n  \"dimension_graph\": null,\n  \"r");
  const AgentReaderResponse back = parseAgentReaderResponse(text, "candidates.json");
  // Parsing the written text and serializing again gives identical JSON, and the missing value of
  // the second reading survives.
  EXPECT_EQ(candidateSetJson(back).dump(), candidateSetJson(response).dump());
  EXPECT_EQ(back.readings.size(), 2u);
  EXPECT_FALSE(back.readings[1].value.has_value());
}

TEST(PilotErrors, ClassifiedByTheFirstMatchingWordGroup) {
  struct Case {
    const char* message;
    const char* code;
  };
  // The first three messages show the reading group is checked before the source group, since "a
  // reading of the PDF source" also holds source words. Capitalized words match no group, so
  // matching is case-sensitive. The empty string and unmatched messages fall back to
  // pilot_processing_failed.
  const std::vector<Case> cases = {
      {"Z23-Arev reader did not produce a reviewable candidate set", "reading_not_bindable"},
      {"a reading of the PDF source", "reading_not_bindable"},
      {"binding before source", "reading_not_bindable"},
      {"Z23-Arev pilot currently requires a single-page PDF", "source_not_supported"},
      {"Z23-Arev source media type is unsupported", "source_not_supported"},
      {"Z23-Arev PNG input requires the embedded local reader", "pilot_processing_failed"},
      {"Candidate or Reading or Binding or pdf or Source", "pilot_processing_failed"},
      {"", "pilot_processing_failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(classifyPilotError(c.message), c.code) << c.message;
}

}  // namespace
}  // namespace ravo

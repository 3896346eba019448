// PDF pilot jobs: routing by content, the preview, the reason codes, the
// raster fallback, and the review of native-text candidates.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "graph/graph_reader.h"
#include "intake/pdf/pdf_helper_client.h"
#include "intake/pdf/pdf_preview.h"
#include "intake/pdf/pdf_vector_extraction.h"
#include "intake/raster/raster_image.h"
#include "intake/raster/raster_normalization.h"
#include "pilot/pilot_service.h"
#include "pilot/tests/pilot_pdf_sheets.h"
#include "pilot/tests/pilot_test_support.h"
#include "tests/fixtures/pdf/pdf_fixture_sheets.h"
#include "tests/fixtures/pdf/pdf_fixture_writer.h"
#include "tests/fixtures/pdf/same_pdf_results.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
using pilot_testing::confirmEvery;
using pilot_testing::reviewBody;
using pilot_testing::ScriptedProvider;
using test_support::hangBound;
using test_support::readFileBytes;

// Job ids are assigned by the service, not by the submitter: the first job under a fresh root gets
// this id and a second one gets "pilot-00000002".
const std::string kJob = "pilot-00000001";

// The service is built by analyze, so tests that loop reset service_ and clear root() before each
// case; the fresh root then hands out kJob again.
class PdfPilot : public ::testing::Test {
 protected:
  // Each job's directory sits right under this root, named by its job id.
  fs::path root() const { return temp_.path() / "m23-pilot"; }
  fs::path jobDir() const { return root() / kJob; }

  // Submits the PDF and waits for the end of its analysis.
  ordered_json analyze(const std::string& pdf, std::shared_ptr<DrawingReaderProvider> provider,
                       const PdfHelperConfig& helper = pilot_testing::pdfHelper()) {
    // make_unique builds the new service before the old one is released, so the loops reset
    // service_ first to keep two services from existing on the same root.
    service_ = std::make_unique<PilotService>(root(), std::move(provider), helper);
    service_->start();
    return analyzeNext(pdf, kJob);
  }

  // Submits one more PDF to the running service and waits for the end of
  // its analysis.
  ordered_json analyzeNext(const std::string& pdf, const std::string& job_id) {
    // Submission does not wait for the analysis, which is why the status is polled below until it
    // leaves the pending and analyzing states.
    service_->submit({"plate-7", "sheet.pdf", "application/pdf",
                      std::vector<std::uint8_t>(pdf.begin(), pdf.end()), std::nullopt});
    const auto deadline = std::chrono::steady_clock::now() + hangBound(60s);
    for (;;) {
      // value() throws if the service knows no such job, so a wrong job id fails the test instead
      // of spinning until the deadline.
      ordered_json status = service_->status(job_id).value();
      if (status.at("status") != "pending_analysis" && status.at("status") != "analyzing") {
        return status;
      }
      // A job still pending or analyzing past the deadline fails the test, with its last status as
      // the exception text.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error(status.dump());
      std::this_thread::sleep_for(5ms);
    }
  }

  // Each call makes a fresh provider that answers every request with two readings for the drawing
  // id and records what it was asked, so a test can tell whether the raster fallback ran.
  std::shared_ptr<ScriptedProvider> reader() const {
    return std::make_shared<ScriptedProvider>([](const ReaderRequest& request) {
      return pilot_testing::twoReadings(request.drawing_id);
    });
  }

  // Reads pilot_state.json from disk on each call, so it shows what the service persisted.
  json state() const { return json::parse(readFileBytes(jobDir() / "pilot_state.json")); }

  // Members are destroyed in reverse order, so service_ is torn down before temp_.
  test_support::TempDir temp_{"ravo-pilot-pdf"};
  std::unique_ptr<PilotService> service_;
};

TEST_F(PdfPilot, CleanNativeTextWithMillimetreUnitsTakesTheVectorRoute) {
  const auto provider = reader();
  const ordered_json status = analyze(test_support::pilotPlatePdf(), provider);
  ASSERT_EQ(status.at("status"), "awaiting_review") << status.dump();
  EXPECT_EQ(status.at("route"), "vector_text");
  EXPECT_EQ(status.at("route_reason_codes"),
            json::array({"visible_native_text_candidate_human_review_required"}));
  // The vector route takes its values from the page's own text, so it never calls the reader.
  EXPECT_TRUE(provider->requests().empty());
  const std::vector<double> values = test_support::pilotPlateValues();
  ASSERT_EQ(status.at("candidates").size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    const ordered_json& candidate = status.at("candidates")[i];
    // Candidate ids count from 1 in the order of pilotPlateValues, so index 4 is "vector_5".
    EXPECT_EQ(candidate.at("constraint_id"), "vector_" + std::to_string(i + 1));
    EXPECT_EQ(candidate.at("value"), values[i]);
    EXPECT_EQ(candidate.at("origin"), "source_text");
  }
  const json persisted = state();
  // The binding resolution is the 300 DPI render resolution, while the PDF declares none of its
  // own.
  EXPECT_EQ(persisted.at("binding_dpi"), 300.0);
  EXPECT_EQ(persisted.at("vector_units_verified"), true);
  EXPECT_TRUE(persisted.at("declared_dpi").is_null());
  const RgbaImage preview = loadRaster(jobDir() / "preview.png");
  EXPECT_EQ(preview.width, 400);  // 96 x 67.2 points at 300 DPI
  // 67.2 / 72 × 300 = 280 pixels, just as 96 / 72 × 300 = 400 for the width.
  EXPECT_EQ(preview.height, 280);
  // The artifact name resolves to the file inside the job's directory.
  EXPECT_EQ(service_->findArtifact(kJob, "preview.png"), jobDir() / "preview.png");
}

TEST_F(PdfPilot, OtherPagesFallBackToTheReaderWithTheirReasons) {
  struct Case {
    const char* what;
    std::string pdf;
    std::vector<std::string> codes;
  };
  test_support::PilotPdfSheet no_note;
  no_note.unit_note = false;
  test_support::PilotPdfSheet invisible;
  invisible.invisible_text = true;
  test_support::PilotPdfSheet note_only;
  note_only.dimension_values = false;
  test_support::PilotPdfSheet title_only;
  title_only.dimension_values = false;
  title_only.unit_note = false;
  title_only.title = "PLATE 7";
  test_support::PilotPdfSheet empty_text;
  empty_text.empty_text = true;
  test_support::PdfFixture blank;
  // Same page size as the plate sheet, with an empty content stream.
  blank.addPage({96.0, 67.2, "", ""});
  // Read together: a unit note alone clears millimeter_units_unverified, as note_only shows;
  // missing dimension text adds vector_dimension_candidates_empty; and a visible title does not
  // count as a dimension candidate.
  const std::vector<Case> cases = {
      {"no millimetre note",
       test_support::pilotPlatePdf(no_note),
       {"millimeter_units_unverified", "vector_dimension_extraction_unusable"}},
      {"a scan",
       test_support::imageOnlyPdf(),
       {"no_vector_content", "no_native_text_objects", "raster_image_present"}},
      {"an OCR layer",
       test_support::pilotPlatePdf(invisible),
       {"invisible_text_or_hidden_ocr_overlay"}},
      {"a unit note and no dimension text",
       test_support::pilotPlatePdf(note_only),
       {"vector_dimension_candidates_empty", "vector_dimension_extraction_unusable"}},
      {"neither a unit note nor dimension text",
       test_support::pilotPlatePdf(title_only),
       {"millimeter_units_unverified", "vector_dimension_candidates_empty",
        "vector_dimension_extraction_unusable"}},
      {"a text object that decodes to nothing",
       test_support::pilotPlatePdf(empty_text),
       {"undecodable_text_objects"}},
      {"an empty page", blank.bytes(), {"no_vector_content", "no_native_text_objects"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.reset();
    fs::remove_all(root());
    const auto provider = reader();
    const ordered_json status = analyze(c.pdf, provider);
    ASSERT_EQ(status.at("status"), "awaiting_review") << status.dump();
    EXPECT_EQ(status.at("route"), "raster_scan_eye");
    // The codes are compared as an ordered array, so their order is part of what is checked.
    EXPECT_EQ(status.at("route_reason_codes"), json(c.codes));
    // A fallback job makes exactly one reader request, and it reads the rendered preview from the
    // job's directory.
    ASSERT_EQ(provider->requests().size(), 1u);
    EXPECT_EQ(provider->requests()[0].input_png, jobDir() / "preview.png");
    EXPECT_EQ(provider->requests()[0].working_directory, jobDir());
    // Units stay unverified on every fallback, but the binding resolution is still the 300 DPI
    // render.
    EXPECT_EQ(state().at("vector_units_verified"), false);
    EXPECT_EQ(state().at("binding_dpi"), 300.0);
  }
}

TEST_F(PdfPilot, RefusedPdfJobs) {
  struct Case {
    const char* what;
    std::string pdf;
    bool with_reader;
    std::string code;
    std::string message;
    bool preview;
  };
  test_support::PilotPdfSheet no_note;
  no_note.unit_note = false;
  const std::vector<Case> cases = {
      {"two pages", test_support::twoPagePdf(), true, "source_not_supported",
       "Z23-Arev pilot currently requires a single-page PDF", false},
      // The count comes before any page is read: the first page would be
      // refused for its nesting.
      {"two pages, the first refused once loaded",
       test_support::nestedFormsPdf(65, test_support::FormNesting::own_resources, 1), true,
       "source_not_supported", "Z23-Arev pilot currently requires a single-page PDF", false},
      {"one page nesting forms too deep",
       test_support::nestedFormsPdf(65, test_support::FormNesting::own_resources), true,
       "source_not_supported", "PDF page 0 nests forms deeper than 64 levels", false},
      {"a fallback without a reader", test_support::pilotPlatePdf(no_note), false,
       "pilot_processing_failed", "Z23-Arev raster fallback requires the embedded local reader",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    service_.reset();
    fs::remove_all(root());
    // Cases without a reader pass a null provider.
    const ordered_json status = analyze(c.pdf, c.with_reader ? reader() : nullptr);
    EXPECT_EQ(status.at("status"), "rejected");
    EXPECT_EQ(status.at("error"), ordered_json({{"code", c.code}, {"message", c.message}}));
    // A refused job carries no route and no reason codes, whatever the stage at which it was
    // refused.
    EXPECT_TRUE(status.at("route").is_null());
    EXPECT_EQ(status.at("route_reason_codes"), json::array());
    // Only the fallback without a reader gets as far as rendering the preview; the page-count and
    // nesting refusals stop before any rendering.
    EXPECT_EQ(fs::exists(jobDir() / "preview.png"), c.preview);
  }
}

// A render the PDF helper cannot finish within its limits rejects its job
// as the PDF's fault, and the worker goes on with the next job at once.
TEST_F(PdfPilot, ARenderPastTheHelpersLimitsRejectsItsJobAndTheNextOneRuns) {
  PdfHelperConfig hurried = pilot_testing::pdfHelper();
  // One second of CPU time is too little for 8000 crossing lines on a 612 × 792 page, so the
  // helper's render exceeds its limit.
  hurried.cpu_time = 1s;
  const ordered_json held =
      analyze(test_support::crossingLinesPdf(8000, 612, 792, test_support::CrossingLinesHost::page),
              reader(), hurried);
  EXPECT_EQ(held.at("status"), "rejected");
  EXPECT_EQ(held.at("error"),
            ordered_json({{"code", "source_not_supported"},
                          {"message", "PDF library could not render PDF page 0"}}));
  // The failed render leaves no partial preview behind.
  EXPECT_FALSE(fs::exists(jobDir() / "preview.png"));
  // The same service takes a second job, which gets the next id and goes through the normal vector
  // route.
  const ordered_json next = analyzeNext(test_support::pilotPlatePdf(), "pilot-00000002");
  EXPECT_EQ(next.at("status"), "awaiting_review");
  EXPECT_EQ(next.at("route"), "vector_text");
}

// The pilot's sheets rendered and read by the PDF helper give the preview
// and the reading that this process gives.
TEST(PdfPilotSheets, TheHelperRendersAndReadsThemAsThisProcessDoes) {
  const test_support::TempDir scratch;
  // A default sheet plus one per variant: a 3 degree slant, then the same variants as the fallback
  // cases.
  std::vector<test_support::PilotPdfSheet> sheets(7);
  sheets[1].slant_degrees = 3.0;
  sheets[2].unit_note = false;
  sheets[3].dimension_values = false;
  sheets[4].dimension_values = false;
  sheets[4].unit_note = false;
  sheets[4].title = "PLATE 7";
  sheets[5].invisible_text = true;
  sheets[6].empty_text = true;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    SCOPED_TRACE(i);
    const fs::path pdf = scratch / "sheet.pdf";
    test_support::writeFileBytes(pdf, test_support::pilotPlatePdf(sheets[i]));
    renderPdfPage(pdf, 0, 300.0, scratch / "here.png");
    renderPdfPageInHelper(pilot_testing::pdfHelper(), pdf, 0, 300.0, scratch / "there.png");
    // The two renders must match byte for byte, not merely look alike.
    EXPECT_EQ(readFileBytes(scratch / "there.png"), readFileBytes(scratch / "here.png"));
    test_support::expectSameExtraction(
        extractVectorDimensionsInHelper(pilot_testing::pdfHelper(), pdf, 0, 300.0, "plate-7"),
        extractVectorDimensions(pdf, 0, 300.0, "plate-7"), test_support::Times::ignored);
  }
}

// The review binds native text against its own boxes on the preview; on a
// slanted sheet the deskew moves readings and slots alike.
TEST_F(PdfPilot, NativeTextReviewsBindStraightAndSlanted) {
  // The zero slant is a control case: for it the deskew must find nothing.
  for (const double slant : {0.0, -2.0, -3.0, -4.0}) {
    SCOPED_TRACE(slant);
    service_.reset();
    fs::remove_all(root());
    test_support::PilotPdfSheet sheet;
    sheet.slant_degrees = slant;
    // No reader is passed, since the vector route never needs one and a fallback without a reader
    // would be rejected.
    const ordered_json status = analyze(test_support::pilotPlatePdf(sheet), nullptr);
    ASSERT_EQ(status.at("route"), "vector_text") << status.dump();
    // Normalizing the preview finds a nonzero skew exactly when the sheet is slanted, so the
    // slanted cases really go through the deskew.
    EXPECT_EQ(
        normalizeRasterInput(jobDir() / "preview.png", 300.0, temp_ / "deskewed.png").deskew_deg !=
            0.0,
        slant != 0.0);

    // Only the constraint ids are filled in; confirmEvery needs nothing else to confirm each
    // candidate.
    AgentReaderResponse candidates;
    for (const ordered_json& candidate : status.at("candidates")) {
      DimensionReading reading;
      reading.constraint_id = candidate.at("constraint_id");
      candidates.readings.push_back(reading);
    }
    const ordered_json reviewed =
        service_->submitReview(kJob, reviewBody("review-1", confirmEvery(candidates)));
    EXPECT_EQ(reviewed.at("status"), "queued_model");
    const DimensionGraph graph = readDimensionGraphFile(jobDir() / "reviewed_graph.json");
    const std::vector<double> values = test_support::pilotPlateValues();
    ASSERT_EQ(graph.constraints.size(), values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Values must match exactly even after the deskew has moved both readings and slots.
      EXPECT_EQ(graph.constraints[i].value, values[i]) << i;
    }
  }
}

// The raster grammars give slots their meaning by position (front lines,
// then hole diameters...), so the order in which the operator lists the
// decisions must not move a corrected value onto another dimension.
TEST_F(PdfPilot, TheDecisionOrderDoesNotMoveACorrectionToAnotherDimension) {
  // Each call runs a whole fresh job and review, so the two runs share no state.
  const auto reviewedGraph = [&](bool swap_holes) {
    service_.reset();
    fs::remove_all(root());
    const ordered_json status = analyze(test_support::pilotPlatePdf(), nullptr);
    EXPECT_EQ(status.at("route"), "vector_text") << status.dump();
    AgentReaderResponse candidates;
    for (const ordered_json& candidate : status.at("candidates")) {
      DimensionReading reading;
      reading.constraint_id = candidate.at("constraint_id");
      candidates.readings.push_back(reading);
    }
    json decisions = confirmEvery(candidates);
    // pilotPlateValues()[4] is 10, and the decision replaces it with 12.
    decisions[4] = pilot_testing::decision("vector_5", "correct", 12);  // a hole, 10 drawn
    // Decisions 4 and 5 are the two holes, both drawn as 10, so the swap changes only the order in
    // which they are listed.
    if (swap_holes) std::swap(decisions[4], decisions[5]);
    EXPECT_EQ(service_->submitReview(kJob, reviewBody("review-1", decisions)).at("status"),
              "queued_model");
    // The source box of candidate 4 identifies the corrected dimension independently of its
    // position in the list.
    return std::make_pair(readFileBytes(jobDir() / "reviewed_graph.json"),
                          status.at("candidates")[4].at("source_bbox"));
  };
  const auto [listed_in_order, box] = reviewedGraph(false);
  const auto [holes_swapped, same_box] = reviewedGraph(true);
  // Both runs must lay out the same sheet identically, or the box could not identify the
  // dimension.
  ASSERT_EQ(box, same_box);
  // The reviewed graphs must match byte for byte, not merely in their values.
  EXPECT_EQ(holes_swapped, listed_in_order);

  const DimensionGraph graph = parseDimensionGraph(holes_swapped, "reviewed");
  const std::vector<double> values = test_support::pilotPlateValues();
  ASSERT_EQ(graph.constraints.size(), values.size());
  std::size_t carrying_box = 0;
  for (std::size_t i = 0; i < graph.constraints.size(); ++i) {
    const GraphConstraint& constraint = graph.constraints[i];
    const SourceBox& b = constraint.source_bbox;
    // The corrected constraint is found by its box rather than its index, so a correction that
    // moved to another slot would be caught here.
    if (json::array({b.x, b.y, b.width, b.height}) == box) {
      ++carrying_box;
      EXPECT_EQ(constraint.value, 12.0) << i;
    } else {
      EXPECT_EQ(constraint.value, values[i]) << i;
    }
  }
  // Exactly one constraint carries the box, so the correction lands once and on the right
  // dimension.
  EXPECT_EQ(carrying_box, 1u);
}

}  // namespace
}  // namespace ravo

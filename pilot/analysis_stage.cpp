/*
 * Chooses where a pilot job's candidate readings come from. analyzePdf first refuses anything but
 * a single page, then renders the preview, records a reason code for each page fact that bars
 * native text, and tries the helper's vector extraction only when none applies. Any other case
 * falls back to readThroughProvider on the preview, as analyzePng always does. runAnalysisStage
 * dispatches on media type, demands a reviewable set, writes it, and only then stores it in the
 * record.
 */
#include "pilot/analysis_stage.h"

#include <stdexcept>

#include "intake/pdf/pdf_document.h"
#include "intake/reader/sha256.h"
#include "pilot/pilot_files.h"
#include "pilot/pilot_status.h"

namespace ravo {
namespace {

bool isReviewable(const AgentReaderResponse& response) {
  // Reviewable means no dimension graph, at least one reading and no errors, whichever route
  // produced the response.
  return !response.dimension_graph && !response.readings.empty() && response.errors.empty();
}

// The provider's reading of the preview: the candidates of the raster route.
AgentReaderResponse readThroughProvider(DrawingReaderProvider& provider, PilotRecord& record) {
  ReaderRequest request;
  request.drawing_id = record.drawing_id;
  request.input_png = record.preview_path;
  request.working_directory = record.job_dir;
  AgentReaderResponse response = provider.read(request);
  // The evidence-tree hash is taken only for this provider, and only after its read returned.
  if (provider.name() == "embedded-local-pilot") {
    record.reader_evidence_tree_sha256 = sha256DirectoryTree(readerEvidencePath(record));
  }
  // The route is set after the read, so a provider exception leaves it as it was.
  record.route = "raster_scan_eye";
  return response;
}

// Native text is trusted as a candidate source only on a clean single page
// with verified millimetre units; every reason to fall back is recorded.
AgentReaderResponse analyzePdf(const std::shared_ptr<DrawingReaderProvider>& provider,
                               const PdfHelperConfig& pdf_helper, PilotRecord& record) {
  constexpr double kPreviewDpi = 300.0;
  const auto refuse = [] {
    return std::invalid_argument("Z23-Arev pilot currently requires a single-page PDF");
  };
  // Before any page is read: inspecting each page of a file of thousands
  // only to refuse it would hold the worker for minutes.
  if (countPdfPages(record.source_path) != 1) {
    throw refuse();
  }
  const PdfInspection inspection = inspectPdf(record.source_path);
  // Both the counted pages and the inspected list must be exactly one.
  if (inspection.page_count != 1 || inspection.pages.size() != 1) {
    throw refuse();
  }
  // The preview is rendered on every PDF route, because the raster fallback reads it. The stored
  // DPI is the one the helper reports, not the constant.
  record.binding_dpi =
      renderPdfPageInHelper(pdf_helper, record.source_path, 0, kPreviewDpi, record.preview_path)
          .dpi;

  const PdfPageInfo& page = inspection.pages.front();
  // Codes are appended to whatever the record already holds.
  std::vector<std::string>& codes = record.route_reason_codes;
  if (!page.has_vector_content) codes.push_back("no_vector_content");
  if (page.text_objects == 0) codes.push_back("no_native_text_objects");
  if (page.image_objects > 0) codes.push_back("raster_image_present");
  if (page.invisible_text_objects > 0) codes.push_back("invisible_text_or_hidden_ocr_overlay");
  if (page.undecodable_text_objects >= 1) codes.push_back("undecodable_text_objects");
  // Exactly the negation of the five codes above: it is true only when none of them was added.
  const bool qualifies = page.has_vector_content && page.text_objects > 0 &&
                         page.image_objects == 0 && page.invisible_text_objects == 0 &&
                         page.undecodable_text_objects == 0;
  if (qualifies) {
    VectorDimensionExtraction extraction = extractVectorDimensionsInHelper(
        pdf_helper, record.source_path, 0, kPreviewDpi, record.drawing_id);
    const AgentReaderResponse& response = extraction.response;
    if (extraction.millimeter_units_verified && !response.readings.empty() &&
        response.errors.empty()) {
      record.route = "vector_text";
      // A verified vector route replaces every earlier code with this single one.
      codes = {"visible_native_text_candidate_human_review_required"};
      record.vector_units_verified = true;
      return std::move(extraction.response);
    }
    // Several of these can be recorded together, e.g. unverified units also give a non-empty error
    // list.
    if (!extraction.millimeter_units_verified) codes.push_back("millimeter_units_unverified");
    if (response.readings.empty()) codes.push_back("vector_dimension_candidates_empty");
    if (!response.errors.empty()) codes.push_back("vector_dimension_extraction_unusable");
  }

  // Keeps the fallback explained even when the page facts and extraction added nothing.
  if (codes.empty()) codes.push_back("vector_source_not_safely_admitted");
  // The provider is checked only after the render and any extraction, so those files may already
  // exist.
  if (!provider) {
    throw std::runtime_error("Z23-Arev raster fallback requires the embedded local reader");
  }
  return readThroughProvider(*provider, record);
}

AgentReaderResponse analyzePng(const std::shared_ptr<DrawingReaderProvider>& provider,
                               PilotRecord& record) {
  record.route_reason_codes = {"explicit_png_raster_input"};
  if (!provider) throw std::runtime_error("Z23-Arev PNG input requires the embedded local reader");
  // Without a declared DPI the binding DPI is 0.0.
  record.binding_dpi = record.declared_dpi.value_or(0.0);
  return readThroughProvider(*provider, record);
}

}  // namespace

void runAnalysisStage(const std::shared_ptr<DrawingReaderProvider>& provider,
                      const PdfHelperConfig& pdf_helper, PilotRecord& record) {
  // Any media type other than "application/pdf" takes the PNG path.
  AgentReaderResponse candidates = record.media_type == "application/pdf"
                                       ? analyzePdf(provider, pdf_helper, record)
                                       : analyzePng(provider, record);
  if (!isReviewable(candidates)) {
    throw std::runtime_error("Z23-Arev reader did not produce a reviewable candidate set");
  }
  // The file is written before the record is filled, so a failed write leaves record.candidates
  // unchanged.
  writePilotFile(candidatesPath(record), candidateSetJson(candidates).dump(2) + "\n");
  record.candidates = std::move(candidates);
}

}  // namespace ravo

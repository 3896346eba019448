#pragma once
// The first stage of a pilot job: where its candidate readings come from,
// the route and reason codes of that choice, and "candidates.json". Runs on
// the pilot worker's private copy of the record without the pilot mutex and
// writes only inside that job's directory.

#include <memory>

#include "intake/pdf/pdf_helper_client.h"
#include "intake/reader/reader_provider.h"
#include "pilot/pilot_record.h"

namespace ravo {

// Fills the copy's binding_dpi, route, route_reason_codes,
// vector_units_verified, reader_evidence_tree_sha256 and candidates.
// `provider` may be null (the provider kind "disabled"). A single-page PDF
// is rendered to job_dir / "preview.png" at 300 DPI; its native dimension
// text becomes the candidates when the page is clean and verifies
// millimetre units, and otherwise the provider reads the preview. The page
// count and the page's facts are read in this process; the render and the
// vector reading run in the PDF helper (`pdf_helper`), which ends a run that
// passes its limits with "PDF library could not render PDF page 0" or
// "PDF library could not read PDF page 0". A PNG is
// read by the provider. Failures: std::invalid_argument "Z23-Arev pilot
// currently requires a single-page PDF" (from the page count, before any
// page is loaded); std::runtime_error "Z23-Arev raster
// fallback requires the embedded local reader" or "Z23-Arev PNG input
// requires the embedded local reader" without a provider, "Z23-Arev reader
// did not produce a reviewable candidate set"; and the PDF layer's,
// provider's and file writes' own exceptions. Files written before a
// failure stay; the copy is then to be discarded.
void runAnalysisStage(const std::shared_ptr<DrawingReaderProvider>& provider,
                      const PdfHelperConfig& pdf_helper, PilotRecord& record);

}  // namespace ravo

#include "pilot/analysis_stage.h"

#include <stdexcept>

#include "intake/sha256.h"
#include "pilot/pilot_files.h"
#include "pilot/pilot_status.h"

namespace ravo {
namespace {

bool isReviewable(const AgentReaderResponse& response) {
  return !response.dimension_graph && !response.readings.empty() && response.errors.empty();
}

}  // namespace

void runAnalysisStage(const std::shared_ptr<DrawingReaderProvider>& provider, PilotRecord& record) {
  if (record.media_type == "application/pdf") {
    throw std::runtime_error("Z23-Arev source media type is unsupported");
  }
  record.route_reason_codes = {"explicit_png_raster_input"};
  if (!provider) throw std::runtime_error("Z23-Arev PNG input requires the embedded local reader");
  record.binding_dpi = record.declared_dpi.value_or(0.0);

  ReaderRequest request;
  request.drawing_id = record.drawing_id;
  request.input_png = record.preview_path;
  request.working_directory = record.job_dir;
  AgentReaderResponse response = provider->read(request);
  if (provider->name() == "embedded-local-pilot") {
    record.reader_evidence_tree_sha256 = sha256DirectoryTree(readerEvidencePath(record));
  }
  record.route = "raster_scan_eye";

  if (!isReviewable(response)) {
    throw std::runtime_error("Z23-Arev reader did not produce a reviewable candidate set");
  }
  writePilotFile(candidatesPath(record), candidateSetJson(response).dump(2) + "\n");
  record.candidates = std::move(response);
}

}  // namespace ravo

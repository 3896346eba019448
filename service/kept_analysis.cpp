/*
 * Returns the constraint analysis kept with a job, reusing it only while its SHA-256 hex digest
 * matches the graph text. Otherwise the graph is analysed and the new result is stored on the job.
 * keepableAnalysis pairs a pipeline run's analysis with its digest and turns any failure into
 * null.
 */
#include "service/kept_analysis.h"

#include <utility>

#include "intake/reader/sha256.h"

namespace ravo {
namespace {

std::string graphTextSha256(std::string_view text) {
  Sha256Hasher hasher;
  hasher.update(text.data(), text.size());
  return hasher.finishHex();
}

}  // namespace

std::shared_ptr<const KeptGraphAnalysis> jobGraphAnalysis(const JobRecord& job,
                                                          std::string_view text,
                                                          const DimensionGraph& graph) {
  std::string digest = graphTextSha256(text);
  if (job.graph_analysis && job.graph_analysis->graph_sha256 == digest) return job.graph_analysis;
  std::shared_ptr<const KeptGraphAnalysis> made = std::make_shared<KeptGraphAnalysis>(
      KeptGraphAnalysis{std::move(digest), analyzeConstraints(graph)});
  // The job is taken by const reference, so graph_analysis must be a mutable field; the caller's
  // jobs lock guards this write.
  job.graph_analysis = made;
  return made;
}

std::shared_ptr<const KeptGraphAnalysis> keepableAnalysis(
    std::optional<AnalysedGraphText>& analysed) noexcept {
  if (!analysed) return nullptr;
  try {
    // Braced initialisation runs left to right, so the text is hashed before the analysis is moved
    // out; if hashing throws, analysed still holds its analysis.
    return std::make_shared<KeptGraphAnalysis>(
        KeptGraphAnalysis{graphTextSha256(analysed->text), std::move(analysed->analysis)});
  } catch (...) {
    return nullptr;
  }
}

}  // namespace ravo

#pragma once
// The constraint analysis of a job's graph, made once per graph content and
// kept with the job: the job worker keeps the analysis its pipeline run made,
// and the completion routes reuse it, so that answering a rejected job's
// completion state or result, or taking one of its decisions, analyses
// nothing when the graph file still holds what was analysed. A content is
// known by the SHA-256 of the graph file's bytes.
//
// Lock rules: the kept analysis is a field of the job record, guarded by the
// jobs lock like every field. jobGraphAnalysis runs under that lock (it may
// analyse while holding it, when nothing matching is kept);
// keepableAnalysis takes no lock, so that the worker hashes before it locks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "graph/dimension_graph.h"
#include "pipeline/pipeline_driver.h"
#include "service/job_record.h"

namespace ravo {

// The analysis of `graph`, read from exactly `text` at the job's graph path:
// the kept one when it was made of the same bytes, else made now and kept
// with the job. The analysis's exceptions pass through and nothing is kept.
// The caller holds the jobs lock.
std::shared_ptr<const KeptGraphAnalysis> jobGraphAnalysis(const JobRecord& job,
                                                          std::string_view text,
                                                          const DimensionGraph& graph);

// What a pipeline run analysed, ready to keep with the job; null when the run
// made no analysis, or when hashing fails (a later request then analyses
// again). Takes no lock and throws nothing, so that it fits the worker's
// failure path.
std::shared_ptr<const KeptGraphAnalysis> keepableAnalysis(
    std::optional<AnalysedGraphText>& analysed) noexcept;

}  // namespace ravo

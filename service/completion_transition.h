#pragma once
// Completion transitions: the crash-safe way one completion decision changes
// a job directory. Before any of the three files it changes is touched (the
// graph file for a rerun, the decision journal, "job_state.json"), the
// marker "completion_transition.json" is written with everything needed to
// finish: the canonical graph before the decision, the graph after it, the
// record and the complete next job state. The finisher then brings the
// three files in line with the marker in that order, each step skipped when
// a crash already did it, and removes the marker last. A marker that cannot
// be finished is refused before anything is written.
//
// Lock rules: persistCompletionTransition runs under the jobs lock held by
// the decision route; finishCompletionTransition under that lock or during
// start-up recovery, before the service's threads exist.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion_applier.h"
#include "completion/completion_record.h"
#include "completion/completion_replay.h"
#include "graph/dimension_graph.h"
#include "service/job_record.h"
#include "service/local_service.h"

namespace ravo {

// A decision whose marker could not be finished: a check that finishing
// runs refused it before the marker was written, so nothing was written.
// Its text is that check's message.
class CompletionDecisionRefused : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// What the finisher keeps of a validated job-state object.
struct JobStateSnapshot {
  std::string drawing_id;
  std::string graph_filename;
  std::string source_filename;
  bool reader_provider_input = false;
  JobStatus status = JobStatus::queued;
  bool contains_record = false;  // a record has the transition record's decision id
  std::vector<CompletionRecord> completion_records;
};

// "<directory>/completion_transition.json".
std::filesystem::path completionTransitionPath(const JobRecord& job);

// Checks a job-state object (the marker's or the durable one) against the
// transition's job id and record; std::runtime_error "Completion transition
// state ..." texts, and the strict field checks' std::invalid_argument.
JobStateSnapshot parseTransitionState(const nlohmann::json& state, std::string_view job_id,
                                      const CompletionRecord& record, bool must_contain);

// The finisher's reading of a job's journal: absent gives exists false and
// no records.
struct CompletionDecisionLog {
  bool exists = false;
  std::vector<CompletionRecord> records;
};
CompletionDecisionLog readCompletionDecisionLog(const std::filesystem::path& path,
                                                std::string_view job_id);

// The job record as a decision leaves it: the application's record
// appended, and for a rerun status queued with no duration, error or
// outputs (the traffic path and the active-jobs count stay).
JobRecord jobAfterDecision(const JobRecord& job, const CompletionApplication& application);

// Replays the application from the base graph (a mismatch is
// std::runtime_error "Completion application cannot be persisted as a
// deterministic replay"), runs every check the finisher will run against the
// marker it is about to write (a refusal is CompletionDecisionRefused),
// writes the marker and finishes the transition. `next` is the job record as
// it will be after the decision. `base_analysis` is the constraint analysis
// of the base graph, which the caller already has: the replay, the checks
// and the finishing all use it, so nothing is analysed here. (The canonical
// text writes every field of a graph exactly, so the base graph and its
// canonical text read back have the same analysis.)
void persistCompletionTransition(LocalService::Impl& service, const JobRecord& next,
                                 const DimensionGraph& base_graph,
                                 const CompletionApplication& application,
                                 const ConstraintAnalysis& base_analysis);

// The same for a caller without the analysis: the base graph is analysed
// once, first.
void persistCompletionTransition(LocalService::Impl& service, const JobRecord& next,
                                 const DimensionGraph& base_graph,
                                 const CompletionApplication& application);

// Finishes the pending transition of the job directory and removes its
// marker; throws without writing anything when a check refuses the marker.
// Its replay analyses the marker's base graph once.
void finishCompletionTransition(LocalService::Impl& service,
                                const std::filesystem::path& job_directory,
                                const std::string& job_id);

// Deletes the marker: std::runtime_error "Cannot finalize completion
// transition '<path>': <system message>", or "... because the transition
// marker was already absent".
void removeTransitionMarker(const std::filesystem::path& path);

}  // namespace ravo

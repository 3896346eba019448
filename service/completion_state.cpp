/*
 * Builds the JSON body that describes a job's completion state. It holds the job's status, its
 * decision records in order, and the URL that decisions are posted to. While a rejection waits for
 * completion decisions, it also holds the completion plan of the job's current graph.
 */
#include "service/completion_state.h"

#include <utility>

#include "completion/completion_planner.h"
#include "completion/completion_record.h"
#include "graph/graph_reader.h"
#include "service/kept_analysis.h"

namespace ravo {

nlohmann::ordered_json completionStateJson(const JobRecord& job) {
  // Example: a job rejected with "conflicting_constraints" gets a plan, while a queued job, or one
  // rejected with any other code, keeps a null plan.
  const bool awaits_completion =
      job.status == JobStatus::rejected &&
      (job.error_code == "underconstrained_sketch" || job.error_code == "conflicting_constraints");
  nlohmann::ordered_json plan = nullptr;
  if (awaits_completion) {
    const DimensionGraphFile file = readDimensionGraphFileWithText(job.graph_path);
    plan = completionPlanJson(buildCompletionPlanFromAnalysis(
        file.graph, jobGraphAnalysis(job, file.text, file.graph)->analysis));
  }
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const CompletionRecord& record : job.completion_records) {
    records.push_back(completionRecordToJson(record));
  }

  nlohmann::ordered_json state;
  state["schema_version"] = "m19-completion-state-v1";
  state["job_id"] = job.job_id;
  state["status"] = jobStatusName(job.status);
  state["plan"] = std::move(plan);
  state["records"] = std::move(records);
  state["decision_url"] = "/api/jobs/" + job.job_id + "/completion";
  return state;
}

}  // namespace ravo

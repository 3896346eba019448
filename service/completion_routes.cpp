/*
 * Serves a job's completion state and applies one completion decision to it.
 * handleCompletionDecision parses and checks the body on its own, then takes jobs_mutex and hands
 * off to decideUnderLock. Under the lock, decideUnderLock checks for a pending transition marker,
 * the job's status and duplicate decision ids, then builds a plan from the job's kept graph
 * analysis, checks the decision against the chosen proposal, applies it and persists the
 * transition. Only after that does it replace the job record and perhaps requeue the job.
 * std::invalid_argument maps to a 400 answer and other exceptions to a 500, and the condition
 * variable is notified only after the lock is released.
 */
#include "service/completion_routes.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>

#include "completion/completion_applier.h"
#include "completion/completion_planner.h"
#include "graph/graph_reader.h"
#include "graph/json_checks.h"
#include "graph/json_text.h"
#include "service/completion_state.h"
#include "service/completion_transition.h"
#include "service/job_persistence.h"
#include "service/kept_analysis.h"
#include "service/local_service_impl.h"

namespace ravo {
namespace {

constexpr std::string_view kContext = "completion decision";

[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

HttpResponse jobNotFound() {
  return makeErrorResponse(404, "Not Found", "job_not_found", "Local job was not found");
}

// A 400 answer that carries the exception's own text as its message.
HttpResponse badDecision(const std::exception& error) {
  return makeErrorResponse(400, "Bad Request", "invalid_completion_decision", error.what());
}

HttpResponse serverError(std::string code, const std::exception& error) {
  return makeErrorResponse(500, "Internal Server Error", std::move(code), error.what());
}

// The full set of accepted keys; any other key in the body is refused before any field is read.
bool isRequestKey(std::string_view key) {
  return key == "schema_version" || key == "decision_id" || key == "action" ||
         key == "proposal_id" || key == "selected_entity_id" || key == "value" ||
         key == "selected_constraint_id";
}

// These messages spell out 16 and 1000000 as text, so a change of the limits does not reach them.
nlohmann::json parseDecisionBody(std::string_view body) {
  return parseLimitedJsonText(body, {"Completion decision is nested deeper than 16 levels",
                                     "Completion decision has more than 1000000 values", ""});
}

// The request's own rules, in their order; every refusal is
// std::invalid_argument.
CompletionDecision parseDecision(std::string_view text) {
  const nlohmann::json body = parseDecisionBody(text);
  // The object test comes first and short-circuits, so a non-object body never reaches the field
  // reads.
  if (!body.is_object() ||
      requireNonEmptyString(body, "schema_version", kContext) != "m19-completion-decision-v1") {
    refuse("Completion decision schema is invalid");
  }
  for (const auto& item : body.items()) {
    if (!isRequestKey(item.key())) {
      refuse("Completion decision contains unknown field '" + item.key() + "'");
    }
  }

  CompletionDecision decision;
  decision.decision_id = requireNonEmptyString(body, "decision_id", kContext);
  if (!isSafeIdentifier(decision.decision_id)) refuse("Completion decision_id is unsafe");
  decision.action = parseCompletionAction(requireNonEmptyString(body, "action", kContext));
  decision.proposal_id = requireNonEmptyString(body, "proposal_id", kContext);
  if (!isSafeIdentifier(decision.proposal_id)) refuse("Completion proposal_id is unsafe");

  // The key must be present and be a string, but the string may be empty; an empty id means "no
  // target" to the action rules below.
  const auto entity = body.find("selected_entity_id");
  if (entity == body.end() || !entity->is_string()) {
    refuse("Completion selected_entity_id must be a string");
  }
  decision.selected_entity_id = entity->get<std::string>();

  // The key is required even when its value is null; any JSON number, integer or not, is read as a
  // double.
  const auto value = body.find("value");
  if (value == body.end()) refuse("Completion decision must include value or null");
  if (value->is_number()) {
    decision.value = value->get<double>();
  } else if (!value->is_null()) {
    refuse("Completion value must be numeric or null");
  }

  // Absent and null both leave the selection unset.
  const auto selection = body.find("selected_constraint_id");
  if (selection != body.end() && !selection->is_null()) {
    if (!selection->is_string())
      refuse("Completion selected_constraint_id must be a string or null");
    decision.selected_constraint_id = selection->get<std::string>();
    if (!isSafeIdentifier(*decision.selected_constraint_id)) {
      refuse("Completion selected_constraint_id is unsafe");
    }
  }

  // Cross-field rules for each action. For example, a reject carrying the value 3 is refused here,
  // and a user value must name an entity and no constraint.
  switch (decision.action) {
    case CompletionAction::reject_suggestion:
    case CompletionAction::leave_missing:
      if (!decision.selected_entity_id.empty() || decision.value ||
          decision.selected_constraint_id) {
        refuse("Reject and leave-missing decisions cannot carry a target or value");
      }
      break;
    case CompletionAction::user_value:
      if (decision.selected_entity_id.empty() || decision.selected_constraint_id) {
        refuse("User completion requires a selected edge");
      }
      break;
    case CompletionAction::accept_suggestion:
      if (decision.value) refuse("Suggestion acceptance cannot override its value");
      break;
  }
  return decision;
}

// The references of the decision to the current proposal, checked before
// the applier repeats the rules it depends on.
void checkAgainstProposal(const CompletionDecision& decision, const CompletionProposal& proposal) {
  // Any kind other than missing_dimension is treated as a conflict proposal by the checks below.
  const bool missing = proposal.kind == CompletionProposalKind::missing_dimension;
  if (decision.action == CompletionAction::user_value) {
    if (!missing || proposal.entity_id != decision.selected_entity_id) {
      refuse("User completion must target the selected named missing dimension");
    }
  } else if (decision.action == CompletionAction::accept_suggestion) {
    // An empty entity id is allowed on acceptance; only a named one must match the proposal.
    if (!decision.selected_entity_id.empty() && decision.selected_entity_id != proposal.entity_id) {
      refuse("Selected edge does not match the completion proposal");
    }
    if (missing && decision.selected_constraint_id) {
      refuse("Missing-dimension acceptance cannot carry a conflict selection");
    }
    if (!missing && !decision.selected_constraint_id) {
      refuse("Conflict acceptance requires an explicit constraint selection");
    }
    // The selection holds a value here, because the check above refused a conflict acceptance
    // without one.
    if (!missing) {
      const auto& ids = proposal.conflicting_constraint_ids;
      if (std::find(ids.begin(), ids.end(), *decision.selected_constraint_id) == ids.end()) {
        refuse("Selected constraint does not belong to the conflict proposal");
      }
    }
  }
}

// Only rejected jobs whose error code is one of these two accept decisions.
bool awaitsDecisions(const JobRecord& job) {
  return job.status == JobStatus::rejected && (job.error_code == "underconstrained_sketch" ||
                                               job.error_code == "conflicting_constraints");
}

// The decision's steps under the jobs lock, held by the caller. `queued` is
// set once the job is back in the job queue.
HttpResponse decideUnderLock(LocalService::Impl& service, const std::shared_ptr<JobRecord>& job,
                             const CompletionDecision& decision, bool& queued) {
  try {
    std::error_code inspect_error;
    // The error_code overload reports failure without throwing; the failure then becomes a
    // runtime_error and a 500 answer, not a refusal.
    const bool pending = std::filesystem::exists(completionTransitionPath(*job), inspect_error);
    if (inspect_error) {
      throw std::runtime_error("Cannot inspect pending completion transition: " +
                               inspect_error.message());
    }
    if (pending) {
      throw std::runtime_error(
          "Pending completion transition must be recovered before another decision");
    }
    if (!awaitsDecisions(*job)) {
      refuse("Completion decisions require a named incomplete or conflicting job");
    }
    // A decision id may be used at most once across all of the job's recorded decisions.
    for (const CompletionRecord& record : job->completion_records) {
      if (record.decision_id == decision.decision_id) {
        refuse("Completion decision_id is duplicated");
      }
    }
    // One analysis of the graph serves the plan, the applier, the replay,
    // the checks before the marker and the finishing; it is the job's kept
    // one unless the graph file changed since it was made.
    const DimensionGraphFile file = readDimensionGraphFileWithText(job->graph_path);
    const DimensionGraph& graph = file.graph;
    const std::shared_ptr<const KeptGraphAnalysis> kept = jobGraphAnalysis(*job, file.text, graph);
    const CompletionPlan plan = buildCompletionPlanFromAnalysis(graph, kept->analysis);
    checkAgainstProposal(decision, findCompletionProposal(plan, decision.proposal_id));
    const CompletionApplication application =
        applyCompletionDecision(graph, kept->analysis, plan, decision);

    // next is built apart from the job, so the shared record keeps its old state unless
    // persistence succeeds.
    JobRecord next = jobAfterDecision(*job, application);
    try {
      persistCompletionTransition(service, next, graph, application, kept->analysis);
    } catch (const CompletionDecisionRefused& error) {
      return badDecision(error);
    } catch (const std::exception& error) {
      // The job record stays as it was; a marker already written blocks
      // further decisions and is finished at the next start.
      return serverError("completion_storage_failed", error);
    }

    *job = std::move(next);
    // The job is pushed while the lock is still held; the caller wakes a worker only after
    // releasing it.
    if (application.rerun) {
      service.job_queue.push_back(job);
      queued = true;
    }
    nlohmann::ordered_json state = completionStateJson(*job);
    state["rerun_started"] = application.rerun;
    // A decision that starts a rerun answers 202 Accepted; one that does not answers 200 OK. The
    // state carries rerun_started either way.
    return application.rerun ? makeJsonResponse(202, "Accepted", state)
                             : makeJsonResponse(200, "OK", state);
  } catch (const std::invalid_argument& error) {
    return badDecision(error);
  } catch (const std::exception& error) {
    return serverError("completion_state_failed", error);
  }
}

}  // namespace

HttpResponse handleGetCompletion(LocalService::Impl& service, std::string_view job_id) {
  const std::shared_ptr<JobRecord> job = findJob(service, job_id);
  if (!job) return jobNotFound();
  try {
    // The lock keeps a concurrent decision from changing the job while its state is turned into
    // JSON.
    std::lock_guard lock(service.jobs_mutex);
    return makeJsonResponse(200, "OK", completionStateJson(*job));
  } catch (const std::exception& error) {
    return serverError("completion_state_failed", error);
  }
}

HttpResponse handleCompletionDecision(LocalService::Impl& service, std::string_view job_id,
                                      std::string_view body) {
  const std::shared_ptr<JobRecord> job = findJob(service, job_id);
  if (!job) return jobNotFound();
  CompletionDecision decision;
  // Parsing happens before the lock is taken, so a large or malformed body never holds jobs_mutex.
  try {
    decision = parseDecision(body);
  } catch (const std::exception& error) {
    return badDecision(error);
  }

  bool queued = false;
  HttpResponse response;
  {
    // The lock covers every step from the marker check to the queue push, so two decisions on one
    // job run one after the other.
    std::lock_guard lock(service.jobs_mutex);
    response = decideUnderLock(service, job, decision, queued);
  }
  // Woken even when the body could not be built: the job is queued.
  if (queued) service.jobs_cv.notify_one();
  return response;
}

}  // namespace ravo

/*
 * Persists one completion decision through a marker file and then finishes it.
 * persistCompletionTransition builds the marker from the canonical base graph, the replayed graph,
 * the record and the next job state, and runs checkTransition on its own serialized text before
 * writing it. finishTransition reads the marker back. checkTransition then compares the marker
 * with the durable state, the durable graph and the journal to decide which writes are still owed.
 * writeTransition performs only those, in a fixed order, so that after a crash the same checks
 * recognise which steps were already done.
 */
#include "service/completion_transition.h"

#include <array>
#include <cmath>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "completion/completion_journal.h"
#include "completion/completion_replay.h"
#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "graph/json_checks.h"
#include "pipeline/constraint_analysis.h"
#include "service/job_submission.h"
#include "service/service_files.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

// The marker format name; checkMarkerShape refuses any other value.
constexpr std::string_view kMarkerSchema = "m19-completion-transition-v1";
// The decision journal file in the job directory, appended to by writeTransition.
constexpr std::string_view kJournalName = "completion_decisions.jsonl";

// The exact key set of a job-state object: parseTransitionState requires each of these 10 keys and
// refuses any other.
constexpr std::array<std::string_view, 10> kStateKeys{
    "schema_version",        "job_id", "drawing_id",  "graph_filename", "source_filename",
    "reader_provider_input", "status", "duration_ms", "error",          "completion_records"};

// The exact key set of a marker: checkMarkerShape requires all six to be present and refuses any
// other.
constexpr std::array<std::string_view, 6> kMarkerKeys{"schema_version", "job_id", "base_graph",
                                                      "graph",          "record", "state"};

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// True when every key of the object is one of `keys`; keys that are missing are not detected here.
// Each key is found by a linear scan over the N names.
template <std::size_t N>
bool hasOnlyKeys(const nlohmann::json& object, const std::array<std::string_view, N>& keys) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (std::string_view key : keys) known = known || item.key() == key;
    if (!known) return false;
  }
  return true;
}

// Strict parse of a stored file: a parse error throws, because allow_exceptions is true, and
// comments are not accepted.
nlohmann::json readStoredJson(const fs::path& path) {
  return nlohmann::json::parse(readServiceFile(path), nullptr, true, false);
}

// The stored layout, with two-space indentation and a trailing newline, is the same as the
// marker's text.
std::string textOf(const nlohmann::json& document) { return document.dump(2) + "\n"; }

// What finishing a marker still has to write, decided by checks alone.
struct PendingTransition {
  // The decision being finished, parsed from the marker's "record".
  CompletionRecord record;
  nlohmann::json state;                   // the marker's "state", keys sorted
  std::string graph_filename;             // the same in the marker and on disk
  bool state_written = false;             // the durable state already holds the record
  std::optional<std::string> graph_text;  // the graph file still to be replaced
  // Set when journalHoldsRecord finds that the journal lacks the record's line.
  bool append_journal = false;
};

// Only presence and top-level types are checked here; the contents of "graph" and "record" are
// checked in checkTransition. A marker for another job id is refused.
void checkMarkerShape(const nlohmann::json& marker, std::string_view job_id) {
  constexpr std::string_view kContext = "completion transition";
  if (!marker.is_object()) fail("Completion transition is invalid");
  if (requireNonEmptyString(marker, "schema_version", kContext) != kMarkerSchema ||
      requireNonEmptyString(marker, "job_id", kContext) != job_id || !marker.contains("state") ||
      !marker["state"].is_object() || !marker.contains("base_graph") ||
      !marker["base_graph"].is_string() || !marker.contains("graph") ||
      !marker.contains("record")) {
    fail("Completion transition is invalid");
  }
  if (!hasOnlyKeys(marker, kMarkerKeys)) fail("Completion transition has an unknown field");
}

// Whether the journal already holds the transition's line (false: it must
// be appended); refuses a journal that fits neither.
bool journalHoldsRecord(const CompletionDecisionLog& journal, const JobStateSnapshot& durable,
                        const JobStateSnapshot& marked, const CompletionRecord& record) {
  // The cases, in order. First, the journal already equals the marked history, so nothing is
  // appended. Second, the journal is absent or empty while the durable history is empty or holds
  // just this record. Third, the durable state predates the record and the journal matches it.
  // Example: with durable [A] and marked [A,B], journal [A] appends B, journal [A,B] appends
  // nothing, and journal [B] is refused.
  if (completionRecordsEqual(journal.records, marked.completion_records)) return true;
  const bool only_record_durable =
      durable.completion_records.empty() ||
      (durable.completion_records.size() == 1 &&
       completionRecordEqual(durable.completion_records.front(), record));
  if ((!journal.exists || journal.records.empty()) && only_record_durable) return false;
  if (!durable.contains_record &&
      completionRecordsEqual(journal.records, durable.completion_records)) {
    return false;
  }
  // An absent journal reaches this line only when the durable history holds records other than
  // this one.
  if (!journal.exists) fail("Completion decision log omits durable history");
  fail("Completion decision log diverges from durable completion history");
}

// Every check of finishing, in its order; reads files but writes none. The
// replay takes the analysis from `known` when it holds the marker's base
// text.
PendingTransition checkTransition(const nlohmann::json& marker, const fs::path& directory,
                                  const std::string& job_id, const AnalysedText& known) {
  checkMarkerShape(marker, job_id);
  PendingTransition pending;
  // parseCompletionRecord checks the record's own fields; the marked state must then contain an
  // equal record, since must_contain is true.
  pending.record = parseCompletionRecord(marker["record"]);
  pending.state = marker["state"];
  const JobStateSnapshot marked = parseTransitionState(pending.state, job_id, pending.record, true);

  const std::string& base_text = marker["base_graph"].get_ref<const std::string&>();
  if (base_text.empty()) fail("Completion transition base graph is empty");
  const nlohmann::json& graph = marker["graph"];
  if (!graph.is_null() && !graph.is_string()) fail("Completion transition graph is invalid");

  // The replay re-applies the record to the base text. The marker's graph and status must agree
  // with the replay's graph and rerun flag.
  const CompletionApplication replay = verifyTransitionReplay(base_text, pending.record, known);
  const std::string replay_text = dimensionGraphToJson(replay.graph);
  // A decision that does not approve a rerun keeps the job rejected and leaves the graph file
  // alone, so the marker carries no graph.
  if (!replay.rerun) {
    if (!graph.is_null() || marked.status != JobStatus::rejected) {
      fail("Completion transition non-rerun record has incoherent graph or state");
    }
  } else {
    // An approved decision must queue the job afresh, with duration 0 and no error, just as
    // jobAfterDecision sets them.
    if (!graph.is_string() || marked.status != JobStatus::queued ||
        pending.state["duration_ms"] != 0 || !pending.state["error"].is_null()) {
      fail("Completion transition approved record has incoherent graph or state");
    }
    if (graph.get_ref<const std::string&>() != replay_text) {
      fail("Completion transition graph is not the deterministic replay result");
    }
    verifyCompletionGraph(graph.get_ref<const std::string&>(), pending.record,
                          "completion transition graph");
  }

  const nlohmann::json durable_state = readStoredJson(directory / "job_state.json");
  const JobStateSnapshot durable =
      parseTransitionState(durable_state, job_id, pending.record, false);
  // The transition may change status, duration, error and records, but never the names that locate
  // the job's files.
  if (durable.drawing_id != marked.drawing_id || durable.graph_filename != marked.graph_filename ||
      durable.source_filename != marked.source_filename ||
      durable.reader_provider_input != marked.reader_provider_input) {
    fail("Completion transition changes immutable job metadata");
  }
  // If the durable state already holds the record, the state step ran before a crash and both
  // histories must match exactly. Otherwise the marked history must be the durable one plus
  // exactly this record.
  if (durable.contains_record) {
    if (!completionRecordsEqual(durable.completion_records, marked.completion_records)) {
      fail("Completion transition changes durable completion history");
    }
  } else {
    std::vector<CompletionRecord> appended = durable.completion_records;
    appended.push_back(pending.record);
    if (!completionRecordsEqual(appended, marked.completion_records)) {
      fail("Completion transition does not append exactly one completion record");
    }
  }
  if (!replay.rerun && (durable.status != JobStatus::rejected ||
                        durable_state["duration_ms"] != pending.state["duration_ms"] ||
                        durable_state["error"] != pending.state["error"])) {
    fail("Completion transition changes rejected state metadata");
  }

  pending.graph_filename = durable.graph_filename;
  // The durable graph is parsed and rewritten canonically, so it compares by content with the base
  // and replay texts, which are canonical as well.
  const std::string durable_text = dimensionGraphToJson(parseDimensionGraph(
      readServiceFile(directory / durable.graph_filename), "durable completion graph"));

  const CompletionDecisionLog journal = readCompletionDecisionLog(directory / kJournalName, job_id);
  pending.append_journal = !journalHoldsRecord(journal, durable, marked, pending.record);

  // When the state is already written, the graph step came before it, so the durable graph must
  // already be the replay result and only the journal can remain.
  if (durable.contains_record) {
    if (durable_text != replay_text) fail("Completion transition does not match the durable graph");
    pending.state_written = true;
    return pending;
  }
  if (durable.status != JobStatus::rejected) {
    fail("Completion transition cannot replace a durable non-rejected state");
  }
  if (!replay.rerun && durable_text != base_text) {
    fail("Completion transition non-rerun durable graph differs from its base");
  }
  // For a rerun the graph file is either untouched (it equals the base) or already replaced (it
  // equals the replay); any other content is refused.
  if (replay.rerun && durable_text != base_text && durable_text != replay_text) {
    fail("Completion transition durable graph is neither its base nor replay result");
  }
  // A graph still equal to the base means the graph step is owed. A graph equal to the replay
  // means a crash came after that step, so it is skipped.
  if (replay.rerun && durable_text == base_text) pending.graph_text = replay_text;
  return pending;
}

// The writes in their fixed order: graph, journal, state, marker removal.
void writeTransition(const PendingTransition& pending, const fs::path& directory,
                     const std::string& job_id) {
  // The order is graph, then journal, then state. After a crash between any two steps, the next
  // checkTransition reads the earlier writes back, accepts the directory and completes the
  // remaining steps.
  if (pending.graph_text) {
    replaceFileAtomically(directory / pending.graph_filename, *pending.graph_text);
  }
  if (pending.append_journal) {
    appendCompletionDecision(directory / kJournalName, job_id, pending.record);
  }
  if (!pending.state_written) {
    replaceFileAtomically(directory / "job_state.json", textOf(pending.state));
  }
  // The marker goes last, so until every write is done a restart still finds it. A marker that is
  // already gone is an error.
  removeTransitionMarker(directory / "completion_transition.json");
}

void finishTransition(const fs::path& job_directory, const std::string& job_id,
                      const AnalysedText& known) {
  // Every check runs before the first write, so a refused marker leaves every file as it was.
  const nlohmann::json marker = readStoredJson(job_directory / "completion_transition.json");
  writeTransition(checkTransition(marker, job_directory, job_id, known), job_directory, job_id);
}

}  // namespace

fs::path completionTransitionPath(const JobRecord& job) {
  return job.directory / "completion_transition.json";
}

JobStateSnapshot parseTransitionState(const nlohmann::json& state, std::string_view job_id,
                                      const CompletionRecord& record, bool must_contain) {
  constexpr std::string_view kContext = "completion transition state";
  if (!state.is_object()) fail("Completion transition state is not an object");
  // All 10 keys must be present and no other key is allowed; "error" may be null but not missing.
  for (std::string_view key : kStateKeys) {
    if (!state.contains(key)) fail("Completion transition state is incomplete");
  }
  if (!hasOnlyKeys(state, kStateKeys)) fail("Completion transition state has an unknown field");
  if (requireNonEmptyString(state, "schema_version", kContext) != "ravo-local-job-state-v1" ||
      requireNonEmptyString(state, "job_id", kContext) != job_id) {
    fail("Completion transition state has an invalid identity");
  }

  JobStateSnapshot snapshot;
  snapshot.drawing_id = requireNonEmptyString(state, "drawing_id", kContext);
  snapshot.graph_filename = requireNonEmptyString(state, "graph_filename", kContext);
  snapshot.source_filename = requireNonEmptyString(state, "source_filename", kContext);
  // The rule that admitted the names at submission, reserved file names
  // of the job directory included.
  if (!isSafeIdentifier(snapshot.drawing_id) ||
      !isClientFileName(snapshot.graph_filename, ".json") ||
      !isClientFileName(snapshot.source_filename, ".png")) {
    fail("Completion transition state has unsafe metadata");
  }
  if (!state["reader_provider_input"].is_boolean()) {
    fail("Completion transition state has an invalid reader flag");
  }
  snapshot.reader_provider_input = state["reader_provider_input"].get<bool>();
  const nlohmann::json& duration = state["duration_ms"];
  // The duration must be a finite number of at least 0; an integer 0 passes as 0.0.
  if (!duration.is_number() || !std::isfinite(duration.get<double>()) ||
      duration.get<double>() < 0.0) {
    fail("Completion transition state has an invalid duration");
  }
  snapshot.status = parseJobStatus(requireNonEmptyString(state, "status", kContext));
  const nlohmann::json& error = state["error"];
  // A rejected state must carry an error object with a non-empty code and message, and every other
  // status must have a null error.
  if (snapshot.status == JobStatus::rejected) {
    if (!error.is_object()) fail("Completion transition rejected state has no error");
    requireNonEmptyString(error, "code", "completion transition error");
    requireNonEmptyString(error, "message", "completion transition error");
  } else if (!error.is_null()) {
    fail("Completion transition non-rejected state has an error");
  }

  const nlohmann::json& records = state["completion_records"];
  if (!records.is_array()) fail("Completion transition state has invalid records");
  // Decision ids are unique within a history, so at most one record can match the transition's id.
  std::set<std::string> seen;
  for (const nlohmann::json& element : records) {
    CompletionRecord parsed = parseCompletionRecord(element);
    if (!seen.insert(parsed.decision_id).second) {
      fail("Completion transition state has duplicate decision ids");
    }
    // A record that shares the transition's id but differs in any field is refused, never treated
    // as a different decision.
    if (parsed.decision_id == record.decision_id) {
      if (!completionRecordEqual(parsed, record)) {
        fail("Completion transition state record differs from its journal record");
      }
      snapshot.contains_record = true;
    }
    snapshot.completion_records.push_back(std::move(parsed));
  }
  // The marked state must hold the record; the durable one may not hold it yet, so must_contain is
  // false for it.
  if (must_contain && !snapshot.contains_record) {
    fail("Completion transition state omits its decision record");
  }
  return snapshot;
}

CompletionDecisionLog readCompletionDecisionLog(const fs::path& path, std::string_view job_id) {
  CompletionDecisionLog log;
  // An absent journal is not an error here; journalHoldsRecord decides whether that is acceptable.
  log.exists = completionDecisionLogExists(path);
  if (log.exists) log.records = parseCompletionDecisionLog(readServiceFile(path), job_id);
  return log;
}

JobRecord jobAfterDecision(const JobRecord& job, const CompletionApplication& application) {
  // Example: a rejected job with records [A] and an approving application B becomes queued, with
  // duration 0, no error or outputs, and records [A,B]. A non-approving B only appends its record.
  JobRecord next = job;
  next.completion_records.push_back(application.record);
  if (application.rerun) {
    next.status = JobStatus::queued;
    next.duration_ms = 0.0;
    next.error_code.clear();
    next.error_message.clear();
    next.outputs.reset();
  }
  return next;
}

void persistCompletionTransition(LocalService::Impl& /*service*/, const JobRecord& next,
                                 const DimensionGraph& base_graph,
                                 const CompletionApplication& application,
                                 const ConstraintAnalysis& base_analysis) {
  // The marker stores this canonical text of the base graph, and both the replay and the finisher
  // start from it.
  const std::string base_text = dimensionGraphToJson(base_graph);
  const AnalysedText known{base_text, &base_analysis};
  const CompletionApplication replay = verifyTransitionReplay(base_text, application.record, known);
  const std::string replay_text = dimensionGraphToJson(replay.graph);
  // The replay from the canonical text must reproduce the caller's application, both its rerun
  // flag and its graph, or the marker could not later be finished the same way.
  if (replay.rerun != application.rerun || replay_text != dimensionGraphToJson(application.graph)) {
    fail("Completion application cannot be persisted as a deterministic replay");
  }

  nlohmann::ordered_json marker;
  marker["schema_version"] = kMarkerSchema;
  marker["job_id"] = next.job_id;
  marker["base_graph"] = base_text;
  if (replay.rerun) {
    marker["graph"] = replay_text;
  } else {
    marker["graph"] = nullptr;
  }
  marker["record"] = completionRecordToJson(application.record);
  marker["state"] = jobStateToJson(next);
  // The marker text is built in full before the check, so the check sees exactly the bytes that
  // will be written.
  const std::string text = marker.dump(2) + "\n";

  // A marker on disk blocks every further decision and the next start until
  // it is finished, so one that finishing would refuse is never written.
  try {
    // The check parses the text as the finisher will and runs it against the current durable
    // files. Any failure becomes CompletionDecisionRefused before the marker exists.
    checkTransition(nlohmann::json::parse(text), next.directory, next.job_id, known);
  } catch (const std::exception& error) {
    throw CompletionDecisionRefused(error.what());
  }
  replaceFileAtomically(completionTransitionPath(next), text);
  // The transition is finished straight after the marker is written. If it stops partway, the
  // marker stays behind for finishCompletionTransition to complete.
  finishTransition(next.directory, next.job_id, known);
}

void persistCompletionTransition(LocalService::Impl& service, const JobRecord& next,
                                 const DimensionGraph& base_graph,
                                 const CompletionApplication& application) {
  // The analysis is made once here and shared by the replay, the check and the finish.
  persistCompletionTransition(service, next, base_graph, application,
                              analyzeConstraints(base_graph));
}

void finishCompletionTransition(LocalService::Impl& /*service*/, const fs::path& job_directory,
                                const std::string& job_id) {
  // No known analysis is passed, so the replay analyses the marker's base graph itself.
  finishTransition(job_directory, job_id, {});
}

void removeTransitionMarker(const fs::path& path) {
  std::error_code error;
  // fs::remove returns false both for a missing file (no error) and on failure (error set). Both
  // are refused, because a finished transition must end with its marker removed.
  if (fs::remove(path, error)) return;
  std::string text = "Cannot finalize completion transition '" + path.string() + "'";
  if (error) {
    text += ": " + error.message();
  } else {
    text += " because the transition marker was already absent";
  }
  throw std::runtime_error(text);
}

}  // namespace ravo

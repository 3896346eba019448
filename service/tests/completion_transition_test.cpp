// Completion transitions on job directories built by the test: the marker
// and the three files a decision changes, a crash at each point of the file
// order finished to the bytes of an uninterrupted twin, the checks that
// refuse a marker without writing anything, and the job-state check.

#include "service/completion_transition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "completion/completion_planner.h"
#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "pipeline/constraint_analysis.h"
#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using ravo::test_support::thrownMessage;
using test_support::directoryBytes;
using test_support::loopbackConfig;
using test_support::pngSignature;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::writeFileBytes;
using Files = std::map<std::string, std::string>;

// Source copies of the example graphs that each test job is seeded from.
const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";
// Every job built here shares this id; jobs are kept apart only by their directories.
const std::string kJob = "job-00000001";

// Builds a decision with fields in declaration order: decision id, action, proposal id, entity,
// value and selection. Unused trailing ones default to empty.
CompletionDecision decision(const std::string& id, CompletionAction action,
                            const std::string& proposal, const std::string& entity = "",
                            std::optional<double> value = std::nullopt,
                            std::optional<std::string> selection = std::nullopt) {
  return {id, action, proposal, entity, value, std::move(selection)};
}

// Round-trips through nlohmann::json, whose objects keep keys sorted, so the result has keys
// ascending at every level, the form the state file is written in.
nlohmann::json sortedState(const JobRecord& job) {
  return nlohmann::json::parse(jobStateToJson(job).dump());
}

class Transition : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh service per test with its jobs root inside the test's scratch directory; transitions
    // are persisted and finished through it.
    service_ = std::make_unique<LocalService::Impl>(loopbackConfig(scratch_.path() / "jobs"));
  }

  // A job directory as the worker leaves a rejected job: the client's graph
  // as received (sorted keys, not canonical), its source and its state.
  JobRecord rejectedJob(const std::string& name, const std::string& example,
                        const std::string& error_code) {
    JobRecord job;
    job.job_id = kJob;
    job.drawing_id = "drawing-1";
    job.graph_filename = "part.json";
    job.source_filename = "drawing.png";
    job.directory = scratch_.path() / name / kJob;
    job.graph_path = job.directory / job.graph_filename;
    job.source_path = job.directory / job.source_filename;
    job.status = JobStatus::rejected;
    job.error_code = error_code;
    job.error_message = "rejected by the analysis";
    job.duration_ms = 12.5;
    // Each job gets its own directory under the scratch root, so twins and edited copies never
    // share files.
    fs::create_directories(job.directory);
    const nlohmann::json graph = nlohmann::json::parse(readFileBytes(kExamples / example));
    // Reparsed and dumped compactly with sorted keys, so the bytes differ from the canonical
    // writer's; an approval must replace them with canonical bytes.
    writeFileBytes(job.graph_path, graph.dump());
    writeFileBytes(job.source_path, pngSignature());
    // The state is written indented with a trailing newline, the same form the transition writes.
    writeFileBytes(job.directory / "job_state.json", jobStateToJson(job).dump(2) + "\n");
    return job;
  }
  JobRecord underconstrained(const std::string& name) {
    return rejectedJob(name, "underconstrained.json", "underconstrained_sketch");
  }

  // The decision route's steps from reading the graph to persisting; returns
  // the job as it is after the decision.
  JobRecord decide(const JobRecord& job, const CompletionDecision& d) {
    // Follows the route's order: read, plan, apply, derive the next job, then persist. Persist
    // gets no analysis here, so it analyses the base graph itself.
    const DimensionGraph graph = readDimensionGraphFile(job.graph_path);
    const CompletionPlan plan = buildCompletionPlan(graph);
    const CompletionApplication application = applyCompletionDecision(graph, plan, d);
    const JobRecord next = jobAfterDecision(job, application);
    // Throws if a write fails, leaving on disk whatever the write order had reached; the crash
    // tests rely on this.
    persistCompletionTransition(*service_, next, graph, application);
    return next;
  }

  void finish(const JobRecord& job) {
    // Completes a transition from the marker left in the job directory.
    finishCompletionTransition(*service_, job.directory, job.job_id);
  }

  // Declared before service_, so the scratch directory exists when SetUp builds the service and is
  // deleted only after the service is destroyed.
  TempDir scratch_{"ravo-completion-transition"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST_F(Transition, DeclinedProposalAppendsTheRecordAndLeavesTheGraph) {
  const JobRecord job = underconstrained("a");
  const std::string graph_before = readFileBytes(job.graph_path);
  const JobRecord next = decide(job, decision("d-1", CompletionAction::leave_missing, "missing-2"));

  // A declined proposal leaves the graph file byte for byte, even though it is not in canonical
  // form.
  EXPECT_EQ(readFileBytes(job.graph_path), graph_before);
  // The marker is removed once the transition completes.
  EXPECT_FALSE(fs::exists(completionTransitionPath(job)));
  // Written from the marker's parsed state: keys ascending at every level.
  EXPECT_EQ(readFileBytes(job.directory / "job_state.json"), sortedState(next).dump(2) + "\n");
  EXPECT_EQ(sortedState(next)["status"], "rejected");
  // A declined proposal keeps the rejected job's duration.
  EXPECT_EQ(sortedState(next)["duration_ms"], 12.5);
  // The journal gets one compact line per decision holding schema version, job id and the new
  // record, ending in a newline.
  EXPECT_EQ(readFileBytes(job.directory / "completion_decisions.jsonl"),
            R"({"schema_version":"m19-completion-decision-v1","job_id":"job-00000001","record":)" +
                completionRecordToJson(next.completion_records.back()).dump() + "}\n");
}

TEST_F(Transition, ApprovedValueWritesTheCanonicalGraphAndAQueuedState) {
  const JobRecord job = underconstrained("a");
  const JobRecord next =
      decide(job, decision("d-1", CompletionAction::user_value, "missing-2", "L3", 120.0));

  // The expected graph is the example plus one constraint appended last. Its id is completion_
  // followed by the decision id, and it is a distance on L3 of 120 with confidence 1.
  DimensionGraph expected = readDimensionGraphFile(kExamples / "underconstrained.json");
  GraphConstraint added;
  added.id = "completion_d-1";
  added.type = ConstraintType::distance;
  added.entity_ids = {"L3"};
  added.value = 120.0;
  added.confidence = 1.0;
  expected.constraints.push_back(added);
  // Compared with the canonical writer's bytes, not the sorted-key bytes the job started with.
  EXPECT_EQ(readFileBytes(job.graph_path), dimensionGraphToJson(expected));

  const nlohmann::json state =
      nlohmann::json::parse(readFileBytes(job.directory / "job_state.json"));
  // An approval moves the job back to queued and clears its error.
  EXPECT_EQ(state["status"], "queued");
  EXPECT_EQ(state["error"], nullptr);
  EXPECT_EQ(readFileBytes(job.directory / "job_state.json"), sortedState(next).dump(2) + "\n");
  // The duration is reset and written as 0.0 in the two-space indented form.
  EXPECT_NE(readFileBytes(job.directory / "job_state.json").find("\"duration_ms\": 0.0"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(completionTransitionPath(job)));
}

// An application that its own record does not replay to (a changed graph or
// rerun flag) is refused before the marker is written.
TEST_F(Transition, ApplicationThatIsNotItsRecordsReplayWritesNothing) {
  struct Row {
    const char* label;
    CompletionDecision decision;
    std::function<void(CompletionApplication&)> edit;
  };
  // Copies the graph's last constraint under a new id, so the graph stays well formed but is no
  // longer what the record replays to.
  const auto addConstraint = [](CompletionApplication& a) {
    GraphConstraint extra = a.graph.constraints.back();
    extra.id = "extra";
    a.graph.constraints.push_back(extra);
  };
  const std::vector<Row> rows = {
      {"a constraint added to the approved graph",
       decision("d-1", CompletionAction::user_value, "missing-2", "L3", 120.0), addConstraint},
      {"a constraint added to the declined graph",
       decision("d-1", CompletionAction::leave_missing, "missing-2"), addConstraint},
      {"rerun dropped from an approval",
       decision("d-1", CompletionAction::user_value, "missing-2", "L3", 120.0),
       [](CompletionApplication& a) { a.rerun = false; }},
      {"rerun added to a declined proposal",
       decision("d-1", CompletionAction::leave_missing, "missing-2"),
       [](CompletionApplication& a) { a.rerun = true; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const JobRecord job = underconstrained(std::string("edited-") + row.label);
    const Files before = directoryBytes(job.directory);
    const DimensionGraph graph = readDimensionGraphFile(job.graph_path);
    const CompletionPlan plan = buildCompletionPlan(graph);
    CompletionApplication application = applyCompletionDecision(graph, plan, row.decision);
    // Edited before jobAfterDecision, so the next job agrees with the edited application and only
    // the replay check can catch it.
    row.edit(application);
    const JobRecord next = jobAfterDecision(job, application);
    // Persist replays the record against the base graph and refuses with this message when the
    // graph or the rerun flag differs from the replay.
    EXPECT_EQ(thrownMessage<std::runtime_error>(
                  [&] { persistCompletionTransition(*service_, next, graph, application); }),
              "Completion application cannot be persisted as a deterministic replay");
    // The refusal comes before the marker is written.
    EXPECT_FALSE(fs::exists(completionTransitionPath(job)));
    // Every file equals the snapshot, so no file, temporary or final, was left behind.
    EXPECT_EQ(directoryBytes(job.directory), before);
  }
}

// Where a crash stops the transition: the temporary file of the next write
// is a directory, so exactly that write fails.
struct CrashPoint {
  // Names the stage reached before the failing write.
  const char* label;
  const char* blocked;  // file whose next atomic write fails
  const char* written;  // the message of that failure names this file's ".tmp"
};

// Each decision first runs uninterrupted in a twin directory, then in a fresh directory where one
// write is blocked. Finishing that directory must reproduce the twin's files exactly.
TEST_F(Transition, EveryCrashPointFinishesToTheUninterruptedBytes) {
  const std::vector<CompletionDecision> decisions = {
      decision("d-1", CompletionAction::leave_missing, "missing-2"),
      decision("d-2", CompletionAction::accept_suggestion, "missing-2", "L3"),
  };
  const std::vector<CrashPoint> points = {
      {"after the marker", "part.json", "part.json"},
      {"after the graph", "completion_decisions.jsonl", "completion_decisions.jsonl"},
      {"after the journal", "job_state.json", "job_state.json"},
  };
  for (const CompletionDecision& d : decisions) {
    for (const CrashPoint& point : points) {
      // A declined proposal writes no graph: its first write is the journal.
      const bool rerun = d.action == CompletionAction::accept_suggestion;
      // Blocking part.json.tmp would not stop a decline, which never writes the graph, so that
      // pair is skipped.
      if (!rerun && std::string(point.blocked) == "part.json") continue;
      SCOPED_TRACE(d.decision_id + " " + point.label);
      // The directory name carries the decision and the blocked file, so every twin and job stays
      // apart.
      const std::string name = d.decision_id + "-" + point.blocked;
      const JobRecord twin = underconstrained(name + "-twin");
      decide(twin, d);

      const JobRecord job = underconstrained(name);
      // A directory at the temporary name makes the atomic write of that file fail, stopping the
      // transition after the writes before it.
      const fs::path blocked = job.directory / (std::string(point.blocked) + ".tmp");
      fs::create_directories(blocked);
      const std::string message = thrownMessage<std::runtime_error>([&] { decide(job, d); });
      // The journal is written by another helper, so its failure message differs from those for
      // the graph and the state.
      const std::string expected = std::string(point.blocked) == "completion_decisions.jsonl"
                                       ? "Cannot write completion artifact: " + blocked.string()
                                       : "Cannot write local service file: " + blocked.string();
      EXPECT_EQ(message, expected);
      // The marker, written first, survives the failure and drives the finish.
      EXPECT_TRUE(fs::exists(completionTransitionPath(job)));
      // The block is removed so the finisher's own write of that file can succeed.
      fs::remove(blocked);

      finish(job);
      // Finishing from any crash point must yield the same files, byte for byte, as the
      // uninterrupted run.
      EXPECT_EQ(directoryBytes(job.directory), directoryBytes(twin.directory));
    }
  }
}

TEST_F(Transition, CrashAfterTheStateWriteOnlyRemovesTheMarker) {
  const JobRecord twin = underconstrained("twin");
  const CompletionDecision d =
      decision("d-1", CompletionAction::user_value, "missing-2", "L3", 120.0);
  decide(twin, d);

  // The journal written, the state write stopped; then what the state write
  // would have left, made from the marker as the finisher makes it.
  const JobRecord job = underconstrained("job");
  // Blocks the last write, after marker, graph and journal are on disk.
  fs::create_directories(job.directory / "job_state.json.tmp");
  EXPECT_THROW(decide(job, d), std::runtime_error);
  fs::remove(job.directory / "job_state.json.tmp");
  const nlohmann::json marker = nlohmann::json::parse(readFileBytes(completionTransitionPath(job)));
  // Writes the marker's state indented with a newline, the form the state write would have left.
  writeFileBytes(job.directory / "job_state.json", marker["state"].dump(2) + "\n");
  // Snapshot taken after the simulated state write, so the only thing finish may change is the
  // marker.
  const Files before_finish = directoryBytes(job.directory);

  finish(job);
  Files after = directoryBytes(job.directory);
  EXPECT_EQ(after, directoryBytes(twin.directory));
  Files expected = before_finish;
  // Here finishing only removes the marker; every other file must be untouched.
  expected.erase("completion_transition.json");
  EXPECT_EQ(after, expected);

  // A journal line lost with the crash is appended again.
  const JobRecord lost = underconstrained("lost");
  fs::create_directories(lost.directory / "job_state.json.tmp");
  EXPECT_THROW(decide(lost, d), std::runtime_error);
  fs::remove(lost.directory / "job_state.json.tmp");
  writeFileBytes(
      lost.directory / "job_state.json",
      nlohmann::json::parse(readFileBytes(completionTransitionPath(lost)))["state"].dump(2) + "\n");
  // Drops the whole journal while the durable state already holds the record, so finish must
  // recreate the line.
  fs::remove(lost.directory / "completion_decisions.jsonl");
  finish(lost);
  EXPECT_EQ(directoryBytes(lost.directory), directoryBytes(twin.directory));
}

// With the base graph's analysis at hand, a transition's replay, its checks
// before the marker and its finishing analyse nothing; without it the base
// graph is analysed once, and so is a marker's left for a later finish. The
// files are the same in every case.
TEST_F(Transition, OneAnalysisOfTheBaseGraphServesTheWholeTransition) {
  // A decline, a user value and an accepted suggestion, so each kind of decision goes through
  // every mode.
  const std::vector<CompletionDecision> decisions = {
      decision("d-1", CompletionAction::leave_missing, "missing-2"),
      decision("d-2", CompletionAction::user_value, "missing-2", "L3", 120.0),
      decision("d-3", CompletionAction::accept_suggestion, "missing-1"),
  };
  enum class Mode { given, computed, finished_after_a_crash };
  const std::vector<std::pair<Mode, std::string>> modes = {{Mode::given, "given"},
                                                           {Mode::computed, "computed"},
                                                           {Mode::finished_after_a_crash, "crash"}};
  for (const CompletionDecision& d : decisions) {
    const JobRecord twin = underconstrained(d.decision_id + "-twin");
    decide(twin, d);
    for (const auto& [mode, label] : modes) {
      SCOPED_TRACE(d.decision_id + " " + label);
      const JobRecord job = underconstrained(d.decision_id + "-" + label);
      const DimensionGraph graph = readDimensionGraphFile(job.graph_path);
      // The analysis is computed before the counter is read, so the counts below measure only what
      // persist and finish do.
      const ConstraintAnalysis analysis = analyzeConstraints(graph);
      const CompletionPlan plan = buildCompletionPlanFromAnalysis(graph, analysis);
      // Uses the overloads that take the analysis, unlike the twins built by decide, yet the files
      // must match.
      const CompletionApplication application = applyCompletionDecision(graph, analysis, plan, d);
      const JobRecord next = jobAfterDecision(job, application);
      const fs::path blocked = job.directory / "job_state.json.tmp";
      // Blocking the state write makes persist fail after marker, graph and journal, leaving the
      // marker for a later finish.
      if (mode == Mode::finished_after_a_crash) fs::create_directories(blocked);

      // constraintAnalysisRuns is a running total, so each mode is checked by its difference from
      // this reading.
      const std::uint64_t before = constraintAnalysisRuns();
      if (mode == Mode::given) {
        persistCompletionTransition(*service_, next, graph, application, analysis);
        // Given the analysis, persist runs none for its replay and checks.
        EXPECT_EQ(constraintAnalysisRuns() - before, 0u);
      } else if (mode == Mode::computed) {
        persistCompletionTransition(*service_, next, graph, application);
        // Without it, persist analyses the base graph exactly once.
        EXPECT_EQ(constraintAnalysisRuns() - before, 1u);
      } else {
        EXPECT_THROW(persistCompletionTransition(*service_, next, graph, application, analysis),
                     std::runtime_error);
        // The crashed persist was given the analysis too, so it ran none.
        EXPECT_EQ(constraintAnalysisRuns() - before, 0u);
        fs::remove(blocked);
        finish(job);
        // The finisher has only the marker, so it analyses the marker's base graph once.
        EXPECT_EQ(constraintAnalysisRuns() - before, 1u);
      }
      // The files match the twin in every mode, however the analysis was obtained.
      EXPECT_EQ(directoryBytes(job.directory), directoryBytes(twin.directory));
    }
  }
}

TEST_F(Transition, AMarkerAlreadyFinishedCannotBeRemovedTwice) {
  // No marker exists at this path, as after a finish has already removed it.
  const fs::path absent = scratch_.path() / "completion_transition.json";
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { removeTransitionMarker(absent); }),
            "Cannot finalize completion transition '" + absent.string() +
                "' because the transition marker was already absent");
  // A non-empty directory at the marker path is not removed recursively; the error carries the
  // system's directory-not-empty message.
  fs::create_directories(absent / "inside");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { removeTransitionMarker(absent); }),
            "Cannot finalize completion transition '" + absent.string() +
                "': " + std::make_error_code(std::errc::directory_not_empty).message());
}

// A marker left after the marker write, then one thing changed in the job
// directory: the finisher refuses and writes nothing.
struct Tamper {
  // Names the case in the generated test name and in failure output.
  const char* label;
  bool rerun;  // the approved user value; else the declined proposal
  std::function<void(const JobRecord&, nlohmann::json&)> edit;  // the marker, then written
  // Expected what() text; one ending in a colon and a space is matched as a prefix, because a path
  // follows it.
  std::string message;
};

// Lets gtest print a parameter by its label instead of its raw bytes.
void PrintTo(const Tamper& t, std::ostream* out) { *out << t.label; }

nlohmann::json readJson(const fs::path& path) { return nlohmann::json::parse(readFileBytes(path)); }
// Writes in the indented, newline-terminated form used for the state file.
void writeJson(const fs::path& path, const nlohmann::json& value) {
  writeFileBytes(path, value.dump(2) + "\n");
}
// Edits the durable job state.
std::function<void(const JobRecord&, nlohmann::json&)> durable(
    std::function<void(nlohmann::json&)> edit) {
  // Rewrites job_state.json on disk and leaves the marker object untouched.
  return [edit](const JobRecord& job, nlohmann::json&) {
    nlohmann::json state = readJson(job.directory / "job_state.json");
    edit(state);
    writeJson(job.directory / "job_state.json", state);
  };
}
std::function<void(const JobRecord&, nlohmann::json&)> marker(
    std::function<void(nlohmann::json&)> edit) {
  // Edits only the parsed marker, which the test writes back afterwards.
  return [edit](const JobRecord&, nlohmann::json& m) { edit(m); };
}

std::vector<Tamper> tampers() {
  // A well-formed declined record with its own decision id and target, used to fake history the
  // transition did not write.
  const auto extraRecord = [] {
    return nlohmann::json{{"decision_id", "d-0"},
                          {"action", "leave_missing"},
                          {"target", "H5.diameter"},
                          {"entity_id", ""},
                          {"approved_constraint_id", nullptr},
                          {"value", nullptr},
                          {"provenance", "user_decision"},
                          {"status", "left_missing"}};
  };
  // Rows go from the marker's own shape, through its agreement with the replay, to disagreements
  // with the durable state, graph and journal.
  return {
      {"marker not an object", true, marker([](nlohmann::json& m) { m = nlohmann::json::array(); }),
       "Completion transition is invalid"},
      {"another schema", true,
       marker([](nlohmann::json& m) { m["schema_version"] = "m19-completion-transition-v2"; }),
       "Completion transition is invalid"},
      {"another job", true, marker([](nlohmann::json& m) { m["job_id"] = "job-00000002"; }),
       "Completion transition is invalid"},
      {"state not an object", true, marker([](nlohmann::json& m) { m["state"] = 1; }),
       "Completion transition is invalid"},
      {"base graph not a string", true, marker([](nlohmann::json& m) { m["base_graph"] = 1; }),
       "Completion transition is invalid"},
      {"no graph key", true, marker([](nlohmann::json& m) { m.erase("graph"); }),
       "Completion transition is invalid"},
      {"no record key", true, marker([](nlohmann::json& m) { m.erase("record"); }),
       "Completion transition is invalid"},
      {"unknown key", true, marker([](nlohmann::json& m) { m["note"] = 1; }),
       "Completion transition has an unknown field"},
      {"record incoherent", true,
       marker([](nlohmann::json& m) { m["record"]["provenance"] = "user_decision"; }),
       "Persisted user completion record is incoherent"},
      {"state without the record", true, marker([](nlohmann::json& m) {
         // The marker's state drops the record the marker itself carries.
         m["state"]["completion_records"] = nlohmann::json::array();
       }),
       "Completion transition state omits its decision record"},
      {"empty base graph", true, marker([](nlohmann::json& m) { m["base_graph"] = ""; }),
       "Completion transition base graph is empty"},
      {"graph a number", true, marker([](nlohmann::json& m) { m["graph"] = 5; }),
       "Completion transition graph is invalid"},
      {"base graph not canonical", true, marker([](nlohmann::json& m) {
         // One byte shorter than the canonical dump, so it no longer matches what the canonical
         // writer produces.
         std::string base = m["base_graph"];
         m["base_graph"] = base.substr(0, base.size() - 1);
       }),
       "Completion transition base graph is not canonical"},
      {"record and state with another value", true, marker([](nlohmann::json& m) {
         // Record and state agree with each other, so only the replay with 121 can expose the
         // change.
         m["record"]["value"] = 121.0;
         m["state"]["completion_records"][0]["value"] = 121.0;
       }),
       "Completion transition graph is not the deterministic replay result"},
      {"another entity in record and state", true, marker([](nlohmann::json& m) {
         // L1 is not the proposal's entity, so the record maps to no proposal of the current plan.
         m["record"]["entity_id"] = "L1";
         m["state"]["completion_records"][0]["entity_id"] = "L1";
       }),
       "Completion transition record does not map to a current proposal"},
      {"approved record with a rejected state", true, marker([](nlohmann::json& m) {
         // An approval must leave a queued state with no error; this one stays rejected with an
         // error.
         m["state"]["status"] = "rejected";
         m["state"]["error"] = {{"code", "underconstrained_sketch"}, {"message", "x"}};
       }),
       "Completion transition approved record has incoherent graph or state"},
      {"approved record without graph", true,
       marker([](nlohmann::json& m) { m["graph"] = nullptr; }),
       "Completion transition approved record has incoherent graph or state"},
      {"approved record with a duration", true,
       marker([](nlohmann::json& m) { m["state"]["duration_ms"] = 1.0; }),
       "Completion transition approved record has incoherent graph or state"},
      {"declined record with a graph", false, marker([](nlohmann::json& m) { m["graph"] = "{}"; }),
       "Completion transition non-rerun record has incoherent graph or state"},
      {"graph edited in the marker", true, marker([](nlohmann::json& m) {
         std::string graph = m["graph"];
         // Swaps the approved constraint id for another of the same 16 bytes including quotes; the
         // graph stays well formed but is no longer what replay yields.
         graph.replace(graph.find("\"completion_d-1\""), 16, "\"completion_x-1\"");
         m["graph"] = graph;
       }),
       "Completion transition graph is not the deterministic replay result"},
      {"durable drawing id changed", true,
       durable([](nlohmann::json& s) { s["drawing_id"] = "drawing-2"; }),
       "Completion transition changes immutable job metadata"},
      {"durable graph file name changed", true,
       durable([](nlohmann::json& s) { s["graph_filename"] = "other.json"; }),
       "Completion transition changes immutable job metadata"},
      {"durable source file name changed", true,
       durable([](nlohmann::json& s) { s["source_filename"] = "other.png"; }),
       "Completion transition changes immutable job metadata"},
      {"durable reader flag changed", true,
       durable([](nlohmann::json& s) { s["reader_provider_input"] = true; }),
       "Completion transition changes immutable job metadata"},
      {"durable history holds another record", true,
       durable([&](nlohmann::json& s) { s["completion_records"].push_back(extraRecord()); }),
       "Completion transition does not append exactly one completion record"},
      {"durable history with the record after another", true,
       [&](const JobRecord& job, nlohmann::json& m) {
         // The durable history holds the record, but after another one, so it is not the earlier
         // empty history plus the record.
         nlohmann::json state = readJson(job.directory / "job_state.json");
         state["completion_records"] = nlohmann::json::array({extraRecord(), m["record"]});
         writeJson(job.directory / "job_state.json", state);
       },
       "Completion transition changes durable completion history"},
      {"declined with another durable duration", false,
       durable([](nlohmann::json& s) { s["duration_ms"] = 13.0; }),
       "Completion transition changes rejected state metadata"},
      {"declined with another durable error", false,
       durable([](nlohmann::json& s) { s["error"]["message"] = "other"; }),
       "Completion transition changes rejected state metadata"},
      {"durable state completed", true, durable([](nlohmann::json& s) {
         // The durable state is no longer rejected, so the marker may not overwrite it.
         s["status"] = "completed";
         s["error"] = nullptr;
       }),
       "Completion transition cannot replace a durable non-rejected state"},
      {"durable graph edited by hand", true,
       [](const JobRecord& job, nlohmann::json&) {
         // Drops the last constraint and writes canonically, so the file is neither the sorted-key
         // base nor the replayed graph.
         DimensionGraph graph = readDimensionGraphFile(job.graph_path);
         graph.constraints.pop_back();
         writeFileBytes(job.graph_path, dimensionGraphToJson(graph));
       },
       "Completion transition durable graph is neither its base nor replay result"},
      {"declined with the durable graph edited", false,
       [](const JobRecord& job, nlohmann::json&) {
         // A decline must leave the graph as its base; any rewrite is refused.
         DimensionGraph graph = readDimensionGraphFile(job.graph_path);
         graph.constraints.pop_back();
         writeFileBytes(job.graph_path, dimensionGraphToJson(graph));
       },
       "Completion transition non-rerun durable graph differs from its base"},
      {"durable state written but graph still the base", true,
       [](const JobRecord& job, nlohmann::json& m) {
         // The state is written as if the transition had finished while part.json still holds the
         // base graph, a pairing the write order cannot produce.
         writeJson(job.directory / "job_state.json", m["state"]);
       },
       "Completion transition does not match the durable graph"},
      {"journal with an extra line", true,
       [&](const JobRecord& job, nlohmann::json&) {
         // A journal line for a decision the durable history lacks.
         writeFileBytes(job.directory / "completion_decisions.jsonl",
                        nlohmann::json{{"schema_version", "m19-completion-decision-v1"},
                                       {"job_id", kJob},
                                       {"record", extraRecord()}}
                                .dump() +
                            "\n");
       },
       "Completion decision log diverges from durable completion history"},
      {"durable history without its journal", true,
       [&](const JobRecord& job, nlohmann::json& m) {
         // The durable state and the marker's state both claim an earlier record, but the journal
         // has no line for it.
         nlohmann::json state = readJson(job.directory / "job_state.json");
         state["completion_records"] = nlohmann::json::array({extraRecord()});
         writeJson(job.directory / "job_state.json", state);
         m["state"]["completion_records"] = nlohmann::json::array({extraRecord(), m["record"]});
       },
       "Completion decision log omits durable history"},
      {"damaged journal", true,
       [](const JobRecord& job, nlohmann::json&) {
         // Content with no final newline reads as a record cut short.
         writeFileBytes(job.directory / "completion_decisions.jsonl", "{}");
       },
       "Completion decision log has a truncated final record"},
      {"state file missing", true,
       [](const JobRecord& job, nlohmann::json&) { fs::remove(job.directory / "job_state.json"); },
       "Cannot open local service artifact: "},
  };
}

// Each parameter runs with its own SetUp, so every row gets a fresh scratch directory and service.
class TamperedTransition : public Transition, public ::testing::WithParamInterface<Tamper> {};

TEST_P(TamperedTransition, IsRefusedWithoutWritingAnything) {
  const Tamper& t = GetParam();
  const JobRecord job = underconstrained("tampered");
  const CompletionDecision d =
      t.rerun ? decision("d-1", CompletionAction::user_value, "missing-2", "L3", 120.0)
              : decision("d-1", CompletionAction::leave_missing, "missing-2");
  // Stopped right after the marker write.
  const fs::path first_write =
      job.directory / (t.rerun ? "part.json.tmp" : "completion_decisions.jsonl.tmp");
  fs::create_directories(first_write);
  // The blocked write fails, leaving the marker and the files as they were before that write.
  EXPECT_THROW(decide(job, d), std::runtime_error);
  fs::remove(first_write);

  // Reads, edits and rewrites the marker; durable edits write their own file during the call.
  nlohmann::json m = readJson(completionTransitionPath(job));
  t.edit(job, m);
  writeJson(completionTransitionPath(job), m);
  // Snapshot taken after the edits, so any write by the finisher shows up as a difference.
  const Files before = directoryBytes(job.directory);

  std::string message;
  try {
    finish(job);
    // Reached only if the finisher accepted the edited directory.
    ADD_FAILURE() << "finished";
  } catch (const std::exception& error) {
    message = error.what();
  }
  // Messages ending in a colon and a space are followed by a path, so only their prefix is
  // compared.
  if (t.message.ends_with(": ")) {
    EXPECT_EQ(message.substr(0, t.message.size()), t.message);
  } else {
    EXPECT_EQ(message, t.message);
  }
  EXPECT_EQ(directoryBytes(job.directory), before);
}

// Test names come from the labels with spaces turned into underscores, since gtest accepts only
// letters, digits and underscores; labels must also be unique.
INSTANTIATE_TEST_SUITE_P(Table, TamperedTransition, ::testing::ValuesIn(tampers()),
                         [](const auto& info) {
                           std::string name = info.param.label;
                           for (char& c : name) {
                             if (c == ' ') c = '_';
                           }
                           return name;
                         });

// One fault per row in a valid job-state object, and its message.
TEST(TransitionState, RefusalsInTheirOrder) {
  // A declined record; the state built below lists it as its only record.
  CompletionRecord record{"d-1",        "leave_missing", "L3.length",     "",
                          std::nullopt, std::nullopt,    "user_decision", "left_missing"};
  JobRecord job;
  job.job_id = kJob;
  job.drawing_id = "drawing-1";
  job.graph_filename = "part.json";
  job.source_filename = "drawing.png";
  job.status = JobStatus::rejected;
  job.error_code = "underconstrained_sketch";
  job.error_message = "m";
  job.completion_records = {record};
  // A valid state with sorted keys, as the finisher reads it from a marker.
  const nlohmann::json base = sortedState(job);

  // Passing true requires the record in the state; the snapshot reports the fields it parsed.
  const JobStateSnapshot snapshot = parseTransitionState(base, kJob, record, true);
  EXPECT_TRUE(snapshot.contains_record);
  EXPECT_EQ(snapshot.status, JobStatus::rejected);
  EXPECT_EQ(snapshot.graph_filename, "part.json");
  EXPECT_EQ(snapshot.completion_records.size(), 1u);
  CompletionRecord other = record;
  other.decision_id = "d-2";
  // With false, a state lacking the record is accepted and reports contains_record as false.
  EXPECT_FALSE(parseTransitionState(base, kJob, other, false).contains_record);

  using Edit = std::function<void(nlohmann::json&)>;
  // Returns an edit that sets one key to the given value.
  const auto set = [](const char* key, nlohmann::json value) -> Edit {
    return [key, value](nlohmann::json& s) { s[key] = value; };
  };
  struct Row {
    const char* label;
    Edit edit;
    std::string message;
  };
  // Same decision id as the record, but another target.
  nlohmann::json differing = base["completion_records"][0];
  differing["target"] = "H5.diameter";
  // Each row adds one fault to the valid base, and its message shows which check meets it first. A
  // missing key is reported before an unknown one, and graph names matching the state or marker
  // file are refused in any letter case.
  const std::vector<Row> rows = {
      {"not an object", [](nlohmann::json& s) { s = 5; },
       "Completion transition state is not an object"},
      {"missing key", [](nlohmann::json& s) { s.erase("error"); },
       "Completion transition state is incomplete"},
      {"missing key before an unknown one",
       [](nlohmann::json& s) {
         s.erase("status");
         s["note"] = 1;
       },
       "Completion transition state is incomplete"},
      {"unknown key", set("note", 1), "Completion transition state has an unknown field"},
      {"schema missing a string", set("schema_version", 1),
       "completion transition state: field 'schema_version' must be a string"},
      {"another schema", set("schema_version", "ravo-local-job-state-v2"),
       "Completion transition state has an invalid identity"},
      {"another job", set("job_id", "job-00000002"),
       "Completion transition state has an invalid identity"},
      {"unsafe drawing id", set("drawing_id", "drawing 1"),
       "Completion transition state has unsafe metadata"},
      {"graph in a subdirectory", set("graph_filename", "sub/part.json"),
       "Completion transition state has unsafe metadata"},
      {"graph not json", set("graph_filename", "part.txt"),
       "Completion transition state has unsafe metadata"},
      {"graph named as the state", set("graph_filename", "JOB_STATE.json"),
       "Completion transition state has unsafe metadata"},
      {"graph named as the marker", set("graph_filename", "Completion_Transition.json"),
       "Completion transition state has unsafe metadata"},
      {"source not png", set("source_filename", "drawing.jpg"),
       "Completion transition state has unsafe metadata"},
      {"source a temporary name", set("source_filename", "drawing.png.tmp"),
       "Completion transition state has unsafe metadata"},
      {"reader flag a string", set("reader_provider_input", "false"),
       "Completion transition state has an invalid reader flag"},
      {"negative duration", set("duration_ms", -1.0),
       "Completion transition state has an invalid duration"},
      {"duration a string", set("duration_ms", "0"),
       "Completion transition state has an invalid duration"},
      {"unknown status", set("status", "done"), "Persisted local job has an invalid status"},
      {"rejected without error", set("error", nullptr),
       "Completion transition rejected state has no error"},
      {"rejected with an empty code", set("error", {{"code", ""}, {"message", "m"}}),
       "completion transition error: field 'code' must not be empty"},
      {"queued with an error", [](nlohmann::json& s) { s["status"] = "queued"; },
       "Completion transition non-rejected state has an error"},
      {"records an object", set("completion_records", nlohmann::json::object()),
       "Completion transition state has invalid records"},
      {"record invalid", set("completion_records", {5}), "Persisted completion record is invalid"},
      {"record twice",
       set("completion_records", {base["completion_records"][0], base["completion_records"][0]}),
       "Completion transition state has duplicate decision ids"},
      {"record differs", set("completion_records", {differing}),
       "Completion transition state record differs from its journal record"},
      {"record omitted", set("completion_records", nlohmann::json::array()),
       "Completion transition state omits its decision record"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh copy per row, so faults never add up.
    nlohmann::json state = base;
    row.edit(state);
    std::string message;
    try {
      // Always passes true, so an omitted record is a refusal.
      parseTransitionState(state, kJob, record, true);
      ADD_FAILURE() << "accepted";
    } catch (const std::exception& error) {
      message = error.what();
    }
    // The message must match exactly, so the order of the checks is part of what is tested.
    EXPECT_EQ(message, row.message);
  }
}

}  // namespace
}  // namespace ravo

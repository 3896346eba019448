// GET and POST "/api/jobs/{id}/completion" over loopback against jobs that
// the service itself rejected: every refusal with its status, code and full
// message and the job directory unchanged, and decisions that leave the job
// rejected or queue it again.

#include "service/completion_routes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "completion/completion_plan.h"
#include "completion/completion_planner.h"
#include "graph/graph_reader.h"
#include "occt/occt_boundary.h"
#include "pipeline/constraint_analysis.h"
#include "service/completion_state.h"
#include "service/completion_transition.h"
#include "service/local_service_impl.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::directoryBytes;
using test_support::getPath;
using test_support::graphJobBody;
using test_support::jsonBody;
using test_support::loopbackConfig;
using test_support::pngSignature;
using test_support::postJson;
using test_support::RawResponse;
using test_support::readFileBytes;
using test_support::TempDir;
using test_support::waitForJobEnd;
using test_support::writeFileBytes;

const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";

nlohmann::json example(const std::string& name) {
  return nlohmann::json::parse(readFileBytes(kExamples / name));
}

nlohmann::json decisionBody(const std::string& id, const std::string& action,
                            const std::string& proposal, const std::string& entity = "",
                            nlohmann::json value = nullptr) {
  return {{"schema_version", "m19-completion-decision-v1"},
          {"decision_id", id},
          {"action", action},
          {"proposal_id", proposal},
          {"selected_entity_id", entity},
          {"value", value}};
}

nlohmann::json with(nlohmann::json body, const std::string& key, nlohmann::json value) {
  body[key] = std::move(value);
  return body;
}

nlohmann::json without(nlohmann::json body, const std::string& key) {
  body.erase(key);
  return body;
}

std::string reasonOf(int status) {
  const std::map<int, std::string> reasons = {{200, "OK"},
                                              {202, "Accepted"},
                                              {400, "Bad Request"},
                                              {404, "Not Found"},
                                              {415, "Unsupported Media Type"},
                                              {500, "Internal Server Error"}};
  return reasons.at(status);
}

void expectError(const RawResponse& response, int status, const std::string& code,
                 const std::string& message) {
  EXPECT_EQ(response.status, status) << response.body;
  EXPECT_EQ(response.reason, reasonOf(status));
  const nlohmann::json body = jsonBody(response);
  EXPECT_EQ(body["error"]["code"], code);
  EXPECT_EQ(body["error"]["message"], message);
}

class CompletionRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    initializeOcct();
    service_ = std::make_unique<LocalService::Impl>(loopbackConfig(jobs_.path()));
  }
  std::uint16_t port() const { return service_->port; }

  // Submits the graph and waits for the service to finish it.
  std::string run(const nlohmann::json& graph) {
    const RawResponse submitted =
        postJson(port(), "/api/jobs", graphJobBody("drawing-1", graph, pngSignature()).dump());
    EXPECT_EQ(submitted.status, 202) << submitted.body;
    const std::string id = jsonBody(submitted)["job_id"];
    waitForJobEnd(port(), id);
    return id;
  }
  std::string completionPath(const std::string& id) const {
    return "/api/jobs/" + id + "/completion";
  }
  RawResponse post(const std::string& id, const std::string& text) {
    return postJson(port(), completionPath(id), text);
  }
  RawResponse post(const std::string& id, const nlohmann::json& body) {
    return post(id, body.dump());
  }
  fs::path directory(const std::string& id) const { return jobs_.path() / id; }
  // The job's completion state as the service holds it now.
  nlohmann::json stateOf(const std::string& id) {
    const RawResponse response = getPath(port(), completionPath(id));
    EXPECT_EQ(response.status, 200) << response.body;
    return jsonBody(response);
  }

  // Approves the underconstrained example's missing L3.length and waits for
  // the rerun it queues.
  void approveL3AndAwaitTheRerun(const std::string& id, const std::string& decision_id) {
    const RawResponse approved =
        post(id, decisionBody(decision_id, "user_value", "missing-2", "L3", 120.0));
    EXPECT_EQ(approved.status, 202) << approved.body;
    waitForJobEnd(port(), id);
  }

  TempDir jobs_{"ravo-completion-routes"};
  std::unique_ptr<LocalService::Impl> service_;
};

TEST_F(CompletionRoutes, GetAnswersTheStateOrNotFound) {
  for (const std::string& id :
       {std::string("job-00000009"), std::string("job%2F1"), std::string(129, 'a')}) {
    expectError(getPath(port(), completionPath(id)), 404, "job_not_found",
                "Local job was not found");
    expectError(post(id, decisionBody("d", "leave_missing", "missing-1")), 404, "job_not_found",
                "Local job was not found");
  }
  const std::string invalid = run(nlohmann::json::object({{"units", "mm"}}));
  const RawResponse plain = getPath(port(), completionPath(invalid));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, nlohmann::ordered_json({{"schema_version", "m19-completion-state-v1"},
                                                {"job_id", invalid},
                                                {"status", "rejected"},
                                                {"plan", nullptr},
                                                {"records", nlohmann::json::array()},
                                                {"decision_url", completionPath(invalid)}})
                                .dump(2) +
                            "\n");

  const std::string incomplete = run(example("underconstrained.json"));
  const nlohmann::json state = stateOf(incomplete);
  EXPECT_EQ(state["plan"]["missing_dimensions"],
            nlohmann::json::array({"H5.diameter", "L3.length"}));
  EXPECT_EQ(state["plan"]["units_per_drawn_unit"], 1.0);
  EXPECT_EQ(state["plan"]["proposals"][1]["suggested_value"], 120.0);

  // A graph that no longer reads answers 500 with the reader's text.
  writeFileBytes(directory(incomplete) / "part.json", "{");
  const RawResponse broken = getPath(port(), completionPath(incomplete));
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(jsonBody(broken)["error"]["code"], "completion_state_failed");
}

TEST_F(CompletionRoutes, DeclinedAndApprovedDecisionsOverHttp) {
  const std::string id = run(example("underconstrained.json"));

  const RawResponse left = post(id, decisionBody("d-1", "leave_missing", "missing-2"));
  ASSERT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(left.reason, "OK");
  nlohmann::ordered_json expected;
  {
    std::lock_guard lock(service_->jobs_mutex);
    expected = completionStateJson(*service_->jobs.at(id));
  }
  expected["rerun_started"] = false;
  EXPECT_EQ(left.body, expected.dump(2) + "\n");
  EXPECT_EQ(expected["status"], "rejected");
  EXPECT_FALSE(expected["plan"].is_null());
  EXPECT_EQ(expected["records"].back()["status"], "left_missing");

  expectError(post(id, decisionBody("d-1", "leave_missing", "missing-2")), 400,
              "invalid_completion_decision", "Completion decision_id is duplicated");

  const RawResponse approved = post(id, decisionBody("d-2", "user_value", "missing-2", "L3", 120));
  ASSERT_EQ(approved.status, 202) << approved.body;
  EXPECT_EQ(approved.reason, "Accepted");
  const nlohmann::json body = jsonBody(approved);
  EXPECT_EQ(body["status"], "queued");
  EXPECT_TRUE(body["plan"].is_null());
  EXPECT_EQ(body["rerun_started"], true);
  EXPECT_EQ(body["records"].size(), 2u);

  // The rerun still lacks H5.diameter, so the job can take decisions again.
  nlohmann::json status = waitForJobEnd(port(), id);
  EXPECT_EQ(status["error"]["code"], "underconstrained_sketch");
  EXPECT_EQ(stateOf(id)["plan"]["missing_dimensions"], nlohmann::json::array({"H5.diameter"}));
  ASSERT_EQ(post(id, decisionBody("d-3", "accept_suggestion", "missing-1")).status, 202);
  status = waitForJobEnd(port(), id);
  EXPECT_EQ(status["status"], "completed") << status.dump();
  const nlohmann::json result = jsonBody(getPath(port(), "/api/jobs/" + id + "/result"));
  EXPECT_EQ(result["provenance_counts"]["approved_completion"], 2);

  expectError(post(id, decisionBody("d-4", "leave_missing", "missing-1")), 400,
              "invalid_completion_decision",
              "Completion decisions require a named incomplete or conflicting job");
  // The job's status is checked before the decision id is looked up.
  expectError(post(id, decisionBody("d-1", "leave_missing", "missing-1")), 400,
              "invalid_completion_decision",
              "Completion decisions require a named incomplete or conflicting job");

  // A pending marker is checked before the job's status.
  const fs::path marker = directory(id) / "completion_transition.json";
  writeFileBytes(marker, "{}");
  const auto before = directoryBytes(directory(id));
  expectError(post(id, decisionBody("d-4", "leave_missing", "missing-1")), 500,
              "completion_state_failed",
              "Pending completion transition must be recovered before another decision");
  EXPECT_EQ(directoryBytes(directory(id)), before);

  // A marker path that cannot be inspected: a symbolic link to itself.
  fs::remove(marker);
  fs::create_symlink(marker.filename(), marker);
  expectError(post(id, decisionBody("d-4", "leave_missing", "missing-1")), 500,
              "completion_state_failed",
              "Cannot inspect pending completion transition: " +
                  std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

struct RouteRefusal {
  const char* label;
  std::string body;
  int status;
  std::string code;
  std::string message;  // "" for the JSON library's own text
};

void PrintTo(const RouteRefusal& r, std::ostream* out) { *out << r.label; }

std::vector<RouteRefusal> incompleteJobRefusals() {
  const nlohmann::json leave = decisionBody("d-9", "leave_missing", "missing-2");
  const nlohmann::json user = decisionBody("d-9", "user_value", "missing-2", "L3", 120.0);
  const nlohmann::json accept = decisionBody("d-9", "accept_suggestion", "missing-2");
  const std::string bad = "invalid_completion_decision";
  const std::string long_id(118, 'd');
  return {
      {"not_json", "{\"decision_id\": ", 400, bad, ""},
      {"an_array", "[]", 400, bad, "Completion decision schema is invalid"},
      {"no_schema", without(leave, "schema_version").dump(), 400, bad,
       "completion decision: field 'schema_version' must be a string"},
      {"another_schema", with(leave, "schema_version", "m19-completion-decision-v2").dump(), 400,
       bad, "Completion decision schema is invalid"},
      {"unknown_field", with(leave, "comment", "x").dump(), 400, bad,
       "Completion decision contains unknown field 'comment'"},
      {"first_unknown_field_by_name", with(with(leave, "zz", 1), "aa", 1).dump(), 400, bad,
       "Completion decision contains unknown field 'aa'"},
      {"unknown_field_before_unsafe_id", with(with(leave, "note", 1), "decision_id", "d 1").dump(),
       400, bad, "Completion decision contains unknown field 'note'"},
      {"no_decision_id", without(leave, "decision_id").dump(), 400, bad,
       "completion decision: field 'decision_id' must be a string"},
      {"unsafe_decision_id", with(leave, "decision_id", "d/1").dump(), 400, bad,
       "Completion decision_id is unsafe"},
      {"decision_id_too_long", with(leave, "decision_id", std::string(129, 'd')).dump(), 400, bad,
       "Completion decision_id is unsafe"},
      {"unknown_action", with(leave, "action", "approve").dump(), 400, bad,
       "Unknown completion decision action"},
      {"empty_proposal_id", with(leave, "proposal_id", "").dump(), 400, bad,
       "completion decision: field 'proposal_id' must not be empty"},
      {"unsafe_proposal_id", with(leave, "proposal_id", "missing 2").dump(), 400, bad,
       "Completion proposal_id is unsafe"},
      {"no_selected_entity", without(leave, "selected_entity_id").dump(), 400, bad,
       "Completion selected_entity_id must be a string"},
      {"null_selected_entity", with(leave, "selected_entity_id", nullptr).dump(), 400, bad,
       "Completion selected_entity_id must be a string"},
      {"no_value", without(leave, "value").dump(), 400, bad,
       "Completion decision must include value or null"},
      {"value_a_string", with(user, "value", "12").dump(), 400, bad,
       "Completion value must be numeric or null"},
      {"selection_a_number", with(leave, "selected_constraint_id", 5).dump(), 400, bad,
       "Completion selected_constraint_id must be a string or null"},
      {"unsafe_selection", with(leave, "selected_constraint_id", "D 1").dump(), 400, bad,
       "Completion selected_constraint_id is unsafe"},
      {"leave_with_value", with(leave, "value", 3).dump(), 400, bad,
       "Reject and leave-missing decisions cannot carry a target or value"},
      {"reject_with_entity", decisionBody("d-9", "reject_suggestion", "missing-2", "L3").dump(),
       400, bad, "Reject and leave-missing decisions cannot carry a target or value"},
      {"leave_with_selection", with(leave, "selected_constraint_id", "D1").dump(), 400, bad,
       "Reject and leave-missing decisions cannot carry a target or value"},
      {"user_without_entity", with(user, "selected_entity_id", "").dump(), 400, bad,
       "User completion requires a selected edge"},
      {"user_with_selection", with(user, "selected_constraint_id", "D1").dump(), 400, bad,
       "User completion requires a selected edge"},
      {"accept_with_value", with(accept, "value", 120).dump(), 400, bad,
       "Suggestion acceptance cannot override its value"},
      {"nested_brackets", std::string(100000, '['), 400, bad,
       "Completion decision is nested deeper than 16 levels"},
      // From here the checks run under the jobs lock, against the plan.
      {"unknown_proposal", with(leave, "proposal_id", "missing-3").dump(), 400, bad,
       "Completion proposal does not exist"},
      {"user_value_on_another_entity", with(user, "selected_entity_id", "L1").dump(), 400, bad,
       "User completion must target the selected named missing dimension"},
      {"user_value_negative", with(user, "value", -1).dump(), 400, bad,
       "User completion requires an edge and positive value"},
      {"accept_another_entity", with(accept, "selected_entity_id", "L1").dump(), 400, bad,
       "Selected edge does not match the completion proposal"},
      {"accept_missing_with_selection", with(accept, "selected_constraint_id", "D1").dump(), 400,
       bad, "Missing-dimension acceptance cannot carry a conflict selection"},
      // Accepted by the applier, refused by the checks finishing would run.
      {"decision_id_too_long_for_its_constraint", with(user, "decision_id", long_id).dump(), 400,
       bad, "Persisted approved completion id is unsafe"},
      {"accepted_id_too_long_for_its_constraint",
       with(accept, "decision_id", std::string(128, 'a')).dump(), 400, bad,
       "Persisted approved completion id is unsafe"},
      {"value_against_the_drawing", with(user, "value", 100).dump(), 400, bad,
       "DimensionGraph 'completion transition graph' is invalid: completion_d-9: distance value "
       "contradicts referenced line length"},
  };
}

class RouteRefusalOnIncompleteJob : public CompletionRoutes,
                                    public ::testing::WithParamInterface<RouteRefusal> {};

TEST_P(RouteRefusalOnIncompleteJob, AnswersAndLeavesTheJobDirectoryUnchanged) {
  const RouteRefusal& refusal = GetParam();
  const std::string id = run(example("underconstrained.json"));
  const auto before = directoryBytes(directory(id));
  const RawResponse response = post(id, refusal.body);
  if (refusal.message.empty()) {
    EXPECT_EQ(response.status, refusal.status);
    const std::string message = jsonBody(response)["error"]["message"];
    EXPECT_EQ(message.rfind("[json.exception.parse_error.", 0), 0u) << message;
  } else {
    expectError(response, refusal.status, refusal.code, refusal.message);
  }
  EXPECT_EQ(directoryBytes(directory(id)), before);
  EXPECT_TRUE(stateOf(id)["records"].empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RouteRefusalOnIncompleteJob,
                         ::testing::ValuesIn(incompleteJobRefusals()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(CompletionRoutes, ConflictDecisionsNeedAnExplicitMemberThatFitsTheDrawing) {
  const std::string id = run(example("conflicting.json"));
  const auto before = directoryBytes(directory(id));
  const nlohmann::json accept = decisionBody("d-1", "accept_suggestion", "conflict-1");
  const std::string bad = "invalid_completion_decision";
  const std::vector<RouteRefusal> rows = {
      {"no selection although DH5 is preferred", accept.dump(), 400, bad,
       "Conflict acceptance requires an explicit constraint selection"},
      {"selection outside the group", with(accept, "selected_constraint_id", "D1").dump(), 400, bad,
       "Selected constraint does not belong to the conflict proposal"},
      {"another entity", with(accept, "selected_entity_id", "H1").dump(), 400, bad,
       "Selected edge does not match the completion proposal"},
      {"user value for a conflict",
       decisionBody("d-1", "user_value", "conflict-1", "H5", 30).dump(), 400, bad,
       "User completion must target the selected named missing dimension"},
      // R5 contradicts the drawn circle once DH5 is gone.
      {"the member the drawing contradicts", with(accept, "selected_constraint_id", "R5").dump(),
       400, bad,
       "DimensionGraph 'completion transition graph' is invalid: R5: radius value contradicts "
       "referenced entity"},
  };
  for (const RouteRefusal& row : rows) {
    SCOPED_TRACE(row.label);
    expectError(post(id, row.body), row.status, row.code, row.message);
    EXPECT_EQ(directoryBytes(directory(id)), before);
  }

  const RawResponse kept = post(id, with(accept, "selected_constraint_id", "DH5"));
  ASSERT_EQ(kept.status, 202) << kept.body;
  const nlohmann::json status = waitForJobEnd(port(), id);
  EXPECT_EQ(status["status"], "completed") << status.dump();
}

TEST_F(CompletionRoutes, EntityIdsThatCannotBeStoredAreRefused) {
  nlohmann::json graph = example("underconstrained.json");
  for (nlohmann::json& entity : graph["entities"]) {
    if (entity["id"] == "L3") entity["id"] = "L 3";
  }
  for (nlohmann::json& constraint : graph["constraints"]) {
    for (nlohmann::json& entity : constraint["entity_ids"]) {
      if (entity == "L3") entity = "L 3";
    }
  }
  const std::string id = run(graph);
  ASSERT_EQ(stateOf(id)["plan"]["proposals"][1]["entity_id"], "L 3");
  const auto before = directoryBytes(directory(id));
  for (const nlohmann::json& body : {decisionBody("d-1", "user_value", "missing-2", "L 3", 120.0),
                                     decisionBody("d-1", "accept_suggestion", "missing-2")}) {
    expectError(post(id, body), 400, "invalid_completion_decision",
                "Persisted completion record has an unsafe identifier");
    EXPECT_EQ(directoryBytes(directory(id)), before);
  }
  // Declining it records no entity and is stored.
  EXPECT_EQ(post(id, decisionBody("d-1", "reject_suggestion", "missing-2")).status, 200);
}

TEST_F(CompletionRoutes, StateAndStorageFailures) {
  const std::string id = run(example("underconstrained.json"));
  const fs::path dir = directory(id);

  // Content type first: the route's own 415 text.
  const RawResponse text =
      postJson(port(), completionPath(id), decisionBody("d-1", "leave_missing", "missing-2").dump(),
               "text/plain");
  expectError(text, 415, "unsupported_media_type", "Completion decisions require application/json");

  // A state file that no longer says "rejected" would leave a marker that
  // cannot be finished: refused before anything is written.
  const std::string state_text = readFileBytes(dir / "job_state.json");
  nlohmann::json running = nlohmann::json::parse(state_text);
  running["status"] = "running";
  running["error"] = nullptr;
  writeFileBytes(dir / "job_state.json", running.dump(2) + "\n");
  const auto out_of_step = directoryBytes(dir);
  expectError(post(id, decisionBody("d-1", "leave_missing", "missing-2")), 400,
              "invalid_completion_decision",
              "Completion transition changes rejected state metadata");
  expectError(post(id, decisionBody("d-1", "user_value", "missing-2", "L3", 120.0)), 400,
              "invalid_completion_decision",
              "Completion transition cannot replace a durable non-rejected state");
  EXPECT_EQ(directoryBytes(dir), out_of_step);
  writeFileBytes(dir / "job_state.json", state_text);

  // The graph write fails after the marker: 500, the job unchanged, and the
  // marker blocks every further decision.
  fs::create_directories(dir / "part.json.tmp");
  expectError(post(id, decisionBody("d-1", "user_value", "missing-2", "L3", 120.0)), 500,
              "completion_storage_failed",
              "Cannot write local service file: " + (dir / "part.json.tmp").string());
  EXPECT_TRUE(fs::exists(dir / "completion_transition.json"));
  const nlohmann::json unchanged = stateOf(id);
  EXPECT_EQ(unchanged["status"], "rejected");
  EXPECT_TRUE(unchanged["records"].empty());
  fs::remove(dir / "part.json.tmp");
  expectError(post(id, decisionBody("d-2", "leave_missing", "missing-2")), 500,
              "completion_state_failed",
              "Pending completion transition must be recovered before another decision");

  // The next start finishes the transition before it reads the job.
  service_.reset();
  service_ = std::make_unique<LocalService::Impl>(loopbackConfig(jobs_.path()));
  EXPECT_FALSE(fs::exists(dir / "completion_transition.json"));
  const nlohmann::json status = waitForJobEnd(port(), id);
  EXPECT_EQ(status["error"]["message"], "Underconstrained sketch; missing dimensions: H5.diameter");
  EXPECT_EQ(stateOf(id)["records"][0]["decision_id"], "d-1");
}

// The analysis kept with a job: a rejected job's completion state, its
// result and its decisions use the analysis that the job's own run made; a
// restart costs one analysis at the first request that needs it; a graph
// file changed behind the job is analysed again. The counts are the
// process's analysis runs around the requests, taken while the service's one
// worker is idle (or, for a rerun, until it has finished it).

std::uint64_t analysesDuring(const std::function<void()>& requests) {
  const std::uint64_t before = constraintAnalysisRuns();
  requests();
  return constraintAnalysisRuns() - before;
}

// The plan of the job's graph file as planning it afresh gives it.
nlohmann::json freshPlan(const fs::path& graph_path) {
  return nlohmann::json::parse(
      completionPlanJson(buildCompletionPlan(readDimensionGraphFile(graph_path))).dump());
}

TEST_F(CompletionRoutes, ARejectedJobAnswersAndDecidesWithTheAnalysisOfItsOwnRun) {
  const std::string id = run(example("underconstrained.json"));
  const fs::path graph = directory(id) / "part.json";
  RawResponse state;
  RawResponse result;
  EXPECT_EQ(analysesDuring([&] {
              state = getPath(port(), completionPath(id));
              result = getPath(port(), "/api/jobs/" + id + "/result");
            }),
            0u);
  ASSERT_EQ(state.status, 200) << state.body;
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(jsonBody(state)["plan"], freshPlan(graph));
  EXPECT_EQ(jsonBody(result)["completion"], jsonBody(state));

  EXPECT_EQ(analysesDuring([&] {
              EXPECT_EQ(post(id, decisionBody("d-1", "leave_missing", "missing-2")).status, 200);
            }),
            0u);
  // The rerun's own pipeline run is the only analysis of an approved value,
  // and the job rejected again answers with it.
  EXPECT_EQ(analysesDuring([&] { approveL3AndAwaitTheRerun(id, "d-2"); }), 1u);
  nlohmann::json plan;
  EXPECT_EQ(analysesDuring([&] { plan = stateOf(id)["plan"]; }), 0u);
  EXPECT_EQ(plan["missing_dimensions"], nlohmann::json::array({"H5.diameter"}));
  EXPECT_EQ(plan, freshPlan(graph));
}

// Nothing is persisted: after a restart the first request that needs the
// analysis makes it, once for everything it checks, and answers as before.
TEST_F(CompletionRoutes, AfterARestartTheFirstRequestAnalysesOnce) {
  const std::string id = run(example("underconstrained.json"));
  const std::string state_before = getPath(port(), completionPath(id)).body;
  const std::string result_path = "/api/jobs/" + id + "/result";
  const std::string result_before = getPath(port(), result_path).body;
  const auto restart = [&] {
    service_.reset();
    service_ = std::make_unique<LocalService::Impl>(loopbackConfig(jobs_.path()));
  };

  restart();
  EXPECT_EQ(
      analysesDuring([&] { EXPECT_EQ(getPath(port(), completionPath(id)).body, state_before); }),
      1u);
  EXPECT_EQ(analysesDuring([&] {
              EXPECT_EQ(getPath(port(), result_path).body, result_before);
              EXPECT_EQ(getPath(port(), completionPath(id)).body, state_before);
            }),
            0u);

  restart();
  EXPECT_EQ(analysesDuring([&] {
              EXPECT_EQ(post(id, decisionBody("d-1", "leave_missing", "missing-2")).status, 200);
            }),
            1u);
  EXPECT_EQ(analysesDuring([&] { stateOf(id); }), 0u);

  // One analysis for the decision, one for the rerun it queues.
  restart();
  EXPECT_EQ(analysesDuring([&] { approveL3AndAwaitTheRerun(id, "d-2"); }), 2u);
}

// The analysis is kept for the bytes it was made of: the same graph in other
// bytes, then a graph with L3 dimensioned, are each analysed once, and the
// plan follows the file.
TEST_F(CompletionRoutes, AGraphFileChangedBehindTheJobIsAnalysedAgain) {
  const std::string id = run(example("underconstrained.json"));
  const fs::path graph_path = directory(id) / "part.json";
  const nlohmann::json plan = stateOf(id)["plan"];
  nlohmann::json graph = nlohmann::json::parse(readFileBytes(graph_path));
  writeFileBytes(graph_path, graph.dump(2));
  EXPECT_EQ(analysesDuring([&] {
              EXPECT_EQ(stateOf(id)["plan"], plan);
              EXPECT_EQ(stateOf(id)["plan"], plan);
            }),
            1u);

  graph["constraints"].push_back({{"id", "D3"},
                                  {"type", "distance"},
                                  {"entity_ids", {"L3"}},
                                  {"value", 120.0},
                                  {"confidence", 0.9},
                                  {"source_bbox", {0.0, 0.0, 0.0, 0.0}}});
  writeFileBytes(graph_path, graph.dump());
  nlohmann::json changed;
  EXPECT_EQ(analysesDuring([&] {
              changed =
                  jsonBody(getPath(port(), "/api/jobs/" + id + "/result"))["completion"]["plan"];
            }),
            1u);
  EXPECT_EQ(changed["missing_dimensions"], nlohmann::json::array({"H5.diameter"}));
  EXPECT_EQ(changed, freshPlan(graph_path));
}

}  // namespace
}  // namespace ravo

// End-to-end tests of the completion workflow with the real ravo-service
// binary: decisions over HTTP that rerun a rejected job to completion, the
// same decisions surviving a restart, a service killed at each point of a
// decision's file order and started again ending where an uninterrupted twin
// ends, and tampered transitions stopping the start without touching a file.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "completion/completion_record.h"
#include "graph/graph_reader.h"
#include "graph/graph_writer.h"
#include "platform/process.h"
#include "service/tests/job_client.h"
#include "tests/e2e/service_process.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ravo::test_support::directoryBytes;
using ravo::test_support::getPath;
using ravo::test_support::graphJobBody;
using ravo::test_support::hangBound;
using ravo::test_support::jsonBody;
using ravo::test_support::postJson;
using ravo::test_support::RawConnection;
using ravo::test_support::RawResponse;
using ravo::test_support::readFileBytes;
using ravo::test_support::ServiceProcess;
using ravo::test_support::waitForJobEnd;
using ravo::test_support::writeFileBytes;
using Files = std::map<std::string, std::string>;

const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";
const std::vector<std::string> kOneWorker = {"--workers", "1"};
const std::string kJob = "job-00000001";

nlohmann::json example(const std::string& name) {
  return nlohmann::json::parse(readFileBytes(kExamples / name));
}

// The plate with only the length of its top edge missing.
nlohmann::json plateWithoutTopLength() {
  nlohmann::json graph = example("plate.json");
  nlohmann::json kept = nlohmann::json::array();
  for (const nlohmann::json& c : graph["constraints"]) {
    if (c["id"] != "D3") kept.push_back(c);
  }
  graph["constraints"] = kept;
  return graph;
}

nlohmann::json decisionBody(const std::string& id, const std::string& action,
                            const std::string& proposal, nlohmann::json selection = nullptr) {
  nlohmann::json body = {{"schema_version", "m19-completion-decision-v1"},
                         {"decision_id", id},
                         {"action", action},
                         {"proposal_id", proposal},
                         {"selected_entity_id", ""},
                         {"value", nullptr}};
  if (!selection.is_null()) body["selected_constraint_id"] = selection;
  return body;
}

std::string submit(std::uint16_t port, const nlohmann::json& graph) {
  const RawResponse response = postJson(
      port, "/api/jobs",
      graphJobBody("plate", graph, readFileBytes(kExamples / "plate_front.png"), "plate.json")
          .dump());
  if (response.status != 202) throw std::runtime_error("submission answered " + response.body);
  return jsonBody(response)["job_id"];
}

RawResponse decide(std::uint16_t port, const std::string& id, const nlohmann::json& body) {
  return postJson(port, "/api/jobs/" + id + "/completion", body.dump());
}

// The comment line the provenance stamp put before the STEP terminator.
nlohmann::json stepComment(const std::string& step) {
  const std::string open = "/* RAVO_M19_PROVENANCE ";
  const std::size_t start = step.find(open);
  const std::size_t end = step.find(" */\nEND-ISO-10303-21;", start);
  if (start == std::string::npos || end == std::string::npos) return nullptr;
  return nlohmann::json::parse(step.substr(start + open.size(), end - start - open.size()));
}

// The run time of a job differs between any two runs; everything else of a
// job directory and of the metric lines must not.
Files withoutDurations(Files files) {
  for (auto& [name, bytes] : files) {
    if (name.ends_with("job_state.json")) {
      nlohmann::ordered_json state = nlohmann::ordered_json::parse(bytes);
      state["duration_ms"] = "<duration>";
      bytes = state.dump(2);
    } else if (name.ends_with("metrics.jsonl")) {
      std::string normalised;
      std::size_t start = 0;
      while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        nlohmann::ordered_json line =
            nlohmann::ordered_json::parse(bytes.substr(start, end - start));
        line["duration_ms"] = "<duration>";
        normalised += line.dump() + "\n";
        start = end + 1;
      }
      bytes = normalised;
    }
  }
  return files;
}

class CompletionWorkflow : public ::testing::Test {
 protected:
  fs::path root() const { return scratch_.path(); }
  ravo::test_support::TempDir scratch_{"ravo-completion-e2e"};
};

TEST_F(CompletionWorkflow, DecisionsRerunTheExampleToCompletionAndSurviveARestart) {
  const fs::path jobs = root() / "jobs";
  auto service = std::make_unique<ServiceProcess>(jobs, kOneWorker);
  const std::uint16_t port = service->port();
  const std::string id = submit(port, example("underconstrained.json"));
  EXPECT_EQ(waitForJobEnd(port, id)["error"]["code"], "underconstrained_sketch");

  // Every dimension of the example equals its drawn size: the scale is
  // verified at 1 and each suggestion is the drawn size.
  const nlohmann::json plan = jsonBody(getPath(port, "/api/jobs/" + id + "/completion"))["plan"];
  EXPECT_EQ(plan["scale_verified"], true);
  EXPECT_EQ(plan["units_per_drawn_unit"], 1.0);
  ASSERT_EQ(plan["proposals"].size(), 2u);
  EXPECT_EQ(plan["proposals"][0]["named_target"], "H5.diameter");
  EXPECT_EQ(plan["proposals"][0]["suggested_value"], 30.0);
  EXPECT_EQ(plan["proposals"][1]["named_target"], "L3.length");
  EXPECT_EQ(plan["proposals"][1]["suggested_value"], 120.0);

  const RawResponse left = decide(port, id, decisionBody("d-1", "leave_missing", "missing-2"));
  EXPECT_EQ(left.status, 200) << left.body;
  EXPECT_EQ(jsonBody(left)["status"], "rejected");
  const RawResponse again = decide(port, id, decisionBody("d-1", "leave_missing", "missing-2"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(jsonBody(again)["error"]["message"], "Completion decision_id is duplicated");

  EXPECT_EQ(decide(port, id, decisionBody("d-2", "accept_suggestion", "missing-2")).status, 202);
  // The example lacks two dimensions: the rerun is refused for the other.
  EXPECT_EQ(waitForJobEnd(port, id)["error"]["message"],
            "Underconstrained sketch; missing dimensions: H5.diameter");
  EXPECT_EQ(decide(port, id, decisionBody("d-3", "accept_suggestion", "missing-1")).status, 202);
  EXPECT_EQ(waitForJobEnd(port, id)["status"], "completed");

  const fs::path dir = jobs / id;
  const std::string graph_text = readFileBytes(dir / "plate.json");
  const ravo::DimensionGraph graph = ravo::parseDimensionGraph(graph_text, "stored");
  EXPECT_EQ(ravo::dimensionGraphToJson(graph), graph_text);
  ASSERT_GE(graph.constraints.size(), 2u);
  const ravo::GraphConstraint& length = graph.constraints[graph.constraints.size() - 2];
  const ravo::GraphConstraint& diameter = graph.constraints.back();
  EXPECT_EQ(length.id, "completion_d-2");
  EXPECT_EQ(length.entity_ids, std::vector<std::string>{"L3"});
  EXPECT_EQ(length.value, 120.0);
  EXPECT_EQ(diameter.id, "completion_d-3");
  EXPECT_EQ(diameter.type, ravo::ConstraintType::diameter);
  EXPECT_EQ(diameter.value, 30.0);

  // The journal holds the three decisions in order, as the job state does.
  const nlohmann::json state = jsonBody(getPath(port, "/api/jobs/" + id + "/completion"));
  ASSERT_EQ(state["records"].size(), 3u);
  std::string journal;
  for (const nlohmann::json& record : state["records"]) {
    nlohmann::ordered_json entry;
    entry["schema_version"] = "m19-completion-decision-v1";
    entry["job_id"] = id;
    entry["record"] = ravo::completionRecordToJson(ravo::parseCompletionRecord(record));
    journal += entry.dump() + "\n";
  }
  EXPECT_EQ(readFileBytes(dir / "completion_decisions.jsonl"), journal);
  EXPECT_EQ(state["records"][0]["decision_id"], "d-1");
  EXPECT_EQ(state["records"][2]["decision_id"], "d-3");
  EXPECT_FALSE(fs::exists(dir / "completion_transition.json"));

  const RawResponse result = getPath(port, "/api/jobs/" + id + "/result");
  ASSERT_EQ(result.status, 200) << result.body;
  const nlohmann::json counts = jsonBody(result)["provenance_counts"];
  EXPECT_EQ(counts["approved_completion"], 2);
  // Every dimension of the example, none of the approved ones.
  EXPECT_EQ(counts["drawing_proven_green"], example("underconstrained.json")["constraints"].size());
  const nlohmann::json report = nlohmann::json::parse(readFileBytes(dir / "plate_report.json"));
  EXPECT_EQ(stepComment(readFileBytes(dir / "plate.step")), report["completion_provenance"]);

  // A second job given the same decisions over HTTP ends with the same bytes.
  const std::string twin = submit(port, example("underconstrained.json"));
  waitForJobEnd(port, twin);
  decide(port, twin, decisionBody("d-1", "leave_missing", "missing-2"));
  decide(port, twin, decisionBody("d-2", "accept_suggestion", "missing-2"));
  waitForJobEnd(port, twin);
  decide(port, twin, decisionBody("d-3", "accept_suggestion", "missing-1"));
  EXPECT_EQ(waitForJobEnd(port, twin)["status"], "completed");
  for (const char* file : {"plate.json", "plate.step", "plate_report.json", "plate_traffic.json",
                           "plate_front.svg", "plate_top.svg", "plate_side.svg"}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(readFileBytes(jobs / twin / file), readFileBytes(dir / file));
  }
  std::string twin_journal = readFileBytes(jobs / twin / "completion_decisions.jsonl");
  for (std::size_t at = twin_journal.find(twin); at != std::string::npos;
       at = twin_journal.find(twin, at)) {
    twin_journal.replace(at, twin.size(), id);
  }
  EXPECT_EQ(twin_journal, journal);

  EXPECT_EQ(service->stop(), 0);
  service = std::make_unique<ServiceProcess>(jobs, kOneWorker);
  EXPECT_EQ(getPath(service->port(), "/api/jobs/" + id + "/result").body, result.body);
  EXPECT_EQ(jsonBody(getPath(service->port(), "/api/jobs/" + id + "/completion")), state);
  EXPECT_EQ(service->stop(), 0);
}

TEST_F(CompletionWorkflow, ConflictingDiametersCompleteWithTheChosenMember) {
  ServiceProcess service(root() / "jobs", kOneWorker);
  const std::string id = submit(service.port(), example("conflicting.json"));
  EXPECT_EQ(waitForJobEnd(service.port(), id)["error"]["code"], "conflicting_constraints");

  const RawResponse implicit =
      decide(service.port(), id, decisionBody("d-1", "accept_suggestion", "conflict-1"));
  EXPECT_EQ(implicit.status, 400);
  EXPECT_EQ(jsonBody(implicit)["error"]["message"],
            "Conflict acceptance requires an explicit constraint selection");

  const RawResponse kept =
      decide(service.port(), id, decisionBody("d-1", "accept_suggestion", "conflict-1", "DH5"));
  EXPECT_EQ(kept.status, 202) << kept.body;
  EXPECT_EQ(waitForJobEnd(service.port(), id)["status"], "completed");
  const nlohmann::json result = jsonBody(getPath(service.port(), "/api/jobs/" + id + "/result"));
  EXPECT_EQ(result["provenance_counts"]["approved_completion"], 1);
  const std::string graph = readFileBytes(root() / "jobs" / id / "plate.json");
  EXPECT_EQ(graph.find("\"R5\""), std::string::npos);
  EXPECT_NE(graph.find("\"DH5\""), std::string::npos);
  EXPECT_EQ(service.stop(), 0);
}

// Where the service dies during a decision. The service blocks in opening
// the next write's temporary file, planted as a FIFO with no reader, until
// it is killed there; `done` names the file whose write came before it.
struct KillPoint {
  std::string label;
  std::string blocked;              // the next write's file
  std::optional<std::string> done;  // the previous write's file, changed before the kill
  bool then_state_written = false;  // the disk as a crash after the state write leaves it
};

class CompletionCrash : public CompletionWorkflow {
 protected:
  // A jobs directory holding one job rejected for its missing top length.
  void SetUp() override {
    ServiceProcess service(base(), kOneWorker);
    const std::string id = submit(service.port(), plateWithoutTopLength());
    ASSERT_EQ(id, kJob);
    ASSERT_EQ(waitForJobEnd(service.port(), id)["error"]["code"], "underconstrained_sketch");
    ASSERT_EQ(service.stop(), 0);
  }
  fs::path base() const { return root() / "base"; }
  fs::path copyOfBase(const std::string& name) const {
    const fs::path target = root() / name;
    fs::copy(base(), target, fs::copy_options::recursive);
    return target;
  }

  // The decision without interruption, on a copy of the base.
  Files twin(const nlohmann::json& decision) {
    const fs::path jobs = copyOfBase("twin-" + decision["decision_id"].get<std::string>());
    ServiceProcess service(jobs, kOneWorker);
    const RawResponse answer = decide(service.port(), kJob, decision);
    EXPECT_TRUE(answer.status == 200 || answer.status == 202) << answer.body;
    waitForJobEnd(service.port(), kJob);
    EXPECT_EQ(service.stop(), 0);
    return withoutDurations(directoryBytes(jobs));
  }

  // The decision killed at the point, then a start that finishes it.
  Files killedAt(const nlohmann::json& decision, const KillPoint& point) {
    std::string name = "killed-" + decision["decision_id"].get<std::string>() + "-" + point.label;
    std::replace(name.begin(), name.end(), ' ', '-');
    const fs::path jobs = copyOfBase(name);
    const fs::path dir = jobs / kJob;
    const fs::path fifo = dir / (point.blocked + ".tmp");
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto bytesOf = [&](const std::string& file) {
      return fs::exists(dir / file) ? readFileBytes(dir / file) : std::string();
    };
    const std::string before = point.done ? bytesOf(*point.done) : "";
    {
      ServiceProcess service(jobs, kOneWorker);
      RawConnection connection(service.port());
      const std::string body = decision.dump();
      connection.send("POST /api/jobs/" + kJob +
                      "/completion HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(service.port()) +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body);
      const auto deadline = std::chrono::steady_clock::now() + hangBound(std::chrono::seconds(30));
      const auto reached = [&] {
        if (!fs::exists(dir / "completion_transition.json")) return false;
        return !point.done || bytesOf(*point.done) != before;
      };
      while (!reached() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(reached()) << point.label;
      EXPECT_EQ(service.child().killGroup(), 137);
    }
    fs::remove(fifo);
    EXPECT_TRUE(fs::exists(dir / "completion_transition.json"));
    if (point.then_state_written) {
      // What the state write leaves: the marker's state, keys sorted.
      const nlohmann::json marker =
          nlohmann::json::parse(readFileBytes(dir / "completion_transition.json"));
      writeFileBytes(dir / "job_state.json", marker["state"].dump(2) + "\n");
    }

    ServiceProcess restarted(jobs, kOneWorker);
    EXPECT_FALSE(fs::exists(dir / "completion_transition.json"));
    waitForJobEnd(restarted.port(), kJob);
    EXPECT_EQ(restarted.stop(), 0);
    return withoutDurations(directoryBytes(jobs));
  }
};

TEST_F(CompletionCrash, EveryPointOfTheFileOrderEndsWhereTheTwinEnds) {
  const nlohmann::json accept = decisionBody("d-1", "accept_suggestion", "missing-1");
  const nlohmann::json leave = decisionBody("d-2", "leave_missing", "missing-1");
  const Files accepted = twin(accept);
  const Files declined = twin(leave);
  ASSERT_NE(accepted.find(kJob + "/plate.step"), accepted.end()) << "the twin completes";

  const std::vector<KillPoint> rerun_points = {
      {"after the marker", "plate.json", std::nullopt},
      {"after the graph", "completion_decisions.jsonl", "plate.json"},
      {"after the journal", "job_state.json", "completion_decisions.jsonl"},
      {"after the state", "job_state.json", "completion_decisions.jsonl", true},
  };
  for (const KillPoint& point : rerun_points) {
    SCOPED_TRACE("approved, " + point.label);
    EXPECT_EQ(killedAt(accept, point), accepted);
  }
  // A declined proposal writes no graph: its first write is the journal.
  const std::vector<KillPoint> declined_points = {
      {"after the marker", "completion_decisions.jsonl", std::nullopt},
      {"after the journal", "job_state.json", "completion_decisions.jsonl"},
      {"after the state", "job_state.json", "completion_decisions.jsonl", true},
  };
  for (const KillPoint& point : declined_points) {
    SCOPED_TRACE("declined, " + point.label);
    EXPECT_EQ(killedAt(leave, point), declined);
  }
}

TEST_F(CompletionCrash, TamperedTransitionStopsTheStartAndChangesNoFile) {
  // A marker left by a failed graph write: a directory in its way.
  const fs::path jobs = copyOfBase("pending");
  const fs::path dir = jobs / kJob;
  {
    fs::create_directories(dir / "plate.json.tmp");
    ServiceProcess service(jobs, kOneWorker);
    const RawResponse failed =
        decide(service.port(), kJob, decisionBody("d-1", "accept_suggestion", "missing-1"));
    EXPECT_EQ(failed.status, 500) << failed.body;
    EXPECT_EQ(jsonBody(failed)["error"]["code"], "completion_storage_failed");
    EXPECT_EQ(service.stop(), 0);
    fs::remove(dir / "plate.json.tmp");
  }
  ASSERT_TRUE(fs::exists(dir / "completion_transition.json"));
  const Files pending = directoryBytes(jobs);

  using Edit = std::function<void(nlohmann::json & marker)>;
  struct Case {
    std::string label;
    Edit edit_marker;
    std::function<void()> edit_files;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"marker of another job",
       [](nlohmann::json& m) { m["job_id"] = "job-00000002"; },
       {},
       "Completion transition is invalid"},
      {"base graph not canonical",
       [](nlohmann::json& m) {
         const std::string base = m["base_graph"];
         m["base_graph"] = base.substr(0, base.size() - 1);
       },
       {},
       "Completion transition base graph is not canonical"},
      {"durable graph edited",
       {},
       [&] {
         ravo::DimensionGraph graph = ravo::readDimensionGraphFile(dir / "plate.json");
         graph.constraints.pop_back();
         writeFileBytes(dir / "plate.json", ravo::dimensionGraphToJson(graph));
       },
       "Completion transition durable graph is neither its base nor replay result"},
      {"journal with an extra line",
       {},
       [&] {
         writeFileBytes(dir / "completion_decisions.jsonl",
                        R"({"schema_version":"m19-completion-decision-v1","job_id":")" + kJob +
                            R"(","record":{"decision_id":"d-0","action":"leave_missing",)"
                            R"("target":"L3.length","entity_id":"","approved_constraint_id":null,)"
                            R"("value":null,"provenance":"user_decision","status":"left_missing"}})"
                            "\n");
       },
       "Completion decision log diverges from durable completion history"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(jobs);
    fs::create_directories(jobs);
    for (const auto& [name, bytes] : pending) {
      if (bytes == "<directory>") {
        fs::create_directories(jobs / name);
      } else {
        writeFileBytes(jobs / name, bytes);
      }
    }
    if (c.edit_marker) {
      nlohmann::json marker =
          nlohmann::json::parse(readFileBytes(dir / "completion_transition.json"));
      c.edit_marker(marker);
      writeFileBytes(dir / "completion_transition.json", marker.dump(2) + "\n");
    }
    if (c.edit_files) c.edit_files();
    const Files before = directoryBytes(jobs);

    ravo::platform::ProcessOptions options;
    options.program = RAVO_SERVICE_PATH;
    options.arguments = {"--port", "0", "--jobs-dir", jobs.string()};
    const ravo::platform::ProcessResult run =
        ravo::platform::runProcess(options, hangBound(std::chrono::seconds(30)));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.standard_output, "");
    EXPECT_EQ(run.standard_error,
              "ravo-service: Cannot recover completion transition for local job '" + kJob +
                  "': " + c.message + "\n" + ravo::test_support::kServiceUsage);
    Files after = directoryBytes(jobs);
    after.erase(".lock");
    Files expected = before;
    expected.erase(".lock");
    EXPECT_EQ(after, expected);
  }
}

}  // namespace

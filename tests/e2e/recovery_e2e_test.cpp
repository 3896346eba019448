// End-to-end tests of the real ravo-service binary across restarts: a service
// killed with SIGKILL while one job runs and others wait loses no job when it
// is started again on the same jobs directory, and persisted state that was
// tampered with between runs ends as a rejection, a skipped directory or a
// failed start.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "service/tests/job_client.h"
#include "service/tests/service_test_support.h"
#include "tests/e2e/service_process.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using ravo::test_support::getPath;
using ravo::test_support::graphJobBody;
using ravo::test_support::hangBound;
using ravo::test_support::jsonBody;
using ravo::test_support::postJson;
using ravo::test_support::RawResponse;
using ravo::test_support::readFileBytes;
using ravo::test_support::ServiceProcess;
using ravo::test_support::waitForJobEnd;
using Clock = std::chrono::steady_clock;

const fs::path kService = RAVO_SERVICE_PATH;
const fs::path kExamples = fs::path(RAVO_SOURCE_DIR) / "examples";
// One worker, so one job runs while the others wait.
const std::vector<std::string> kOneWorker = {"--workers", "1"};

// The same command line as ServiceProcess, for runs that must end on their own.
ravo::platform::ProcessOptions serviceOptions(const fs::path& jobs) {
  ravo::platform::ProcessOptions options;
  options.program = kService;
  options.arguments = {"--port",      "0",         "--jobs-dir",
                       jobs.string(), "--web-dir", (jobs.parent_path() / "web").string()};
  options.arguments.insert(options.arguments.end(), kOneWorker.begin(), kOneWorker.end());
  options.working_directory = jobs.parent_path();
  return options;
}

nlohmann::json readJson(const fs::path& path) { return nlohmann::json::parse(readFileBytes(path)); }

std::string submit(std::uint16_t port, const std::string& example, const std::string& drawing) {
  const nlohmann::json body =
      graphJobBody(drawing, readJson(kExamples / (example + ".json")),
                   readFileBytes(kExamples / "plate_front.png"), example + ".json");
  const RawResponse response = postJson(port, "/api/jobs", body.dump());
  if (response.status != 202) {
    throw std::runtime_error("submission answered " + std::to_string(response.status) + ": " +
                             response.body);
  }
  return jsonBody(response).at("job_id").get<std::string>();
}

std::vector<std::string> metricLines(const fs::path& jobs) {
  std::vector<std::string> result;
  if (!fs::exists(jobs / "metrics.jsonl")) return result;
  std::istringstream in(readFileBytes(jobs / "metrics.jsonl"));
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// The persisted status of every job directory, by job id.
std::map<std::string, std::string> persistedStatuses(const fs::path& jobs) {
  std::map<std::string, std::string> statuses;
  for (const fs::directory_entry& entry : fs::directory_iterator(jobs)) {
    const fs::path state = entry.path() / "job_state.json";
    if (fs::is_regular_file(state)) {
      statuses[entry.path().filename().string()] = readJson(state).at("status");
    }
  }
  return statuses;
}

std::size_t countOf(const std::map<std::string, std::string>& statuses, const std::string& status) {
  std::size_t count = 0;
  for (const auto& entry : statuses) count += entry.second == status ? 1 : 0;
  return count;
}

class Recovery : public ::testing::Test {
 protected:
  fs::path jobs() const { return temp_.path() / "jobs"; }
  ravo::test_support::TempDir temp_{"ravo-recovery-e2e"};
};

TEST_F(Recovery, ServiceKilledWhileAJobRunsLosesNoJob) {
  // Graph examples and the way each must end.
  struct Submitted {
    std::string example;
    std::string status;
    std::string error_code;
  };
  const std::vector<Submitted> plan = {
      {"plate", "completed", ""},  {"bracket", "completed", ""},
      {"plate", "completed", ""},  {"conflicting", "rejected", "conflicting_constraints"},
      {"flange", "completed", ""}, {"underconstrained", "rejected", "underconstrained_sketch"},
      {"plate", "completed", ""},  {"plate", "completed", ""},
  };

  auto first = std::make_unique<ServiceProcess>(jobs(), kOneWorker);
  std::map<std::string, Submitted> by_id;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string id = submit(first->port(), plan[i].example, "drawing-" + std::to_string(i));
    EXPECT_EQ(id, "job-0000000" + std::to_string(i + 1));
    by_id[id] = plan[i];
  }

  // Freeze the service until its files show one job running and others
  // waiting, then kill it in that state.
  std::map<std::string, std::string> at_kill;
  const auto deadline = Clock::now() + hangBound(std::chrono::seconds(60));
  for (;;) {
    first->child().sendSignal(SIGSTOP);
    // The signal is sent before every thread has stopped: a state write
    // already under way can land during the look. The stop is reported once
    // all have stopped (left to be reported again, so that an ended service
    // is still reaped by its ChildProcess).
    siginfo_t stop{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first->child().pid()), &stop,
                       WSTOPPED | WEXITED | WNOWAIT),
              0);
    ASSERT_EQ(stop.si_code, CLD_STOPPED) << "the service ended";
    at_kill = persistedStatuses(jobs());
    const std::size_t finished = countOf(at_kill, "completed") + countOf(at_kill, "rejected");
    if (countOf(at_kill, "running") == 1 && countOf(at_kill, "queued") >= 1 && finished >= 1) {
      break;
    }
    ASSERT_TRUE(countOf(at_kill, "queued") >= 1) << "every job started before the kill";
    ASSERT_LT(Clock::now(), deadline);
    first->child().sendSignal(SIGCONT);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(first->child().killGroup(), 128 + SIGKILL);
  first.reset();

  ASSERT_EQ(at_kill.size(), plan.size());
  std::string running_id;
  std::map<std::string, std::string> finished_states;
  for (const auto& [id, status] : at_kill) {
    if (status == "running") running_id = id;
    if (status == "completed" || status == "rejected") {
      finished_states[id] = readFileBytes(jobs() / id / "job_state.json");
    }
  }
  // One line per job that ended before the kill, none for the others.
  const std::vector<std::string> lines_at_kill = metricLines(jobs());
  EXPECT_EQ(lines_at_kill.size(), finished_states.size());

  ServiceProcess second(jobs(), kOneWorker);
  // Jobs that had ended are restored as they were, without a write.
  for (const auto& [id, bytes] : finished_states) {
    EXPECT_EQ(readFileBytes(jobs() / id / "job_state.json"), bytes) << id;
  }
  for (const auto& [id, expected] : by_id) {
    SCOPED_TRACE(id);
    const nlohmann::json status = waitForJobEnd(second.port(), id);
    EXPECT_EQ(status.at("status"), expected.status);
    if (expected.status == "rejected") {
      EXPECT_EQ(status.at("error").at("code"), expected.error_code);
    } else {
      EXPECT_TRUE(status.at("error").is_null());
      EXPECT_EQ(getPath(second.port(), "/api/jobs/" + id + "/result").status, 200);
    }
    EXPECT_EQ(readJson(jobs() / id / "job_state.json").at("status"), expected.status);
  }
  // The job that was running ran again to its end; one that completes has
  // its outputs again.
  ASSERT_FALSE(running_id.empty());
  if (by_id[running_id].status == "completed") {
    EXPECT_TRUE(
        fs::is_regular_file(jobs() / running_id / (by_id[running_id].example + "_traffic.json")));
  }

  const std::string next = submit(second.port(), "plate", "after-restart");
  EXPECT_EQ(next, "job-0000000" + std::to_string(plan.size() + 1));
  EXPECT_EQ(waitForJobEnd(second.port(), next).at("status"), "completed");
  EXPECT_EQ(second.stop(), 0);

  // Exactly one metric line per job: the lines written before the kill are
  // kept as they were, and every job that ended after the restart adds one.
  const std::vector<std::string> lines = metricLines(jobs());
  ASSERT_EQ(lines.size(), plan.size() + 1);
  for (std::size_t i = 0; i < lines_at_kill.size(); ++i) EXPECT_EQ(lines[i], lines_at_kill[i]);
  std::map<std::string, int> by_outcome;
  std::map<std::string, int> expected_outcomes;
  for (const Submitted& s : plan) ++expected_outcomes[s.status + "/" + s.error_code];
  ++expected_outcomes["completed/"];
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    const nlohmann::ordered_json metric = nlohmann::ordered_json::parse(line);
    EXPECT_EQ(line, metric.dump());
    std::vector<std::string> keys;
    for (const auto& item : metric.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "status", "duration_ms",
                                              "flag_distribution", "rejection_reason",
                                              "active_jobs_at_start"}));
    EXPECT_EQ(metric.at("schema_version"), "ravo-local-job-metric-v1");
    // One worker: each job ran alone.
    EXPECT_EQ(metric.at("active_jobs_at_start"), 1);
    EXPECT_GT(metric.at("duration_ms").get<double>(), 0.0);
    const std::string status = metric.at("status");
    const std::string reason = metric.at("rejection_reason").is_null()
                                   ? ""
                                   : metric.at("rejection_reason").get<std::string>();
    ++by_outcome[status + "/" + reason];
    if (status == "rejected") {
      EXPECT_EQ(metric.at("flag_distribution"),
                nlohmann::ordered_json::parse(R"({"green":0,"yellow":0,"red":0})"));
    }
  }
  EXPECT_EQ(by_outcome, expected_outcomes);
}

TEST_F(Recovery, TamperedStateBetweenRunsIsRejectedOrSkipped) {
  {
    ServiceProcess first(jobs(), kOneWorker);
    for (int i = 0; i < 3; ++i) {
      const std::string id = submit(first.port(), "plate", "plate-" + std::to_string(i));
      EXPECT_EQ(waitForJobEnd(first.port(), id).at("status"), "completed");
    }
    EXPECT_EQ(first.stop(), 0);
  }
  ASSERT_EQ(metricLines(jobs()).size(), 3u);
  // Job 1 loses an output; job 3, the highest, loses its state file.
  fs::remove(jobs() / "job-00000001" / "plate_side.svg");
  fs::remove(jobs() / "job-00000003" / "job_state.json");
  const std::string second_state = readFileBytes(jobs() / "job-00000002" / "job_state.json");

  ServiceProcess second(jobs(), kOneWorker);
  const nlohmann::json one = jsonBody(getPath(second.port(), "/api/jobs/job-00000001"));
  EXPECT_EQ(one.at("status"), "rejected");
  EXPECT_EQ(one.at("error").at("code"), "recovery_artifact_missing");
  EXPECT_EQ(one.at("error").at("message"),
            "A persisted completed job is missing one or more local artifacts");
  EXPECT_EQ(readJson(jobs() / "job-00000001" / "job_state.json").at("status"), "rejected");
  EXPECT_EQ(jsonBody(getPath(second.port(), "/api/jobs/job-00000002")).at("status"), "completed");
  EXPECT_EQ(readFileBytes(jobs() / "job-00000002" / "job_state.json"), second_state);
  EXPECT_EQ(getPath(second.port(), "/api/jobs/job-00000003").status, 404);

  const std::vector<std::string> lines = metricLines(jobs());
  ASSERT_EQ(lines.size(), 4u);
  const nlohmann::json metric = nlohmann::json::parse(lines[3]);
  EXPECT_EQ(metric.at("status"), "rejected");
  EXPECT_EQ(metric.at("rejection_reason"), "recovery_artifact_missing");
  EXPECT_EQ(metric.at("active_jobs_at_start"), 0);
  EXPECT_EQ(metric.at("duration_ms"), one.at("duration_ms"));

  // The skipped number is issued again and its directory reused.
  const std::string again = submit(second.port(), "plate", "plate-again");
  EXPECT_EQ(again, "job-00000003");
  EXPECT_EQ(waitForJobEnd(second.port(), again).at("status"), "completed");
  EXPECT_EQ(readJson(jobs() / "job-00000003" / "job_state.json").at("drawing_id"), "plate-again");
  EXPECT_EQ(second.stop(), 0);
}

TEST_F(Recovery, InconsistentJobStopsTheStart) {
  const ravo::platform::ProcessResult help = [] {
    ravo::platform::ProcessOptions options;
    options.program = kService;
    options.arguments = {"--help"};
    return ravo::platform::runProcess(options, hangBound(std::chrono::seconds(20)));
  }();
  ASSERT_EQ(help.exit_code, 0);

  struct Case {
    std::string label;
    std::string state;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"identity of another job",
       R"({"schema_version":"ravo-local-job-state-v1","job_id":"job-00000009",)"
       R"("drawing_id":"d","graph_filename":"part.json","source_filename":"s.png",)"
       R"("reader_provider_input":false,"status":"queued","duration_ms":0,"error":null,)"
       R"("completion_records":[]})",
       "Persisted local job 'job-00000002' has an invalid identity"},
      {"unknown status",
       R"({"schema_version":"ravo-local-job-state-v1","job_id":"job-00000002",)"
       R"("drawing_id":"d","graph_filename":"part.json","source_filename":"s.png",)"
       R"("status":"paused","duration_ms":0})",
       "Persisted local job has an invalid status"},
      {"not JSON", "{", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(jobs());
    fs::create_directories(jobs() / "job-00000002");
    ravo::test_support::writeFileBytes(jobs() / "job-00000002" / "job_state.json", c.state);

    const ravo::platform::ProcessResult run =
        ravo::platform::runProcess(serviceOptions(jobs()), hangBound(std::chrono::seconds(30)));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.standard_output, "");
    if (c.message.empty()) {
      const std::string prefix =
          "ravo-service: Cannot recover persisted local job 'job-00000002': [json.exception";
      EXPECT_EQ(run.standard_error.rfind(prefix, 0), 0u) << run.standard_error;
      EXPECT_TRUE(run.standard_error.ends_with(help.standard_output)) << run.standard_error;
    } else {
      EXPECT_EQ(run.standard_error, "ravo-service: " + c.message + "\n" + help.standard_output);
    }
    EXPECT_EQ(readFileBytes(jobs() / "job-00000002" / "job_state.json"), c.state);
  }
}

}  // namespace

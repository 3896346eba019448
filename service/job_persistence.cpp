/*
 * Looks up jobs by id, writes a job's state file, and appends one metrics line per finished job.
 * findJob checks the id, then reads the shared jobs map under jobs_mutex and returns the shared
 * record. persistJobState serialises the record through jobStateToJson and replaces job_state.json
 * as a whole. appendJobMetric counts a completed job's green, yellow and red signals from its
 * traffic report and appends a single JSON line to metrics.jsonl.
 */
#include "service/job_persistence.h"

#include <mutex>
#include <stdexcept>

#include "platform/files.h"
#include "service/local_service_impl.h"
#include "service/service_files.h"

namespace ravo {
namespace {

struct SignalCounts {
  std::uint64_t green = 0;
  std::uint64_t yellow = 0;
  std::uint64_t red = 0;
};

// Every dimension must carry one of the three signals, and any other shape throws so that no
// metric line is written; dimensions green, red, green give 2, 0, 1.
SignalCounts countTrafficSignals(const std::filesystem::path& traffic_path) {
  const nlohmann::json report = nlohmann::json::parse(readServiceFile(traffic_path));
  if (!report.is_object() || !report.contains("dimensions") || !report["dimensions"].is_array()) {
    throw std::runtime_error("Completed local job traffic is invalid for metrics");
  }
  SignalCounts counts;
  for (const nlohmann::json& dimension : report["dimensions"]) {
    if (!dimension.is_object() || !dimension.contains("signal") ||
        !dimension["signal"].is_string()) {
      throw std::runtime_error("Completed local job traffic has an invalid signal");
    }
    const std::string& signal = dimension["signal"].get_ref<const std::string&>();
    if (signal == "green") {
      ++counts.green;
    } else if (signal == "yellow") {
      ++counts.yellow;
    } else if (signal == "red") {
      ++counts.red;
    } else {
      throw std::runtime_error("Completed local job traffic has an unknown signal");
    }
  }
  return counts;
}

}  // namespace

std::shared_ptr<JobRecord> findJob(LocalService::Impl& service, std::string_view job_id) {
  // The id is checked before the lock, so an unsafe id never waits on jobs_mutex.
  if (!isSafeIdentifier(job_id)) return nullptr;
  std::lock_guard lock(service.jobs_mutex);
  const auto found = service.jobs.find(std::string(job_id));
  return found == service.jobs.end() ? nullptr : found->second;
}

void persistJobState(const LocalService::Impl& /*service*/, const JobRecord& record) {
  try {
    const std::string text = jobStateToJson(record).dump(
                                 2, ' ', false, nlohmann::ordered_json::error_handler_t::strict) +
                             "\n";
    replaceFileAtomically(record.directory / "job_state.json", text);
  } catch (const std::exception& error) {
    // The prefix contains "job state persistence failed", which classifyJobFailure maps to
    // "job_state_persist_failed".
    throw std::runtime_error(std::string("Local job state persistence failed: ") + error.what());
  }
}

void appendJobMetric(const LocalService::Impl& service, const JobRecord& record) {
  SignalCounts counts;
  // For a rejected job the counts stay at zero.
  if (record.status == JobStatus::completed) counts = countTrafficSignals(record.traffic_path);

  nlohmann::ordered_json distribution;
  distribution["green"] = counts.green;
  distribution["yellow"] = counts.yellow;
  distribution["red"] = counts.red;
  nlohmann::ordered_json line;
  line["schema_version"] = "ravo-local-job-metric-v1";
  line["status"] = jobStatusName(record.status);
  line["duration_ms"] = record.duration_ms;
  line["flag_distribution"] = std::move(distribution);
  if (record.status == JobStatus::rejected) {
    line["rejection_reason"] = record.error_code;
  } else {
    line["rejection_reason"] = nullptr;
  }
  line["active_jobs_at_start"] = record.active_jobs_at_start;
  // dump() without indentation keeps the record on one line, as each metrics.jsonl entry must be.
  // Both failure texts below contain "anonymous local job metrics", which classifyJobFailure maps
  // to "local_metrics_write_failed".
  const std::string text = line.dump() + "\n";

  platform::appendToFile(service.config.jobs_directory / "metrics.jsonl", text,
                         {"Cannot append anonymous local job metrics",
                          "Failed while appending anonymous local job metrics"});
}

}  // namespace ravo

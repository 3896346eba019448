// The job workers: each takes queued jobs first in first out and runs them
// one at a time; the pipeline runs without the jobs lock.

#include "service/job_worker.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "completion/completion_provenance.h"
#include "graph/graph_reader.h"
#include "pipeline/pipeline_driver.h"
#include "service/job_persistence.h"
#include "service/kept_analysis.h"
#include "service/local_service_impl.h"
#include "service/service_files.h"
#include "service/traffic_report.h"

namespace ravo {
namespace {

double millisecondsBetween(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point end) {
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start);
  return static_cast<double>(nanoseconds.count()) / 1000000.0;
}

}  // namespace

std::string jobFailureMessage(std::string_view what) {
  // An empty text would not read back from the state file.
  return what.empty() ? std::string("Job failed without a message") : std::string(what);
}

void LocalService::Impl::jobWorkerLoop() {
  for (;;) {
    std::shared_ptr<JobRecord> job;
    {
      std::unique_lock lock(jobs_mutex);
      jobs_cv.wait(lock, [this] { return !job_queue.empty() || (stopping && workers_stopping); });
      if (job_queue.empty()) return;
      job = job_queue.front();
      job_queue.pop_front();
      job->status = JobStatus::running;
      job->active_jobs_at_start = ++active_jobs;
    }
    runJob(*job);
    {
      std::lock_guard lock(jobs_mutex);
      --active_jobs;
    }
  }
}

void LocalService::Impl::runJob(JobRecord& job) {
  const auto start = std::chrono::steady_clock::now();
  // Kept with the job whatever the outcome: a rejected job's completion
  // routes and decisions then need no analysis of their own.
  std::optional<AnalysedGraphText> analysed;
  try {
    // The record's fields are read only under the jobs lock; copies serve
    // the unlocked part of the run.
    std::filesystem::path graph_path;
    std::filesystem::path directory;
    std::string graph_filename;
    std::string drawing_id;
    bool from_graph = true;
    std::vector<CompletionRecord> completion_records;
    {
      std::lock_guard lock(jobs_mutex);
      persistJobState(*this, job);
      graph_path = job.graph_path;
      directory = job.directory;
      graph_filename = job.graph_filename;
      drawing_id = job.drawing_id;
      from_graph = !job.reader_provider_input;
      completion_records = job.completion_records;
    }

    const PipelineResult result = runGraphPipeline(graph_path, directory, analysed);
    const DimensionGraph graph = readDimensionGraphFile(graph_path);
    const std::filesystem::path traffic_path = trafficReportPath(directory, graph_filename);
    nlohmann::ordered_json traffic = buildTrafficReport(drawing_id, graph, from_graph);
    for (const CompletionRecord& record : completion_records) {
      applyApprovedCompletionProvenance(traffic, record);
    }
    const std::vector<std::string> drawing_proven = greenConstraintIds(traffic);
    writeServiceFile(traffic_path, traffic.dump(2) + "\n");
    if (!completion_records.empty()) {
      writeCompletionProvenance(result.outputs, completion_records, drawing_proven);
    }

    const auto end = std::chrono::steady_clock::now();
    std::shared_ptr<const KeptGraphAnalysis> kept = keepableAnalysis(analysed);
    std::lock_guard lock(jobs_mutex);
    job.graph_analysis = std::move(kept);
    job.duration_ms = millisecondsBetween(start, end);
    job.outputs = result.outputs;
    job.traffic_path = traffic_path;
    job.status = JobStatus::completed;
    try {
      persistJobState(*this, job);
      appendJobMetric(*this, job);
    } catch (const std::exception& error) {
      // Recorded without letting go of the lock, so that no reader sees the
      // job completed before it turns rejected.
      recordRejection(job, start, error.what());
    }
  } catch (const std::exception& error) {
    std::shared_ptr<const KeptGraphAnalysis> kept = keepableAnalysis(analysed);
    std::lock_guard lock(jobs_mutex);
    job.graph_analysis = std::move(kept);
    recordRejection(job, start, error.what());
  }
}

void LocalService::Impl::recordRejection(JobRecord& job,
                                         std::chrono::steady_clock::time_point start,
                                         std::string_view what) {
  job.duration_ms = millisecondsBetween(start, std::chrono::steady_clock::now());
  job.error_code = classifyJobFailure(what);
  job.error_message = jobFailureMessage(what);
  job.status = JobStatus::rejected;
  try {
    persistJobState(*this, job);
    appendJobMetric(*this, job);
  } catch (const std::exception&) {
    // The job stays rejected in memory; its state file keeps its last
    // content and the worker goes on with the next job.
  }
}

}  // namespace ravo

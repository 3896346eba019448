/*
 * Runs the pilot job lifecycle: intake writes a new job directory and queues it, and one worker
 * thread takes queued jobs and runs their analysis or model stage. An operator review moves a job
 * from awaiting_review back to the queue for its model stage. State holds the job map, the FIFO
 * queue, the job counter and the worker, all guarded by one mutex. Each change of state is first
 * made on a copy, persisted to "pilot_state.json", and only then copied into the shared record, so
 * memory never runs ahead of disk. The worker leaves the mutex while a stage runs on a private
 * copy.
 */
#include "pilot/pilot_service.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "graph/graph_writer.h"
#include "intake/reader/provider_files.h"
#include "pilot/analysis_stage.h"
#include "pilot/model_stage.h"
#include "pilot/pilot_files.h"
#include "pilot/pilot_recovery.h"
#include "pilot/pilot_review.h"
#include "pilot/pilot_state.h"
#include "pilot/pilot_status.h"
#include "platform/process_resources.h"
#include "platform/socket.h"

namespace ravo {

namespace fs = std::filesystem;

// Kept behind a pointer so the worker's lambda can hold its raw address; the destructor joins the
// worker before State is freed.
struct PilotService::State {
  fs::path root;
  std::shared_ptr<DrawingReaderProvider> provider;
  PdfHelperConfig pdf_helper;
  mutable std::mutex mutex;
  std::condition_variable work_available;
  std::unordered_map<std::string, std::shared_ptr<PilotRecord>> jobs;
  // Holds the same shared records as the map, so a stage's end is written into the record that
  // status reads.
  std::deque<std::shared_ptr<PilotRecord>> queue;
  std::uint64_t last_job_number = 0;
  // Set under the mutex, so the worker cannot check its wait predicate between the store and the
  // notification and then miss the wake-up.
  std::atomic<bool> stopping{false};
  std::thread worker;

  void workerLoop();
  // Marks the queued job as running its stage and returns the copy the stage
  // works on; empty when the job is not to be run now. Requires the mutex.
  std::optional<PilotRecord> takeForStage(std::shared_ptr<PilotRecord>& job);
  // The stage's result (absent after a failure) becomes the shared record's
  // next state, or the failure its rejection; each only once persisted.
  // Requires the mutex, and never takes it again.
  void recordStageEnd(PilotRecord& job, const PilotRecord* result, std::string failure);
};

namespace {

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// A persistence failure the worker survives; the job keeps its last
// persisted state in memory and on disk.
void reportUnpersisted(const PilotRecord& job, const std::string& what) {
  std::cerr << "Z23-Arev worker could not persist " << job.job_id << ": " << what << "\n"
            << std::flush;
}

// False for input shorter than the prefix, so an empty or truncated file fails its signature
// check.
bool startsWith(const std::vector<std::uint8_t>& bytes, std::string_view prefix) {
  if (bytes.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(prefix[i])) return false;
  }
  return true;
}

// Runs before any lock or job number is taken, so a refusal uses no number and writes nothing.
void checkIntake(const PilotIntakeRequest& request) {
  if (!isSafePilotId(request.drawing_id)) refuse("Z23-Arev drawing_id is unsafe");
  if (!isPilotSourceFileName(request.source_filename) || request.source_bytes.empty()) {
    refuse("Z23-Arev source identity is unsafe");
  }
  // Only the extension's case is folded, so "x.PNG" passes while the media type must match
  // exactly.
  const std::string extension =
      toLowerAscii(fs::path(request.source_filename).extension().string());
  const bool png = extension == ".png" && request.media_type == "image/png";
  const bool pdf = extension == ".pdf" && request.media_type == "application/pdf";
  if (!png && !pdf) refuse("Z23-Arev accepts only matching PNG or PDF input");
  if (png && !startsWith(request.source_bytes, std::string_view("\x89PNG\r\n\x1a\n", 8))) {
    refuse("Z23-Arev PNG signature is invalid");
  }
  if (pdf && !startsWith(request.source_bytes, "%PDF-")) {
    refuse("Z23-Arev PDF signature is invalid");
  }
  // A PDF's resolution is the preview's; its declared one is only kept.
  if (pdf) return;
  // A raster input needs its declared DPI: with 71.9 it is refused, with 72 or 1200 it is
  // accepted, and with NaN or no DPI it is refused.
  const bool dpi_ok = request.declared_dpi && std::isfinite(*request.declared_dpi) &&
                      *request.declared_dpi >= 72.0 && *request.declared_dpi <= 1200.0;
  if (!dpi_ok) refuse("Z23-Arev raster input requires one declared DPI in [72, 1200]");
}

// Job ids have room for eight digits: recovery recognises no longer name,
// so a job numbered beyond them would be persisted and then lost at restart.
constexpr std::uint64_t kLastPilotJobNumber = 99999999;

// Creates the directory of the next unused job number. A number whose
// directory already exists is skipped, so a job never writes into a
// directory it did not create. Past the last number nothing is written and
// no number is used.
std::string claimJobDirectory(const fs::path& root, std::uint64_t& last_job_number) {
  fs::create_directories(root);
  for (;;) {
    // Checked before the increment, so the counter never passes the last number even when a skip
    // loop reaches it.
    if (last_job_number >= kLastPilotJobNumber) {
      throw std::runtime_error("Z23-Arev job numbers are exhausted");
    }
    const std::string job_id = formatPilotJobId(++last_job_number);
    const fs::path directory = root / job_id;
    // symlink_status makes a dangling or other link count as taken. With a counter at 7 and a
    // directory for 8 already present, 8 is used up and 9 is tried.
    if (fs::exists(fs::symlink_status(directory))) continue;
    // create_directory returns false when the directory appeared after the check, and the loop
    // then moves on to the next number.
    if (fs::create_directory(directory)) return job_id;
  }
}

}  // namespace

PilotService::PilotService(fs::path root, std::shared_ptr<DrawingReaderProvider> provider,
                           PdfHelperConfig pdf_helper)
    : state_(std::make_unique<State>()) {
  state_->root = std::move(root);
  state_->provider = std::move(provider);
  state_->pdf_helper = std::move(pdf_helper);
  fs::create_directories(state_->root);
  // Nothing is in the map before recovery fills it, and a recovery exception escapes before any
  // job is registered.
  RecoveredPilotJobs recovered = recoverPilotJobs(state_->root);
  for (std::shared_ptr<PilotRecord>& record : recovered.jobs) {
    state_->jobs.emplace(record->job_id, record);
  }
  // The recovered queue holds the same pointers as the map, so the worker updates records that
  // status can see.
  state_->queue.assign(recovered.queue.begin(), recovered.queue.end());
  state_->last_job_number = recovered.last_job_number;
}

PilotService::~PilotService() {
  {
    std::lock_guard lock(state_->mutex);
    // The worker exits only once the queue is empty (see workerLoop), so the join waits for each
    // queued stage to finish.
    state_->stopping.exchange(true);
  }
  state_->work_available.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
}

void PilotService::start() {
  // The worker never takes the stop signals, which belong to the main thread.
  platform::StopSignalsBlocked blocked;
  state_->worker = std::thread([state = state_.get()] { state->workerLoop(); });
}

nlohmann::ordered_json PilotService::submit(PilotIntakeRequest request) {
  checkIntake(request);
  auto record = std::make_shared<PilotRecord>();
  nlohmann::ordered_json body;
  {
    std::lock_guard lock(state_->mutex);
    // Claiming, writing the source and persisting all happen under the mutex. A failure after the
    // claim leaves the number used and no job in the map, because the job is registered last.
    record->job_id = claimJobDirectory(state_->root, state_->last_job_number);
    record->drawing_id = std::move(request.drawing_id);
    record->source_filename = std::move(request.source_filename);
    record->media_type = std::move(request.media_type);
    record->declared_dpi = request.declared_dpi;
    derivePilotPaths(*record, state_->root);
    const std::vector<std::uint8_t>& bytes = request.source_bytes;
    writePilotFile(record->source_path,
                   std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    persistPilotState(*record);
    state_->jobs.emplace(record->job_id, record);
    state_->queue.push_back(record);
    body = pilotStatusJson(*record);
  }
  // Notified after the lock is released, so the woken worker does not block on the mutex.
  state_->work_available.notify_one();
  return body;
}

std::optional<nlohmann::ordered_json> PilotService::status(std::string_view job_id) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->jobs.find(std::string(job_id));
  if (found == state_->jobs.end()) return std::nullopt;
  // Built under the mutex because the worker replaces records while holding it.
  return pilotStatusJson(*found->second);
}

nlohmann::ordered_json PilotService::submitReview(std::string_view job_id,
                                                  const nlohmann::json& body) {
  nlohmann::ordered_json status_body;
  {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->jobs.find(std::string(job_id));
    if (found == state_->jobs.end()) refuse("Z23-Arev pilot job was not found");
    PilotRecord& record = *found->second;
    if (record.status != PilotStatus::awaiting_review || !record.candidates) {
      refuse("Z23-Arev job is not awaiting review");
    }
    // Every body check runs before anything is written, so a refused body leaves no attempt
    // record.
    const AgentReaderResponse accepted = validatePilotReview(record, body);
    const std::string decision_id =
        requireNonEmptyStringField(body, "decision_id", "Z23-Arev review");
    const RasterBindingResult bound = bindReviewedReadings(record, accepted);
    const bool bindable = bound.graph.has_value() && bound.errors.empty();
    // Changes go to a copy; the shared record is replaced only after persistence succeeds, so no
    // refusal or storage failure alters the job.
    PilotRecord reviewed = record;
    // The decision id is set before the attempt record's path is derived from this copy.
    reviewed.review_decision_id = decision_id;
    // Written before the bindability check, so a review whose values could not be bound still
    // leaves its attempt record.
    writeOnceRecord(reviewRecordPath(reviewed),
                    reviewAttemptJson(record.job_id, body, bound.errors, bindable).dump(2) + "\n");
    if (!bindable) {
      throw std::invalid_argument("Z23-Arev reviewed values could not be bound: " +
                                  (bound.errors.empty()
                                       ? std::string("deterministic binding produced no graph")
                                       : bound.errors.front()));
    }
    // The graph file is written before the state that points at it is persisted.
    writePilotFile(reviewed.reviewed_graph_path, dimensionGraphToJson(*bound.graph));
    reviewed.status = PilotStatus::queued_model;
    persistPilotState(reviewed);
    record = std::move(reviewed);
    // The map's shared pointer is queued, not the local copy, so the worker's changes reach the
    // record that status reads.
    state_->queue.push_back(found->second);
    status_body = pilotStatusJson(record);
  }
  state_->work_available.notify_one();
  return status_body;
}

std::optional<fs::path> PilotService::findArtifact(std::string_view job_id,
                                                   std::string_view artifact_name) const {
  std::lock_guard lock(state_->mutex);
  const auto found = state_->jobs.find(std::string(job_id));
  if (found == state_->jobs.end()) return std::nullopt;
  const PilotRecord& record = *found->second;
  // The source is returned without checking the disk; the preview is returned only once it exists
  // as a regular file.
  if (artifact_name == "source") return record.source_path;
  if (artifact_name == "preview.png" && fs::is_regular_file(fs::status(record.preview_path))) {
    return record.preview_path;
  }
  // Model outputs, traffic and evidence are offered only for a completed job that has outputs.
  if (!record.model_outputs || record.status != PilotStatus::completed) return std::nullopt;
  const PipelineOutputs& outputs = *record.model_outputs;
  if (artifact_name == "model.step") return outputs.step;
  if (artifact_name == "front.svg") return outputs.front_svg;
  if (artifact_name == "top.svg") return outputs.top_svg;
  if (artifact_name == "side.svg") return outputs.side_svg;
  if (artifact_name == "report.json") return outputs.report_json;
  if (artifact_name == "traffic.json") return record.traffic_path;
  if (artifact_name == "evidence.tar") return record.evidence_bundle_path;
  return std::nullopt;
}

std::optional<PilotRecord> PilotService::State::takeForStage(std::shared_ptr<PilotRecord>& job) {
  PilotStatus running;
  // Only pending_analysis and queued_model jobs run; any other status drops the queue entry and
  // leaves the job unchanged.
  if (job->status == PilotStatus::pending_analysis) {
    running = PilotStatus::analyzing;
  } else if (job->status == PilotStatus::queued_model) {
    running = PilotStatus::modeling;
  } else {
    return std::nullopt;
  }
  try {
    PilotRecord marked = *job;
    marked.status = running;
    // The running status is persisted before the shared record changes, so a restart sees what was
    // started. If persisting fails, the job keeps its queued status in memory but leaves the
    // queue.
    persistPilotState(marked);
    // The stage gets its own copy, so it can run without the mutex while the shared record stays
    // readable.
    PilotRecord copy = marked;
    *job = std::move(marked);
    return copy;
  } catch (const std::exception& error) {
    reportUnpersisted(*job, error.what());
    return std::nullopt;
  }
}

void PilotService::State::recordStageEnd(PilotRecord& job, const PilotRecord* result,
                                         std::string failure) {
  try {
    // Only the fields a stage produces are copied from the result; the status that follows is
    // chosen from the shared record's running status.
    if (result != nullptr) {
      try {
        PilotRecord next = job;
        next.binding_dpi = result->binding_dpi;
        next.route = result->route;
        next.route_reason_codes = result->route_reason_codes;
        next.vector_units_verified = result->vector_units_verified;
        next.reader_evidence_tree_sha256 = result->reader_evidence_tree_sha256;
        next.candidates = result->candidates;
        next.model_outputs = result->model_outputs;
        next.evidence_bundle_path = result->evidence_bundle_path;
        next.status = job.status == PilotStatus::analyzing ? PilotStatus::awaiting_review
                                                           : PilotStatus::completed;
        persistPilotState(next);
        job = std::move(next);
        return;
      } catch (const std::exception& error) {
        // A result that could not be persisted turns into a rejection carrying the persistence
        // error's message.
        failure = error.what();
      }
    }
    PilotRecord rejected = job;
    rejected.status = PilotStatus::rejected;
    rejected.error_code = classifyPilotError(failure);
    rejected.error_message = std::move(failure);
    persistPilotState(rejected);
    job = std::move(rejected);
  } catch (const std::exception& error) {
    reportUnpersisted(job, error.what());
  }
}

void PilotService::State::workerLoop() {
  for (;;) {
    // The last stage and everything it read are freed by now; a large reader
    // file would otherwise leave its peak with this thread's arena.
    platform::releaseHeapAfterLargeInput();
    std::shared_ptr<PilotRecord> job;
    std::optional<PilotRecord> work;
    {
      std::unique_lock lock(mutex);
      // Woken by a new job or by the stop flag; after stopping, the loop keeps taking jobs and
      // returns only once the queue is empty.
      work_available.wait(lock, [this] { return stopping.load() || !queue.empty(); });
      if (queue.empty()) return;
      job = std::move(queue.front());
      queue.pop_front();
      work = takeForStage(job);
      // The lock is still held here, so the stage below runs only after the scope has released it.
      if (!work) continue;
    }
    std::string failure;
    bool succeeded = false;
    // Any std::exception from a stage becomes the job's failure text; the worker itself keeps
    // running.
    try {
      if (work->status == PilotStatus::analyzing) {
        runAnalysisStage(provider, pdf_helper, *work);
      } else {
        runModelStage(*work);
      }
      succeeded = true;
    } catch (const std::exception& error) {
      failure = error.what();
    }
    // The lock is taken again only to record the end, and recordStageEnd never locks it.
    std::lock_guard lock(mutex);
    recordStageEnd(*job, succeeded ? &*work : nullptr, std::move(failure));
  }
}

}  // namespace ravo

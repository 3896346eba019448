#pragma once
// The pilot workflow's handle, owned by the local service: every pilot job
// in a map, intake of new jobs, status bodies and artifact lookups for the
// pilot routes, and one worker thread that runs each queued job's stage.
//
// Threads and locks: one pilot mutex guards the job map, the queue, the job
// counter and every field of every record in the map, and is held around
// every write of "pilot_state.json". submit, status and findArtifact take it
// themselves (callers must not hold it, nor the local service's jobs or
// connections lock). The worker holds it only to take and mark a job and to
// record the stage's end; the stage itself runs on a private copy of the
// record without it, so status queries stay answerable while a reader runs.
// A stage's result reaches the shared record only once it was persisted.
//
// Life: the constructor recovers the persisted jobs but starts nothing; the
// worker runs from start() on, so a start-up that fails after recovery drops
// the queue without running a stage. The destructor drains the queue (every
// queued stage runs to its end) before it returns.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "intake/pdf/pdf_helper_client.h"
#include "intake/reader/reader_provider.h"

namespace ravo {

// A validated submission, built by the pilot submission route.
struct PilotIntakeRequest {
  std::string drawing_id;
  std::string source_filename;
  std::string media_type;
  std::vector<std::uint8_t> source_bytes;
  std::optional<double> declared_dpi;
};

class PilotService {
 public:
  // Creates `root` with its parents and recovers its jobs; a failure of
  // either propagates and nothing is created. `provider` may be null. PDF
  // renders and vector readings run in `pdf_helper`; the destructor's drain
  // waits for a running one, which its limits bound.
  PilotService(std::filesystem::path root, std::shared_ptr<DrawingReaderProvider> provider,
               PdfHelperConfig pdf_helper);
  ~PilotService();
  PilotService(const PilotService&) = delete;
  PilotService& operator=(const PilotService&) = delete;

  // Starts the worker; call once.
  void start();

  // The status body of the new job. Refusals are std::invalid_argument (no
  // job number used, nothing written); storage failures propagate with
  // their own messages, leaving the number consumed and no job registered.
  // Once job number 99999999 was issued or recovered, every submission
  // throws std::runtime_error "Z23-Arev job numbers are exhausted" before
  // anything is written.
  nlohmann::ordered_json submit(PilotIntakeRequest request);

  // Empty for an unknown id.
  std::optional<nlohmann::ordered_json> status(std::string_view job_id) const;

  // The operator review of a job awaiting review (see pilot_review.h), run
  // wholly under the pilot mutex, binding and file writes included: the
  // status body after a bound review, which queues the job for its model
  // stage. Refusals are std::invalid_argument ("Z23-Arev pilot job was not
  // found", "Z23-Arev job is not awaiting review", the body's rules, a used
  // decision id, values that could not be bound); storage failures
  // propagate with their own messages. A review that reached the binder
  // leaves its attempt record, bound or not; a refusal before it writes
  // nothing, and no refusal changes the job.
  nlohmann::ordered_json submitReview(std::string_view job_id, const nlohmann::json& body);

  // The file behind an artifact name of the pilot routes ("source",
  // "preview.png", "model.step", "front.svg", "top.svg", "side.svg",
  // "report.json", "traffic.json", "evidence.tar"); empty for an unknown
  // job, an unknown name, or a file that does not exist yet.
  std::optional<std::filesystem::path> findArtifact(std::string_view job_id,
                                                    std::string_view artifact_name) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace ravo

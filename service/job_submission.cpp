/*
 * Turns a POST body into a queued job. The body is parsed under size and depth limits and checked
 * strictly into a SubmissionRequest before any lock is taken. Then, under the jobs lock, a job
 * number is drawn and the directory is created. The source PNG and the graph file are written, the
 * graph being either the client's own or one bound from the reader provider. The state is
 * persisted, the job enters the map and queue, and one worker is woken after the lock is released.
 * The helpers check client file names and format job ids.
 */
#include "service/job_submission.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "graph/graph_writer.h"
#include "graph/json_checks.h"
#include "graph/json_text.h"
#include "intake/raster/raster_binding.h"
#include "service/base64.h"
#include "service/job_persistence.h"
#include "service/local_service_impl.h"
#include "service/service_files.h"

namespace ravo {
namespace {

// Files the service writes into a job directory (or next to them); a client
// file under one of these names would be overwritten or would be read back
// as service state.
constexpr std::array<std::string_view, 5> kReservedJobFileNames = {
    "job_state.json", "completion_transition.json", "completion_decisions.jsonl",
    "reader_normalized.png", "metrics.jsonl"};

// Only A to Z change; every other byte, including non-ASCII ones, stays as it is, so the
// case-insensitive checks below fold ASCII letters only.
std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// std::invalid_argument is the type that marks a refused request, as opposed to a storage or
// provider failure.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// The client's graph is stored with a two-space indent, so every level of
// nesting adds two bytes to each line below it; the body limits bound that
// to 32 bytes on each of at most a million lines. A graph needs five levels
// (body, graph, constraints, constraint, source box).
nlohmann::json parseBody(std::string_view body) {
  return parseLimitedJsonText(body, {"Job body is not valid JSON: nesting deeper than 16 levels",
                                     "Job body is not valid JSON: more than 1000000 values",
                                     "Job body is not valid JSON: "});
}

// A null graph marks a reader-provider job, and only such a job gets a declared_dpi. The parsed
// body must outlive the request because graph points into it.
struct SubmissionRequest {
  std::string drawing_id;
  std::string graph_filename;
  const nlohmann::json* graph = nullptr;  // points into the parsed body
  double declared_dpi = 0.0;
  std::string source_filename;
  std::string source_bytes;
};

SubmissionRequest parseSubmission(const nlohmann::json& body, bool have_provider) {
  if (!body.is_object()) refuse("Job body must be an object");
  static constexpr std::array<std::string_view, 6> kKeys = {
      "declared_dpi", "drawing_id", "graph", "graph_filename", "schema_version", "source_image"};
  // Unknown top-level keys are refused before any value is checked; an extra "priority" key fails
  // even in an otherwise valid body. A "declared_dpi" next to a graph is allowed but ignored.
  for (const auto& item : body.items()) {
    if (std::find(kKeys.begin(), kKeys.end(), item.key()) == kKeys.end()) {
      refuse("Job body contains unknown field '" + item.key() + "'");
    }
  }

  SubmissionRequest request;
  if (requireNonEmptyString(body, "schema_version", "job") != "ravo-local-job-v1") {
    refuse("job.schema_version must be 'ravo-local-job-v1'");
  }
  request.drawing_id = requireNonEmptyString(body, "drawing_id", "job");
  if (!isSafeIdentifier(request.drawing_id)) {
    refuse("job.drawing_id contains unsafe characters or is too long");
  }
  request.graph_filename = requireNonEmptyString(body, "graph_filename", "job");
  if (!isClientFileName(request.graph_filename, ".json")) {
    refuse("job.graph_filename must be a safe .json basename");
  }

  const auto graph = body.find("graph");
  if (graph != body.end()) {
    if (!graph->is_object()) refuse("job.graph must be a DimensionGraph object when supplied");
    request.graph = &*graph;
  } else {
    if (!have_provider) refuse("job.graph is required when the reader provider is disabled");
    const auto dpi = body.find("declared_dpi");
    if (dpi == body.end() || !dpi->is_number()) {
      refuse("job.declared_dpi must be supplied for reader-provider jobs");
    }
    // Integers are accepted too: 300 becomes 300.0 and passes, while 60 or 1500 is refused.
    request.declared_dpi = dpi->get<double>();
    if (!std::isfinite(request.declared_dpi) || request.declared_dpi < 72.0 ||
        request.declared_dpi > 1200.0) {
      refuse("job.declared_dpi must be finite and between 72 and 1200");
    }
  }

  const auto source = body.find("source_image");
  if (source == body.end() || !source->is_object()) refuse("job.source_image must be an object");
  for (const auto& item : source->items()) {
    if (item.key() != "data_base64" && item.key() != "filename" && item.key() != "media_type") {
      refuse("job.source_image contains unknown field '" + item.key() + "'");
    }
  }
  request.source_filename = requireNonEmptyString(*source, "filename", "source_image");
  if (!isClientFileName(request.source_filename, ".png")) {
    refuse("source_image.filename must be a safe .png basename");
  }
  if (requireNonEmptyString(*source, "media_type", "source_image") != "image/png") {
    refuse("source_image.media_type must be 'image/png'");
  }
  // The PNG check applies to the decoded bytes, not the base64 text.
  request.source_bytes =
      decodeBase64(requireNonEmptyString(*source, "data_base64", "source_image"));
  requirePngSignature(request.source_bytes);
  return request;
}

// Runs the provider synchronously; the caller holds the jobs lock through it. The source must
// already be on disk, because both the provider request and the binding read it from source_path.
// The binding writes "reader_normalized.png" into the job directory.
std::string boundGraphText(const LocalService::Impl& service, const JobRecord& record,
                           double declared_dpi) {
  ReaderRequest reader_request;
  reader_request.drawing_id = record.drawing_id;
  reader_request.input_png = record.source_path;
  const AgentReaderResponse response = service.reader_provider->read(reader_request);
  const RasterBindingResult bound = bindRasterReadings(
      record.source_path, declared_dpi, record.directory / "reader_normalized.png", response);
  if (!bound.graph) {
    // A binding without a graph is a refused request (400). It reports the first binding error, or
    // a fixed text when there is none. Exceptions from the provider itself pass through unchanged.
    refuse("Reader provider output was rejected: " +
           (bound.errors.empty() ? std::string("deterministic binding produced no graph")
                                 : bound.errors.front()));
  }
  return dimensionGraphToJson(*bound.graph);
}

}  // namespace

void requirePngSignature(std::string_view bytes) {
  static constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);
  // Only the eight-byte prefix is checked here.
  if (!bytes.starts_with(kSignature)) {
    throw std::invalid_argument("source_image must contain PNG bytes");
  }
}

std::string formatJobId(std::uint64_t number) {
  char digits[32];
  // 1 gives "job-00000001"; a number with more than eight digits, such as 123456789, gives
  // "job-123456789" unpadded.
  std::snprintf(digits, sizeof digits, "%08llu", static_cast<unsigned long long>(number));
  return std::string("job-") + digits;
}

bool isClientFileName(std::string_view name, std::string_view extension) {
  if (!isSafeIdentifier(name)) return false;
  const std::filesystem::path path{std::string(name)};
  // A name with a directory part, such as "a/b.png", has a filename different from itself; "." and
  // ".." are named explicitly.
  if (path.filename() != path || name == "." || name == "..") return false;
  // The extension is compared lower-cased, so "Drawing.PNG" passes for ".png".
  if (lowerAscii(path.extension().string()) != extension) return false;
  const std::string lower = lowerAscii(name);
  // Given the extension rule, only "job_state.json", "completion_transition.json" and
  // "reader_normalized.png" can actually match here, in any case, for example "Job_State.JSON".
  for (std::string_view reserved : kReservedJobFileNames) {
    if (lower == reserved) return false;
  }
  return !lower.ends_with(".tmp");
}

nlohmann::ordered_json handleJobSubmit(LocalService::Impl& service, std::string_view body) {
  // Everything that can refuse the body runs before the lock, so a malformed request draws no job
  // number.
  const nlohmann::json document = parseBody(body);
  const SubmissionRequest request = parseSubmission(document, service.reader_provider != nullptr);

  std::string job_id;
  {
    std::lock_guard lock(service.jobs_mutex);
    // Pre-increment, so a sequence at 0 gives job 1. A number drawn here stays used if a later
    // step throws, and the next job gets the following one.
    job_id = formatJobId(++service.job_sequence);

    auto record = std::make_shared<JobRecord>();
    record->job_id = job_id;
    record->drawing_id = request.drawing_id;
    record->graph_filename = request.graph_filename;
    record->source_filename = request.source_filename;
    record->directory = service.config.jobs_directory / job_id;
    record->graph_path = record->directory / request.graph_filename;
    record->source_path = record->directory / request.source_filename;
    // The worker reads this flag back to decide whether the traffic report treats the graph as the
    // client's own.
    record->reader_provider_input = request.graph == nullptr;
    record->status = JobStatus::queued;

    std::error_code error;
    std::filesystem::create_directories(record->directory, error);
    if (error) {
      throw std::runtime_error("Cannot create local job directory: " + error.message());
    }
    // Written before the graph because boundGraphText reads the source from this path.
    writeServiceFile(record->source_path, request.source_bytes);
    if (request.graph != nullptr) {
      // The client's graph is stored re-serialized with a two-space indent and a trailing newline,
      // not as the bytes sent.
      writeServiceFile(record->graph_path, request.graph->dump(2) + "\n");
    } else {
      writeServiceFile(record->graph_path, boundGraphText(service, *record, request.declared_dpi));
    }
    // Persisted before the job enters the map and queue, so a throw here leaves it in neither.
    persistJobState(service, *record);
    service.jobs.emplace(job_id, record);
    service.job_queue.push_back(std::move(record));
  }
  // One job was added, so one worker is woken, after the lock is released.
  service.jobs_cv.notify_one();

  nlohmann::ordered_json response;
  response["schema_version"] = "ravo-local-submit-v1";
  response["job_id"] = job_id;
  response["status"] = "queued";
  response["status_url"] = "/api/jobs/" + job_id;
  response["result_url"] = "/api/jobs/" + job_id + "/result";
  return response;
}

}  // namespace ravo

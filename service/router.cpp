/*
 * Sends each request to a handler chosen by method and target, and turns handler exceptions into
 * error responses. Exact targets are matched first: the web files, health and the two submission
 * endpoints. Other targets are split into path segments and matched on pilot and job routes by
 * their segment count and fixed words. A POST that carries a body first needs a JSON Content-Type
 * and gets 415 without one. Anything left unmatched, including a known path with the wrong method,
 * gets 404.
 */
#include <string>
#include <vector>

#include "service/completion_routes.h"
#include "service/job_routes.h"
#include "service/job_submission.h"
#include "service/local_service_impl.h"
#include "service/pilot_routes.h"

namespace ravo {
namespace {

// Content-Type whose lower-cased value begins with "application/json".
bool hasJsonBody(const HttpRequest& request) {
  const auto found = request.headers.find("content-type");
  if (found == request.headers.end()) return false;
  // Only ASCII letters are lowered, and only the prefix is compared later, so a value such as
  // "Application/JSON; charset=utf-8" passes.
  std::string lower = found->second;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // rfind from position 0 is a prefix test.
  return lower.rfind("application/json", 0) == 0;
}

HttpResponse unsupportedMediaType(const std::string& message) {
  return makeErrorResponse(415, "Unsupported Media Type", "unsupported_media_type", message);
}

}  // namespace

HttpResponse LocalService::Impl::healthResponse() const {
  nlohmann::ordered_json body;
  body["schema_version"] = "ravo-local-health-v1";
  body["status"] = "ok";
  body["host"] = "127.0.0.1";
  body["port"] = port;
  // A null reader_provider is reported as "disabled".
  body["reader_provider"] =
      reader_provider ? std::string(reader_provider->name()) : std::string("disabled");
  return makeJsonResponse(200, "OK", body);
}

HttpResponse LocalService::Impl::routeRequest(const HttpRequest& request) {
  const std::string& method = request.method;
  const std::string& target = request.target;
  // Only these four exact targets are served as web files.
  if (method == "GET" && (target == "/" || target == "/index.html" || target == "/styles.css" ||
                          target == "/app.js")) {
    return handleWebFile(*this, target);
  }
  if (method == "GET" && target == "/health") return healthResponse();
  if (method == "POST" && target == "/api/jobs") {
    if (!hasJsonBody(request))
      return unsupportedMediaType("POST /api/jobs requires application/json");
    try {
      // invalid_argument is caught first because it is a std::exception too; refusals give 400 and
      // storage failures give 500.
      return makeJsonResponse(202, "Accepted", handleJobSubmit(*this, request.body));
    } catch (const std::invalid_argument& error) {
      return makeErrorResponse(400, "Bad Request", "invalid_job_request", error.what());
    } catch (const std::exception& error) {
      return makeErrorResponse(500, "Internal Server Error", "job_storage_failed", error.what());
    }
  }
  if (method == "POST" && target == "/api/pilot/jobs") {
    if (!hasJsonBody(request))
      return unsupportedMediaType("POST /api/pilot/jobs requires application/json");
    try {
      return makeJsonResponse(202, "Accepted", handlePilotJobSubmit(*this, request.body));
    } catch (const std::invalid_argument& error) {
      return makeErrorResponse(400, "Bad Request", "invalid_pilot_request", error.what());
    } catch (const std::exception& error) {
      return makeErrorResponse(500, "Internal Server Error", "pilot_storage_failed", error.what());
    }
  }

  // For a target such as /api/pilot/jobs/abc/review, the checks below expect the segments api,
  // pilot, jobs, abc and review.
  const std::vector<std::string> segments = splitPathSegments(target);
  const bool pilot_path = segments.size() >= 4 && segments[0] == "api" && segments[1] == "pilot" &&
                          segments[2] == "jobs";
  // Pilot routes by segment count: 4 is status, 5 ending in review is the review POST, and 6 with
  // files in the fifth segment is an artifact.
  if (method == "GET" && pilot_path && segments.size() == 4) {
    return handlePilotJobStatus(*this, segments[3]);
  }
  if (method == "POST" && pilot_path && segments.size() == 5 && segments[4] == "review") {
    if (!hasJsonBody(request))
      return unsupportedMediaType("Z23-Arev review requires application/json");
    return handlePilotReview(*this, segments[3], request.body);
  }
  // A GET on a pilot path of any other shape falls through; its second segment is pilot, not jobs,
  // so it ends at the 404.
  if (method == "GET" && pilot_path) {
    if (segments.size() == 6 && segments[4] == "files") {
      return handlePilotArtifact(*this, segments[3], segments[5]);
    }
  }
  // On job paths segments[2] is the job id. A GET with 3 segments is status, 4 is result or
  // completion, and 5 with files is an artifact.
  const bool jobs_path = segments.size() >= 3 && segments[0] == "api" && segments[1] == "jobs";
  const bool completion_path = jobs_path && segments.size() == 4 && segments[3] == "completion";
  if (method == "GET" && jobs_path) {
    if (segments.size() == 3) return handleJobStatus(*this, segments[2]);
    if (segments.size() == 4 && segments[3] == "result") return handleJobResult(*this, segments[2]);
    if (completion_path) return handleGetCompletion(*this, segments[2]);
    if (segments.size() == 5 && segments[3] == "files") {
      return handleJobArtifact(*this, segments[2], segments[4]);
    }
  }
  // There is no try here because handleCompletionDecision returns its own response.
  if (method == "POST" && completion_path) {
    if (!hasJsonBody(request)) {
      return unsupportedMediaType("Completion decisions require application/json");
    }
    return handleCompletionDecision(*this, segments[2], request.body);
  }
  return makeErrorResponse(404, "Not Found", "not_found", "Local API route not found");
}

}  // namespace ravo

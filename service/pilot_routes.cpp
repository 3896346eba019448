/*
 * Turns pilot HTTP requests into PilotService calls and their outcomes into responses.
 * parsePilotSubmission checks a submission body rule by rule, throwing std::invalid_argument
 * through refuse at the first broken rule. It then builds the PilotIntakeRequest that
 * handlePilotJobSubmit passes to submit, and the router maps the exceptions to status codes. The
 * status, review and artifact handlers build their own responses; the review handler sorts
 * failures into 400 or 500 by exception type.
 */
#include "service/pilot_routes.h"

#include <stdexcept>
#include <string>

#include "graph/json_checks.h"
#include "graph/json_text.h"
#include "intake/reader/provider_files.h"
#include "pilot/pilot_service.h"
#include "service/base64.h"
#include "service/job_routes.h"
#include "service/job_submission.h"
#include "service/local_service_impl.h"
#include "service/service_files.h"

namespace ravo {
namespace {

// Every refusal is std::invalid_argument, which the callers answer with 400.
[[noreturn]] void refuse(const std::string& message) { throw std::invalid_argument(message); }

// Object keys iterate in ascending byte order, so the first key outside the
// allowed ones is the one reported.
void refuseUnknownField(const nlohmann::json& object,
                        std::initializer_list<std::string_view> allowed, const char* label) {
  for (const auto& item : object.items()) {
    bool known = false;
    // A key is known only on an exact byte match with one of the allowed names.
    for (std::string_view key : allowed) known = known || key == item.key();
    if (!known) refuse(std::string(label) + " contains unknown field '" + item.key() + "'");
  }
}

PilotIntakeRequest parsePilotSubmission(std::string_view text) {
  // Bodies nested deeper than 16 levels or holding more than 1000000 values are refused with their
  // own messages, as is JSON that does not parse.
  const nlohmann::json body =
      parseLimitedJsonText(text, {"Z23-Arev body is not valid JSON: nesting deeper than 16 levels",
                                  "Z23-Arev body is not valid JSON: more than 1000000 values",
                                  "Z23-Arev body is not valid JSON: "});
  if (!body.is_object()) refuse("Z23-Arev body must be an object");
  // Unknown fields are checked before any required field, so a body with both faults is refused
  // for the unknown key.
  refuseUnknownField(body, {"declared_dpi", "drawing_id", "schema_version", "source"},
                     "Z23-Arev body");
  if (requireNonEmptyString(body, "schema_version", "Z23-Arev job") != "ravo-z23-arev-job-v1") {
    refuse("Z23-Arev job schema is invalid");
  }
  PilotIntakeRequest request;
  request.drawing_id = requireNonEmptyString(body, "drawing_id", "Z23-Arev job");

  const auto source = body.find("source");
  if (source == body.end() || !source->is_object()) refuse("Z23-Arev source must be an object");
  refuseUnknownField(*source, {"data_base64", "filename", "media_type"}, "Z23-Arev source");
  request.source_filename = requireNonEmptyString(*source, "filename", "Z23-Arev source");
  request.media_type = requireNonEmptyString(*source, "media_type", "Z23-Arev source");
  // The data is decoded before the media type is checked, so decoding runs even for a type that is
  // refused next.
  const std::string bytes =
      decodeBase64(requireNonEmptyString(*source, "data_base64", "Z23-Arev source"));
  // Only PNG and PDF are accepted; the PDF check looks only for the leading "%PDF-" bytes.
  if (request.media_type == "image/png") {
    requirePngSignature(bytes);
  } else if (request.media_type == "application/pdf") {
    if (!std::string_view(bytes).starts_with("%PDF-")) refuse("Z23-Arev PDF signature is invalid");
  } else {
    refuse("Z23-Arev source media type is unsupported");
  }
  request.source_bytes.assign(bytes.begin(), bytes.end());

  const auto dpi = body.find("declared_dpi");
  // An absent or null declared_dpi leaves the request's field as default-constructed; any JSON
  // number, integers included, is read as double.
  if (dpi != body.end() && !dpi->is_null()) {
    if (!dpi->is_number()) refuse("Z23-Arev declared_dpi must be numeric or null");
    request.declared_dpi = dpi->get<double>();
  }
  return request;
}

}  // namespace

nlohmann::ordered_json handlePilotJobSubmit(LocalService::Impl& service, std::string_view body) {
  return service.pilot->submit(parsePilotSubmission(body));
}

HttpResponse handlePilotJobStatus(LocalService::Impl& service, std::string_view job_id) {
  const std::optional<nlohmann::ordered_json> status = service.pilot->status(job_id);
  if (!status) {
    return makeErrorResponse(404, "Not Found", "pilot_job_not_found",
                             "Z23-Arev pilot job was not found");
  }
  return makeJsonResponse(200, "OK", *status);
}

HttpResponse handlePilotReview(LocalService::Impl& service, std::string_view job_id,
                               std::string_view body) {
  try {
    nlohmann::json review;
    // The inner try keeps JSON syntax errors out of the 400 branch below.
    try {
      review = parseLimitedJsonText(body, {"Z23-Arev review is nested deeper than 16 levels",
                                           "Z23-Arev review has more than 1000000 values", ""});
    } catch (const JsonSyntaxError& error) {
      // Not a refusal of the review's rules: answered as a failed review.
      throw std::runtime_error(error.what());
    }
    // invalid_argument is caught before std::exception, so submitReview's refusals give 400 and
    // every other failure, rethrown syntax errors included, gives 500.
    return makeJsonResponse(202, "Accepted", service.pilot->submitReview(job_id, review));
  } catch (const std::invalid_argument& error) {
    return makeErrorResponse(400, "Bad Request", "invalid_pilot_review", error.what());
  } catch (const std::exception& error) {
    return makeErrorResponse(500, "Internal Server Error", "pilot_review_failed", error.what());
  }
}

HttpResponse handlePilotArtifact(LocalService::Impl& service, std::string_view job_id,
                                 std::string_view artifact_name) {
  const std::optional<std::filesystem::path> path =
      service.pilot->findArtifact(job_id, artifact_name);
  // Without a path, for example for an unknown job or name, the answer is 404 and no file is
  // opened.
  if (!path) {
    return makeErrorResponse(404, "Not Found", "pilot_artifact_not_found",
                             "Z23-Arev pilot artifact is unavailable");
  }
  try {
    HttpResponse response;
    response.status = 200;
    response.reason = "OK";
    response.content_type = artifactContentType(artifact_name);
    // The source artifact's type follows its file extension, compared in lower case: ".PDF" gives
    // application/pdf and any other extension gives image/png.
    if (artifact_name == "source") {
      response.content_type =
          toLowerAscii(path->extension().string()) == ".pdf" ? "application/pdf" : "image/png";
    } else if (artifact_name == "preview.png") {
      response.content_type = "image/png";
    }
    // The whole file is read into the body; a read failure becomes the 500 below.
    response.body = readServiceFile(*path);
    return response;
  } catch (const std::exception& error) {
    return makeErrorResponse(500, "Internal Server Error", "pilot_artifact_read_failed",
                             error.what());
  }
}

}  // namespace ravo

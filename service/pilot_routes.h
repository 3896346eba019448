#pragma once
// The pilot routes of the local API: submission, status, operator review and
// artifact files of pilot jobs. They parse HTTP and call only the local service's
// PilotService; the pilot workflow owns the jobs and their files.
//
// Lock rules: the handlers hold no lock of the local service; the
// PilotService takes its own mutex, so the caller must not hold it.

#include <nlohmann/json.hpp>
#include <string_view>

#include "service/http_transport.h"
#include "service/local_service.h"

namespace ravo {

// POST /api/pilot/jobs: the "ravo-z23-arev-job-v1" body checked and handed
// to PilotService::submit; returns the new job's status body. Refusals are
// std::invalid_argument (400 "invalid_pilot_request"); storage failures
// other std::exceptions (500 "pilot_storage_failed").
nlohmann::ordered_json handlePilotJobSubmit(LocalService::Impl& service, std::string_view body);

// GET /api/pilot/jobs/{id}: 200 with the status body, or 404
// "pilot_job_not_found".
HttpResponse handlePilotJobStatus(LocalService::Impl& service, std::string_view job_id);

// POST /api/pilot/jobs/{id}/review: the body parsed and handed to
// PilotService::submitReview; 202 with the job's status body, 400
// "invalid_pilot_review" for a refusal, 500 "pilot_review_failed" for a body
// that is not JSON and for storage failures.
HttpResponse handlePilotReview(LocalService::Impl& service, std::string_view job_id,
                               std::string_view body);

// GET /api/pilot/jobs/{id}/files/{name}: 200 with the file's bytes, 404
// "pilot_artifact_not_found", or 500 "pilot_artifact_read_failed".
HttpResponse handlePilotArtifact(LocalService::Impl& service, std::string_view job_id,
                                 std::string_view artifact_name);

}  // namespace ravo

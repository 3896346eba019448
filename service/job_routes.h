#pragma once
// The read routes of the local API: a job's status, its result, the bytes of
// one of its seven files, and the static files of the browser front end.
// Every handler returns a complete response.
//
// Lock rules: the handlers take the jobs lock themselves, so their caller
// must not hold it; jobStatusToJson and buildJobResult expect the caller to
// hold it. The web-file handler takes no lock.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/http_transport.h"
#include "service/job_record.h"
#include "service/local_service.h"

namespace ravo {

HttpResponse handleJobStatus(LocalService::Impl& service, std::string_view job_id);

// The "ravo-local-status-v1" object.
nlohmann::ordered_json jobStatusToJson(const LocalService::Impl& service, const JobRecord& record);

HttpResponse handleJobResult(LocalService::Impl& service, std::string_view job_id);

// The "ravo-local-result-v1" object of a completed job, its traffic report
// read back from disk. std::logic_error for an inconsistency between the
// record, its completion records and the report; read and parse failures of
// the report pass through.
nlohmann::ordered_json buildJobResult(const LocalService::Impl& service, const JobRecord& record);

HttpResponse handleJobArtifact(LocalService::Impl& service, std::string_view job_id,
                               std::string_view artifact_name);

// The content type served for an artifact name; "application/octet-stream"
// for a name outside the seven.
std::string artifactContentType(std::string_view artifact_name);

HttpResponse handleWebFile(const LocalService::Impl& service, std::string_view target);

}  // namespace ravo

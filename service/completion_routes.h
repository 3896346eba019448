#pragma once
// GET and POST "/api/jobs/{id}/completion": a job's completion state, and one
// operator decision checked against the job and the plan of its current
// graph, applied, persisted as a completion transition and, when it approved
// a completion, the job queued to run again. Both return a complete
// response and catch their own exceptions.
//
// Lock rules: both take the jobs lock themselves, so their caller must not
// hold it. The decision handler checks the body before taking it and then
// holds it across reading the graph, planning, applying, the transition's
// file writes and the requeue, so decisions of one job never overlap each
// other or a job worker's state updates.

#include <string_view>

#include "service/http_transport.h"
#include "service/local_service.h"

namespace ravo {

HttpResponse handleGetCompletion(LocalService::Impl& service, std::string_view job_id);

HttpResponse handleCompletionDecision(LocalService::Impl& service, std::string_view job_id,
                                      std::string_view body);

}  // namespace ravo

#pragma once
// POST /api/jobs: a "ravo-local-job-v1" request becomes a queued job with its
// own directory, holding the source PNG, the graph file (the client's graph,
// or one bound from the reader provider's readings) and "job_state.json".
//
// Lock rules: handleJobSubmit validates the body without any lock, then
// holds the jobs lock from drawing the job number to queueing the job, the
// reader provider's call and the binding included. Its caller must not hold
// the jobs lock.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/local_service.h"

namespace ravo {

// Refused requests are std::invalid_argument (400 "invalid_job_request");
// storage and provider failures other std::exceptions (500
// "job_storage_failed"). Returns the "ravo-local-submit-v1" body.
nlohmann::ordered_json handleJobSubmit(LocalService::Impl& service, std::string_view body);

// std::invalid_argument "source_image must contain PNG bytes" unless the
// bytes begin with the eight-byte PNG signature.
void requirePngSignature(std::string_view bytes);

// "job-" followed by the number, zero-padded to at least eight digits.
std::string formatJobId(std::uint64_t number);

// A client-given file name a job directory may hold: a safe identifier that
// is a bare file name, whose lower-cased extension is `extension`, which does
// not name (in any letter case) one of the files the service itself keeps in
// a job directory, and which does not end in ".tmp".
bool isClientFileName(std::string_view name, std::string_view extension);

}  // namespace ravo

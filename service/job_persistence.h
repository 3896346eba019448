#pragma once
// Job lookup, job-state persistence and the anonymous metrics line.
//
// Lock rules: findJob takes the jobs lock itself, so its caller must not hold
// it. persistJobState and appendJobMetric expect the caller to hold the jobs
// lock, or to run before the service's threads exist, so that state files
// and metric lines are written one at a time.

#include <memory>
#include <string_view>

#include "service/job_record.h"
#include "service/local_service.h"

namespace ravo {

// Null for an unsafe id (checked before any lock is taken) or an unknown one.
// The caller locks again to read the record's fields.
std::shared_ptr<JobRecord> findJob(LocalService::Impl& service, std::string_view job_id);

// Replaces "<directory>/job_state.json" atomically; every failure becomes
// std::runtime_error "Local job state persistence failed: <text>".
void persistJobState(const LocalService::Impl& service, const JobRecord& record);

// Appends one "ravo-local-job-metric-v1" line to "<jobs>/metrics.jsonl" for a
// completed or rejected job; a completed job's signals are counted from its
// traffic report.
void appendJobMetric(const LocalService::Impl& service, const JobRecord& record);

}  // namespace ravo

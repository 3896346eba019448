#pragma once
// Start-up recovery of the local jobs kept under the jobs directory.
//
// recoverPersistedJobs walks the jobs directory, reads every job directory's
// "job_state.json" back, checks it strictly, checks that the job's files are
// still there, registers every restored job, queues the unfinished ones again
// and continues the job numbering after the largest restored number. The first
// inconsistent job throws, which fails the service's construction.
//
// Recovery runs on the constructing thread before any service thread exists,
// after the jobs-directory lock is held, so it takes no lock itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pipeline/pipeline_driver.h"
#include "service/job_record.h"
#include "service/local_service.h"

namespace ravo {

// Restores every job of the service's jobs directory into its job map, queue
// and job number counter; the first inconsistent job throws. Called by the
// service's constructor while it holds the jobs-directory lock and before any
// of its threads exist; takes no lock.
void recoverPersistedJobs(LocalService::Impl& service);

// The number of a job directory name: "job-" followed by exactly eight
// decimal digits whose value is at least 1. Any other name (nine digits, a
// letter among the eight, "job-00000000", "m23-pilot") gives nullopt.
std::optional<std::uint64_t> jobDirectoryNumber(std::string_view name);

// The five pipeline outputs of the job, named after the stem of its graph
// file, in its directory.
PipelineOutputs expectedPipelineOutputs(const JobRecord& record);

// Reads "<directory>/job_state.json" of the job directory `name` into a new
// record with its paths set; a rejected job gets its stored error. Throws on
// the first inconsistency: std::runtime_error "Cannot recover persisted local
// job '<name>': ...", "Persisted local job '<name>' has ..." or "Persisted
// rejected job '<name>' has no error object"; std::invalid_argument from the
// strict field checks, the status name and the completion records. Writes
// nothing.
JobRecord readPersistedJob(const std::filesystem::path& directory, const std::string& name);

// What recovery writes for a restored job.
enum class RecoveryWrites { nothing, state, state_and_metric };

// Decides a restored job's status from the files that are still present: a
// completed job keeps its outputs only when all eight files exist, a queued
// or running job goes back to the queue only when its graph and source exist,
// anything else becomes rejected. A rejected job is not examined.
RecoveryWrites settleRecoveredJob(JobRecord& record);

}  // namespace ravo

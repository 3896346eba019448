#pragma once
// Start-up recovery of pilot jobs: every job directory under the pilot root
// is rebuilt from its "pilot_state.json", with the identity of its source
// and of every artifact the state records checked again. Strict: the first
// directory that fails a check ends recovery with its exception, so a
// tampered or damaged job is never served. Changes nothing on disk. Runs on
// the thread that constructs the pilot service, before any other thread can
// reach the jobs, and takes no lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "pilot/pilot_record.h"

namespace ravo {

struct RecoveredPilotJobs {
  std::vector<std::shared_ptr<PilotRecord>> jobs;   // ascending job number
  std::vector<std::shared_ptr<PilotRecord>> queue;  // the unfinished ones, same order
  std::uint64_t last_job_number = 0;                // largest recovered number; 0 when none
};

// Directories named "pilot-" and eight digits above 0 that hold a regular
// "pilot_state.json" are recovered, in ascending name order; every other
// entry is ignored. A job that was analyzing is queued as pending_analysis,
// one that was modeling as queued_model; neither change is written back.
// Failure messages name the job directory where the check has a context
// ("<directory>: persisted artifact '<key>' changed"); listing and status
// failures propagate as file-system errors, parse failures as the JSON
// library's.
RecoveredPilotJobs recoverPilotJobs(const std::filesystem::path& root);

}  // namespace ravo

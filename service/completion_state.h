#pragma once
// The "m19-completion-state-v1" body: a job's status, the plan of its
// current graph while it waits for completion decisions, and its records.

#include <nlohmann/json.hpp>

#include "service/job_record.h"

namespace ravo {

// The caller holds the jobs lock for the whole call. The plan is built only
// for a job rejected as "underconstrained_sketch" or
// "conflicting_constraints": its graph file is read and planned from the
// job's kept analysis when that was made of the same bytes (else the graph
// is analysed and the analysis kept with the job), and any exception from
// reading or planning passes to the caller (nothing partial is returned). In
// every other case "plan" is null.
nlohmann::ordered_json completionStateJson(const JobRecord& job);

}  // namespace ravo

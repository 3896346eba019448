#pragma once
// "pilot_state.json": the persisted form of one pilot record, with the
// SHA-256 identities of its source and artifacts recomputed at every write.
// Callers of persistPilotState hold the pilot mutex (or, during start-up,
// are the only thread that can reach the record).

#include <nlohmann/json.hpp>

#include "pilot/pilot_record.h"

namespace ravo {

// The "z23-arev-pilot-state-v1" object in its key order. Hashing failures of
// a file the state names propagate.
nlohmann::ordered_json pilotStateJson(const PilotRecord& record);

// The "artifact_sha256" object: "candidates", "review", "reviewed_graph" and
// the model files, each only under its condition.
nlohmann::ordered_json artifactSha256Json(const PilotRecord& record);

// Replaces job_dir / "pilot_state.json" atomically with the state; on any
// failure the previous file stays in place.
void persistPilotState(const PilotRecord& record);

}  // namespace ravo

#pragma once
// The operator review of a pilot job's candidate readings: the checks of a
// "z23-arev-review-v1" body, the readings it accepts, their binding into a
// graph, and the attempt record every bindable review leaves behind. Pure
// functions of their arguments apart from the binder's normalized image;
// the pilot service runs them under its mutex and owns the job's state.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intake/raster/raster_binding.h"
#include "intake/reader/agent_reader_response.h"
#include "pilot/pilot_record.h"

namespace ravo {

// The readings the review accepts, in decision order: one per confirmed or
// corrected candidate, with confidence 1, origin operator_confirmed and the
// candidate's box; the job's drawing id, no graph, no errors. The record
// must hold candidates. Every refusal is std::invalid_argument with the
// first broken rule's message; nothing is written.
AgentReaderResponse validatePilotReview(const PilotRecord& record, const nlohmann::json& body);

// Binds the accepted readings on the job's preview at its binding DPI into
// job_dir / "reviewed_normalized.png". Native text ("vector_text") binds
// with the job's unit verdict as the marker and the accepted readings' own
// boxes, in the candidates' order, as the annotation slots; every other
// route binds against the extracted slots. Either way the graph does not
// depend on the order of the decisions. The record must hold candidates.
// Only the binder's normalization failures are thrown.
RasterBindingResult bindReviewedReadings(const PilotRecord& record,
                                         const AgentReaderResponse& accepted);

// The "z23-arev-review-attempt-v1" record: the body as received with its
// keys sorted at every level, the binder's errors, and whether it bound.
nlohmann::ordered_json reviewAttemptJson(const std::string& job_id, const nlohmann::json& body,
                                         const std::vector<std::string>& binding_errors,
                                         bool accepted);

}  // namespace ravo

#pragma once
// What the pilot workflow shows its clients: the candidate set document
// ("candidates.json"), the "z23-arev-pilot-status-v1" body of a job, and the
// error code of a rejected job. Pure functions of their arguments; the
// service builds status bodies under the pilot mutex.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "intake/reader/agent_reader_response.h"
#include "pilot/pilot_record.h"

namespace ravo {

// "drawing_id", "dimension_graph" (always null), "readings", "errors"; the
// form parseAgentReaderResponse reads back.
nlohmann::ordered_json candidateSetJson(const AgentReaderResponse& response);

nlohmann::ordered_json pilotStatusJson(const PilotRecord& record);

// By case-sensitive substrings of the message, in this order: "candidate",
// "reading" or "binding" give "reading_not_bindable"; "PDF" or "source"
// "source_not_supported"; anything else "pilot_processing_failed".
std::string classifyPilotError(std::string_view message);

}  // namespace ravo

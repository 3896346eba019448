#pragma once
// Completion provenance of a rerun: which dimensions were proven from the
// drawing and which an operator approved, stamped into the rerun's report
// (under "completion_provenance") and, as one comment line, into its STEP
// file, so that the solid model itself carries the approvals.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion_record.h"
#include "pipeline/pipeline_driver.h"

namespace ravo {

// The "m19-completion-provenance-v1" block: the drawing-proven ids in the
// order given and the approved records in record order (records of any other
// status are left out). std::invalid_argument for an empty or repeated
// drawing-proven id, an approved record without target id, with an unknown
// provenance or a target id an earlier approved record already has, and a
// drawing-proven id that is also an approved target; checked in that order.
nlohmann::ordered_json completionProvenanceBlock(
    const std::vector<CompletionRecord>& records,
    const std::vector<std::string>& drawing_proven_ids);

// "/* RAVO_M19_PROVENANCE <compact block> */\n". Every "*/" inside the JSON
// is written "*\/" (a legal JSON escape of '/'), so no id can end the comment
// early and the JSON between the markers parses back to the block.
std::string stepProvenanceComment(const nlohmann::ordered_json& block);

// Rewrites the rerun's report and STEP file in place (plain overwrites, not
// atomic): the block under the report's "completion_provenance" key (a new
// key goes last, an existing one keeps its place), and the comment line right
// before the last "END-ISO-10303-21;" of the STEP file. Every refusal (the
// block's, a report that is not JSON or not an object, a STEP file without
// terminator: std::runtime_error "STEP terminator is missing for
// provenance") is found before either file is written; only a failing write
// can leave the report stamped and the STEP file not.
//
// Runs without the jobs lock, on the files of the job its caller runs;
// takes stepMutex() around the STEP amendment, so its caller must not hold
// it.
void writeCompletionProvenance(const PipelineOutputs& outputs,
                               const std::vector<CompletionRecord>& records,
                               const std::vector<std::string>& drawing_proven_ids);

}  // namespace ravo

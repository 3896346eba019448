#pragma once
// The decision journal "completion_decisions.jsonl" of a job directory: one
// compact "m19-completion-decision-v1" line per applied decision, in the
// order applied, each holding the job id and the record. It only grows, and
// every append rewrites it whole through "<journal>.tmp" and an atomic move
// after validating every line already in it.
//
// It has two readers that accept the same journals but word (and type)
// their refusals differently: the appender's (the "Completion decision log
// ..." texts for every fault of an entry, all std::runtime_error) and the
// transition finisher's (the shape of an entry in its own words, the record
// itself through parseCompletionRecord and its std::invalid_argument texts).
//
// The callers run under the service's jobs lock or during start-up
// recovery, so no two of these touch one journal at once.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "completion/completion_record.h"

namespace ravo {

// Validates the journal, appends one entry for the record and replaces the
// file atomically (replaceCompletionArtifact). A refused journal is reported
// before anything is written.
void appendCompletionDecision(const std::filesystem::path& path, std::string_view job_id,
                              const CompletionRecord& record);

// The whole validated journal text; empty for an absent journal.
std::string readCompletionDecisionLogText(const std::filesystem::path& path,
                                          std::string_view job_id);

// The appender's check of one entry (parsed in insertion order).
void parseCompletionLogEntry(const nlohmann::ordered_json& entry, std::string_view job_id);

// The finisher's reading of a journal's text into its records, in file
// order.
std::vector<CompletionRecord> parseCompletionDecisionLog(std::string_view text,
                                                         std::string_view job_id);

// The journal's status, without throwing for its absence: true when it
// exists. Any other status error throws std::runtime_error "Cannot inspect
// completion decision log: <system message>".
bool completionDecisionLogExists(const std::filesystem::path& path);

}  // namespace ravo

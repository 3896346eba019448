#pragma once
// The operator's completion decisions and the record that every applied
// decision leaves behind. Records are plain values: the job record, the job
// state, the decision journal, the transition marker and the provenance block
// all hold copies written by completionRecordToJson, and every reader goes
// back through parseCompletionRecord, so only the five coherent record kinds
// ever exist in memory.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravo {

enum class CompletionAction : std::uint32_t {
  accept_suggestion = 0,
  user_value = 1,
  reject_suggestion = 2,
  leave_missing = 3,
};

// Static text; a value outside the four throws std::logic_error
// "Unknown completion decision action".
std::string_view completionActionName(CompletionAction action);

// Exact, case-sensitive; anything else throws std::invalid_argument
// "Unknown completion decision action".
CompletionAction parseCompletionAction(std::string_view name);

// One decision as the operator sent it, or as rebuilt from a stored record.
struct CompletionDecision {
  std::string decision_id;
  CompletionAction action = CompletionAction::leave_missing;
  std::string proposal_id;
  std::string selected_entity_id;  // empty: none
  std::optional<double> value;
  std::optional<std::string> selected_constraint_id;
};

struct CompletionRecord {
  std::string decision_id;  // a safe identifier
  std::string action;       // a CompletionAction name
  std::string target;       // the answered proposal's named target
  std::string entity_id;    // empty for a declined or unresolved proposal
  std::optional<std::string> approved_constraint_id;
  std::optional<double> value;
  std::string provenance;
  std::string status;
};

// The record JSON's keys, in their written order.
inline constexpr std::array<std::string_view, 8> kCompletionRecordKeys{
    "decision_id", "action",     "target", "entity_id", "approved_constraint_id",
    "value",       "provenance", "status"};

// Every key always present; an absent optional is null, a value is written
// as a floating number.
nlohmann::ordered_json completionRecordToJson(const CompletionRecord& record);

// Exact comparison: strings byte for byte, values with ==.
bool completionRecordEqual(const CompletionRecord& a, const CompletionRecord& b);
bool completionRecordsEqual(const std::vector<CompletionRecord>& a,
                            const std::vector<CompletionRecord>& b);

// The texts a reader of stored records gives each incoherent record kind.
struct RecordCoherenceTexts {
  const char* user_value;
  const char* accepted;
  const char* deterministic;
  const char* conflict;
  const char* accepted_provenance;
  const char* rejected;
  const char* left_missing;
  const char* action;
};

// Throws std::invalid_argument with the text of the first rule the record
// breaks: only the five record kinds an applied decision leaves are
// coherent.
void checkRecordCoherence(const CompletionRecord& record, const RecordCoherenceTexts& texts);

// Accepts any key order. Refusals are std::invalid_argument with the
// "Persisted ..." texts, checked in a fixed order (shape, missing keys,
// unknown keys, field types, identifiers, value, approved id, coherence of
// the record kind), so a record with several faults always reports the same
// one.
CompletionRecord parseCompletionRecord(const nlohmann::json& value);

}  // namespace ravo

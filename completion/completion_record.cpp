/*
 * Reads, checks, compares and writes completion records. parseCompletionRecord checks the JSON
 * shape, the exact key set, the field types and the identifiers. It then reads the value and the
 * approved id and finally hands the record to checkRecordCoherence with the "Persisted ..." texts.
 * checkRecordCoherence accepts five record kinds: a user value, a deterministic accept, a conflict
 * accept, a reject and a leave-missing. completionRecordToJson writes the eight keys back in
 * kCompletionRecordKeys order. The action functions map the enum to its text and back, so the
 * names are spelled once.
 */
#include "completion/completion_record.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "graph/json_checks.h"

namespace ravo {
namespace {

constexpr std::string_view kRecordContext = "completion record";

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Unsigned is tested before signed because the library also reports unsigned numbers as integers.
// An integer 3 reads as 3.0. Null means no value; strings, booleans and other types are refused.
// Zero and negatives are refused after conversion.
std::optional<double> readValue(const nlohmann::json& field) {
  if (field.is_null()) return std::nullopt;
  double number = 0.0;
  if (field.is_number_unsigned()) {
    number = static_cast<double>(field.get<std::uint64_t>());
  } else if (field.is_number_integer()) {
    number = static_cast<double>(field.get<std::int64_t>());
  } else if (field.is_number_float()) {
    number = field.get<double>();
  } else {
    refuse("Persisted completion value is invalid");
  }
  if (!std::isfinite(number) || !(number > 0.0)) {
    refuse("Persisted completion value is not positive and finite");
  }
  return number;
}

// A non-string or empty id is refused as invalid before the safety check, so it never reaches
// isSafeIdentifier.
std::optional<std::string> readApprovedId(const nlohmann::json& field) {
  if (field.is_null()) return std::nullopt;
  if (!field.is_string() || field.get_ref<const std::string&>().empty()) {
    refuse("Persisted approved completion id is invalid");
  }
  const std::string& id = field.get_ref<const std::string&>();
  if (!isSafeIdentifier(id)) refuse("Persisted approved completion id is unsafe");
  return id;
}

// The texts are in the field order of RecordCoherenceTexts, each given by aggregate initialization
// to the field in the same position.
constexpr RecordCoherenceTexts kPersistedTexts{
    "Persisted user completion record is incoherent",
    "Persisted accepted completion record is incoherent",
    "Persisted deterministic completion record is incoherent",
    "Persisted conflict completion record is incoherent",
    "Persisted accepted completion provenance is invalid",
    "Persisted rejected completion record is incoherent",
    "Persisted leave-missing record is incoherent",
    "Persisted completion action is invalid",
};

}  // namespace

// A declined record carries no approved id, no value, no entity and "user_decision" provenance. A
// user value, and a deterministic accept, must name the constraint "completion_" plus its decision
// id; decision "d1" gives "completion_d1".
void checkRecordCoherence(const CompletionRecord& r, const RecordCoherenceTexts& texts) {
  const bool declined_shape = !r.approved_constraint_id && !r.value && r.entity_id.empty() &&
                              r.provenance == "user_decision";
  if (r.action == "user_value") {
    const bool ok = r.status == "approved_completion" && r.provenance == "user_input" &&
                    r.approved_constraint_id && r.value && !r.entity_id.empty() &&
                    *r.approved_constraint_id == "completion_" + r.decision_id;
    if (!ok) refuse(texts.user_value);
  } else if (r.action == "accept_suggestion") {
    // Status and entity are checked before the provenance, so a record failing both reports the
    // accepted text.
    if (r.status != "approved_completion" || !r.approved_constraint_id || r.entity_id.empty()) {
      refuse(texts.accepted);
    }
    if (r.provenance == "approved_deterministic_suggestion") {
      if (!r.value || *r.approved_constraint_id != "completion_" + r.decision_id) {
        refuse(texts.deterministic);
      }
    } else if (r.provenance == "approved_conflict_preference") {
      // A conflict preference keeps an existing constraint and must not carry a value. Its
      // approved id is not tied to the decision id.
      if (r.value) refuse(texts.conflict);
    } else {
      refuse(texts.accepted_provenance);
    }
  } else if (r.action == "reject_suggestion") {
    if (r.status != "rejected_completion" || !declined_shape) refuse(texts.rejected);
  } else if (r.action == "leave_missing") {
    if (r.status != "left_missing" || !declined_shape) refuse(texts.left_missing);
  } else {
    refuse(texts.action);
  }
}

// The switch has no default: a value cast from outside the four falls out of it and reaches the
// throw.
std::string_view completionActionName(CompletionAction action) {
  switch (action) {
    case CompletionAction::accept_suggestion:
      return "accept_suggestion";
    case CompletionAction::user_value:
      return "user_value";
    case CompletionAction::reject_suggestion:
      return "reject_suggestion";
    case CompletionAction::leave_missing:
      return "leave_missing";
  }
  throw std::logic_error("Unknown completion decision action");
}

// Names are compared through completionActionName, so parsing and naming cannot drift apart. For
// example, "Leave_missing" fails because the match is exact.
CompletionAction parseCompletionAction(std::string_view name) {
  for (CompletionAction action :
       {CompletionAction::accept_suggestion, CompletionAction::user_value,
        CompletionAction::reject_suggestion, CompletionAction::leave_missing}) {
    if (name == completionActionName(action)) return action;
  }
  throw std::invalid_argument("Unknown completion decision action");
}

// ordered_json keeps insertion order, so the keys come out in the kCompletionRecordKeys order. A
// value is assigned as a double, so it is written as a floating number.
nlohmann::ordered_json completionRecordToJson(const CompletionRecord& record) {
  nlohmann::ordered_json json;
  json["decision_id"] = record.decision_id;
  json["action"] = record.action;
  json["target"] = record.target;
  json["entity_id"] = record.entity_id;
  if (record.approved_constraint_id) {
    json["approved_constraint_id"] = *record.approved_constraint_id;
  } else {
    json["approved_constraint_id"] = nullptr;
  }
  if (record.value) {
    json["value"] = *record.value;
  } else {
    json["value"] = nullptr;
  }
  json["provenance"] = record.provenance;
  json["status"] = record.status;
  return json;
}

bool completionRecordEqual(const CompletionRecord& a, const CompletionRecord& b) {
  // std::optional's == already means: both absent, or both present and equal.
  return a.decision_id == b.decision_id && a.action == b.action && a.target == b.target &&
         a.entity_id == b.entity_id && a.approved_constraint_id == b.approved_constraint_id &&
         a.value == b.value && a.provenance == b.provenance && a.status == b.status;
}

// Order matters: the same records in a different order compare unequal.
bool completionRecordsEqual(const std::vector<CompletionRecord>& a,
                            const std::vector<CompletionRecord>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!completionRecordEqual(a[i], b[i])) return false;
  }
  return true;
}

CompletionRecord parseCompletionRecord(const nlohmann::json& value) {
  if (!value.is_object()) refuse("Persisted completion record is invalid");
  for (std::string_view key : kCompletionRecordKeys) {
    if (!value.contains(key)) refuse("Persisted completion record is incomplete");
  }
  // JSON object keys are unique, so once all eight are present a larger size can only mean an
  // extra key.
  if (value.size() != kCompletionRecordKeys.size())
    refuse("Persisted completion record has an unknown field");

  CompletionRecord record;
  record.decision_id = requireNonEmptyString(value, "decision_id", kRecordContext);
  record.action = requireNonEmptyString(value, "action", kRecordContext);
  record.target = requireNonEmptyString(value, "target", kRecordContext);
  // The entity id may be an empty string, as declined records need, but it must still be a string.
  const nlohmann::json& entity = value.at("entity_id");
  if (!entity.is_string()) refuse("Persisted completion entity id is invalid");
  record.entity_id = entity.get<std::string>();
  record.provenance = requireNonEmptyString(value, "provenance", kRecordContext);
  record.status = requireNonEmptyString(value, "status", kRecordContext);

  // An empty entity id skips the safety check; the coherence check decides whether empty is
  // allowed for the record's kind.
  if (!isSafeIdentifier(record.decision_id) ||
      (!record.entity_id.empty() && !isSafeIdentifier(record.entity_id))) {
    refuse("Persisted completion record has an unsafe identifier");
  }
  // The value and the approved id are read after the identifier checks and before coherence,
  // keeping the documented refusal order.
  record.value = readValue(value.at("value"));
  record.approved_constraint_id = readApprovedId(value.at("approved_constraint_id"));
  checkRecordCoherence(record, kPersistedTexts);
  return record;
}

}  // namespace ravo

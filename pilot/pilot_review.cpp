/*
 * Checks an operator's review body against a pilot job's candidate readings, turns the accepted
 * decisions into readings, binds them into a graph, and builds the attempt record of a review.
 * validatePilotReview runs first and refuses with std::invalid_argument at the first broken rule.
 * Its result goes to bindReviewedReadings, whose errors and outcome reviewAttemptJson records next
 * to the body as received. Each function reads only its arguments, so it keeps no state between
 * calls.
 */
#include "pilot/pilot_review.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <stdexcept>

#include "pilot/pilot_files.h"

namespace ravo {
namespace {

using nlohmann::json;

constexpr std::string_view kReviewContext = "Z23-Arev review";
constexpr std::string_view kDecisionContext = "Z23-Arev candidate decision";
// The key sets that the body, its acknowledgement and each decision are checked against; the
// body's check runs before any field in it is read.
constexpr std::array<std::string_view, 4> kReviewKeys = {"schema_version", "decision_id",
                                                         "acknowledgement", "decisions"};
constexpr std::array<std::string_view, 2> kAcknowledgementKeys = {
    "operator_reviewed_all_candidates", "pilot_hold"};
constexpr std::array<std::string_view, 3> kDecisionKeys = {"constraint_id", "action", "value"};

[[noreturn]] void refuse(const char* message) { throw std::invalid_argument(message); }

// Only a JSON boolean true passes: 1, "true" or null all count as false.
bool isTrue(const json& object, const char* key) {
  const json& value = object.at(key);
  return value.is_boolean() && value.get<bool>();
}

// The reviewed value of one decision, or empty for a rejected candidate.
std::optional<double> reviewedValue(const json& decision, const std::string& action,
                                    const DimensionReading& candidate) {
  const json& value = decision.at("value");
  // Each action fixes what "value" may hold: reject and confirm need null, and correct needs a
  // number; an integer such as 5 is read as 5.0. Any other action string is refused here. This
  // runs only after the decision's identity was checked, so an unknown id is reported as an
  // identity fault whatever its action.
  if (action == "reject") {
    if (!value.is_null()) refuse("Rejected Z23-Arev candidates require null value");
    return std::nullopt;
  }
  if (action == "confirm") {
    // A confirmation keeps the candidate's own value, so the candidate must have one and must not
    // be marked unreadable.
    if (!value.is_null() || !candidate.value || candidate.origin == ReadingOrigin::unreadable) {
      refuse("Z23-Arev confirmation requires an existing readable value");
    }
    return candidate.value;
  }
  if (action == "correct") {
    if (!value.is_number()) refuse("Z23-Arev correction requires a numeric value");
    return value.get<double>();
  }
  refuse("Z23-Arev candidate action is invalid");
}

}  // namespace

AgentReaderResponse validatePilotReview(const PilotRecord& record, const json& body) {
  if (!hasExactKeys(body, kReviewKeys)) {
    refuse("Z23-Arev review fields are invalid");
  }
  if (requireNonEmptyStringField(body, "schema_version", kReviewContext) != "z23-arev-review-v1") {
    refuse("Z23-Arev review schema is invalid");
  }
  if (!isSafePilotId(requireNonEmptyStringField(body, "decision_id", kReviewContext))) {
    refuse("Z23-Arev review decision_id is unsafe");
  }
  const json& acknowledgement = body.at("acknowledgement");
  if (!hasExactKeys(acknowledgement, kAcknowledgementKeys) ||
      !isTrue(acknowledgement, "operator_reviewed_all_candidates") ||
      !isTrue(acknowledgement, "pilot_hold")) {
    refuse("Z23-Arev review requires explicit all-candidate and PILOT/HOLD acknowledgement");
  }
  // value() throws when the record holds no candidates, so callers check for candidates first.
  const std::vector<DimensionReading>& candidates = record.candidates.value().readings;
  const json& decisions = body.at("decisions");
  // Counting decisions against candidates, together with the duplicate check below, gives each
  // candidate one decision: with three candidates, decisions for a, a and b are refused at the
  // second a.
  if (!decisions.is_array() || decisions.size() != candidates.size()) {
    refuse("Z23-Arev review requires exactly one decision per candidate");
  }

  AgentReaderResponse accepted;
  accepted.drawing_id = record.drawing_id;
  std::set<std::string> named;
  for (const json& decision : decisions) {
    if (!hasExactKeys(decision, kDecisionKeys)) {
      refuse("Z23-Arev candidate decision fields are invalid");
    }
    std::string id = requireNonEmptyStringField(decision, "constraint_id", kDecisionContext);
    const std::string action = requireNonEmptyStringField(decision, "action", kDecisionContext);
    const auto candidate =
        std::find_if(candidates.begin(), candidates.end(),
                     [&](const DimensionReading& reading) { return reading.constraint_id == id; });
    // The set holds the ids seen so far; a failed insert means a second decision named the same
    // candidate.
    if (candidate == candidates.end() || !named.insert(id).second) {
      refuse("Z23-Arev candidate decision identity is missing or duplicated");
    }
    const std::optional<double> value = reviewedValue(decision, action, *candidate);
    // Rejected candidates add no reading, and their values are not range-checked.
    if (!value) continue;
    // The negated comparison also refuses NaN, whose comparisons are all false; 0 and negative
    // values fail too.
    if (!std::isfinite(*value) || !(*value > 0.0)) {
      refuse("Z23-Arev reviewed values must be positive and finite");
    }
    accepted.readings.push_back(
        {std::move(id), *value, 1.0, ReadingOrigin::operator_confirmed, candidate->source_bbox});
  }
  // Every candidate may be rejected on its own, but a review that accepts none is refused.
  if (accepted.readings.empty()) refuse("Z23-Arev review rejected every candidate");
  return accepted;
}

RasterBindingResult bindReviewedReadings(const PilotRecord& record,
                                         const AgentReaderResponse& accepted) {
  const std::filesystem::path normalized = record.job_dir / "reviewed_normalized.png";
  // With candidates A, B and C, and decisions for C then A with B rejected, the readings and slots
  // come out as A then C.
  if (record.route == "vector_text") {
    // The binding grammars give each slot its meaning by position (front
    // lines, then hole diameters, ...), so the slots follow the candidates,
    // which came in reading order, not the operator's order of decisions.
    AgentReaderResponse ordered = accepted;
    ordered.readings.clear();
    std::vector<SourceBox> slots;
    for (const DimensionReading& candidate : record.candidates.value().readings) {
      const auto reading = std::find_if(
          accepted.readings.begin(), accepted.readings.end(),
          [&](const DimensionReading& r) { return r.constraint_id == candidate.constraint_id; });
      // Candidates whose decision was reject have no accepted reading and get no slot.
      if (reading == accepted.readings.end()) continue;
      ordered.readings.push_back(*reading);
      slots.push_back(reading->source_bbox);
    }
    return bindRasterReadingsWithOverrides(record.preview_path, record.binding_dpi, normalized,
                                           ordered, record.vector_units_verified, std::move(slots));
  }
  // Other routes pass the accepted readings in decision order.
  return bindRasterReadings(record.preview_path, record.binding_dpi, normalized, accepted);
}

nlohmann::ordered_json reviewAttemptJson(const std::string& job_id, const json& body,
                                         const std::vector<std::string>& binding_errors,
                                         bool accepted) {
  nlohmann::ordered_json attempt;
  // The ordered object writes its keys in the order set here: schema_version, job_id, decision,
  // binding_errors, accepted.
  attempt["schema_version"] = "z23-arev-review-attempt-v1";
  attempt["job_id"] = job_id;
  // A json object iterates its keys in ascending byte order at every level,
  // and the ordered copy keeps the order it is given.
  attempt["decision"] = nlohmann::ordered_json::parse(body.dump());
  attempt["binding_errors"] = binding_errors;
  attempt["accepted"] = accepted;
  return attempt;
}

}  // namespace ravo

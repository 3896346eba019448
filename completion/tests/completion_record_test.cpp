/*
 * Exercises how a completion record is named, parsed, written and compared. Action names must map
 * both ways to the enum. parseCompletionRecord must refuse each malformed JSON object with one
 * exact std::invalid_argument message, and the refusal table also fixes which check wins when two
 * faults meet. Five valid record kinds must survive completionRecordToJson followed by
 * parseCompletionRecord byte for byte, with keys written in a fixed order and any input key order
 * accepted. Further tests pin numeric conversions, the identifier length limit and the
 * field-by-field equality helpers for single records and vectors.
 */
#include "completion/completion_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/thrown.h"

namespace ravo {
namespace {

using nlohmann::json;
using test_support::thrownMessage;

// Two-space dump of the writer's output; comparing these strings is how the round trip checks
// bytes rather than only fields.
std::string dumpRecord(const CompletionRecord& record) {
  return completionRecordToJson(record).dump(2);
}

// ---------------------------------------------------------------------------
// Action names

TEST(CompletionAction, NamesRoundTripAndUnknownNamesAreRefused) {
  // All four actions with their persisted names; the cast to 4 further down sits just past the
  // last of them.
  const std::vector<std::pair<CompletionAction, std::string>> rows{
      {CompletionAction::accept_suggestion, "accept_suggestion"},
      {CompletionAction::user_value, "user_value"},
      {CompletionAction::reject_suggestion, "reject_suggestion"},
      {CompletionAction::leave_missing, "leave_missing"},
  };
  // Each pair must map both ways: enum to name and name back to the same enum.
  for (const auto& [action, name] : rows) {
    EXPECT_EQ(completionActionName(action), name);
    EXPECT_EQ(parseCompletionAction(name), action) << name;
  }
  // Matching is exact, with no case folding and no trimming: a capital letter, a trailing blank, a
  // bare prefix and the empty string are all refused.
  for (const char* bad : {"", "User_value", "user_value ", "accept", "LEAVE_MISSING"}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { parseCompletionAction(bad); }),
              "Unknown completion decision action")
        << "'" << bad << "'";
  }
  // Naming an enum value outside the four throws std::logic_error instead of
  // std::invalid_argument, though the text is the same as a bad parse.
  EXPECT_EQ(thrownMessage<std::logic_error>(
                [] { completionActionName(static_cast<CompletionAction>(4)); }),
            "Unknown completion decision action");
}

// ---------------------------------------------------------------------------
// Parser refusals: every message, and which check wins when two faults meet.

struct RefusalRow {
  // Also becomes the test name's suffix, so it must be unique and made only of letters, digits and
  // underscores.
  const char* name;
  // Raw JSON text, parsed before the call, so only parseCompletionRecord is expected to throw.
  const char* text;
  const char* message;
};

// Makes a failing row print its name instead of raw bytes.
void PrintTo(const RefusalRow& row, std::ostream* out) { *out << row.name; }

class RecordRefusal : public ::testing::TestWithParam<RefusalRow> {};

// Each row must be refused with std::invalid_argument carrying exactly its message; any other
// exception type or text fails that row alone.
TEST_P(RecordRefusal, GivesItsExactMessage) {
  // Safety, as the rows show: a decision or entity id holding a blank, a slash, a non-ASCII letter
  // or more than 128 characters is unsafe, while ids using letters, digits, '.', '-' and '_' pass.
  // The value, when not null, must be a JSON number above zero, so true, "12", 0, -0.0 and -2.5
  // all fail. The approved id, when not null, must be a non-empty string without blanks; a number
  // or "" is invalid, a blank is unsafe.
  const RefusalRow& row = GetParam();
  // Per-action rules: user_value needs a value, a non-empty entity, approved id "completion_" +
  // decision id, provenance user_input and status approved_completion. accept_suggestion needs
  // status approved_completion, an approved id and an entity; approved_deterministic_suggestion
  // also needs a value and the "completion_" id, approved_conflict_preference needs no value, and
  // user_input there gets its own provenance message. reject_suggestion and leave_missing need an
  // empty entity, no approved id, no value and provenance user_decision, with status
  // rejected_completion or left_missing respectively.
  const json value = json::parse(row.text);
  // An action outside the four, or one differing only in case, is refused as an invalid action. A
  // combined fault of no approved id plus provenance "other" gets the general accepted message,
  // not the provenance one.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { parseCompletionRecord(value); }),
            row.message)
      << row.text;
}

// A valid user value record is:
// {"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3",
//  "approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input",
//  "status":"approved_completion"}
const RefusalRow
    kRefusals
        [] =
            {
                {"array", R"([])", "Persisted completion record is invalid"},
                {"string", R"("record")", "Persisted completion record is invalid"},
                {"null", R"(null)", "Persisted completion record is invalid"},
                {"empty_object", R"({})", "Persisted completion record is incomplete"},
                {"missing_decision_id",
                 R"({"action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion record is incomplete"},
                {"missing_value",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion record is incomplete"},
                {"missing_status_with_extra_key",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","note":"x"})",
                 "Persisted completion record is incomplete"},
                {"extra_key",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion","note":"x"})",
                 "Persisted completion record has an unknown field"},
                {"extra_key_before_bad_types",
                 R"({"decision_id":5,"action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion","a":1})",
                 "Persisted completion record has an unknown field"},
                {"decision_id_number",
                 R"({"decision_id":5,"action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "completion record: field 'decision_id' must be a string"},
                {"decision_id_checked_before_action",
                 R"({"decision_id":[],"action":"","target":"","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"","status":""})",
                 "completion record: field 'decision_id' must be a string"},
                {"provenance_checked_before_status",
                 R"({"decision_id":"d1","action":"leave_missing","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":5,"status":""})",
                 "completion record: field 'provenance' must be a string"},
                {"decision_id_empty",
                 R"({"decision_id":"","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "completion record: field 'decision_id' must not be empty"},
                {"action_null_after_bad_entity",
                 R"({"decision_id":"d1","action":null,"target":"L3.length","entity_id":7,"approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "completion record: field 'action' must be a string"},
                {"target_empty_before_bad_entity",
                 R"({"decision_id":"d1","action":"user_value","target":"","entity_id":7,"approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "completion record: field 'target' must not be empty"},
                {"entity_id_number_before_empty_provenance",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":7,"approved_constraint_id":"completion_d1","value":12.5,"provenance":"","status":"approved_completion"})",
                 "Persisted completion entity id is invalid"},
                {"entity_id_null",
                 R"({"decision_id":"d1","action":"leave_missing","target":"L3.length","entity_id":null,"approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"left_missing"})",
                 "Persisted completion entity id is invalid"},
                {"provenance_empty",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"","status":"approved_completion"})",
                 "completion record: field 'provenance' must not be empty"},
                {"status_bool_before_unsafe_id",
                 R"({"decision_id":"d 1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":true})",
                 "completion record: field 'status' must be a string"},
                {"decision_id_with_blank_before_bad_value",
                 R"({"decision_id":"d 1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":true,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion record has an unsafe identifier"},
                {"decision_id_with_slash",
                 R"({"decision_id":"d/1","action":"leave_missing","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"left_missing"})",
                 "Persisted completion record has an unsafe identifier"},
                {"entity_id_non_ascii",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L\u00e9","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion record has an unsafe identifier"},
                {"value_true",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":true,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion value is invalid"},
                {"value_string_before_bad_approved_id",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"","value":"12","provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion value is invalid"},
                {"value_zero", R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":0,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion value is not positive and finite"},
                {"value_negative",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":-2.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion value is not positive and finite"},
                {"value_negative_zero",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":-0.0,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted completion value is not positive and finite"},
                {"approved_id_empty",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted approved completion id is invalid"},
                {"approved_id_number",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":3,"value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted approved completion id is invalid"},
                {"approved_id_with_blank",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion d1","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted approved completion id is unsafe"},
                {"user_value_other_decision_id",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d2","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted user completion record is incoherent"},
                {"user_value_without_value",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":null,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted user completion record is incoherent"},
                {"user_value_empty_entity",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted user completion record is incoherent"},
                {"user_value_wrong_provenance",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_decision","status":"approved_completion"})",
                 "Persisted user completion record is incoherent"},
                {"user_value_wrong_status",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":12.5,"provenance":"user_input","status":"left_missing"})",
                 "Persisted user completion record is incoherent"},
                {"user_value_without_approved_id",
                 R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":null,"value":12.5,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted user completion record is incoherent"},
                {"accept_wrong_status",
                 R"({"decision_id":"d1","action":"accept_suggestion","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":14.0,"provenance":"approved_deterministic_suggestion","status":"rejected_completion"})",
                 "Persisted accepted completion record is incoherent"},
                {"accept_without_approved_id_and_bad_provenance",
                 R"({"decision_id":"d1","action":"accept_suggestion","target":"L3.length","entity_id":"L3","approved_constraint_id":null,"value":14.0,"provenance":"other","status":"approved_completion"})",
                 "Persisted accepted completion record is incoherent"},
                {"accept_empty_entity",
                 R"({"decision_id":"d1","action":"accept_suggestion","target":"conflicting_constraints/d1","entity_id":"","approved_constraint_id":"d1","value":null,"provenance":"approved_conflict_preference","status":"approved_completion"})",
                 "Persisted accepted completion record is incoherent"},
                {"deterministic_without_value",
                 R"({"decision_id":"d1","action":"accept_suggestion","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":null,"provenance":"approved_deterministic_suggestion","status":"approved_completion"})",
                 "Persisted deterministic completion record is incoherent"},
                {"deterministic_foreign_approved_id",
                 R"({"decision_id":"d1","action":"accept_suggestion","target":"L3.length","entity_id":"L3","approved_constraint_id":"D3","value":14.0,"provenance":"approved_deterministic_suggestion","status":"approved_completion"})",
                 "Persisted deterministic completion record is incoherent"},
                {"conflict_with_value",
                 R"({"decision_id":"d1","action":"accept_suggestion","target":"conflicting_constraints/DH5","entity_id":"H5","approved_constraint_id":"DH5","value":30.0,"provenance":"approved_conflict_preference","status":"approved_completion"})",
                 "Persisted conflict completion record is incoherent"},
                {"accept_user_input_provenance", R"({"decision_id":"d1","action":"accept_suggestion","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":14.0,"provenance":"user_input","status":"approved_completion"})",
                 "Persisted accepted completion provenance is invalid"},
                {"reject_with_value",
                 R"({"decision_id":"d1","action":"reject_suggestion","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":3,"provenance":"user_decision","status":"rejected_completion"})",
                 "Persisted rejected completion record is incoherent"},
                {"reject_with_entity",
                 R"({"decision_id":"d1","action":"reject_suggestion","target":"L3.length","entity_id":"L3","approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"rejected_completion"})",
                 "Persisted rejected completion record is incoherent"},
                {"reject_with_approved_id",
                 R"({"decision_id":"d1","action":"reject_suggestion","target":"L3.length","entity_id":"","approved_constraint_id":"completion_d1","value":null,"provenance":"user_decision","status":"rejected_completion"})",
                 "Persisted rejected completion record is incoherent"},
                {"reject_with_left_missing_status",
                 R"({"decision_id":"d1","action":"reject_suggestion","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"left_missing"})",
                 "Persisted rejected completion record is incoherent"},
                {"reject_with_user_input_provenance",
                 R"({"decision_id":"d1","action":"reject_suggestion","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"user_input","status":"rejected_completion"})",
                 "Persisted rejected completion record is incoherent"},
                {"leave_missing_with_rejected_status",
                 R"({"decision_id":"d1","action":"leave_missing","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"rejected_completion"})",
                 "Persisted leave-missing record is incoherent"},
                {"leave_missing_with_entity",
                 R"({"decision_id":"d1","action":"leave_missing","target":"L3.length","entity_id":"L3","approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"left_missing"})",
                 "Persisted leave-missing record is incoherent"},
                {"leave_missing_with_value",
                 R"({"decision_id":"d1","action":"leave_missing","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":1,"provenance":"user_decision","status":"left_missing"})",
                 "Persisted leave-missing record is incoherent"},
                {"leave_missing_with_approved_id",
                 R"({"decision_id":"d1","action":"leave_missing","target":"L3.length","entity_id":"","approved_constraint_id":"x","value":null,"provenance":"user_decision","status":"left_missing"})",
                 "Persisted leave-missing record is incoherent"},
                {"leave_missing_other_provenance",
                 R"({"decision_id":"d1","action":"leave_missing","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"system","status":"left_missing"})",
                 "Persisted leave-missing record is incoherent"},
                {"unknown_action",
                 R"({"decision_id":"d1","action":"approve","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"left_missing"})",
                 "Persisted completion action is invalid"},
                {"action_in_other_case",
                 R"({"decision_id":"d1","action":"Leave_missing","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"left_missing"})",
                 "Persisted completion action is invalid"},
};

// Check order, read from the rows: not an object; any of the eight keys missing, which wins over
// an extra key; an extra key, which wins over bad types; the string fields decision_id, action,
// target, entity_id, provenance, status, each for type, with decision_id, target and provenance
// also refused when empty; status type before identifier safety; safety before the value; the
// value before the approved id; then the action's own rules. Any non-string entity id, null
// included, gets the entity message, while an empty one passes here.
INSTANTIATE_TEST_SUITE_P(Table, RecordRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The five record kinds: parsed fields and a byte-identical round trip.

struct KindRow {
  const char* name;
  // Built by aggregate initialization in field order: decision_id, action, target, entity_id,
  // approved_constraint_id, value, provenance, status.
  CompletionRecord record;
};

// Prints the kind's name for a failing row.
void PrintTo(const KindRow& row, std::ostream* out) { *out << row.name; }

class RecordKind : public ::testing::TestWithParam<KindRow> {};

// Write, parse, compare the fields, then write again: field equality alone would not catch a
// second dump that formats differently from the first.
TEST_P(RecordKind, RoundTripsByteForByte) {
  const CompletionRecord& record = GetParam().record;
  const std::string written = dumpRecord(record);
  const CompletionRecord parsed = parseCompletionRecord(json::parse(written));
  EXPECT_TRUE(completionRecordEqual(parsed, record));
  // The re-dumped text must match the first dump byte for byte.
  EXPECT_EQ(dumpRecord(parsed), written);
}

// Every key is written in the struct's order even when an optional is absent; absence shows as
// null rather than a dropped key.
TEST_P(RecordKind, WritesEveryKeyInRecordOrder) {
  const CompletionRecord& record = GetParam().record;
  const nlohmann::ordered_json written = completionRecordToJson(record);
  std::vector<std::string> keys;
  for (const auto& item : written.items()) keys.push_back(item.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"decision_id", "action", "target", "entity_id",
                                      "approved_constraint_id", "value", "provenance", "status"}));
  EXPECT_EQ(written["entity_id"], record.entity_id);
  // Null stands exactly for an absent optional, for both the approved id and the value.
  EXPECT_EQ(written["approved_constraint_id"].is_null(), !record.approved_constraint_id);
  EXPECT_EQ(written["value"].is_null(), !record.value);
  if (record.value) {
    // A present value is always written as a floating JSON number, whole or not.
    EXPECT_TRUE(written["value"].is_number_float());
  }
}

TEST_P(RecordKind, ParsesInAnyKeyOrder) {
  const CompletionRecord& record = GetParam().record;
  // nlohmann::json sorts keys, so the parser sees them in another order than
  // the writer's.
  const json sorted = json::parse(completionRecordToJson(record).dump());
  // The same record comes back, so parsing does not depend on the key order the writer uses.
  EXPECT_TRUE(completionRecordEqual(parseCompletionRecord(sorted), record));
}

// One valid record per kind. Decision ids "d-2", "d.3" and "D_4" show that '-', '.', '_' and
// capitals pass the identifier check; the conflict preference keeps "R5", unrelated to its
// decision id; 0.1 is a small but positive value; and the leave-missing target
// "conflicting_constraints/a b" holds a slash and a blank, so targets are not held to the
// identifier rule.
const KindRow kKinds[] = {
    {"user_value",
     {"d1", "user_value", "L3.length", "L3", "completion_d1", 12.5, "user_input",
      "approved_completion"}},
    {"accepted_missing_dimension",
     {"d-2", "accept_suggestion", "H5.diameter", "H5", "completion_d-2", 0.1,
      "approved_deterministic_suggestion", "approved_completion"}},
    {"accepted_conflict_preference",
     {"d.3", "accept_suggestion", "conflicting_constraints/DH5", "H5", "R5", std::nullopt,
      "approved_conflict_preference", "approved_completion"}},
    {"declined_proposal",
     {"D_4", "reject_suggestion", "L3.length", "", std::nullopt, std::nullopt, "user_decision",
      "rejected_completion"}},
    {"unresolved_proposal",
     {"d5", "leave_missing", "conflicting_constraints/a b", "", std::nullopt, std::nullopt,
      "user_decision", "left_missing"}},
};

// Each kind becomes its own test named after its name field.
INSTANTIATE_TEST_SUITE_P(Table, RecordKind, ::testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::string(info.param.name); });

// Keys arrive in scrambled order and every field is read back as given; the whole number 12 is
// stored as the double 12.0.
TEST(CompletionRecordParse, ReadsEveryFieldOfAUserValueRecord) {
  const CompletionRecord record = parseCompletionRecord(json::parse(
      R"({"status":"approved_completion","value":12,"provenance":"user_input","target":"L3.length","entity_id":"L3","decision_id":"d1","approved_constraint_id":"completion_d1","action":"user_value"})"));
  EXPECT_EQ(record.decision_id, "d1");
  EXPECT_EQ(record.action, "user_value");
  EXPECT_EQ(record.target, "L3.length");
  EXPECT_EQ(record.entity_id, "L3");
  EXPECT_EQ(record.approved_constraint_id, std::optional<std::string>("completion_d1"));
  EXPECT_EQ(record.value, std::optional<double>(12.0));
  EXPECT_EQ(record.provenance, "user_input");
  EXPECT_EQ(record.status, "approved_completion");
  // An integer value comes back as a floating one.
  EXPECT_NE(completionRecordToJson(record).dump().find("\"value\":12.0,"), std::string::npos);
}

// Integer, unsigned and floating JSON numbers all convert to double: 2^64-1 rounds to the nearest
// double, 18446744073709551616, which the literal beside it also becomes, and 4.9e-324, the
// smallest positive double, still counts as above zero.
TEST(CompletionRecordParse, AcceptsIntegerUnsignedAndFloatingValues) {
  const std::vector<std::pair<std::string, double>> rows{
      {"1", 1.0}, {"18446744073709551615", 18446744073709551615.0}, {"4.9e-324", 4.9e-324}};
  for (const auto& [text, expected] : rows) {
    const json value = json::parse(
        R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":)" +
        text + R"(,"provenance":"user_input","status":"approved_completion"})");
    // Compared as optionals, so an absent value would also fail the check.
    EXPECT_EQ(parseCompletionRecord(value).value, std::optional<double>(expected)) << text;
  }
}

// JSON text cannot spell infinity or NaN, so each is assigned into an already parsed object; both
// get the same message as zero.
TEST(CompletionRecordParse, RefusesNonFiniteValuesBuiltInCode) {
  json value = json::parse(
      R"({"decision_id":"d1","action":"user_value","target":"L3.length","entity_id":"L3","approved_constraint_id":"completion_d1","value":1.0,"provenance":"user_input","status":"approved_completion"})");
  for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
    // Overwrites only the value; every other field stays valid, so the value check is the one that
    // must fire.
    value["value"] = bad;
    EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { parseCompletionRecord(value); }),
              "Persisted completion value is not positive and finite")
        << bad;
  }
}

// Unlike user and deterministic records, a conflict preference's approved id need not be
// "completion_" + decision id: any safe id passes, including one with that prefix but another
// decision's suffix.
TEST(CompletionRecordParse, ConflictPreferenceMayKeepAnySafeConstraintId) {
  for (const char* kept : {"DH5", "completion_d1", "completion_other", "r.1-x_"}) {
    json value = json::parse(
        R"({"decision_id":"d1","action":"accept_suggestion","target":"conflicting_constraints/DH5","entity_id":"H5","value":null,"provenance":"approved_conflict_preference","status":"approved_completion"})");
    value["approved_constraint_id"] = kept;
    // The kept id is stored unchanged.
    EXPECT_EQ(parseCompletionRecord(value).approved_constraint_id,
              std::optional<std::string>(kept));
  }
}

// Shown on decision_id: exactly 128 characters pass and 129 are refused as an unsafe identifier,
// not with a length-specific message.
TEST(CompletionRecordParse, IdentifiersMayHave128ButNot129Characters) {
  // Every field but decision_id, which each step sets.
  json value = json::parse(
      R"({"action":"leave_missing","target":"L3.length","entity_id":"","approved_constraint_id":null,"value":null,"provenance":"user_decision","status":"left_missing"})");
  value["decision_id"] = std::string(128, 'a');
  EXPECT_EQ(parseCompletionRecord(value).decision_id, std::string(128, 'a'));
  value["decision_id"] = std::string(129, 'a');
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { parseCompletionRecord(value); }),
            "Persisted completion record has an unsafe identifier");
}

// ---------------------------------------------------------------------------
// Equality

TEST(CompletionRecordEqual, EveryFieldCounts) {
  // A valid user value record; each change below alters one field of a copy.
  const CompletionRecord base{"d1", "user_value", "L3.length",          "L3", "completion_d1",
                              10.0, "user_input", "approved_completion"};
  using Change = void (*)(CompletionRecord&);
  // The changes are minimal on purpose: one letter's case, a trailing blank, absent versus empty
  // approved id, and the next double above 10.0. So comparison is exact, with no numeric
  // tolerance, and case and blanks count.
  const std::vector<std::pair<const char*, Change>> changes{
      {"decision_id", [](CompletionRecord& r) { r.decision_id = "d2"; }},
      {"action", [](CompletionRecord& r) { r.action = "accept_suggestion"; }},
      {"target", [](CompletionRecord& r) { r.target = "L3.lengtH"; }},
      {"entity_id", [](CompletionRecord& r) { r.entity_id = ""; }},
      {"approved_absent", [](CompletionRecord& r) { r.approved_constraint_id.reset(); }},
      {"approved_empty", [](CompletionRecord& r) { r.approved_constraint_id = ""; }},
      {"approved_other", [](CompletionRecord& r) { r.approved_constraint_id = "completion_d2"; }},
      {"value_absent", [](CompletionRecord& r) { r.value.reset(); }},
      {"value_next", [](CompletionRecord& r) { r.value = 10.000000000000002; }},
      {"provenance", [](CompletionRecord& r) { r.provenance = "user_input "; }},
      {"status", [](CompletionRecord& r) { r.status = "left_missing"; }},
  };
  EXPECT_TRUE(completionRecordEqual(base, base));
  // Both argument orders are checked, so inequality must hold symmetrically for every change.
  for (const auto& [name, change] : changes) {
    CompletionRecord other = base;
    change(other);
    EXPECT_FALSE(completionRecordEqual(base, other)) << name;
    EXPECT_FALSE(completionRecordEqual(other, base)) << name;
  }
  // Absent in both sides is equal.
  CompletionRecord a = base;
  CompletionRecord b = base;
  a.value.reset();
  b.value.reset();
  a.approved_constraint_id.reset();
  b.approved_constraint_id.reset();
  // Two absent optionals compare equal, unlike absent against empty or any present value.
  EXPECT_TRUE(completionRecordEqual(a, b));
}

// Vector equality needs the same length and an equal record at each position; two empty vectors
// are equal.
TEST(CompletionRecordEqual, VectorsCompareSizeAndOrder) {
  const CompletionRecord first{"d1",         "leave_missing", "L3.length",     "",
                               std::nullopt, std::nullopt,    "user_decision", "left_missing"};
  CompletionRecord second = first;
  second.decision_id = "d2";
  EXPECT_TRUE(completionRecordsEqual({}, {}));
  EXPECT_TRUE(completionRecordsEqual({first, second}, {first, second}));
  // The same two records swapped are not equal, so order matters.
  EXPECT_FALSE(completionRecordsEqual({first, second}, {second, first}));
  // A prefix is not equal, in either direction.
  EXPECT_FALSE(completionRecordsEqual({first}, {first, second}));
  EXPECT_FALSE(completionRecordsEqual({first, second}, {first}));
}

}  // namespace
}  // namespace ravo

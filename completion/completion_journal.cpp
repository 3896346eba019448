/*
 * Validates, reads and appends the per-job decision journal, a text of newline-terminated JSON
 * lines. forEachLogLine splits the text and refuses a missing final newline or an empty line.
 * readCompletionDecisionLogText runs each line through parseCompletionLogEntry and a duplicate-id
 * check. appendCompletionDecision adds one line to that validated text and replaces the file
 * whole. parseCompletionDecisionLog walks the same lines but builds records through
 * parseCompletionRecord. Each refusal on the appender's path is std::runtime_error, including
 * coherence failures converted from std::invalid_argument.
 */
#include "completion/completion_journal.h"

#include <array>
#include <cmath>
#include <set>
#include <stdexcept>
#include <system_error>

#include "completion/completion_artifacts.h"
#include "graph/json_checks.h"

namespace ravo {
namespace {

// Each line's schema_version must equal this value, and both readers refuse any other.
constexpr std::string_view kSchema = "m19-completion-decision-v1";

// These are the messages checkRecordCoherence uses for each kind of incoherent record, given in
// the order of RecordCoherenceTexts' fields.
constexpr RecordCoherenceTexts kLogTexts{
    "Completion decision log user record is incoherent",
    "Completion decision log accepted record is incoherent",
    "Completion decision log deterministic record is incoherent",
    "Completion decision log conflict record is incoherent",
    "Completion decision log has an invalid provenance",
    "Completion decision log rejected record is incoherent",
    "Completion decision log leave-missing record is incoherent",
    "Completion decision log record has an invalid action",
};

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

// Refuses any key beyond the three; whether the three are present is checked elsewhere. It is
// generic so that it serves both the ordered and the plain JSON types.
bool onlyEntryKeys(const auto& entry) {
  for (const auto& item : entry.items()) {
    if (item.key() != "schema_version" && item.key() != "job_id" && item.key() != "record") {
      return false;
    }
  }
  return true;
}

// Calls `line` for each line of a journal text, after the checks both
// readers share: a final "\n" and no empty line.
template <typename Line>
void forEachLogLine(std::string_view text, Line&& line) {
  // An empty text is a valid empty journal. Otherwise, a last line without a newline is refused as
  // truncated.
  if (!text.empty() && text.back() != '\n') {
    fail("Completion decision log has a truncated final record");
  }
  std::size_t start = 0;
  while (start < text.size()) {
    // Because the text ends in '\n', find always succeeds here. For example, "a\nb\n" yields "a"
    // then "b", while "a\n\nb\n" fails at the empty second line.
    const std::size_t end = text.find('\n', start);
    if (end == start) fail("Completion decision log has an empty record");
    line(text.substr(start, end - start));
    start = end + 1;
  }
}

void requireNewDecisionId(std::set<std::string>& seen, const std::string& decision_id) {
  // Ids must be unique across the whole journal, not just between neighbouring lines.
  if (!seen.insert(decision_id).second) {
    fail("Completion decision log has a duplicate decision id");
  }
}

const std::string& stringField(const nlohmann::ordered_json& record, std::string_view key) {
  return record.at(key).get_ref<const std::string&>();
}

}  // namespace

bool completionDecisionLogExists(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw. A not_found type means the journal is absent even if
  // error is set, and any other error throws.
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (error) throw std::runtime_error("Cannot inspect completion decision log: " + error.message());
  return true;
}

void parseCompletionLogEntry(const nlohmann::ordered_json& entry, std::string_view job_id) {
  // This is true only if the key exists and its value passes `test`.
  const auto has = [&](std::string_view key, auto test) {
    const auto found = entry.find(key);
    return found != entry.end() && test(*found);
  };
  if (!entry.is_object() ||
      !has("schema_version",
           [](const auto& v) {
             return v.is_string() && v.template get<std::string>() == kSchema;
           }) ||
      !has("job_id",
           [&](const auto& v) {
             return v.is_string() && v.template get<std::string>() == job_id;
           }) ||
      !has("record", [](const auto& v) { return v.is_object(); })) {
    fail("Completion decision log has an invalid entry");
  }
  if (!onlyEntryKeys(entry)) fail("Completion decision log has an unknown field");

  const nlohmann::ordered_json& json = entry.at("record");
  for (std::string_view key : kCompletionRecordKeys) {
    if (!json.contains(key)) fail("Completion decision log record is incomplete");
  }
  // Since every required key is present, a larger size can only mean extra keys.
  if (json.size() != kCompletionRecordKeys.size()) {
    fail("Completion decision log record has an unknown field");
  }
  for (std::string_view key :
       {"decision_id", "action", "target", "entity_id", "provenance", "status"}) {
    if (!json.at(key).is_string()) fail("Completion decision log record has invalid fields");
  }
  const nlohmann::ordered_json& approved = json.at("approved_constraint_id");
  const nlohmann::ordered_json& value = json.at("value");
  if (!(approved.is_null() || approved.is_string()) || !(value.is_null() || value.is_number())) {
    fail("Completion decision log record has invalid fields");
  }

  CompletionRecord record;
  record.decision_id = stringField(json, "decision_id");
  record.action = stringField(json, "action");
  record.target = stringField(json, "target");
  record.entity_id = stringField(json, "entity_id");
  record.provenance = stringField(json, "provenance");
  record.status = stringField(json, "status");
  // entity_id may be empty, but target may not.
  if (!isSafeIdentifier(record.decision_id) || record.target.empty() ||
      (!record.entity_id.empty() && !isSafeIdentifier(record.entity_id))) {
    fail("Completion decision log record has unsafe identifiers");
  }
  if (approved.is_string()) {
    record.approved_constraint_id = approved.get<std::string>();
    if (!isSafeIdentifier(*record.approved_constraint_id)) {
      fail("Completion decision log record has an unsafe target");
    }
  }
  if (value.is_number()) {
    record.value = value.get<double>();
    // A present value must be finite and strictly positive, as the applier requires of user
    // values.
    if (!std::isfinite(*record.value) || !(*record.value > 0.0)) {
      fail("Completion decision log record has an invalid value");
    }
  }
  // Coherence failures are rethrown as std::runtime_error, so the appender's path reports a single
  // exception type.
  try {
    checkRecordCoherence(record, kLogTexts);
  } catch (const std::invalid_argument& error) {
    throw std::runtime_error(error.what());
  }
}

std::string readCompletionDecisionLogText(const std::filesystem::path& path,
                                          std::string_view job_id) {
  if (!completionDecisionLogExists(path)) return {};
  std::string text = readCompletionArtifact(path);
  std::set<std::string> seen;
  forEachLogLine(text, [&](std::string_view line) {
    // Parsing runs with exceptions on and comments off, so a malformed line throws the JSON
    // library's parse error.
    const nlohmann::ordered_json entry = nlohmann::ordered_json::parse(line, nullptr, true, false);
    parseCompletionLogEntry(entry, job_id);
    // This indexing is sound because parseCompletionLogEntry has already shown that
    // record.decision_id is a string.
    requireNewDecisionId(seen, entry["record"]["decision_id"].get<std::string>());
  });
  return text;
}

std::vector<CompletionRecord> parseCompletionDecisionLog(std::string_view text,
                                                         std::string_view job_id) {
  constexpr std::string_view kContext = "completion decision log";
  std::vector<CompletionRecord> records;
  std::set<std::string> seen;
  forEachLogLine(text, [&](std::string_view line) {
    // Plain json is used here, unlike the ordered_json of the appender's reader, because key order
    // plays no part in these checks.
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, true, false);
    if (!entry.is_object()) fail("Completion decision log has an invalid entry");
    if (requireNonEmptyString(entry, "schema_version", kContext) != kSchema ||
        requireNonEmptyString(entry, "job_id", kContext) != job_id || !entry.contains("record")) {
      fail("Completion decision log has an invalid entry");
    }
    if (!onlyEntryKeys(entry)) fail("Completion decision log has an unknown field");
    CompletionRecord record = parseCompletionRecord(entry["record"]);
    requireNewDecisionId(seen, record.decision_id);
    records.push_back(std::move(record));
  });
  return records;
}

void appendCompletionDecision(const std::filesystem::path& path, std::string_view job_id,
                              const CompletionRecord& record) {
  const std::string text = readCompletionDecisionLogText(path, job_id);
  nlohmann::ordered_json entry;
  entry["schema_version"] = kSchema;
  entry["job_id"] = std::string(job_id);
  entry["record"] = completionRecordToJson(record);
  // The whole old text plus one new line is written, so earlier lines are kept byte for byte.
  replaceCompletionArtifact(path, text + entry.dump() + "\n");
}

}  // namespace ravo

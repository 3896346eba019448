// The decision journal: appends, and its two readers, which accept the same
// journals but word their refusals differently. One base journal, one fault
// per row, both readers' full messages.

#include "completion/completion_journal.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "completion/completion_artifacts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using ravo::test_support::thrownMessage;

CompletionRecord left(const std::string& id) {
  // A leave-missing record carries no entity, approved id or value.
  return {id,           "leave_missing", "L3.length",     "",
          std::nullopt, std::nullopt,    "user_decision", "left_missing"};
}

CompletionRecord userValue(const std::string& id) {
  // The approved id follows the "completion_" plus decision id form that applying a user value
  // produces.
  return {id,   "user_value", "L3.length",          "L3", "completion_" + id,
          12.5, "user_input", "approved_completion"};
}

// One journal line as the appender writes it, with the record given as text
// so that rows can break it.
std::string line(const std::string& record, const std::string& job = "job-00000001") {
  // Keys come in the order schema_version, job_id, record, and each line ends with one newline.
  return R"({"schema_version":"m19-completion-decision-v1","job_id":")" + job + R"(","record":)" +
         record + "}\n";
}

std::string recordText(const CompletionRecord& record) {
  // The compact dump matches what the appender writes, as the first append test checks byte for
  // byte.
  return completionRecordToJson(record).dump();
}

class Journal : public ::testing::Test {
 protected:
  // Each test gets its own temporary directory, so journals never carry over between tests.
  fs::path path() const { return dir_.path() / "completion_decisions.jsonl"; }
  // The raw bytes let tests compare exact file contents rather than parsed records.
  std::string bytes() const { return readCompletionArtifact(path()); }

  ravo::test_support::TempDir dir_{"ravo-journal"};
};

TEST_F(Journal, AppendsOneCompactLinePerDecision) {
  appendCompletionDecision(path(), "job-00000001", left("d-1"));
  EXPECT_EQ(bytes(), line(recordText(left("d-1"))));
  appendCompletionDecision(path(), "job-00000001", userValue("d-2"));
  EXPECT_EQ(bytes(), line(recordText(left("d-1"))) + line(recordText(userValue("d-2"))));
  EXPECT_EQ(bytes(),
            R"({"schema_version":"m19-completion-decision-v1","job_id":"job-00000001","record":)"
            R"({"decision_id":"d-1","action":"leave_missing","target":"L3.length","entity_id":"",)"
            R"("approved_constraint_id":null,"value":null,"provenance":"user_decision",)"
            R"("status":"left_missing"}})"
            "\n"
            R"({"schema_version":"m19-completion-decision-v1","job_id":"job-00000001","record":)"
            R"({"decision_id":"d-2","action":"user_value","target":"L3.length","entity_id":"L3",)"
            R"("approved_constraint_id":"completion_d-2","value":12.5,"provenance":"user_input",)"
            R"("status":"approved_completion"}})"
            "\n");
  // No temporary sibling file is left behind after a successful append.
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));

  // The appender-side reader returns the journal text unchanged, and the parser gives records
  // equal field by field.
  EXPECT_EQ(readCompletionDecisionLogText(path(), "job-00000001"), bytes());
  const std::vector<CompletionRecord> records = parseCompletionDecisionLog(bytes(), "job-00000001");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(completionRecordEqual(records[0], left("d-1")));
  EXPECT_TRUE(completionRecordEqual(records[1], userValue("d-2")));
}

TEST_F(Journal, AbsentAndEmptyJournalsHoldNothing) {
  EXPECT_FALSE(completionDecisionLogExists(path()));
  // An absent journal reads as empty text rather than an error.
  EXPECT_EQ(readCompletionDecisionLogText(path(), "job-00000001"), "");
  writeCompletionArtifact(path(), "");
  EXPECT_TRUE(completionDecisionLogExists(path()));
  // An empty file exists but still holds no records.
  EXPECT_EQ(readCompletionDecisionLogText(path(), "job-00000001"), "");
  EXPECT_TRUE(parseCompletionDecisionLog("", "job-00000001").empty());
  // Below a plain file the journal cannot exist either.
  writeCompletionArtifact(dir_.path() / "plain", "x");
  EXPECT_FALSE(completionDecisionLogExists(dir_.path() / "plain" / "completion_decisions.jsonl"));
}

TEST_F(Journal, UnreadableStatusIsReported) {
  // A symlink pointing at itself makes status lookup fail. The existence check and the append
  // report it with the same prefix and the system's message for that error.
  fs::create_symlink(path(), path());
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { completionDecisionLogExists(path()); }),
            "Cannot inspect completion decision log: " +
                std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { appendCompletionDecision(path(), "job-00000001", left("d-1")); }),
            "Cannot inspect completion decision log: " +
                std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
}

TEST_F(Journal, FailedWritesLeaveTheJournalAsItWas) {
  appendCompletionDecision(path(), "job-00000001", left("d-1"));
  const std::string before = bytes();
  const fs::path temporary = path().string() + ".tmp";
  // A directory in the temporary file's place makes the write fail. The journal keeps its bytes,
  // and the directory is left for the test to remove.
  fs::create_directories(temporary);
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { appendCompletionDecision(path(), "job-00000001", left("d-2")); }),
            "Cannot write completion artifact: " + temporary.string());
  EXPECT_EQ(bytes(), before);
  EXPECT_TRUE(fs::is_directory(temporary));
  fs::remove(temporary);

  // A move over a directory fails after the temporary file was written.
  const fs::path blocked = dir_.path() / "blocked";
  // The non-empty directory at the target makes the final rename fail with EISDIR.
  fs::create_directories(blocked / "inside");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { replaceCompletionArtifact(blocked, "x"); }),
            "Cannot atomically replace completion artifact '" + blocked.string() +
                "' (system error " + std::to_string(EISDIR) + ")");
  // The temporary file written before the failed rename is removed.
  EXPECT_FALSE(fs::exists(blocked.string() + ".tmp"));
}

// A fault in the second of three lines, and what each reader says.
struct LogFault {
  const char* label;
  std::string journal;
  std::string appender;  // std::runtime_error text; "" for a JSON parse error
  std::string finisher;  // text; "" for a JSON parse error
  // When true, the parser's refusal is an invalid_argument; otherwise it is a runtime_error.
  bool finisher_invalid_argument;
};

void PrintTo(const LogFault& fault, std::ostream* out) { *out << fault.label; }

std::string around(const std::string& middle) {
  // The fault sits between a valid d-1 line and a valid d-3 line, so a reader must reject an inner
  // line and not only the last one.
  return line(recordText(left("d-1"))) + middle + line(recordText(userValue("d-3")));
}

// The user-value record with one field replaced by raw JSON text.
std::string userWith(const std::string& key, const std::string& value) {
  // ordered_json keeps key order, so the result differs from the appender's line only in the
  // replaced field.
  nlohmann::ordered_json record = completionRecordToJson(userValue("d-2"));
  record[key] = nlohmann::ordered_json::parse(value);
  return record.dump();
}

std::vector<LogFault> logFaults() {
  const std::string good = recordText(userValue("d-2"));
  const std::string prefix = R"({"schema_version":"m19-completion-decision-v1",)";
  std::string without_status = good;
  // Removes the status pair, leaving the record valid JSON but one field short.
  without_status.replace(without_status.find(R"(,"status":"approved_completion")"),
                         std::string(R"(,"status":"approved_completion")").size(), "");
  std::string extra_record_key = good;
  // Inserts the extra key just before the record's closing brace.
  extra_record_key.insert(extra_record_key.size() - 1, R"(,"note":1)");
  // The records built below are well formed, but their action, status, provenance, entity, value
  // or approved id do not go together.
  nlohmann::ordered_json rejected = completionRecordToJson(left("d-2"));
  rejected["action"] = "reject_suggestion";
  rejected["status"] = "rejected_completion";
  rejected["entity_id"] = "L3";
  nlohmann::ordered_json left_with_value = completionRecordToJson(left("d-2"));
  left_with_value["value"] = 3.0;
  nlohmann::ordered_json accepted = completionRecordToJson(userValue("d-2"));
  accepted["action"] = "accept_suggestion";
  nlohmann::ordered_json deterministic = accepted;
  deterministic["provenance"] = "approved_deterministic_suggestion";
  // The approved id differs from "completion_d-2", which an accepted d-2 would otherwise carry.
  deterministic["approved_constraint_id"] = "completion_other";
  nlohmann::ordered_json conflict = accepted;
  conflict["provenance"] = "approved_conflict_preference";
  nlohmann::ordered_json accepted_unapproved = deterministic;
  accepted_unapproved["status"] = "left_missing";

  return {
      {"truncated", around(line(good)).substr(0, around(line(good)).size() - 1),
       "Completion decision log has a truncated final record",
       "Completion decision log has a truncated final record", false},
      {"empty_line", around("\n"), "Completion decision log has an empty record",
       "Completion decision log has an empty record", false},
      {"not_json", around("{\"schema_version\":\n"), "", "", false},
      {"an_array", around("[1]\n"), "Completion decision log has an invalid entry",
       "Completion decision log has an invalid entry", false},
      {"another_job", around(line(good, "job-00000002")),
       "Completion decision log has an invalid entry",
       "Completion decision log has an invalid entry", false},
      {"another_schema",
       around(
           R"({"schema_version":"m19-completion-decision-v2","job_id":"job-00000001","record":)" +
           good + "}\n"),
       "Completion decision log has an invalid entry",
       "Completion decision log has an invalid entry", false},
      {"no_schema", around(R"({"job_id":"job-00000001","record":)" + good + "}\n"),
       "Completion decision log has an invalid entry",
       "completion decision log: field 'schema_version' must be a string", true},
      {"empty_job_id", around(prefix + R"("job_id":"","record":)" + good + "}\n"),
       "Completion decision log has an invalid entry",
       "completion decision log: field 'job_id' must not be empty", true},
      {"no_record", around(prefix + R"("job_id":"job-00000001"})" + "\n"),
       "Completion decision log has an invalid entry",
       "Completion decision log has an invalid entry", false},
      {"record_not_an_object", around(line("5")), "Completion decision log has an invalid entry",
       "Persisted completion record is invalid", true},
      {"unknown_entry_key",
       around(prefix + R"("job_id":"job-00000001","note":1,"record":)" + good + "}\n"),
       "Completion decision log has an unknown field",
       "Completion decision log has an unknown field", false},
      {"record_incomplete", around(line(without_status)),
       "Completion decision log record is incomplete", "Persisted completion record is incomplete",
       true},
      {"record_unknown_key", around(line(extra_record_key)),
       "Completion decision log record has an unknown field",
       "Persisted completion record has an unknown field", true},
      {"entity_not_a_string", around(line(userWith("entity_id", "5"))),
       "Completion decision log record has invalid fields",
       "Persisted completion entity id is invalid", true},
      {"value_a_string", around(line(userWith("value", R"("12.5")"))),
       "Completion decision log record has invalid fields", "Persisted completion value is invalid",
       true},
      {"unsafe_decision_id", around(line(userWith("decision_id", R"("d 2")"))),
       "Completion decision log record has unsafe identifiers",
       "Persisted completion record has an unsafe identifier", true},
      {"empty_approved_id", around(line(userWith("approved_constraint_id", R"("")"))),
       "Completion decision log record has an unsafe target",
       "Persisted approved completion id is invalid", true},
      {"unsafe_approved_id", around(line(userWith("approved_constraint_id", R"("a b")"))),
       "Completion decision log record has an unsafe target",
       "Persisted approved completion id is unsafe", true},
      {"zero_value", around(line(userWith("value", "0"))),
       "Completion decision log record has an invalid value",
       "Persisted completion value is not positive and finite", true},
      {"user_record_incoherent", around(line(userWith("provenance", R"("user_decision")"))),
       "Completion decision log user record is incoherent",
       "Persisted user completion record is incoherent", true},
      {"accepted_incoherent", around(line(accepted_unapproved.dump())),
       "Completion decision log accepted record is incoherent",
       "Persisted accepted completion record is incoherent", true},
      {"deterministic_incoherent", around(line(deterministic.dump())),
       "Completion decision log deterministic record is incoherent",
       "Persisted deterministic completion record is incoherent", true},
      {"conflict_incoherent", around(line(conflict.dump())),
       "Completion decision log conflict record is incoherent",
       "Persisted conflict completion record is incoherent", true},
      {"accepted_provenance", around(line(accepted.dump())),
       "Completion decision log has an invalid provenance",
       "Persisted accepted completion provenance is invalid", true},
      {"rejected_incoherent", around(line(rejected.dump())),
       "Completion decision log rejected record is incoherent",
       "Persisted rejected completion record is incoherent", true},
      {"left_missing_incoherent", around(line(left_with_value.dump())),
       "Completion decision log leave-missing record is incoherent",
       "Persisted leave-missing record is incoherent", true},
      {"unknown_action", around(line(userWith("action", R"("approve")"))),
       "Completion decision log record has an invalid action",
       "Persisted completion action is invalid", true},
      {"duplicate_decision_id", around(line(recordText(left("d-1")))),
       "Completion decision log has a duplicate decision id",
       "Completion decision log has a duplicate decision id", false},
  };
}

// Combines the temporary-journal fixture with one fault row per instance.
class JournalFault : public Journal, public ::testing::WithParamInterface<LogFault> {};

TEST_P(JournalFault, BothReadersRefuseInTheirOwnWordsAndNothingIsWritten) {
  const LogFault& fault = GetParam();
  // Writes the faulty bytes directly, bypassing the appender's own checks.
  writeCompletionArtifact(path(), fault.journal);
  const auto append = [&] { appendCompletionDecision(path(), "job-00000001", left("d-9")); };
  const auto finisher = [&] { parseCompletionDecisionLog(fault.journal, "job-00000001"); };
  if (fault.appender.empty()) {
    // Both readers let nlohmann's parse_error through unchanged.
    EXPECT_THROW(append(), nlohmann::json::parse_error);
    EXPECT_THROW(finisher(), nlohmann::json::parse_error);
  } else {
    EXPECT_EQ(thrownMessage<std::runtime_error>(append), fault.appender);
    // The appender-side reader refuses with exactly the append's text.
    EXPECT_EQ(thrownMessage<std::runtime_error>(
                  [&] { readCompletionDecisionLogText(path(), "job-00000001"); }),
              fault.appender);
    if (fault.finisher_invalid_argument) {
      EXPECT_EQ(thrownMessage<std::invalid_argument>(finisher), fault.finisher);
    } else {
      EXPECT_EQ(thrownMessage<std::runtime_error>(finisher), fault.finisher);
    }
  }
  // After each refusal the file holds its original bytes, so the failed append wrote nothing.
  EXPECT_EQ(bytes(), fault.journal);
  EXPECT_FALSE(fs::exists(path().string() + ".tmp"));
}

// Each instance is named by its row's label.
INSTANTIATE_TEST_SUITE_P(Table, JournalFault, ::testing::ValuesIn(logFaults()),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace ravo

/*
 * Tests the job record helpers. Status names must round-trip exactly, identifiers must follow the
 * 1 to 128 safe-character rule, and the state document must have a fixed key order with an error
 * object only for rejected jobs. Completion records must keep their order, and classifyJobFailure
 * must map messages to codes by the first substring that matches, in a fixed row order.
 */
#include "service/job_record.h"

#include <gtest/gtest.h>

#include "tests/support/thrown.h"

namespace ravo {
namespace {

TEST(JobStatus, NamesRoundTripAndOnlyExactNamesParse) {
  const std::vector<std::pair<JobStatus, const char*>> names = {
      {JobStatus::queued, "queued"},
      {JobStatus::running, "running"},
      {JobStatus::completed, "completed"},
      {JobStatus::rejected, "rejected"},
  };
  for (const auto& [status, name] : names) {
    EXPECT_STREQ(jobStatusName(status), name);
    EXPECT_EQ(parseJobStatus(name), status);
  }
  // Parsing is exact: a different case, a trailing blank, an empty string and an unknown word all
  // raise the same invalid_argument.
  for (const char* bad : {"Queued", "queued ", "", "done"}) {
    EXPECT_EQ(test_support::thrownMessage<std::invalid_argument>([&] { parseJobStatus(bad); }),
              "Persisted local job has an invalid status")
        << "'" << bad << "'";
  }
  // A cast value with no name among the statuses makes jobStatusName throw logic_error rather than
  // return some text.
  EXPECT_EQ(test_support::thrownMessage<std::logic_error>(
                [] { jobStatusName(static_cast<JobStatus>(4)); }),
            "Unknown local job status");
}

TEST(SafeIdentifier, AcceptsOnly1To128OfTheSafeCharacters) {
  // Letters, digits, dot, underscore and hyphen pass at lengths 1 to 128. Blank, slash, backslash,
  // colon, non-ASCII bytes and an embedded NUL fail, as does the empty string. The NUL case is
  // built with an explicit length 3 so the byte stays inside the string.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"job-00000001", true},
      {"A.z_0-9", true},
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {"", false},
      {"a b", false},
      {"a/b", false},
      {"a\\b", false},
      {"caf\xC3\xA9", false},
      {"a:b", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [text, safe] : cases) {
    EXPECT_EQ(isSafeIdentifier(text), safe) << text;
  }
}

// The record holds error fields whatever its status, so the tests can show when jobStateToJson
// writes them and when it drops them.
JobRecord sampleRecord() {
  JobRecord record;
  record.job_id = "job-00000007";
  record.drawing_id = "bracket-7";
  record.graph_filename = "part.v2.json";
  record.source_filename = "drawing.png";
  record.reader_provider_input = true;
  record.duration_ms = 12.5;
  record.error_code = "engine_failure";
  record.error_message = "OCCT StdFail_NotDone: x";
  return record;
}

TEST(JobState, RejectedJobCarriesItsErrorInKeyOrder) {
  JobRecord record = sampleRecord();
  record.status = JobStatus::rejected;
  // The whole indented text is compared, so key order, the nested error object and the empty
  // completion_records array are all fixed.
  EXPECT_EQ(jobStateToJson(record).dump(2),
            R"({
  "schema_version": "ravo-local-job-state-v1",
  "job_id": "job-00000007",
  "drawing_id": "bracket-7",
  "graph_filename": "part.v2.json",
  "source_filename": "drawing.png",
  "reader_provider_input": true,
  "status": "rejected",
  "duration_ms": 12.5,
  "error": {
    "code": "engine_failure",
    "message": "OCCT StdFail_NotDone: x"
  },
  "completion_records": []
})");
}

TEST(JobState, OtherStatusesWriteANullErrorEvenWithAnOldOneHeld) {
  for (JobStatus status : {JobStatus::queued, JobStatus::running, JobStatus::completed}) {
    JobRecord record = sampleRecord();
    record.status = status;
    const nlohmann::ordered_json state = jobStateToJson(record);
    // A queued, running or completed job writes error as null even though the sample holds
    // engine_failure.
    EXPECT_TRUE(state.at("error").is_null()) << jobStatusName(status);
    EXPECT_EQ(state.at("status"), jobStatusName(status));
  }
}

TEST(JobState, CompletionRecordsAreWrittenInTheOrderApplied) {
  JobRecord record = sampleRecord();
  // "d-2" is pushed before "d-1", so the output order follows the order applied, not the ids.
  for (const char* id : {"d-2", "d-1"}) {
    CompletionRecord completion;
    completion.decision_id = id;
    completion.action = "decline";
    completion.target = "width";
    completion.provenance = "user_input";
    completion.status = "declined";
    record.completion_records.push_back(completion);
  }
  const nlohmann::ordered_json records = jobStateToJson(record).at("completion_records");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], completionRecordToJson(record.completion_records[0]));
  EXPECT_EQ(records[0].at("decision_id"), "d-2");
  EXPECT_EQ(records[1].at("decision_id"), "d-1");
}

TEST(ClassifyJobFailure, FirstMatchingSubstringDecides) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"Failed while appending anonymous local job metrics", "local_metrics_write_failed"},
      {"Local job state persistence failed: Cannot atomically replace DimensionGraph requires",
       "job_state_persist_failed"},
      {"DimensionGraph 'a.json' is invalid: Conflicting constraints", "invalid_dimension_graph"},
      {"Conflicting constraints c1; Underconstrained sketch", "conflicting_constraints"},
      {"Underconstrained sketch: missing w", "underconstrained_sketch"},
      {"M2 builder supports only one bore", "unsupported_geometry"},
      {"M2 revolve requires a top view", "unsupported_geometry"},
      {"M2 outline needs three lines", "unsupported_geometry"},
      {"M2 front outline is not closed", "unsupported_geometry"},
      {"Front and side views disagree on revolve outer diameter", "unsupported_geometry"},
      {"underconstrained sketch", "engine_failure"},
      {"", "engine_failure"},
      {"OCCT Standard_ConstructionError: x", "engine_failure"},
      // Each text below also holds the substrings of every later row, so any
      // change in the order of the rows changes one of these codes.
      {"anonymous local job metrics; job state persistence failed; DimensionGraph; Conflicting "
       "constraints; Underconstrained sketch; supports requires needs not closed disagree",
       "local_metrics_write_failed"},
      {"job state persistence failed; DimensionGraph; Conflicting constraints; Underconstrained "
       "sketch; supports requires needs not closed disagree",
       "job_state_persist_failed"},
      {"DimensionGraph; Conflicting constraints; Underconstrained sketch; supports requires needs "
       "not closed disagree",
       "invalid_dimension_graph"},
      {"Conflicting constraints; Underconstrained sketch; supports requires needs not closed "
       "disagree",
       "conflicting_constraints"},
      {"Underconstrained sketch; supports requires needs not closed disagree",
       "underconstrained_sketch"},
  };
  for (const auto& [message, code] : cases) {
    EXPECT_EQ(classifyJobFailure(message), code) << message;
  }
}

}  // namespace
}  // namespace ravo

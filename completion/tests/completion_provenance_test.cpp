// The provenance stamp of a rerun on small report and STEP files written by
// the test: the block, the comment line, where it goes, and the refusals,
// each of which must leave both files as they were.

#include "completion/completion_provenance.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "completion/completion_artifacts.h"
#include "tests/support/temp_dir.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;
using nlohmann::ordered_json;

CompletionRecord leftMissing(const std::string& decision_id, const std::string& target) {
  CompletionRecord record;
  record.decision_id = decision_id;
  record.action = "leave_missing";
  record.target = target;
  record.provenance = "user_decision";
  record.status = "left_missing";
  return record;
}

CompletionRecord userValue(const std::string& decision_id, const std::string& entity,
                           double value) {
  CompletionRecord record;
  record.decision_id = decision_id;
  record.action = "user_value";
  record.target = entity + ".length";
  record.entity_id = entity;
  record.approved_constraint_id = "completion_" + decision_id;
  record.value = value;
  record.provenance = "user_input";
  record.status = "approved_completion";
  return record;
}

CompletionRecord keptConflictMember(const std::string& decision_id, const std::string& kept) {
  CompletionRecord record;
  record.decision_id = decision_id;
  record.action = "accept_suggestion";
  record.target = "conflicting_constraints/" + kept;
  record.entity_id = "H5";
  record.approved_constraint_id = kept;
  record.provenance = "approved_conflict_preference";
  record.status = "approved_completion";
  return record;
}

// The JSON between the comment's markers, unescaped by the parser.
ordered_json commentJson(const std::string& line) {
  const std::string open = "/* RAVO_M19_PROVENANCE ";
  const std::string close = " */\n";
  EXPECT_EQ(line.rfind(open, 0), 0u) << line;
  EXPECT_GE(line.size(), open.size() + close.size());
  EXPECT_EQ(line.substr(line.size() - close.size()), close) << line;
  return ordered_json::parse(line.substr(open.size(), line.size() - open.size() - close.size()));
}

class ProvenanceStamp : public ::testing::Test {
 protected:
  // A report as the pipeline writes it, and the tail of a STEP file.
  static constexpr const char* kReport =
      "{\n  \"schema_version\": \"m2\",\n  \"result\": \"success\",\n  \"outputs\": {}\n}\n";
  static constexpr const char* kStep =
      "ISO-10303-21;\nHEADER;\nENDSEC;\nDATA;\n#1 = CARTESIAN_POINT('',(0.,0.,0.));\nENDSEC;\n"
      "END-ISO-10303-21;\n";

  void SetUp() override {
    outputs_.step = dir_.path() / "part.step";
    outputs_.report_json = dir_.path() / "part_report.json";
    writeCompletionArtifact(outputs_.step, kStep);
    writeCompletionArtifact(outputs_.report_json, kReport);
  }
  std::string step() const { return readCompletionArtifact(outputs_.step); }
  std::string report() const { return readCompletionArtifact(outputs_.report_json); }
  // The one line a stamp added to kStep.
  std::string addedLine() const {
    const std::string text = step();
    const std::string before = "ENDSEC;\nDATA;\n#1 = CARTESIAN_POINT('',(0.,0.,0.));\nENDSEC;\n";
    const std::size_t start = text.find(before);
    EXPECT_NE(start, std::string::npos);
    const std::string rest = text.substr(start + before.size());
    EXPECT_GE(rest.size(), std::string("END-ISO-10303-21;\n").size());
    EXPECT_EQ(rest.substr(rest.size() - 18), "END-ISO-10303-21;\n");
    return rest.substr(0, rest.size() - 18);
  }

  ravo::test_support::TempDir dir_{"ravo-provenance"};
  PipelineOutputs outputs_;
};

TEST_F(ProvenanceStamp, BlockGoesLastInTheReportAndAsACommentBeforeTheTerminator) {
  const std::vector<CompletionRecord> records = {leftMissing("d-1", "L3.length"),
                                                 userValue("d-2", "L3", 120.0)};
  writeCompletionProvenance(outputs_, records, {"D1", "D2"});

  const std::string expected_block =
      R"({"schema_version":"m19-completion-provenance-v1","drawing_proven_green":2,)"
      R"("drawing_proven_constraints":["D1","D2"],"approved_completion":1,"records":[)"
      R"({"decision_id":"d-2","action":"user_value","target":"L3.length","entity_id":"L3",)"
      R"("approved_constraint_id":"completion_d-2","value":120.0,"provenance":"user_input",)"
      R"("status":"approved_completion"}]})";
  EXPECT_EQ(addedLine(), "/* RAVO_M19_PROVENANCE " + expected_block + " */\n");

  const ordered_json stamped = ordered_json::parse(report());
  EXPECT_EQ(report(), stamped.dump(2) + "\n");
  std::vector<std::string> keys;
  for (const auto& item : stamped.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Ids{"schema_version", "result", "outputs", "completion_provenance"}));
  EXPECT_EQ(stamped["completion_provenance"].dump(), expected_block);
}

TEST_F(ProvenanceStamp, WithoutApprovalsTheEmptyBlockIsStillWritten) {
  writeCompletionProvenance(outputs_, {leftMissing("d-1", "L3.length")}, {});
  const ordered_json block = ordered_json::parse(report())["completion_provenance"];
  EXPECT_EQ(block.dump(),
            R"({"schema_version":"m19-completion-provenance-v1","drawing_proven_green":0,)"
            R"("drawing_proven_constraints":[],"approved_completion":0,"records":[]})");
  EXPECT_EQ(commentJson(addedLine()), block);
}

TEST_F(ProvenanceStamp, TwoApprovalsKeepRecordOrder) {
  const std::vector<CompletionRecord> records = {keptConflictMember("d-9", "DH5"),
                                                 userValue("d-2", "L3", 120.0)};
  writeCompletionProvenance(outputs_, records, {"R1"});
  const ordered_json block = ordered_json::parse(report())["completion_provenance"];
  EXPECT_EQ(block["approved_completion"], 2);
  ASSERT_EQ(block["records"].size(), 2u);
  EXPECT_EQ(block["records"][0], completionRecordToJson(records[0]));
  EXPECT_EQ(block["records"][1], completionRecordToJson(records[1]));
  EXPECT_EQ(commentJson(addedLine()), block);
}

TEST_F(ProvenanceStamp, CommentGoesBeforeTheLastTerminatorOnly) {
  const std::string twice = "ISO-10303-21;\n/* END-ISO-10303-21; */\nENDSEC;\nEND-ISO-10303-21;\n";
  writeCompletionArtifact(outputs_.step, twice);
  writeCompletionProvenance(outputs_, {}, {"D1"});
  const std::string comment = stepProvenanceComment(completionProvenanceBlock({}, {"D1"}));
  EXPECT_EQ(step(),
            "ISO-10303-21;\n/* END-ISO-10303-21; */\nENDSEC;\n" + comment + "END-ISO-10303-21;\n");
}

TEST_F(ProvenanceStamp, TerminatorWithoutFinalNewlineStillGetsItsOwnLine) {
  writeCompletionArtifact(outputs_.step, "END-ISO-10303-21;");
  writeCompletionProvenance(outputs_, {}, {});
  EXPECT_EQ(step(), stepProvenanceComment(completionProvenanceBlock({}, {})) + "END-ISO-10303-21;");
}

TEST_F(ProvenanceStamp, StampingTwiceReplacesTheReportBlockButAddsASecondComment) {
  writeCompletionProvenance(outputs_, {}, {"D1"});
  const std::string first_report = report();
  writeCompletionProvenance(outputs_, {userValue("d-2", "L3", 120.0)}, {"D1"});

  const ordered_json stamped = ordered_json::parse(report());
  EXPECT_EQ(stamped.size(), 4u);
  EXPECT_EQ(stamped["completion_provenance"]["approved_completion"], 1);
  EXPECT_NE(report(), first_report);

  const std::string first = stepProvenanceComment(completionProvenanceBlock({}, {"D1"}));
  const std::string second =
      stepProvenanceComment(completionProvenanceBlock({userValue("d-2", "L3", 120.0)}, {"D1"}));
  EXPECT_EQ(addedLine(), first + second);
}

TEST_F(ProvenanceStamp, ExistingBlockKeepsItsPlaceInTheReport) {
  writeCompletionArtifact(outputs_.report_json,
                          R"({"a": 1, "completion_provenance": null, "z": 2})");
  writeCompletionProvenance(outputs_, {}, {"D1"});
  const ordered_json stamped = ordered_json::parse(report());
  std::vector<std::string> keys;
  for (const auto& item : stamped.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (Ids{"a", "completion_provenance", "z"}));
}

TEST_F(ProvenanceStamp, NullReportBecomesTheBlockAlone) {
  writeCompletionArtifact(outputs_.report_json, "null");
  writeCompletionProvenance(outputs_, {userValue("d-1", "L3", 120.0)}, {"D1"});
  const ordered_json block = commentJson(addedLine());
  EXPECT_EQ(report(), ordered_json({{"completion_provenance", block}}).dump(2) + "\n");
  EXPECT_EQ(block["records"].size(), 1u);
}

TEST(ProvenanceComment, IdsHoldingTheCommentEndCannotCloseItEarly) {
  CompletionRecord conflict = keptConflictMember("d-1", "R5");
  conflict.target = "conflicting_constraints/*/D*/";
  const std::vector<std::string> proven = {"a*/b", "*/", "**//", "plain"};
  const ordered_json block = completionProvenanceBlock({conflict}, proven);
  const std::string line = stepProvenanceComment(block);

  // The only "*/" left is the one that closes the comment.
  EXPECT_EQ(line.find("*/"), line.size() - 3);
  EXPECT_NE(line.find(R"("a*\/b","*\/","**\//","plain")"), std::string::npos) << line;
  EXPECT_EQ(commentJson(line), block);
  EXPECT_EQ(commentJson(line)["records"][0]["target"], "conflicting_constraints/*/D*/");
}

// Each refusal, with the exception's type and text; both files unchanged.
struct Refusal {
  const char* label;
  std::vector<CompletionRecord> records;
  Ids proven;
  std::function<void(const PipelineOutputs&)> damage;  // may be empty
  std::string message;
  bool invalid_argument;
};

TEST_F(ProvenanceStamp, RefusalsLeaveBothFilesUnchanged) {
  CompletionRecord no_target = userValue("d-1", "L3", 12.0);
  no_target.approved_constraint_id.reset();
  CompletionRecord empty_target = userValue("d-1", "L3", 12.0);
  empty_target.approved_constraint_id = "";
  CompletionRecord guessed = userValue("d-1", "L3", 12.0);
  guessed.provenance = "guessed";
  const CompletionRecord twice_a = keptConflictMember("d-1", "DH5");
  const CompletionRecord twice_b = keptConflictMember("d-2", "DH5");
  const auto writeStep = [](std::string text) {
    return [text](const PipelineOutputs& o) { writeCompletionArtifact(o.step, text); };
  };

  const std::vector<Refusal> rows = {
      {"empty proven id",
       {},
       {"D1", ""},
       {},
       "Drawing-proven constraint id must not be empty",
       true},
      {"repeated proven id",
       {},
       {"D1", "D2", "D1"},
       {},
       "Drawing-proven constraint ids must be unique",
       true},
      {"record without target",
       {no_target},
       {},
       {},
       "Approved completion record must identify its target constraint",
       true},
      {"record with empty target",
       {empty_target},
       {},
       {},
       "Approved completion record must identify its target constraint",
       true},
      {"unknown provenance",
       {guessed},
       {},
       {},
       "Approved completion record has unknown provenance",
       true},
      {"two records, one target",
       {twice_a, twice_b},
       {},
       {},
       "Approved completion target constraint ids must be unique",
       true},
      {"proven id is approved",
       {userValue("d-1", "L3", 12.0)},
       {"D1", "completion_d-1"},
       {},
       "Drawing-proven constraint ids cannot overlap approved completion targets",
       true},
      // The proven ids are checked before the records.
      {"two faults", {guessed}, {""}, {}, "Drawing-proven constraint id must not be empty", true},
      {"no terminator",
       {},
       {},
       writeStep("ISO-10303-21;\nENDSEC;\nEND-ISO-10303-21\n"),
       "STEP terminator is missing for provenance",
       false},
      {"short STEP file",
       {},
       {},
       writeStep("END-ISO-10303-21"),
       "STEP terminator is missing for provenance",
       false},
      {"empty STEP file",
       {},
       {},
       writeStep(""),
       "STEP terminator is missing for provenance",
       false},
      {"STEP file missing",
       {},
       {},
       [](const PipelineOutputs& o) { fs::remove(o.step); },
       "Cannot read completion artifact: " + outputs_.step.string(),
       false},
      {"report missing",
       {},
       {},
       [](const PipelineOutputs& o) { fs::remove(o.report_json); },
       "Cannot read completion artifact: " + outputs_.report_json.string(),
       false},
  };
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.label);
    SetUp();
    if (row.damage) row.damage(outputs_);
    const std::string report_before = fs::exists(outputs_.report_json) ? report() : "";
    const std::string step_before = fs::exists(outputs_.step) ? step() : "";
    try {
      writeCompletionProvenance(outputs_, row.records, row.proven);
      ADD_FAILURE() << "stamped";
    } catch (const std::invalid_argument& error) {
      EXPECT_TRUE(row.invalid_argument);
      EXPECT_EQ(error.what(), row.message);
    } catch (const std::runtime_error& error) {
      EXPECT_FALSE(row.invalid_argument);
      EXPECT_EQ(error.what(), row.message);
    }
    if (fs::exists(outputs_.report_json)) {
      EXPECT_EQ(report(), report_before);
    }
    if (fs::exists(outputs_.step)) {
      EXPECT_EQ(step(), step_before);
    }
  }
}

TEST_F(ProvenanceStamp, ReportsThatAreNotJsonObjectsAreRefusedBeforeAnyWrite) {
  for (const char* text : {"{\"schema_version\": ", "[1, 2]", "12"}) {
    SCOPED_TRACE(text);
    writeCompletionArtifact(outputs_.report_json, text);
    EXPECT_THROW(writeCompletionProvenance(outputs_, {}, {"D1"}), nlohmann::json::exception);
    EXPECT_EQ(report(), text);
    EXPECT_EQ(step(), kStep);
  }
}

TEST(CompletionArtifacts, MessagesNameTheFile) {
  ravo::test_support::TempDir dir("ravo-artifacts");
  const fs::path missing = dir.path() / "absent" / "file.json";
  try {
    writeCompletionArtifact(missing, "x");
    ADD_FAILURE() << "wrote";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot write completion artifact: " + missing.string());
  }
  try {
    readCompletionArtifact(dir.path());
    ADD_FAILURE() << "read a directory";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "Cannot read completion artifact: " + dir.path().string());
  }
}

}  // namespace
}  // namespace ravo

/*
 * Tests that recoverPilotJobs rebuilds every pilot job from its directory under a root after a
 * restart. The fixture's makeJob lays down a consistent job for a given status: source,
 * candidates, evidence, review, graph and outputs, with the files appearing cumulatively by
 * status, then the persisted state. It also gives tests raw access to each job's state JSON, so a
 * case can edit it. The tests check which statuses come back and which jobs are queued again, and
 * which directory names count as jobs. They also check the exact refusal when one field or file is
 * damaged, and which check wins when two faults occur together.
 */
#include "pilot/pilot_recovery.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intake/reader/sha256.h"
#include "pilot/pilot_files.h"
#include "pilot/pilot_state.h"
#include "pilot/pilot_status.h"
#include "pilot/tests/pilot_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// Every test works under root() inside its own temporary directory, so job numbers and directory
// names can be reused freely between tests.
class PilotRecovery : public ::testing::Test {
 protected:
  // The jobs live one level below the temporary directory, so recovering the temporary directory
  // itself sees a root with no job directories in it.
  fs::path root() const { return temp_.path() / "m23-pilot"; }

  // A consistent job in the given status, with every file that status
  // implies, persisted as the service would.
  // A PDF job keeps the odd resolution the client declared and has its units
  // verified by the vector route.
  PilotRecord makeJob(std::uint64_t number, PilotStatus status, bool pdf = false) const {
    PilotRecord record;
    // Per the expectations below, number 1 formats as "pilot-00000001": eight digits, which is
    // also the directory name under root().
    record.job_id = formatPilotJobId(number);
    record.drawing_id = "plate-" + std::to_string(number);
    record.source_filename = pdf ? "sheet.pdf" : "drawing.png";
    record.media_type = pdf ? "application/pdf" : "image/png";
    record.declared_dpi = pdf ? 5.0 : 300.0;
    record.vector_units_verified = pdf;
    record.status = status;
    // Must run before any file is written: source_path, reviewed_graph_path, traffic_path,
    // evidence_bundle_path and the other helper paths all derive from the job id and root.
    derivePilotPaths(record, root());
    // The job id is part of the bytes, so each job's source differs; recovery refuses a flipped
    // byte or a removed source as a changed source identity.
    writeFileBytes(record.source_path,
                   (pdf ? "%PDF-1.7 source of " : "\x89PNG source of ") + record.job_id);
    // Compares enumerator order, so it relies on PilotStatus being declared in lifecycle order;
    // rejected never qualifies. For queued_model both checks below hold; for rejected neither
    // does, leaving only the source and the error.
    const auto at_least = [&](PilotStatus first) {
      return static_cast<int>(status) >= static_cast<int>(first) && status != PilotStatus::rejected;
    };
    // From awaiting_review on, a job has routing, candidates and a reader evidence tree; recovery
    // reports "lifecycle evidence is incomplete" if any is missing.
    if (at_least(PilotStatus::awaiting_review)) {
      record.binding_dpi = 300.0;
      record.route = pdf ? "vector_text" : "raster_scan_eye";
      record.route_reason_codes = {pdf ? "vector_text_units_verified"
                                       : "explicit_png_raster_input"};
      record.candidates = pilot_testing::twoReadings(record.drawing_id);
      writePilotFile(candidatesPath(record), candidateSetJson(*record.candidates).dump(2) + "\n");
      writeFileBytes(readerEvidencePath(record) / "response.json", "{}\n");
      // The tree hash is taken after response.json exists; adding any file later makes recovery
      // report the tree identity as changed.
      record.reader_evidence_tree_sha256 = sha256DirectoryTree(readerEvidencePath(record));
    }
    // queued_model, modeling and completed also carry the review id, the review record and the
    // reviewed graph that the model stage reads.
    if (at_least(PilotStatus::queued_model)) {
      record.review_decision_id = "decision-" + std::to_string(number);
      writeFileBytes(reviewRecordPath(record), "{\"accepted\": true}\n");
      writeFileBytes(record.reviewed_graph_path, "{\"graph\": true}\n");
    }
    // Only completed jobs have model outputs, traffic and the evidence bundle; pilotModelOutputs
    // derives their paths from the record.
    if (status == PilotStatus::completed) {
      record.model_outputs = pilotModelOutputs(record);
      for (const fs::path& file :
           {record.model_outputs->step, record.model_outputs->front_svg,
            record.model_outputs->top_svg, record.model_outputs->side_svg,
            record.model_outputs->report_json, record.traffic_path, record.evidence_bundle_path}) {
        // Each file's content names the file, so no two outputs share bytes.
        writeFileBytes(file, "output " + file.filename().string());
      }
    }
    // The error persists with the job, and recovery compares the status body with it included.
    if (status == PilotStatus::rejected) {
      record.error_code = "pilot_processing_failed";
      record.error_message = "Embedded reader failed with exit code 3: boom";
    }
    // Persisted after every file is in place, so what the state records about the artifacts
    // matches the disk until a test damages it.
    persistPilotState(record);
    return record;
  }

  // A job's state file sits directly in its job directory; its name is also forbidden as a source
  // file name.
  fs::path statePath(std::uint64_t number) const {
    return root() / formatPilotJobId(number) / "pilot_state.json";
  }
  // Parsed into nlohmann::json rather than ordered_json, so tests can edit keys by name before
  // writeState writes the state back.
  nlohmann::json readState(std::uint64_t number) const {
    return nlohmann::json::parse(readFileBytes(statePath(number)));
  }
  void writeState(std::uint64_t number, const nlohmann::json& state) const {
    writeFileBytes(statePath(number), state.dump(2) + "\n");
  }

  test_support::TempDir temp_{"ravo-pilot-recovery"};
};

// Each row names a persisted status, the status recovery must report, and whether the job is a
// PDF. A job caught in analyzing returns to pending_analysis and one in modeling to queued_model;
// all others keep their status.
TEST_F(PilotRecovery, StatusesComeBackAsTheRestartTableSays) {
  struct Row {
    PilotStatus persisted;
    PilotStatus recovered;
    bool pdf;
  };
  using S = PilotStatus;
  const std::vector<Row> table = {
      {S::pending_analysis, S::pending_analysis, false},
      {S::analyzing, S::pending_analysis, false},
      {S::awaiting_review, S::awaiting_review, false},
      {S::queued_model, S::queued_model, false},
      {S::modeling, S::queued_model, false},
      {S::completed, S::completed, false},
      {S::rejected, S::rejected, false},
      {S::awaiting_review, S::awaiting_review, true},
  };
  // The expected bodies come from each record with its status already set to the recovered one, so
  // apart from that status everything must survive unchanged.
  std::vector<ordered_json> bodies;
  std::vector<ordered_json> states;
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Row i becomes job number i + 1, so row 1, analyzing, is pilot-00000002.
    PilotRecord record = makeJob(i + 1, table[i].persisted, table[i].pdf);
    record.status = table[i].recovered;
    bodies.push_back(pilotStatusJson(record));
    states.push_back(pilotStateJson(record));
  }
  const RecoveredPilotJobs recovered = recoverPilotJobs(root());
  ASSERT_EQ(recovered.jobs.size(), table.size());
  std::vector<std::string> queued;
  // Only jobs with work left are queued, in number order: pending_analysis rows 1 and 2 and
  // queued_model rows 4 and 5. Review-waiting, completed and rejected jobs stay out.
  for (const auto& job : recovered.queue) queued.push_back(job->job_id);
  EXPECT_EQ(queued, (std::vector<std::string>{"pilot-00000001", "pilot-00000002", "pilot-00000004",
                                              "pilot-00000005"}));
  for (std::size_t i = 0; i < table.size(); ++i) {
    // Jobs come back in ascending job number, matching table order.
    EXPECT_EQ(recovered.jobs[i]->status, table[i].recovered) << i;
    // The same status body as before the restart, error and candidates included.
    EXPECT_EQ(pilotStatusJson(*recovered.jobs[i]).dump(), bodies[i].dump()) << i;
    // Every persisted field comes back, those the status body leaves out too.
    EXPECT_EQ(pilotStateJson(*recovered.jobs[i]).dump(), states[i].dump()) << i;
  }
  // Paths are derived again on recovery: the PDF job still has a preview path under its own
  // directory.
  EXPECT_EQ(recovered.jobs[7]->preview_path, root() / "pilot-00000008" / "preview.png");
  // The highest job number found, here 8, from which numbering can continue.
  EXPECT_EQ(recovered.last_job_number, table.size());
  // Nothing is written back: the state of the job that was analyzing still says so.
  EXPECT_EQ(readState(2).at("status"), "analyzing");
  EXPECT_EQ(recovered.jobs[5]->model_outputs->step,
            root() / "pilot-00000006" / "model" / "reviewed_graph.step");
  EXPECT_EQ(recovered.jobs[2]->reader_evidence_tree_sha256,
            sha256DirectoryTree(root() / "pilot-00000003" / "reader_evidence"));
}

// Only names with exactly eight digits and a nonzero number count: seven or nine digits, 00000000,
// a non-digit, "other" and an empty pilot-00000077 are all skipped.
TEST_F(PilotRecovery, OnlyJobDirectoriesWithAStateCount) {
  makeJob(3, PilotStatus::awaiting_review);
  makeJob(12, PilotStatus::pending_analysis);
  for (const char* name : {"pilot-0000001", "pilot-000000099", "pilot-00000000", "pilot-0000009x",
                           "other", "pilot-00000077"}) {
    fs::create_directories(root() / name);
  }
  // A job directory without its state, and a file under a job's name.
  writeFileBytes(root() / "pilot-00000050" / "drawing.png", "orphan");
  writeFileBytes(root() / "pilot-00000060", "a file");
  // A state that is not a regular file leaves its directory out as well.
  fs::create_directories(root() / "pilot-00000090" / "pilot_state.json");
  const RecoveredPilotJobs recovered = recoverPilotJobs(root());
  ASSERT_EQ(recovered.jobs.size(), 2u);
  EXPECT_EQ(recovered.jobs[0]->job_id, "pilot-00000003");
  EXPECT_EQ(recovered.jobs[1]->job_id, "pilot-00000012");
  // Only counted jobs set the maximum: 12, not 99, 90, 77 or 60 from skipped names.
  EXPECT_EQ(recovered.last_job_number, 12u);
  // The temporary directory holds only the root's own name, which is not a job name, so the
  // maximum is 0.
  EXPECT_EQ(recoverPilotJobs(temp_.path()).last_job_number, 0u);
}

// A sound job sits beside each damaged one, yet recovery still fails as a whole, with a message
// naming the first fault in its check order.
TEST_F(PilotRecovery, EachDamageStopsRecoveryWithItsMessage) {
  struct Case {
    const char* what;
    PilotStatus status;
    std::function<void(PilotRecovery&, nlohmann::json&, const PilotRecord&)> damage;
    std::string message;  // "<kind>: <what()>"
  };
  using S = PilotStatus;
  // Builds a damage that sets one key of the state; nullptr stores JSON null.
  const auto edit = [](const char* key, nlohmann::json value) {
    return [key, value](PilotRecovery&, nlohmann::json& state, const PilotRecord&) {
      state[key] = value;
    };
  };
  // Toggles the low bit of the second byte of a file picked from the record: same size, different
  // content. Every file makeJob writes is longer than one byte.
  const auto flipByte = [](fs::path (*pick)(const PilotRecord&)) {
    return [pick](PilotRecovery&, nlohmann::json&, const PilotRecord& record) {
      std::string bytes = readFileBytes(pick(record));
      bytes[1] ^= 1;
      writeFileBytes(pick(record), bytes);
    };
  };
  // Recovery's own refusals are runtime errors; a field that is not a
  // non-empty string is refused as bad input.
  const auto runtime = [](const std::string& message) { return "runtime_error: " + message; };
  const auto invalid = [](const std::string& message) { return "invalid_argument: " + message; };
  // Two faults at once: the first check in recovery's order names the job's fault.
  using Damage = std::function<void(PilotRecovery&, nlohmann::json&, const PilotRecord&)>;
  // Applies two damages in order; the expected message shows which of recovery's checks runs
  // first.
  const auto both = [](Damage first, Damage second) {
    return [first, second](PilotRecovery& self, nlohmann::json& state, const PilotRecord& record) {
      first(self, state, record);
      second(self, state, record);
    };
  };
  // Adds a file to the evidence tree without touching the state, so the stored tree hash no longer
  // matches.
  const auto changeEvidence = [](PilotRecovery&, nlohmann::json&, const PilotRecord& r) {
    writeFileBytes(readerEvidencePath(r) / "added.txt", "x");
  };
  // Artifact and field-type messages start with the job id; the other refusals do not.
  const std::string job = "pilot-00000001";
  // The last three rows show the check order: job fields before the source identity, the evidence
  // tree before the status, and the review record before the candidates.
  const std::vector<Case> cases = {
      {"one key more", S::pending_analysis, edit("extra", 1),
       runtime("Persisted Z23-Arev job identity is invalid")},
      {"one key fewer", S::pending_analysis,
       [](PilotRecovery&, nlohmann::json& s, const PilotRecord&) { s.erase("files"); },
       runtime("Persisted Z23-Arev job identity is invalid")},
      {"another job's id", S::pending_analysis, edit("job_id", "pilot-00000002"),
       runtime("Persisted Z23-Arev job identity is invalid")},
      {"another schema", S::pending_analysis, edit("schema_version", "z23-arev-pilot-state-v2"),
       runtime("Persisted Z23-Arev job identity is invalid")},
      {"empty schema", S::pending_analysis, edit("schema_version", ""),
       invalid(job + ": field 'schema_version' must be a non-empty string")},
      {"unsafe drawing id", S::pending_analysis, edit("drawing_id", "plate 1"),
       runtime("Persisted Z23-Arev job fields are invalid")},
      {"source in a subdirectory", S::pending_analysis, edit("source_filename", "sub/drawing.png"),
       runtime("Persisted Z23-Arev job fields are invalid")},
      {"source named like the state", S::pending_analysis,
       edit("source_filename", "Pilot_State.json"),
       runtime("Persisted Z23-Arev job fields are invalid")},
      {"unknown media type", S::pending_analysis, edit("media_type", "image/gif"),
       runtime("Persisted Z23-Arev job fields are invalid")},
      {"artifacts not an object", S::pending_analysis, edit("artifact_sha256", nullptr),
       runtime("Persisted Z23-Arev job fields are invalid")},
      {"a changed byte in the source", S::pending_analysis,
       flipByte([](const PilotRecord& r) { return r.source_path; }),
       runtime("Persisted Z23-Arev source identity changed")},
      {"source removed", S::pending_analysis,
       [](PilotRecovery&, nlohmann::json&, const PilotRecord& r) { fs::remove(r.source_path); },
       runtime("Persisted Z23-Arev source identity changed")},
      {"reasons not an array", S::awaiting_review, edit("route_reason_codes", "codes"),
       runtime("Persisted Z23-Arev route reasons are invalid")},
      {"unsafe reason", S::awaiting_review, edit("route_reason_codes", {"no way"}),
       runtime("Persisted Z23-Arev route reason is invalid")},
      {"evidence tree changed", S::awaiting_review, changeEvidence,
       runtime("Z23-Arev reader evidence tree identity changed")},
      {"unknown status", S::pending_analysis, edit("status", "paused"),
       runtime("Persisted Z23-Arev status is invalid")},
      {"rejected without an error object", S::rejected, edit("error", nullptr),
       runtime("Persisted Z23-Arev job fields are invalid")},
      {"unsafe review id", S::queued_model, edit("review_decision_id", "../x"),
       runtime("Persisted Z23-Arev review identity is invalid")},
      {"review record changed", S::queued_model,
       flipByte([](const PilotRecord& r) { return reviewRecordPath(r); }),
       runtime(job + ": persisted artifact 'review' changed")},
      {"another candidate file", S::awaiting_review, edit("candidate_file", "other.json"),
       runtime("Persisted Z23-Arev candidate path is invalid")},
      {"candidates changed", S::awaiting_review,
       flipByte([](const PilotRecord& r) { return candidatesPath(r); }),
       runtime(job + ": persisted artifact 'candidates' changed")},
      {"awaiting review without candidates", S::awaiting_review, edit("candidate_file", nullptr),
       runtime("Persisted Z23-Arev lifecycle evidence is incomplete")},
      {"awaiting review without reasons", S::awaiting_review,
       edit("route_reason_codes", nlohmann::json::array()),
       runtime("Persisted Z23-Arev lifecycle evidence is incomplete")},
      {"queued for the model without a review", S::queued_model,
       edit("review_decision_id", nullptr),
       runtime("Persisted Z23-Arev lifecycle evidence is incomplete")},
      {"a status ahead of its files", S::pending_analysis, edit("status", "awaiting_review"),
       runtime("Persisted Z23-Arev lifecycle evidence is incomplete")},
      {"reviewed graph changed", S::modeling,
       flipByte([](const PilotRecord& r) { return r.reviewed_graph_path; }),
       runtime(job + ": persisted artifact 'reviewed_graph' changed")},
      {"a completed output changed", S::completed,
       flipByte([](const PilotRecord& r) { return r.model_outputs->side_svg; }),
       runtime(job + ": persisted artifact 'side_svg' changed")},
      {"a completed job without its bundle", S::completed,
       [](PilotRecovery&, nlohmann::json&, const PilotRecord& r) {
         fs::remove(r.evidence_bundle_path);
       },
       runtime(job + ": persisted artifact 'evidence_bundle' changed")},
      {"unsafe drawing id and a changed source", S::pending_analysis,
       both(edit("drawing_id", "plate 1"),
            flipByte([](const PilotRecord& r) { return r.source_path; })),
       runtime("Persisted Z23-Arev job fields are invalid")},
      {"changed evidence tree and an unknown status", S::awaiting_review,
       both(changeEvidence, edit("status", "paused")),
       runtime("Z23-Arev reader evidence tree identity changed")},
      {"changed review record and changed candidates", S::queued_model,
       both(flipByte([](const PilotRecord& r) { return reviewRecordPath(r); }),
            flipByte([](const PilotRecord& r) { return candidatesPath(r); })),
       runtime(job + ": persisted artifact 'review' changed")},
  };
  // Clearing the root keeps each case from seeing files left by the case before.
  for (const Case& c : cases) {
    fs::remove_all(root());
    makeJob(2, PilotStatus::awaiting_review);  // a sound job beside the damaged one
    const PilotRecord record = makeJob(1, c.status);
    nlohmann::json state = readState(1);
    // File damages read the record's paths; state edits change only the parsed JSON, which is
    // always written back afterwards.
    c.damage(*this, state, record);
    writeState(1, state);
    // outcomeOf renders the exception as the kind and what() joined by a colon, as the Case
    // comment says.
    EXPECT_EQ(test_support::outcomeOf([&] { recoverPilotJobs(root()); }), c.message) << c.what;
  }
}

// A wrong JSON type for these keys escapes as nlohmann's own type_error, not as one of recovery's
// messages; even review_decision_id on a pending job is read this way.
TEST_F(PilotRecovery, WrongValueTypesFailWithTheJsonLibraryError) {
  for (const char* key :
       {"declared_dpi", "binding_dpi", "route", "vector_units_verified", "review_decision_id"}) {
    fs::remove_all(root());
    makeJob(1, PilotStatus::pending_analysis);
    nlohmann::json state = readState(1);
    state[key] = nlohmann::json::array();
    writeState(1, state);
    EXPECT_THROW(recoverPilotJobs(root()), nlohmann::json::type_error) << key;
  }
  // Replaces the state of the job left by the last loop pass with text that cannot be parsed.
  writeFileBytes(statePath(1), "{ not json");
  EXPECT_THROW(recoverPilotJobs(root()), nlohmann::json::parse_error);
}

}  // namespace
}  // namespace ravo

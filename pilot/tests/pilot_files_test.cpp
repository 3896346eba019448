/*
 * Exercises the pilot's file helpers and input checks: plain writes that create parent directories
 * and truncate, reads and writes whose errors name the path, atomic replacement through a sibling
 * ".tmp" file, write-once records, and the validators for JSON fields, key sets, ids, source names
 * and stored digests. The fixture tests each get a fresh temporary directory. Nearly every case
 * checks the thrown exception type and its exact message, so any change to message wording shows
 * up here. The field and name checks are tables that pair each input with its expected verdict.
 */
#include "pilot/pilot_files.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intake/reader/provider_files.h"
#include "intake/reader/sha256.h"
#include "pilot/tests/pilot_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// Each fixture test gets its own temporary directory, so paths such as "taken" or "blocked" never
// collide between tests.
class PilotFiles : public ::testing::Test {
 protected:
  fs::path dir() const { return temp_.path(); }
  test_support::TempDir temp_{"ravo-pilot-files"};
};

TEST_F(PilotFiles, PlainWritesCreateParentsAndTruncate) {
  const fs::path path = dir() / "review" / "deep" / "file.json";
  writePilotFile(path, "a longer first text");
  // The second text is shorter and holds a NUL byte: reading back exactly two bytes shows that the
  // old longer content was truncated and that the length is not cut at the NUL.
  writePilotFile(path, std::string("\0b", 2));
  EXPECT_EQ(readFileBytes(path), std::string("\0b", 2));
  EXPECT_EQ(readPilotFile(path), std::string("\0b", 2));
  // An empty write still leaves the file in place, and reading it gives an empty string rather
  // than an error.
  writePilotFile(path, "");
  EXPECT_EQ(readPilotFile(path), "");
}

TEST_F(PilotFiles, ReadAndWriteFailuresNameTheFile) {
  // A directory opens for neither reading nor writing, so "taken" yields the open error for reads
  // and the write error for writes.
  fs::create_directories(dir() / "taken");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readPilotFile(dir() / "absent"); }),
            "Cannot open Z23-Arev file: " + (dir() / "absent").string());
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readPilotFile(dir() / "taken"); }),
            "Cannot open Z23-Arev file: " + (dir() / "taken").string());
  // Opening /proc/self/mem succeeds but reading from its start fails, which is the only way this
  // test reaches the "Cannot read" message rather than the open one.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { readPilotFile("/proc/self/mem"); }),
            "Cannot read Z23-Arev file: /proc/self/mem");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writePilotFile(dir() / "taken", "x"); }),
            "Cannot write Z23-Arev file: " + (dir() / "taken").string());
  // /dev/full opens for writing but every write fails for lack of space, so the failure comes
  // after the open and gets the distinct "Failed while writing" message.
  EXPECT_EQ(thrownMessage<std::runtime_error>([] { writePilotFile("/dev/full", "x"); }),
            "Failed while writing Z23-Arev file: /dev/full");
  // A parent that is a file cannot become a directory.
  writeFileBytes(dir() / "plain", "x");
  // The failed parent creation comes out as std::filesystem's own exception, not as one of the
  // helper's named-file messages.
  EXPECT_THROW(writePilotFile(dir() / "plain" / "child", "x"), fs::filesystem_error);
}

TEST_F(PilotFiles, AtomicReplacementKeepsThePreviousFileOnFailure) {
  const fs::path state = dir() / "job" / "pilot_state.json";
  // The first replacement also creates the missing "job" directory.
  replacePilotFileAtomically(state, "first\n");
  replacePilotFileAtomically(state, "second\n");
  EXPECT_EQ(readFileBytes(state), "second\n");
  // After a successful replacement the sibling ".tmp" has been renamed away, so no temporary file
  // is left behind.
  EXPECT_FALSE(fs::exists(dir() / "job" / "pilot_state.json.tmp"));

  // The temporary path is taken by a directory: the write of it fails.
  fs::create_directory(dir() / "job" / "pilot_state.json.tmp");
  EXPECT_EQ(
      thrownMessage<std::runtime_error>([&] { replacePilotFileAtomically(state, "third\n"); }),
      "Cannot write Z23-Arev file: " + (dir() / "job" / "pilot_state.json.tmp").string());
  // The failed temporary write leaves the earlier content untouched.
  EXPECT_EQ(readFileBytes(state), "second\n");

  // The target is a non-empty directory: the move fails with EISDIR.
  const fs::path blocked = dir() / "blocked";
  // Writing "inside" creates "blocked" as a non-empty directory.
  writeFileBytes(blocked / "inside", "kept");
  // This message carries only the error number, not the path.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { replacePilotFileAtomically(blocked, "x"); }),
            "Cannot atomically persist Z23-Arev state, system error 21");
  // The temporary written before the failed move is removed again.
  EXPECT_FALSE(fs::exists(dir() / "blocked.tmp"));
  EXPECT_EQ(readFileBytes(blocked / "inside"), "kept");
}

TEST_F(PilotFiles, WriteOnceRecordsAreCreatedOnlyOnce) {
  const fs::path record = dir() / "review" / "decision-1.json";
  // The parent "review" directory does not exist yet and is created.
  writeOnceRecord(record, "{\"accepted\": true}\n");
  EXPECT_EQ(readFileBytes(record), "{\"accepted\": true}\n");
  // A second write to the same path throws std::invalid_argument, unlike the I/O failures, which
  // throw std::runtime_error; the content of the second write does not matter.
  EXPECT_EQ(thrownMessage<std::invalid_argument>([&] { writeOnceRecord(record, "other"); }),
            "Z23-Arev decision identity already exists");
  EXPECT_EQ(readFileBytes(record), "{\"accepted\": true}\n");

  // An empty record still counts as created, giving a zero-length regular file.
  writeOnceRecord(dir() / "review" / "empty.json", "");
  EXPECT_TRUE(fs::is_regular_file(dir() / "review" / "empty.json"));
  EXPECT_EQ(fs::file_size(dir() / "review" / "empty.json"), 0u);

  // A name longer than the file system allows: ENAMETOOLONG.
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { writeOnceRecord(dir() / (std::string(300, 'n') + ".json"), "x"); }),
            "Cannot create Z23-Arev write-once record, system error 36");
}

TEST(PilotFields, NonEmptyStringFields) {
  const nlohmann::json object = {
      {"text", "value"}, {"empty", ""}, {"number", 3}, {"null", nullptr}};
  EXPECT_EQ(requireNonEmptyStringField(object, "text", "ctx"), "value");
  // An empty string, a number, null and an absent key all give the same message, prefixed with the
  // caller's context string.
  for (const char* key : {"empty", "number", "null", "missing"}) {
    EXPECT_EQ(thrownMessage<std::invalid_argument>(
                  [&] { requireNonEmptyStringField(object, key, "pilot-00000001"); }),
              std::string("pilot-00000001: field '") + key + "' must be a non-empty string");
  }
  // A non-object value gives the same field message instead of a JSON type error.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [] { requireNonEmptyStringField(nlohmann::json::array({"text"}), "text", "ctx"); }),
            "ctx: field 'text' must be a non-empty string");
}

TEST(PilotFields, ExactKeySets) {
  const std::array<std::string_view, 2> keys = {"a", "b"};
  struct Case {
    nlohmann::json value;
    bool exact;
  };
  const std::vector<Case> cases = {
      {{{"b", 1}, {"a", 2}}, true},
      {{{"a", 1}}, false},
      {{{"a", 1}, {"b", 2}, {"c", 3}}, false},
      {{{"a", 1}, {"c", 2}}, false},
      {nlohmann::json::array({"a", "b"}), false},
      {"ab", false},
      {nullptr, false},
  };
  for (const Case& c : cases) EXPECT_EQ(hasExactKeys(c.value, keys), c.exact) << c.value.dump();
  // An empty object with no expected keys counts as an exact match.
  EXPECT_TRUE(hasExactKeys(nlohmann::json::object(), {}));
}

TEST(PilotFields, SafeIdsAndSourceNames) {
  struct Case {
    std::string text;
    bool safe_id;
    bool source_name;
  };
  const std::vector<Case> cases = {
      {"drawing.png", true, true},
      {"Plate_7-b.PDF", true, true},
      {std::string(124, 'a') + ".png", true, true},
      {std::string(125, 'a') + ".png", false, false},
      {"", false, false},
      {"a b.png", false, false},
      {"dir/a.png", false, false},
      {"dir\\a.png", false, false},
      {"caf\xC3\xA9.png", false, false},
      {".", true, false},
      {"..", true, false},
      // Names of the job directory's own files, in any letter case, and
      // temporary files.
      {"reviewed_normalized.png", true, false},
      {"PILOT_STATE.JSON", true, false},
      {"Preview.PNG", true, false},
      {"candidates.json", true, false},
      {"reviewed_graph.json", true, false},
      {"pilot_traffic.json", true, false},
      {"evidence_bundle_manifest.json", true, false},
      {"EVIDENCE_BUNDLE.tar", true, false},
      {"drawing.png.tmp", true, false},
      {"drawing.TMP", true, false},
      {"preview.png.png", true, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSafePilotId(c.text), c.safe_id) << c.text;
    EXPECT_EQ(isPilotSourceFileName(c.text), c.source_name) << c.text;
  }
}

TEST_F(PilotFiles, PersistedArtifactsMustStillHashToTheirIdentity) {
  const fs::path file = dir() / "candidates.json";
  writeFileBytes(file, "{\"readings\": []}\n");
  const std::string digest = sha256File(file);
  // Each entry maps an artifact name to an expected digest; only "candidates" holds the file's
  // exact digest.
  const nlohmann::json artifacts = {{"candidates", digest},
                                    {"lower", toLowerAscii(digest)},
                                    {"short", digest.substr(1)},
                                    {"empty", ""}};
  EXPECT_NO_THROW(verifyPersistedArtifact(artifacts, "candidates", file, "pilot-00000004"));

  const std::string changed = "pilot-00000004: persisted artifact 'candidates' changed";
  // A digest missing its first character is reported as a changed artifact, not as a malformed
  // field.
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { verifyPersistedArtifact(artifacts, "short", file, "pilot-00000004"); }),
            "pilot-00000004: persisted artifact 'short' changed");
  // Digests compare exactly: the same digest in lower case is another one.
  ASSERT_NE(toLowerAscii(digest), digest);
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { verifyPersistedArtifact(artifacts, "lower", file, "pilot-00000004"); }),
            "pilot-00000004: persisted artifact 'lower' changed");
  // A missing file is reported as a changed artifact rather than as an open error.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] {
              verifyPersistedArtifact(artifacts, "candidates", dir() / "absent", "pilot-00000004");
            }),
            changed);
  // A directory in place of the file is also reported as changed.
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { verifyPersistedArtifact(artifacts, "candidates", dir(), "pilot-00000004"); }),
            changed);
  // An empty digest fails the field check first and throws std::invalid_argument, not the
  // "changed" error.
  EXPECT_EQ(thrownMessage<std::invalid_argument>(
                [&] { verifyPersistedArtifact(artifacts, "empty", file, "pilot-00000004"); }),
            "pilot-00000004: field 'empty' must be a non-empty string");

  std::string bytes = readFileBytes(file);
  // Flipping one bit of byte 3 is enough to change the digest.
  bytes[3] ^= 1;
  writeFileBytes(file, bytes);
  EXPECT_EQ(thrownMessage<std::runtime_error>(
                [&] { verifyPersistedArtifact(artifacts, "candidates", file, "pilot-00000004"); }),
            changed);
}

TEST_F(PilotFiles, ReaderEvidenceTreeMustStillHashToItsIdentity) {
  PilotRecord record;
  record.job_dir = dir();
  EXPECT_NO_THROW(verifyReaderEvidenceTree(record));  // no identity recorded

  writeFileBytes(dir() / "reader_evidence" / "response.json", "{}\n");
  writeFileBytes(dir() / "reader_evidence" / "crops" / "a.png", "crop");
  // The identity covers the whole tree, nested "crops" directory included.
  record.reader_evidence_tree_sha256 = sha256DirectoryTree(dir() / "reader_evidence");
  EXPECT_NO_THROW(verifyReaderEvidenceTree(record));

  const std::string changed = "Z23-Arev reader evidence tree identity changed";
  // Adding a file to the tree changes its identity, just as changing a file would.
  writeFileBytes(dir() / "reader_evidence" / "crops" / "b.png", "added");
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { verifyReaderEvidenceTree(record); }), changed);
  fs::remove_all(dir() / "reader_evidence");
  // A tree that is gone is reported with the same identity message rather than as an I/O error.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { verifyReaderEvidenceTree(record); }), changed);
  record.reader_evidence_tree_sha256 = "not a digest";
  // A recorded identity that is no digest at all also yields the same message.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { verifyReaderEvidenceTree(record); }), changed);
}

}  // namespace
}  // namespace ravo

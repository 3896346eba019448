/*
 * Tests writeEvidenceBundle and its path ordering. The fixture fills a job directory with evidence
 * files plus leftovers: state files, temporary files and an earlier bundle. The tests then check
 * which files the manifest and tar archive list and in what byte order. They check that writing
 * twice yields identical archives and how the reader identity is copied from the reader's
 * manifest. They also check that each refusal leaves the previous bundle files untouched.
 */
#include "pilot/evidence_bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "intake/reader/sha256.h"
#include "pilot/tests/pilot_test_support.h"
#include "platform/process.h"
#include "tests/support/build_slowdown.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using test_support::hangBound;
using test_support::readFileBytes;
using test_support::thrownMessage;
using test_support::writeFileBytes;

// A job directory as the model stage leaves it before the bundle, with
// leftovers that are not evidence.
class EvidenceBundle : public ::testing::Test {
 protected:
  // The names mix evidence with files the bundle must skip. The top-level pilot_state.json, the
  // .tmp files and the earlier bundle and manifest are skipped, but review/pilot_state.json counts
  // as evidence. That shows exclusion goes by path from the job root, not by base name.
  void SetUp() override {
    record_.job_id = "pilot-00000001";
    record_.drawing_id = "plate-7";
    record_.source_filename = "sheet.png";
    record_.media_type = "image/png";
    derivePilotPaths(record_, temp_.path());
    record_.route = "raster_scan_eye";
    record_.route_reason_codes = {"explicit_png_raster_input"};
    record_.review_decision_id = "r-1";
    for (const char* name :
         {"sheet.png", "candidates.json", "model/reviewed_graph.step",
          "model/reviewed_graph_report.json", "model/Z.txt", "pilot_traffic.json", "preview.png",
          "reader_evidence/out.json", "review/r-1.json", "review/pilot_state.json",
          "reviewed_graph.json", "pilot_state.json", "pilot_state.json.tmp", "model/part.tmp",
          "evidence_bundle.tar", "evidence_bundle.tar.tmp", "evidence_bundle_manifest.json"}) {
      writeFileBytes(dir() / name, std::string("bytes of ") + name);
    }
  }

  fs::path dir() const { return record_.job_dir; }

  void setReaderManifest(const ordered_json& manifest) {
    writeFileBytes(dir() / "reader_evidence" / "evidence_manifest.json", manifest.dump());
    // Records the tree digest the bundle later checks against, so any file added to
    // reader_evidence after this call counts as a change.
    record_.reader_evidence_tree_sha256 = sha256DirectoryTree(dir() / "reader_evidence");
  }

  ordered_json manifest() const {
    return ordered_json::parse(readFileBytes(dir() / "evidence_bundle_manifest.json"));
  }

  test_support::TempDir temp_{"ravo-evidence"};
  PilotRecord record_;
};

TEST_F(EvidenceBundle, TheManifestListsEveryEvidenceFileInByteOrder) {
  writeEvidenceBundle(record_);
  EXPECT_EQ(record_.evidence_bundle_path, dir() / "evidence_bundle.tar");

  // The list is in byte order. "model/Z.txt" precedes "model/reviewed..." because 'Z' (0x5A) sorts
  // below 'r'. "review/..." precedes "reviewed_graph.json" because '/' (0x2F) sorts below 'e'.
  const std::vector<std::string> listed = {"candidates.json",
                                           "model/Z.txt",
                                           "model/reviewed_graph.step",
                                           "model/reviewed_graph_report.json",
                                           "pilot_traffic.json",
                                           "preview.png",
                                           "reader_evidence/out.json",
                                           "review/pilot_state.json",
                                           "review/r-1.json",
                                           "reviewed_graph.json",
                                           "sheet.png"};
  ordered_json files = ordered_json::array();
  for (const std::string& path : listed) {
    files.push_back({{"path", path},
                     {"bytes", fs::file_size(dir() / path)},
                     {"sha256", sha256File(dir() / path)}});
  }
  ordered_json expected;
  expected["schema_version"] = "z23-arev-evidence-bundle-v1";
  expected["job_id"] = "pilot-00000001";
  expected["drawing_id"] = "plate-7";
  expected["source_filename"] = "sheet.png";
  expected["source_sha256"] = sha256File(dir() / "sheet.png");
  expected["route"] = "raster_scan_eye";
  expected["route_reason_codes"] = {"explicit_png_raster_input"};
  expected["pilot_hold"] = true;
  expected["direct_model_green"] = false;
  expected["contains_source_derived_drawing_data"] = true;
  expected["independent_ground_truth"] = false;
  expected["operator_review_decision_id"] = "r-1";
  expected["operator_review_sha256"] = sha256File(dir() / "review/r-1.json");
  // Nulls because this test never sets reader_evidence_tree_sha256 on the record; the reader
  // fields appear only when the tree was recorded.
  expected["reader_evidence_tree_sha256"] = nullptr;
  expected["reader_identity"] = nullptr;
  expected["rejection"] = nullptr;
  expected["files"] = files;
  EXPECT_EQ(readFileBytes(dir() / "evidence_bundle_manifest.json"), expected.dump(2) + "\n");

  // The archive holds the same files and the manifest, sorted by name.
  std::vector<std::string> members = listed;
  // The manifest is part of the archive but not of its own "files" list. Sorted by name it falls
  // at index 1: after "candidates.json" and before "model/Z.txt", since 'e' precedes 'm'.
  members.insert(members.begin() + 1, "evidence_bundle_manifest.json");
  platform::ProcessOptions options;
  options.program = "/usr/bin/tar";
  options.arguments = {"-tf", (dir() / "evidence_bundle.tar").string()};
  const platform::ProcessResult listing =
      platform::runProcess(options, hangBound(std::chrono::seconds(60)));
  ASSERT_EQ(listing.exit_code, 0) << listing.standard_error;
  std::string names;
  for (const std::string& member : members) names += member + "\n";
  EXPECT_EQ(listing.standard_output, names);

  // The same files give the same archive.
  const std::string archive = readFileBytes(dir() / "evidence_bundle.tar");
  // A second write over identical inputs must reproduce the archive byte for byte, so nothing
  // time- or order-dependent may enter the tar.
  writeEvidenceBundle(record_);
  EXPECT_EQ(readFileBytes(dir() / "evidence_bundle.tar"), archive);
}

TEST_F(EvidenceBundle, TheReaderIdentityComesFromTheReadersManifest) {
  const std::string digest(64, 'C');
  setReaderManifest({{"schema_version", "reader-evidence"},
                     {"device", {{"kind", "cpu"}, {"threads", 4}}},
                     {"base_model_manifest_sha256", digest},
                     {"runtime_config_sha256", "B"},
                     {"provider_manifest_sha256", "A"}});
  writeEvidenceBundle(record_);
  const ordered_json written = manifest();
  EXPECT_EQ(written.at("reader_evidence_tree_sha256"), *record_.reader_evidence_tree_sha256);
  // The reader identity uses a fixed key order: provider, runtime config, base model, then device.
  // This holds whatever the input order, and "schema_version" is dropped. The values are copied as
  // given, even short ones like "A".
  EXPECT_EQ(written.at("reader_identity").dump(),
            R"({"provider_manifest_sha256":"A","runtime_config_sha256":"B",)"
            R"("base_model_manifest_sha256":")" +
                digest + R"(","device":{"kind":"cpu","threads":4}})");
}

TEST_F(EvidenceBundle, RefusalsWriteNoBundle) {
  // The fixture's placeholder bundle files serve as the previous bundle; every refusal below must
  // leave both of them byte-identical.
  const std::string manifest_before = readFileBytes(dir() / "evidence_bundle_manifest.json");
  const std::string archive_before = readFileBytes(dir() / "evidence_bundle.tar");
  const auto unchanged = [&](const char* what) {
    EXPECT_EQ(readFileBytes(dir() / "evidence_bundle_manifest.json"), manifest_before) << what;
    EXPECT_EQ(readFileBytes(dir() / "evidence_bundle.tar"), archive_before) << what;
  };

  setReaderManifest({{"provider_manifest_sha256", "A"},
                     {"runtime_config_sha256", "B"},
                     {"base_model_manifest_sha256", "C"}});
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeEvidenceBundle(record_); }),
            "Z23-Arev reader evidence manifest lacks 'device'");
  unchanged("no device");

  writeFileBytes(dir() / "reader_evidence" / "late.json", "written after the review");
  // The manifest still lacks "device" here, yet the tree error is reported. So the tree identity
  // is checked before the manifest contents are read.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeEvidenceBundle(record_); }),
            "Z23-Arev reader evidence tree identity changed");
  unchanged("changed evidence");

  record_.review_decision_id.reset();
  // The tree is still changed and the device still missing, yet the review error wins. So the
  // review requirement is checked first of the three.
  EXPECT_EQ(thrownMessage<std::runtime_error>([&] { writeEvidenceBundle(record_); }),
            "Z23-Arev evidence bundle requires one durable operator review");
  unchanged("no review");
}

// byManifestPath is a strict less-than over the raw path bytes. Uppercase sorts before lowercase,
// a prefix sorts before its extensions, and equal paths are not less.
TEST(EvidenceBundleOrder, ByTheBytesOfThePath) {
  const auto entry = [](const char* path) { return ordered_json{{"path", path}}; };
  EXPECT_TRUE(byManifestPath(entry("review/a"), entry("reviewed_graph.json")));
  EXPECT_TRUE(byManifestPath(entry("Z"), entry("a")));
  EXPECT_TRUE(byManifestPath(entry("model/x"), entry("model/x\xc3\xa9")));
  // 'z' (0x7A) sorts before a byte above 0x7F, so bytes compare as unsigned values.
  EXPECT_TRUE(byManifestPath(entry("z"), entry("\xc3\xa9")));
  EXPECT_FALSE(byManifestPath(entry("a"), entry("a")));
}

}  // namespace
}  // namespace ravo

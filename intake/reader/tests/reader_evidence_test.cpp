/*
 * Checks verifyEmbeddedReaderEvidence against a run's evidence built on disk by the Evidence
 * fixture: an input image, a response file, and, for each reading, a crop plus five calibration
 * views, each named in a manifest with its SHA-256. Each test edits files or manifest fields.
 * Evidence::verify then writes the manifest and reports the verifier's outcome as "ok" or as the
 * thrown type and message. The expected strings pin what is refused and, where two faults meet,
 * which check runs first. The provider and runtime digests the verifier is given are the fixture's
 * fixed strings.
 */
#include "intake/reader/reader_evidence.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/reader/sha256.h"
#include "intake/reader/tests/reader_test_support.h"
#include "tests/support/file_bytes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thrown.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::lowerHex;
using test_support::TempDir;
using test_support::writeFileBytes;

// The five calibration view names a record must hold, each exactly once; the fixture writes one
// file per name and record, and tests reuse the names to build duplicates and renames.
const std::vector<std::string> kViews = {
    "calibration_brightness_low", "calibration_brightness_high", "calibration_sharpness_low",
    "calibration_scale_down_pad", "calibration_morphological_close"};

// One reading for a constraint id; the fixture's response holds one per record, so the reading
// count matches the manifest's candidate_count of 2.
json readingJson(const std::string& id) {
  return {{"constraint_id", id},
          {"value", 10.0},
          {"confidence", 0.9},
          {"origin", "source_text"},
          {"source_bbox", {1, 2, 3, 4}}};
}

// A run's evidence as the reader leaves it: two readings, each with a crop and
// five calibration views. Each test case edits the files or the manifest and
// then writes the manifest.
class Evidence {
 public:
  // The files are written before the manifest because each manifest digest is taken from the bytes
  // just written. Crop and view contents embed their relative path, so no two files share content.
  explicit Evidence(const fs::path& work) : work_(work) {
    writeFileBytes(image(), "\x89PNG fake drawing bytes");
    writeResponse({readingJson("d_width"), readingJson("d_height")});
    // candidate_count equals both the two readings and the two records. The provider and runtime
    // digests are the same strings verify() passes to the verifier, so they differ only when a
    // test edits them.
    manifest_ = {{"schema_version", "z23-arev-reader-evidence-v1"},
                 {"drawing_id", "plate-3"},
                 {"input_png_sha256", sha256File(image())},
                 {"provider_manifest_sha256", providerDigest()},
                 {"runtime_config_sha256", runtimeDigest()},
                 {"response_sha256", sha256File(response())},
                 {"candidate_count", 2},
                 {"device", "cpu"},
                 {"records", json::array()}};
    for (int r = 0; r < 2; ++r) {
      const std::string crop = "crops/crop_" + std::to_string(r) + ".png";
      // Record r's crop is crops/crop_r.png and its views are views/r_<name>.png; for example,
      // record 1's sharpness view is views/1_calibration_sharpness_low.png, a path later cases
      // rely on.
      json record = {{"crop", crop}, {"crop_sha256", writeFile(crop)}, {"views", json::array()}};
      for (const std::string& view : kViews) {
        const std::string path = "views/" + std::to_string(r) + "_" + view + ".png";
        record["views"].push_back({{"view", view}, {"path", path}, {"sha256", writeFile(path)}});
      }
      manifest_["records"].push_back(record);
    }
  }

  fs::path dir() const { return work_ / "reader_evidence"; }
  fs::path response() const { return dir() / "response.json"; }
  fs::path image() const { return work_ / "input.png"; }
  static std::string providerDigest() { return std::string(64, 'A'); }
  // Ends in a digit, so the case that sets 64 'B's differs from it only in the last character.
  static std::string runtimeDigest() { return std::string(63, 'B') + "7"; }
  json& manifest() { return manifest_; }

  // Writes a file under the evidence directory; returns its digest.
  std::string writeFile(const std::string& relative, const std::string& extra = "") {
    // The extra text lets a test rewrite a file with new bytes, and so a new digest, while leaving
    // the manifest entry as it was.
    writeFileBytes(dir() / relative, "pixels of " + relative + extra);
    return sha256File(dir() / relative);
  }
  // Rewrites the response with the given readings. A caller that wants the verifier to get past
  // the response digest must store the new digest in the manifest itself.
  void writeResponse(const json& readings) {
    writeFileBytes(response(), json{{"drawing_id", "plate-3"},
                                    {"dimension_graph", nullptr},
                                    {"readings", readings},
                                    {"errors", json::array()}}
                                   .dump(2));
  }

  std::string verify() {
    // The manifest reaches disk only here, so every edit made through manifest() before this call
    // is what the verifier reads; outcomeOf turns a throw into "type: message" and success into
    // "ok".
    writeFileBytes(dir() / "evidence_manifest.json", manifest_.dump(2));
    return test_support::outcomeOf([&] {
      verifyEmbeddedReaderEvidence(dir(), response(), image(), "plate-3", providerDigest(),
                                   runtimeDigest());
    });
  }

 private:
  fs::path work_;
  json manifest_;
};

TEST(ReaderEvidence, AcceptsIntactEvidenceInAnyViewOrder) {
  TempDir scratch;
  Evidence evidence(scratch.path());
  // Swapping record 1's first and last views shows that views are matched by name, not by
  // position.
  std::swap(evidence.manifest()["records"][1]["views"][0],
            evidence.manifest()["records"][1]["views"][4]);
  // Files the manifest does not name (the request, the logs) are not its concern.
  writeFileBytes(evidence.dir() / "request.json", "{}");
  writeFileBytes(evidence.dir() / "bridge.stderr.log", "");
  EXPECT_EQ(evidence.verify(), "ok");
}

// Before any document is built: the manifest and the response may each be
// nested 16 levels and hold 1000000 values, and no more (keys the
// verification does not read are ignored).
TEST(ReaderEvidence, ReadsItsManifestAndResponseWithinTheJsonLimitsOnly) {
  using test_support::arrayOfValues;
  using test_support::nestedArrays;
  using test_support::valueCount;
  // Tails of the verifier's JSON error; the prefix built below names which of the two files
  // failed.
  const std::string deep = "nesting deeper than 16 levels";
  const std::string many = "more than 1000000 values";
  for (const bool in_manifest : {true, false}) {
    const std::string refused = std::string("runtime_error: Embedded reader ") +
                                (in_manifest ? "evidence manifest" : "response") +
                                " is invalid JSON: ";
    const struct {
      const char* what;
      int levels;          // of "pad"
      std::size_t values;  // of the whole file, with "pad" when levels is 0
      std::string outcome;
    } cases[] = {
        {"16 levels", 15, 0, "ok"},
        {"17 levels", 16, 0, refused + deep},
        {"1000000 values", 0, 1000000, "ok"},
        {"1000001 values", 0, 1000001, refused + many},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(in_manifest ? "manifest, " : "response, ") + c.what);
      TempDir scratch;
      Evidence evidence(scratch.path());
      // The response case starts from the file on disk, because the fixture keeps only the
      // manifest in memory.
      json document = in_manifest ? evidence.manifest()
                                  : json::parse(test_support::readFileBytes(evidence.response()));
      // A pad of 15 nested arrays under the root object reaches 16 levels in all. With levels 0,
      // the pad array is sized so the whole document holds exactly c.values values, which the
      // assert below confirms.
      document["pad"] = json::parse(c.levels > 0 ? nestedArrays(c.levels)
                                                 : arrayOfValues(c.values - valueCount(document)));
      if (c.levels == 0) {
        ASSERT_EQ(valueCount(document), c.values);
      }
      if (in_manifest) {
        evidence.manifest() = document;
      } else {
        writeFileBytes(evidence.response(), document.dump());
        // The response digest is refreshed so the outcome comes from the JSON limits and not from
        // a digest mismatch.
        evidence.manifest()["response_sha256"] = sha256File(evidence.response());
      }
      EXPECT_EQ(evidence.verify(), c.outcome);
    }
  }
}

TEST(ReaderEvidence, RefusesEachChangeWithItsMessage) {
  // Declared outside the cases so the image-missing expectation can name its path; the loop below
  // clears and rebuilds it for each case.
  TempDir scratch;
  struct Case {
    const char* what;
    std::function<void(Evidence&)> edit;
    std::string expected;
  };
  const std::string identity = "runtime_error: Embedded reader evidence identity changed";
  const std::string fileChanged = "runtime_error: Embedded reader evidence file changed";
  const std::string duplicated =
      "runtime_error: Embedded reader evidence file identity is duplicated or invalid";
  const std::string countChanged =
      "runtime_error: Embedded reader evidence candidate count changed";
  const std::string recordsInvalid = "runtime_error: Embedded reader evidence records are invalid";
  const std::string calibrationSet =
      "runtime_error: Embedded reader evidence calibration set changed";
  const std::string viewIdentity =
      "runtime_error: Embedded reader calibration view identity changed";
  const std::vector<Case> cases = {
      {"response changed by one byte",
       [](Evidence& e) {
         std::string text = test_support::readFileBytes(e.response());
         // Changes a single byte of the reading's value, so only the response digest can reveal
         // the edit.
         text[text.find("10.0")] = '2';
         writeFileBytes(e.response(), text);
       },
       identity},
      {"response missing", [](Evidence& e) { fs::remove(e.response()); }, identity},
      {"response replaced by a directory",
       [](Evidence& e) {
         fs::remove(e.response());
         // A directory at the response path gets the same identity message as a missing file.
         fs::create_directories(e.response());
       },
       identity},
      {"response digest in lower case",
       [](Evidence& e) {
         json& m = e.manifest();
         // Digests must match in their exact letter case: the lower-cased form of a valid digest
         // is refused.
         m["response_sha256"] = lowerHex(m["response_sha256"].get<std::string>());
       },
       identity},
      {"response digest not hex",
       [](Evidence& e) { e.manifest()["response_sha256"] = "not a digest"; }, identity},
      {"no response digest, wrong schema too",
       [](Evidence& e) {
         // Field types are read before the schema is compared: the missing digest is reported even
         // though the schema is also wrong.
         e.manifest().erase("response_sha256");
         e.manifest()["schema_version"] = "other";
       },
       "invalid_argument: Embedded reader evidence manifest: field 'response_sha256' must be a "
       "string"},
      {"schema changed",
       [](Evidence& e) { e.manifest()["schema_version"] = "z23-arev-reader-evidence-v2"; },
       identity},
      {"other drawing", [](Evidence& e) { e.manifest()["drawing_id"] = "plate-4"; }, identity},
      {"drawing id missing", [](Evidence& e) { e.manifest().erase("drawing_id"); },
       "invalid_argument: Embedded reader evidence manifest: field 'drawing_id' must be a "
       "string"},
      {"image changed", [](Evidence& e) { writeFileBytes(e.image(), "another drawing"); },
       identity},
      {"provider manifest digest differs",
       [](Evidence& e) { e.manifest()["provider_manifest_sha256"] = std::string(64, 'C'); },
       identity},
      {"runtime config digest differs",
       [](Evidence& e) { e.manifest()["runtime_config_sha256"] = std::string(64, 'B'); }, identity},
      {"candidate count zero", [](Evidence& e) { e.manifest()["candidate_count"] = 0; },
       countChanged},
      {"candidate count below records", [](Evidence& e) { e.manifest()["candidate_count"] = 1; },
       countChanged},
      {"candidate count written as float",
       [](Evidence& e) { e.manifest()["candidate_count"] = 2.0; }, recordsInvalid},
      {"candidate count negative", [](Evidence& e) { e.manifest()["candidate_count"] = -2; },
       recordsInvalid},
      {"records missing", [](Evidence& e) { e.manifest().erase("records"); }, recordsInvalid},
      {"records an object", [](Evidence& e) { e.manifest()["records"] = json::object(); },
       recordsInvalid},
      {"a reading without a record",
       [](Evidence& e) {
         // Three readings against a count of two and two records; the digest is refreshed, so the
         // comparison of the response's reading count with candidate_count is what fails.
         e.writeResponse({readingJson("d_width"), readingJson("d_height"), readingJson("d_depth")});
         e.manifest()["response_sha256"] = sha256File(e.response());
       },
       "runtime_error: Embedded reader response candidate count changed"},
      {"record not an object", [](Evidence& e) { e.manifest()["records"][1] = "crop.png"; },
       calibrationSet},
      {"four views", [](Evidence& e) { e.manifest()["records"][0]["views"].erase(4); },
       calibrationSet},
      {"one view listed twice, another omitted",
       [](Evidence& e) {
         // Gives view 3 the name of view 0 with its own valid file. The set then still has five
         // entries but holds a duplicate and lacks calibration_scale_down_pad.
         json& view = e.manifest()["records"][1]["views"][3];
         view["view"] = kViews[0];
         view["path"] = "views/extra.png";
         view["sha256"] = e.writeFile("views/extra.png");
       },
       viewIdentity},
      {"a view name outside the calibration list",
       [](Evidence& e) { e.manifest()["records"][0]["views"][2]["view"] = "calibration_blur"; },
       viewIdentity},
      {"crop paths differing only in case",
       [](Evidence& e) {
         // Two distinct files, with different contents and digests, whose paths differ only in
         // letter case are still treated as one identity.
         json& records = e.manifest()["records"];
         records[0]["crop"] = "Crop_1.png";
         records[0]["crop_sha256"] = e.writeFile("Crop_1.png");
         records[1]["crop"] = "crop_1.png";
         records[1]["crop_sha256"] = e.writeFile("crop_1.png", " differs");
       },
       duplicated},
      {"a view path reused by a later crop",
       [](Evidence& e) {
         json& records = e.manifest()["records"];
         // Reuses record 0's first view path and digest as record 1's crop: paths must be unique
         // across crops and views together, not only within one kind.
         records[1]["crop"] = records[0]["views"][0]["path"];
         records[1]["crop_sha256"] = records[0]["views"][0]["sha256"];
       },
       duplicated},
      {"digest of 63 characters",
       [](Evidence& e) {
         json& view = e.manifest()["records"][0]["views"][1];
         // Dropping the first character leaves 63 hex characters, which the verifier reports with
         // the duplicated-or-invalid message.
         view["sha256"] = view["sha256"].get<std::string>().substr(1);
       },
       duplicated},
      {"view path escaping",
       [](Evidence& e) { e.manifest()["records"][0]["views"][0]["path"] = "../x.png"; },
       "invalid_argument: Embedded reader evidence calibration view must not escape its source "
       "root"},
      {"absolute crop path",
       [](Evidence& e) {
         // An absolute path to the real crop file is refused for its form alone.
         e.manifest()["records"][0]["crop"] = (e.dir() / "crops/crop_0.png").string();
       },
       "invalid_argument: Embedded reader evidence crop must be a non-empty relative path"},
      {"crop linked outside the evidence",
       [](Evidence& e) {
         const std::string digest = sha256File(e.image());
         // The link's target has exactly the digest recorded, so only resolving the link, which
         // leads outside the evidence directory, can refuse it.
         fs::create_symlink(e.image(), e.dir() / "crops/linked.png");
         e.manifest()["records"][1]["crop"] = "crops/linked.png";
         e.manifest()["records"][1]["crop_sha256"] = digest;
       },
       "invalid_argument: Embedded reader evidence crop escapes its source root"},
      {"crop digest in lower case",
       [](Evidence& e) {
         json& record = e.manifest()["records"][1];
         record["crop_sha256"] = lowerHex(record["crop_sha256"].get<std::string>());
       },
       fileChanged},
      {"crop changed", [](Evidence& e) { e.writeFile("crops/crop_1.png", " edited"); },
       fileChanged},
      {"crop removed", [](Evidence& e) { fs::remove(e.dir() / "crops/crop_0.png"); }, fileChanged},
      {"view replaced by a directory",
       [](Evidence& e) {
         // A directory with a view file's name counts as a changed file.
         const fs::path view = e.dir() / "views/1_calibration_sharpness_low.png";
         fs::remove(view);
         fs::create_directories(view);
       },
       fileChanged},
      {"view name missing",
       [](Evidence& e) { e.manifest()["records"][0]["views"][0].erase("view"); },
       "invalid_argument: Embedded reader evidence calibration view: field 'view' must be a "
       "string"},
      {"crop digest missing", [](Evidence& e) { e.manifest()["records"][0].erase("crop_sha256"); },
       "invalid_argument: Embedded reader evidence crop: field 'crop_sha256' must be a string"},
      // Order of the checks, seen where two faults meet.
      {"drawing checked before the image digest is read",
       [](Evidence& e) {
         // The drawing id mismatch is reported instead of the missing image digest field, so the
         // id is compared before input_png_sha256 is read.
         e.manifest()["drawing_id"] = "plate-4";
         e.manifest().erase("input_png_sha256");
       },
       identity},
      {"image missing", [](Evidence& e) { fs::remove(e.image()); },
       "runtime_error: Cannot open SHA-256 input: " + (scratch.path() / "input.png").string()},
      {"records checked before the count",
       [](Evidence& e) {
         // With both faults present, the records check reports first.
         e.manifest()["candidate_count"] = 0;
         e.manifest()["records"] = json::object();
       },
       recordsInvalid},
      {"count checked before the response readings",
       [](Evidence& e) {
         // A count of 3 disagrees with both the two records and the one reading; the
         // records-against-count check fails before the response readings are counted.
         e.manifest()["candidate_count"] = 3;
         e.writeResponse({readingJson("d_width")});
         e.manifest()["response_sha256"] = sha256File(e.response());
       },
       countChanged},
      {"calibration set checked before the crop",
       [](Evidence& e) {
         // Record 0 has four views and no crop file; the size of the view set is checked before
         // the crop.
         e.manifest()["records"][0]["views"].erase(0);
         fs::remove(e.dir() / "crops/crop_0.png");
       },
       calibrationSet},
      {"view files checked before the view names",
       [](Evidence& e) {
         // Record 0 gets a duplicate view name while another of its view files is edited. The file
         // mismatch is reported, so all view files are checked before names are compared.
         e.manifest()["records"][0]["views"][0]["view"] = kViews[1];
         e.writeFile("views/0_calibration_scale_down_pad.png", " edited");
       },
       fileChanged},
      {"records are checked one after another",
       [](Evidence& e) {
         // Record 0's missing crop is reported although record 1 has only four views, so each
         // record is checked in full before the next.
         fs::remove(e.dir() / "crops/crop_0.png");
         e.manifest()["records"][1]["views"].erase(4);
       },
       fileChanged},
      {"the crop checked before the views",
       [](Evidence& e) {
         // The crop is checked before the escaping view path is resolved.
         fs::remove(e.dir() / "crops/crop_0.png");
         e.manifest()["records"][0]["views"][0]["path"] = "../x.png";
       },
       fileChanged},
      {"a view's name read before its file",
       [](Evidence& e) {
         // The missing name field is reported although that view's file was also edited, so the
         // name is read before the file.
         e.manifest()["records"][0]["views"][0].erase("view");
         e.writeFile("views/0_" + kViews[0] + ".png", " edited");
       },
       "invalid_argument: Embedded reader evidence calibration view: field 'view' must be a "
       "string"},
      {"the path read before the digest",
       [](Evidence& e) {
         // With both fields gone, the crop path is the first one read.
         e.manifest()["records"][0].erase("crop");
         e.manifest()["records"][0].erase("crop_sha256");
       },
       "invalid_argument: Embedded reader evidence crop: field 'crop' must be a string"},
      {"an invalid digest reported before the path is resolved",
       [](Evidence& e) {
         json& record = e.manifest()["records"][0];
         record["crop"] = "../x.png";
         // The 63-character digest is reported although the path escapes, so the digest is
         // validated before the path is resolved.
         record["crop_sha256"] = record["crop_sha256"].get<std::string>().substr(1);
       },
       duplicated},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh fixture, so edits never pile up across cases.
    fs::remove_all(scratch.path());
    fs::create_directories(scratch.path());
    Evidence evidence(scratch.path());
    c.edit(evidence);
    EXPECT_EQ(evidence.verify(), c.expected) << c.what;
  }
}

TEST(ReaderEvidence, LowerCaseDigestsOnlyMatchWithoutLetters) {
  // The lower-case cases above mean something only when the digests hold a
  // letter; this pins that the fixture's do.
  TempDir scratch;
  Evidence evidence(scratch.path());
  const std::string crop = evidence.manifest()["records"][1]["crop_sha256"];
  const std::string response = evidence.manifest()["response_sha256"];
  EXPECT_NE(lowerHex(crop), crop);
  EXPECT_NE(lowerHex(response), response);
}

TEST(ReaderEvidence, MissingManifestIsReportedAsInvalidJson) {
  TempDir scratch;
  Evidence evidence(scratch.path());
  // verify() is never called, so no manifest file exists; the failure to open it surfaces as
  // invalid JSON wrapping the shared file reader's message.
  EXPECT_EQ(test_support::thrownMessage<std::runtime_error>([&] {
              verifyEmbeddedReaderEvidence(evidence.dir(), evidence.response(), evidence.image(),
                                           "plate-3", Evidence::providerDigest(),
                                           Evidence::runtimeDigest());
            }),
            "Embedded reader evidence manifest is invalid JSON: Reader provider cannot open "
            "response: " +
                (evidence.dir() / "evidence_manifest.json").string());
}

}  // namespace
}  // namespace ravo

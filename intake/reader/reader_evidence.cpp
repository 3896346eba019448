/*
 * Checks that the evidence an external reader leaves beside its response still matches the request
 * and has not changed. verifyEmbeddedReaderEvidence reads the manifest and compares its identity
 * fields with the caller's drawing id and digests and with fresh digests of the image and
 * response. It then walks each record, and verifyEvidenceFile checks every crop and view file
 * through one seen-path set shared across all records. The first failure throws and ends the
 * check; nothing is written.
 */
#include "intake/reader/reader_evidence.h"

#include <stdexcept>

#include "graph/json_checks.h"
#include "intake/reader/provider_files.h"
#include "intake/reader/sha256.h"

namespace ravo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestLabel = "Embedded reader evidence manifest";
constexpr const char* kViewLabel = "Embedded reader evidence calibration view";

// Each record's views must carry exactly these five names; the function-local static is built on
// first use.
const std::set<std::string>& calibrationViews() {
  static const std::set<std::string> names = {
      "calibration_brightness_low", "calibration_brightness_high", "calibration_sharpness_low",
      "calibration_scale_down_pad", "calibration_morphological_close"};
  return names;
}

[[noreturn]] void fail(const char* message) { throw std::runtime_error(message); }

void requireIdentity(bool holds) {
  if (!holds) fail("Embedded reader evidence identity changed");
}

}  // namespace

void verifyEvidenceFile(std::set<std::string>& seen_paths, const fs::path& evidence_directory,
                        const nlohmann::json& entry, std::string_view path_key,
                        std::string_view hash_key, std::string_view label) {
  const std::string path_text = requireNonEmptyString(entry, path_key, label);
  const std::string hash_text = requireNonEmptyString(entry, hash_key, label);
  // Short-circuit: an invalid digest fails before the path is recorded. Paths are stored ASCII
  // lower-cased, so "Crops/A.png" after "crops/a.png" counts as a duplicate, across every record
  // and view of one verification.
  if (!isSha256Hex(hash_text) || !seen_paths.insert(toLowerAscii(path_text)).second) {
    fail("Embedded reader evidence file identity is duplicated or invalid");
  }
  const fs::path file = resolveUnderSourceRoot(evidence_directory, path_text, label);
  // The computed digest is upper-case, while isSha256Hex also accepts lower case. A manifest
  // digest written in lower case with any letter in it therefore fails here as a changed file.
  if (!fs::is_regular_file(fs::status(file)) || sha256ProviderFile(file) != hash_text) {
    fail("Embedded reader evidence file changed");
  }
}

void verifyEmbeddedReaderEvidence(const fs::path& evidence_directory, const fs::path& response_path,
                                  const fs::path& image_path, std::string_view drawing_id,
                                  std::string_view provider_manifest_digest,
                                  std::string_view runtime_config_digest) {
  const nlohmann::json manifest =
      readJsonFile(evidence_directory / "evidence_manifest.json", kManifestLabel);

  // This is read before the schema check, so a manifest without response_sha256 fails on that
  // field first.
  const std::string response_digest =
      requireNonEmptyString(manifest, "response_sha256", kManifestLabel);
  const std::string schema = requireNonEmptyString(manifest, "schema_version", kManifestLabel);
  requireIdentity(schema == "z23-arev-reader-evidence-v1");
  requireIdentity(requireNonEmptyString(manifest, "drawing_id", kManifestLabel) == drawing_id);
  // sha256File applies no size limit or regular-file rule, unlike the response digest below.
  const std::string image_digest = sha256File(image_path);
  requireIdentity(requireNonEmptyString(manifest, "input_png_sha256", kManifestLabel) ==
                  image_digest);
  requireIdentity(requireNonEmptyString(manifest, "provider_manifest_sha256", kManifestLabel) ==
                  provider_manifest_digest);
  requireIdentity(requireNonEmptyString(manifest, "runtime_config_sha256", kManifestLabel) ==
                  runtime_config_digest);
  requireIdentity(isSha256Hex(response_digest));
  requireIdentity(fs::is_regular_file(fs::status(response_path)));
  requireIdentity(sha256ProviderFile(response_path) == response_digest);

  const auto count = manifest.find("candidate_count");
  const auto records = manifest.find("records");
  if (count == manifest.end() || !count->is_number_unsigned() || records == manifest.end() ||
      !records->is_array()) {
    fail("Embedded reader evidence records are invalid");
  }
  // Zero candidates are refused, and so is any count that differs from the number of records. A
  // count written as 2.0 or -1 is not an unsigned number and already failed above.
  const auto candidates = count->get<std::uint64_t>();
  if (candidates < 1 || candidates != records->size()) {
    fail("Embedded reader evidence candidate count changed");
  }

  const nlohmann::json response = readJsonFile(response_path, "Embedded reader response");
  // find is called only on an object; for any other value end() is used, so the test below fails.
  const auto readings = response.is_object() ? response.find("readings") : response.end();
  if (!response.is_object() || readings == response.end() || !readings->is_array() ||
      readings->size() != candidates) {
    fail("Embedded reader response candidate count changed");
  }

  std::set<std::string> seen_paths;
  for (const nlohmann::json& record : *records) {
    const auto views = record.is_object() ? record.find("views") : record.end();
    // Five views are required, but a repeated name still passes this size test. It is caught at
    // the set comparison, after the record's files are verified.
    if (!record.is_object() || views == record.end() || !views->is_array() ||
        views->size() != calibrationViews().size()) {
      fail("Embedded reader evidence calibration set changed");
    }
    verifyEvidenceFile(seen_paths, evidence_directory, record, "crop", "crop_sha256",
                       "Embedded reader evidence crop");
    std::set<std::string> names;
    for (const nlohmann::json& view : *views) {
      names.insert(requireNonEmptyString(view, "view", kViewLabel));
      verifyEvidenceFile(seen_paths, evidence_directory, view, "path", "sha256", kViewLabel);
    }
    // For example, two "calibration_brightness_low" views leave a set of four names, which differs
    // from the five required.
    if (names != calibrationViews()) fail("Embedded reader calibration view identity changed");
  }
}

}  // namespace ravo

#pragma once
// Verification of the evidence that the external reader writes beside its
// response: the manifest ties the response to the exact input image, provider
// manifest and runtime configuration, and names one crop and five calibration
// views per reading, each with its SHA-256 digest. Verification only reads.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>

namespace ravo {

// Throws on the first failure; returns when the evidence holds. The two
// digests are the ones written into the reader request.
void verifyEmbeddedReaderEvidence(const std::filesystem::path& evidence_directory,
                                  const std::filesystem::path& response_path,
                                  const std::filesystem::path& image_path,
                                  std::string_view drawing_id,
                                  std::string_view provider_manifest_digest,
                                  std::string_view runtime_config_digest);

// Checks one file entry of the evidence manifest. `seen_paths` holds the
// ASCII lower-cased path texts already named in this verification; the entry's
// path joins it.
void verifyEvidenceFile(std::set<std::string>& seen_paths,
                        const std::filesystem::path& evidence_directory,
                        const nlohmann::json& entry, std::string_view path_key,
                        std::string_view hash_key, std::string_view label);

}  // namespace ravo

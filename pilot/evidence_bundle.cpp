/*
 * Gathers the evidence files of a pilot job directory, hashes each one, and writes a JSON manifest
 * that lists them with the job's identity fields. It then packs those files plus the manifest into
 * a ustar archive. writeEvidenceBundle drives the work: it requires a review decision, rechecks
 * the reader evidence tree, walks the directory through isEvidence, sorts by relative path, writes
 * the manifest atomically, and only then adds it as a member and writes the archive.
 * readerIdentity supplies four keys taken from the embedded reader's own manifest.
 */
#include "pilot/evidence_bundle.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "intake/reader/sha256.h"
#include "pilot/pilot_files.h"
#include "pilot/ustar_archive.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// isEvidence leaves this name out, so a manifest from an earlier run is never listed among the
// files; the fresh one is added as an archive member after the walk.
constexpr std::string_view kManifestName = "evidence_bundle_manifest.json";

// The job's own bookkeeping and the bundle itself are not evidence; a
// temporary file is an interrupted write, never a finished one.
bool isEvidence(const std::string& relative, const fs::path& path) {
  // relative uses forward slashes from job_dir, so these names match only at the top level;
  // "sub/pilot_state.json" is kept. The ".tmp" test applies at any depth, so "model/x.step.tmp" is
  // dropped.
  return relative != "pilot_state.json" && relative != "evidence_bundle.tar" &&
         relative != "evidence_bundle.tar.tmp" && relative != kManifestName &&
         path.extension() != ".tmp";
}

bool byMemberName(const UstarMember& a, const UstarMember& b) {
  // The native-path tie-break keeps the order total when two members share a name, so sorting
  // gives one order whatever the directory walk yields.
  if (a.name != b.name) return a.name < b.name;
  return a.file.native() < b.file.native();
}

// The embedded reader's identities, copied unchanged from its evidence
// manifest; null when no such manifest was left.
ordered_json readerIdentity(const PilotRecord& record) {
  const fs::path manifest = readerEvidencePath(record) / "evidence_manifest.json";
  // fs::status follows links. A missing manifest becomes null under "reader_identity" rather than
  // an error.
  if (!fs::is_regular_file(fs::status(manifest))) return nullptr;
  // Parse errors throw here, because exceptions are on and comments are not ignored, and they
  // leave writeEvidenceBundle unwritten.
  const ordered_json document = ordered_json::parse(readPilotFile(manifest), nullptr, true, false);
  // ordered_json keeps insertion order, so the four keys always come out in this loop's order,
  // whatever their order in the source.
  ordered_json identity = ordered_json::object();
  for (const char* key : {"provider_manifest_sha256", "runtime_config_sha256",
                          "base_model_manifest_sha256", "device"}) {
    // Because the object test sits inside the loop, a non-object document fails on the first key,
    // "provider_manifest_sha256".
    if (!document.is_object() || !document.contains(key)) {
      throw std::runtime_error(std::string("Z23-Arev reader evidence manifest lacks '") + key +
                               "'");
    }
    // The value is copied as whatever JSON type it has; it is not checked.
    identity[key] = document.at(key);
  }
  return identity;
}

}  // namespace

bool byManifestPath(const ordered_json& a, const ordered_json& b) {
  // std::string compares its bytes as unsigned values.
  return a.at("path").get_ref<const std::string&>() < b.at("path").get_ref<const std::string&>();
}

void writeEvidenceBundle(PilotRecord& record) {
  // Checked before anything touches the disk, so without a review nothing is written and
  // evidence_bundle_path stays as it was.
  if (!record.review_decision_id) {
    throw std::runtime_error("Z23-Arev evidence bundle requires one durable operator review");
  }
  verifyReaderEvidenceTree(record);
  // Set before any write, so a later throw leaves the copy holding this path even if no archive
  // was written.
  record.evidence_bundle_path = record.job_dir / "evidence_bundle.tar";

  std::vector<ordered_json> entries;
  std::vector<UstarMember> members;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(record.job_dir)) {
    if (!fs::is_regular_file(entry.status())) continue;
    // Gives names such as "model/reviewed_graph.step", used both as the manifest path and as the
    // archive member name.
    const std::string relative = entry.path().lexically_relative(record.job_dir).generic_string();
    if (!isEvidence(relative, entry.path())) continue;
    ordered_json file;
    file["path"] = relative;
    file["bytes"] = static_cast<std::uint64_t>(fs::file_size(entry.path()));
    file["sha256"] = sha256File(entry.path());
    entries.push_back(std::move(file));
    members.push_back({relative, entry.path()});
  }
  std::sort(members.begin(), members.end(), byMemberName);
  // Sorting makes the manifest's "files" array, and so its bytes, independent of the directory
  // walk's order.
  std::sort(entries.begin(), entries.end(), byManifestPath);

  ordered_json manifest;
  manifest["schema_version"] = "z23-arev-evidence-bundle-v1";
  manifest["job_id"] = record.job_id;
  manifest["drawing_id"] = record.drawing_id;
  manifest["source_filename"] = record.source_filename;
  // The source is hashed again now, rather than taken from the record.
  manifest["source_sha256"] = sha256File(record.source_path);
  manifest["route"] = record.route;
  manifest["route_reason_codes"] = record.route_reason_codes;
  // These flags are constants, the same in every bundle.
  manifest["pilot_hold"] = true;
  manifest["direct_model_green"] = false;
  manifest["contains_source_derived_drawing_data"] = true;
  manifest["independent_ground_truth"] = false;
  manifest["operator_review_decision_id"] = *record.review_decision_id;
  // The review decision id was checked above, so reviewRecordPath cannot throw here.
  manifest["operator_review_sha256"] = sha256File(reviewRecordPath(record));
  manifest["reader_evidence_tree_sha256"] = record.reader_evidence_tree_sha256
                                                ? ordered_json(*record.reader_evidence_tree_sha256)
                                                : ordered_json(nullptr);
  manifest["reader_identity"] = readerIdentity(record);
  manifest["rejection"] = nullptr;
  manifest["files"] = std::move(entries);

  const fs::path manifest_path = record.job_dir / kManifestName;
  // The manifest does not list its own hash; an existing manifest is replaced whole.
  replacePilotFileAtomically(manifest_path, manifest.dump(2) + "\n");
  members.push_back({std::string(kManifestName), manifest_path});
  // Sorted again so the manifest member takes its name place, e.g. after "candidates.json" and
  // before "model/...".
  std::sort(members.begin(), members.end(), byMemberName);
  writeUstarArchive(record.evidence_bundle_path, members);
}

}  // namespace ravo

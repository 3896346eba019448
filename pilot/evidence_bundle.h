#pragma once
// The evidence bundle of a modelled pilot job: every file of the job
// directory that documents how its outputs came about, listed with its size
// and SHA-256 in "evidence_bundle_manifest.json", and those files plus the
// manifest packed into "evidence_bundle.tar". Runs on the pilot worker's
// copy of the record without the pilot mutex; it reads the whole job
// directory, which nothing else writes while the job is modeling.

#include <nlohmann/json.hpp>

#include "pilot/pilot_record.h"

namespace ravo {

// Writes the manifest (atomically) and then the archive, and sets the
// copy's evidence_bundle_path. std::runtime_error "Z23-Arev evidence bundle
// requires one durable operator review" without a review decision id, the
// reader evidence tree check's failure, "Z23-Arev reader evidence manifest
// lacks '<key>'" for an embedded reader manifest without one of the keys
// the bundle copies, and the failures of hashing, file writes and the
// archive (see ustar_archive.h).
void writeEvidenceBundle(PilotRecord& record);

// Ascending by the bytes of the entries' "path" strings.
bool byManifestPath(const nlohmann::ordered_json& a, const nlohmann::ordered_json& b);

}  // namespace ravo

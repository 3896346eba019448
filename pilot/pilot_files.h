#pragma once
// File and field helpers of the pilot workflow: plain, atomic and write-once
// writes under their own messages, strict field checks of the stored pilot
// documents, the client file names a pilot job directory may hold, and the
// identity checks of persisted artifacts. They keep no state; the pilot
// service serialises the writes of one job directory under its mutex.
// Paths in messages are the path's narrow form.

#include <filesystem>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "pilot/pilot_record.h"

namespace ravo {

// std::runtime_error "Cannot open Z23-Arev file: <path>" or "Cannot read
// Z23-Arev file: <path>".
std::string readPilotFile(const std::filesystem::path& path);

// Creates the parent directories (their failure propagates as the
// file-system error), then creates or truncates the file. Not atomic.
// std::runtime_error "Cannot write Z23-Arev file: <path>" or "Failed while
// writing Z23-Arev file: <path>".
void writePilotFile(const std::filesystem::path& path, std::string_view bytes);

// Writes "<path>.tmp" durably, moves it over the path, then flushes the
// directory. A failed write of the temporary file has writePilotFile's
// messages for that file; a failed move or directory flush throws
// std::runtime_error "Cannot atomically persist Z23-Arev state, system error
// <errno>". A failure up to and including the move removes the temporary
// file and leaves the previous file in place; a failed directory flush comes
// after the move, so the new file is in place then, only its durability is
// in doubt.
void replacePilotFileAtomically(const std::filesystem::path& path, std::string_view bytes);

// Creates the parent directories, then creates the file only if nothing is
// there. std::invalid_argument "Z23-Arev write-once record is too large"
// above 4294967295 bytes, "Z23-Arev decision identity already exists" when
// the path exists (left untouched); std::runtime_error "Cannot create
// Z23-Arev write-once record, system error <errno>" or "Cannot persist
// Z23-Arev write-once record, system error <errno>" (the new file removed).
void writeOnceRecord(const std::filesystem::path& path, std::string_view bytes);

// A copy of the string; std::invalid_argument "<context>: field '<key>' must
// be a non-empty string" when the value is not an object, the key is missing
// or its value is not a non-empty string.
std::string requireNonEmptyStringField(const nlohmann::json& object, std::string_view key,
                                       std::string_view context);

// An object with exactly these keys, in any order. Callers pass key sets
// built once, as constants.
bool hasExactKeys(const nlohmann::json& value, std::span<const std::string_view> keys);

// 1 to 128 of A-Z, a-z, 0-9, '.', '-', '_' (the service's safe identifiers).
bool isSafePilotId(std::string_view text);

// A name a client may give a pilot source: a safe pilot id that is a bare
// file name, is not (in any letter case) one of the files the pilot workflow
// keeps in a job directory, and does not end in ".tmp" (either would let the
// source overwrite, or be read back as, the workflow's own files).
bool isPilotSourceFileName(std::string_view name);

// Passes when the artifact object's string under `key` (checked with
// requireNonEmptyStringField and `context`) is a SHA-256 hex string equal to
// sha256File of the regular file at `path`; otherwise std::runtime_error
// "<context>: persisted artifact '<key>' changed". Hashing failures propagate.
void verifyPersistedArtifact(const nlohmann::json& artifacts, std::string_view key,
                             const std::filesystem::path& path, std::string_view context);

// Nothing to check without a recorded identity; otherwise the evidence
// directory must hash to it exactly: std::runtime_error "Z23-Arev reader
// evidence tree identity changed". A status query failing for another reason
// than absence, and hashing failures, propagate.
void verifyReaderEvidenceTree(const PilotRecord& record);

}  // namespace ravo

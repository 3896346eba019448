/*
 * Wraps the platform file calls so their failures surface as std::runtime_error or
 * std::invalid_argument with workflow messages; the message depends on which step of the platform
 * call failed. Alongside these are strict JSON field checks, the name test that keeps client
 * sources clear of the job directory's fixed files, and hash comparisons of persisted artifacts
 * against their recorded digests. Nothing here keeps state between calls.
 */
#include "pilot/pilot_files.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include "graph/json_checks.h"
#include "intake/reader/provider_files.h"
#include "intake/reader/sha256.h"
#include "platform/files.h"

namespace ravo {
namespace {

namespace fs = std::filesystem;

// The fixed files of a pilot job directory, lower case.
constexpr std::array<std::string_view, 8> kPilotFileNames = {"pilot_state.json",
                                                             "candidates.json",
                                                             "preview.png",
                                                             "reviewed_normalized.png",
                                                             "reviewed_graph.json",
                                                             "pilot_traffic.json",
                                                             "evidence_bundle_manifest.json",
                                                             "evidence_bundle.tar"};

void createParentDirectories(const fs::path& path) {
  const fs::path parent = path.parent_path();
  // A bare name such as "x.json" has no parent, so nothing is created. Existing directories are
  // fine, and create_directories throws on failure.
  if (!parent.empty()) fs::create_directories(parent);
}

[[noreturn]] void throwWriteFailure(const platform::FileError& error) {
  // An open failure and any later failure get different messages; both use the path reported by
  // the platform error.
  if (error.step() == platform::FileStep::open) {
    throw std::runtime_error("Cannot write Z23-Arev file: " + error.path().string());
  }
  throw std::runtime_error("Failed while writing Z23-Arev file: " + error.path().string());
}

}  // namespace

std::string readPilotFile(const fs::path& path) {
  try {
    return platform::readWholeFile(path);
  } catch (const platform::FileError& error) {
    // The message uses the caller's path, not the error's.
    if (error.step() == platform::FileStep::open) {
      throw std::runtime_error("Cannot open Z23-Arev file: " + path.string());
    }
    throw std::runtime_error("Cannot read Z23-Arev file: " + path.string());
  }
}

void writePilotFile(const fs::path& path, std::string_view bytes) {
  createParentDirectories(path);
  try {
    platform::writeWholeFile(path, bytes);
  } catch (const platform::FileError& error) {
    throwWriteFailure(error);
  }
}

void replacePilotFileAtomically(const fs::path& path, std::string_view bytes) {
  createParentDirectories(path);
  try {
    platform::replaceFileAtomically(path, bytes);
  } catch (const platform::FileError& error) {
    // A failed rename or directory sync is reported by errno alone, without the path.
    if (error.step() == platform::FileStep::rename ||
        error.step() == platform::FileStep::sync_directory) {
      throw std::runtime_error("Cannot atomically persist Z23-Arev state, system error " +
                               std::to_string(error.errorNumber()));
    }
    // Every other step, such as opening or writing the temporary file, reuses the plain write
    // messages.
    throwWriteFailure(error);
  }
}

void writeOnceRecord(const fs::path& path, std::string_view bytes) {
  // The size is checked before any directory is created; 4294967296 bytes or more are refused.
  if (bytes.size() > std::uint64_t{4294967295u}) {
    throw std::invalid_argument("Z23-Arev write-once record is too large");
  }
  createParentDirectories(path);
  try {
    platform::createNewFile(path, bytes);
  } catch (const platform::FileError& error) {
    // A failure after open means the file had already been created.
    if (error.step() != platform::FileStep::open) {
      throw std::runtime_error("Cannot persist Z23-Arev write-once record, system error " +
                               std::to_string(error.errorNumber()));
    }
    // EEXIST is the only open failure reported as std::invalid_argument; every other errno becomes
    // std::runtime_error.
    if (error.errorNumber() == EEXIST) {
      throw std::invalid_argument("Z23-Arev decision identity already exists");
    }
    throw std::runtime_error("Cannot create Z23-Arev write-once record, system error " +
                             std::to_string(error.errorNumber()));
  }
}

std::string requireNonEmptyStringField(const nlohmann::json& object, std::string_view key,
                                       std::string_view context) {
  // Arrays, null and scalars fall through to the throw.
  if (object.is_object()) {
    const auto found = object.find(key);
    if (found != object.end() && found->is_string() &&
        !found->get_ref<const std::string&>().empty()) {
      return found->get<std::string>();
    }
  }
  throw std::invalid_argument(std::string(context) + ": field '" + std::string(key) +
                              "' must be a non-empty string");
}

bool hasExactKeys(const nlohmann::json& value, std::span<const std::string_view> keys) {
  // An object's keys are distinct, so an equal count plus every key being listed means the sets
  // match. For example, keys {a, b} reject {a} and {a, c}.
  if (!value.is_object() || value.size() != keys.size()) return false;
  for (const auto& item : value.items()) {
    bool known = false;
    // Each key scans the whole list; the lists are short constants.
    for (std::string_view key : keys) known = known || key == item.key();
    if (!known) return false;
  }
  return true;
}

bool isSafePilotId(std::string_view text) { return isSafeIdentifier(text); }

bool isPilotSourceFileName(std::string_view name) {
  // Safe ids may contain dots, so "." and ".." are refused explicitly.
  if (!isSafePilotId(name) || name == "." || name == "..") return false;
  const fs::path path{std::string(name)};
  // Refuses any name that the path splits into more than one component.
  if (path.filename() != path) return false;
  // Comparison is in lower case, so "Preview.PNG" and "a.TMP" are both refused.
  const std::string lower = toLowerAscii(std::string(name));
  for (std::string_view reserved : kPilotFileNames) {
    if (lower == reserved) return false;
  }
  return !lower.ends_with(".tmp");
}

void verifyPersistedArtifact(const nlohmann::json& artifacts, std::string_view key,
                             const fs::path& path, std::string_view context) {
  // A missing or empty field throws std::invalid_argument from this call, not the "changed" error.
  const std::string expected = requireNonEmptyStringField(artifacts, key, context);
  // The hex form is checked before the file is touched, and a missing or non-regular path counts
  // as changed without hashing.
  if (!isSha256Hex(expected) || !fs::is_regular_file(fs::status(path)) ||
      sha256File(path) != expected) {
    throw std::runtime_error(std::string(context) + ": persisted artifact '" + std::string(key) +
                             "' changed");
  }
}

void verifyReaderEvidenceTree(const PilotRecord& record) {
  if (!record.reader_evidence_tree_sha256) return;
  const std::string& expected = *record.reader_evidence_tree_sha256;
  const fs::path evidence = readerEvidencePath(record);
  // Without an error code, fs::status throws for any failure other than absence.
  if (!isSha256Hex(expected) || !fs::is_directory(fs::status(evidence)) ||
      sha256DirectoryTree(evidence) != expected) {
    throw std::runtime_error("Z23-Arev reader evidence tree identity changed");
  }
}

}  // namespace ravo

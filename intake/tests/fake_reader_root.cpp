/*
 * Builds a test root for the embedded reader provider on disk. The constructor writes a copy of
 * the launcher, the fake reader script, the JSON configuration and a base model manifest under
 * `root_`. It then writes `manifest.json` beside the root. `pinnedManifest` hashes the script and
 * configuration as they are at call time. A test that changes a file can therefore call it again
 * and pass the result, changed or not, to `writeManifest`.
 */
#include "intake/tests/fake_reader_root.h"

#include "intake/sha256.h"
#include "tests/support/file_bytes.h"

namespace ravo::test_support {

namespace fs = std::filesystem;

namespace {

std::string fakeReaderSource() {
  return readFileBytes(fs::path(RAVO_SOURCE_DIR) / "intake/tests/fake_reader/fake_reader.py");
}

}  // namespace

FakeReaderRoot::FakeReaderRoot(const fs::path& directory, const nlohmann::json& config,
                               std::uint64_t timeout_seconds)
    : root_(directory / "root"),
      manifest_path_(directory / "manifest.json"),
      timeout_seconds_(timeout_seconds) {
  // The manifest wants a regular file inside the root, so a link to the
  // system's interpreter will not do; a copy of a program that runs it will.
  writeFileBytes(root_ / kInterpreter, readFileBytes(RAVO_FAKE_PYTHON_LAUNCHER));
  // The owner gets read, write and execute, and group and others get read and execute, so the
  // copied launcher can be run as the interpreter.
  fs::permissions(root_ / kInterpreter, fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  writeFileBytes(root_ / kScript, fakeReaderSource());
  // The configuration is written as indented JSON with a trailing newline, and these exact bytes
  // are the ones the manifest hashes.
  writeFileBytes(root_ / kConfig, config.dump(2) + "\n");
  writeFileBytes(root_ / kBaseModelManifest, "{\"model\": \"fake reader base model\"}\n");
  // This is written last, because `pinnedManifest` hashes the script and configuration written
  // above.
  writeManifest(pinnedManifest());
}

nlohmann::ordered_json FakeReaderRoot::pinnedManifest() const {
  return {{"schema_version", "z23-arev-embedded-provider-v1"},
          {"python_executable", kInterpreter},
          {"bridge_script", kScript},
          {"bridge_module", kModule},
          {"bridge_sha256", sha256File(root_ / kScript)},
          {"runtime_config", kConfig},
          {"runtime_config_sha256", sha256File(root_ / kConfig)},
          {"timeout_seconds", timeout_seconds_}};
}

void FakeReaderRoot::writeManifest(const nlohmann::ordered_json& manifest) const {
  writeFileBytes(manifest_path_, manifest.dump(2) + "\n");
}

}  // namespace ravo::test_support

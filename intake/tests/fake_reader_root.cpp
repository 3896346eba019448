#include "intake/tests/fake_reader_root.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "intake/sha256.h"

namespace ravo::testing {

namespace fs = std::filesystem;

namespace {

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

std::string fakeReaderSource() {
  const fs::path source = fs::path(RAVO_SOURCE_DIR) / "intake/tests/fake_reader/fake_reader.py";
  std::ifstream in(source, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + source.string());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

FakeReaderRoot::FakeReaderRoot(const fs::path& directory, const nlohmann::json& config,
                               std::uint64_t timeout_seconds)
    : root_(directory / "root"),
      manifest_path_(directory / "manifest.json"),
      timeout_seconds_(timeout_seconds) {
  // The manifest wants a regular file inside the root, so a link to the
  // system's interpreter will not do; a script that runs it will.
  writeText(root_ / kInterpreter, "#!/bin/sh\nexec /usr/bin/python3 \"$@\"\n");
  fs::permissions(root_ / kInterpreter, fs::perms::owner_all | fs::perms::group_read |
                                            fs::perms::group_exec | fs::perms::others_read |
                                            fs::perms::others_exec);
  writeText(root_ / kScript, fakeReaderSource());
  writeText(root_ / kConfig, config.dump(2) + "\n");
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
  writeText(manifest_path_, manifest.dump(2) + "\n");
}

}  // namespace ravo::testing

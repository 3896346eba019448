#pragma once
// Source roots for the embedded reader provider, built by tests: an
// interpreter (a program that records its argv[0] and runs Debian's
// python3), the fake reader module as the pinned bridge script, a runtime
// configuration that chooses the fake's mode, a stand-in base model manifest
// whose digest the fake reports, and a manifest beside the root
// that pins them by digest. Each mode gets its own root, since the
// configuration is pinned.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace ravo::test_support {

class FakeReaderRoot {
 public:
  static constexpr const char* kModule = "bridge.fake_reader";
  static constexpr const char* kScript = "bridge/fake_reader.py";
  static constexpr const char* kInterpreter = "python/bin/python3";
  static constexpr const char* kConfig = "config/runtime.json";
  // What the fake names as its base model in its evidence manifest.
  static constexpr const char* kBaseModelManifest = "model/base_model_manifest.json";

  // Creates `directory`/root and `directory`/manifest.json.
  FakeReaderRoot(const std::filesystem::path& directory, const nlohmann::json& config,
                 std::uint64_t timeout_seconds = 60);

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& manifestPath() const { return manifest_path_; }

  // The manifest that pins this root's files as they are now.
  nlohmann::ordered_json pinnedManifest() const;
  void writeManifest(const nlohmann::ordered_json& manifest) const;

 private:
  std::filesystem::path root_;
  std::filesystem::path manifest_path_;
  std::uint64_t timeout_seconds_;
};

}  // namespace ravo::test_support
